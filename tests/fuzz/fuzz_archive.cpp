// Fuzzes the archive reader on bytes served through caller callbacks:
// recognition (with a named and with a defaulted vector), the symbol map, a
// walk over the members reading their data and status, and members fetched
// through the map.  Thin archives given through callbacks are read as far as
// their headers only; a second mode writes the input as files into a private
// temporary directory and walks a thin archive there, opening the members it
// names (other archives of the input, thin ones among them).
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/archive/archive.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

struct input {
  const uint8_t* data;
  size_t size;
};

void* open_input(quib*, void* closure) { return closure; }

int64_t pread_input(quib*, void* stream, void* buffer, uint64_t count, int64_t position) {
  auto* in = static_cast<input*>(stream);
  if (position < 0 || static_cast<uint64_t>(position) >= in->size) return 0;
  uint64_t left = in->size - static_cast<uint64_t>(position);
  if (count > left) count = left;
  memcpy(buffer, in->data + position, count);
  return static_cast<int64_t>(count);
}

int stat_input(quib*, void* stream, quib_stat* st) {
  st->size = static_cast<input*>(stream)->size;
  return 0;
}

constexpr int member_limit = 512;

void touch(quib* member) {
  quib_stat st{};
  member->target->stat_member(member, &st);
  uint8_t buf[64];
  if (quib_io_seek(member, 0, SEEK_SET) == 0) quib_io_read(buf, sizeof buf, member);
}

// Thin mode: an input that starts with the thin magic is cut at each "!<next>\n"
// into up to four files, a.a, b.a, c.a and d.a, in a directory of our own; a.a
// is walked, so its members may name the others (and each other).  Inputs
// naming device or process files are skipped: reading those could block.
const std::string& thin_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-archive-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
  }();
  return dir;
}

void walk_thin(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (thin_dir().empty() || text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
      text.find("/sys") != std::string::npos)
    return;
  const std::string separator = "!<next>\n";
  size_t at = 0;
  for (char name = 'a'; name <= 'd'; name++) {
    std::string path = thin_dir() + "/" + name + ".a";
    unlink(path.c_str());
    if (at > text.size()) continue;
    size_t end = text.find(separator, at);
    std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() + 1 : end + separator.size();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(piece.data(), 1, piece.size(), f);
    fclose(f);
  }
  quib* a = quib_open_for_reading((thin_dir() + "/a.a").c_str(), "elf32-sparc");
  if (a && quib_format_check(a, QUIB_FORMAT_ARCHIVE)) {
    quib* previous = nullptr;
    for (int n = 0; n < member_limit; n++) {
      quib* m = quib_open_next_member(a, previous);
      if (!m) break;
      touch(m);
      previous = m;
    }
  }
  if (a) quib_close_file(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  if (size >= 8 && memcmp(data, "!<thin>\n", 8) == 0) {
    walk_thin(data, size);
    return 0;
  }
  input in{data, size};
  // Odd sizes take the default vector, so the first-member check runs too.
  const char* target = (size & 1) ? nullptr : "elf32-sparc";
  quib* a = quib_open_with_callbacks("fuzz-input.a", target, open_input, &in, pread_input, nullptr, stat_input);
  if (a && quib_format_check(a, QUIB_FORMAT_ARCHIVE)) {
    quib_armap_entry* e = nullptr;
    uint32_t count = 0;
    for (uint32_t i = quib_armap_next_entry(a, QUIB_ARMAP_NO_INDEX, &e); i != QUIB_ARMAP_NO_INDEX;
         i = quib_armap_next_entry(a, i, &e)) {
      if (strlen(e->name) > size) __builtin_trap();
      if (++count > member_limit) break;
      if (!a->thin_archive) {
        quib* m = a->target->member_at_index(a, i);
        if (m) touch(m);
      }
    }
    if (!a->thin_archive) {
      quib* previous = nullptr;
      for (int n = 0; n < member_limit; n++) {
        quib* m = quib_open_next_member(a, previous);
        if (!m) break;
        if (m->member_offset <= (previous ? previous->member_offset : 0)) __builtin_trap();
        touch(m);
        previous = m;
      }
    } else {
      // Headers only: each in turn, as the walk would find them.
      quib_archive_data* d = quib_archive_data_of(a);
      if (quib_io_seek(a, static_cast<int64_t>(d->first_member_position), SEEK_SET) == 0) {
        for (int n = 0; n < member_limit; n++) {
          quib_member_header* h = a->target->read_member_header(a);
          if (!h) break;
          free(h);
        }
      }
    }
  }
  if (a) quib_close_file(a);
  return 0;
}
