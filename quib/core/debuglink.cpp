// Finding the separate debug file of an executable: its .gnu_debuglink name
// and CRC-32, its .gnu_debugaltlink name and build id, or a path formed from
// its own build id; the candidates in the standard places and their checks;
// and the .gnu_debuglink section of an output.
#include "quib/core/debuglink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/io.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/filenames.h"
#include "support/host-handles.h"

namespace {

// Lookup table for the reflected CRC-32 with polynomial 0xedb88320: entry n is the remainder after
// shifting byte value n through eight rounds, lowest bit first, so quib_crc32 can fold in a whole
// byte per step.
struct crc_table {
  uint32_t entry[256];
  constexpr crc_table() : entry() {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};
// Being constexpr, the table is filled at compile time, so it is ready before any static
// initializer that computes a CRC.
constexpr crc_table crc32_table;

// The whole contents of a named section of at least min_size bytes, or null.
uint8_t* section_bytes(quib* file, const char* name, uint64_t min_size, uint64_t* size) {
  quib_section* s = quib_section_by_name(file, name);
  if (!s || !(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size < min_size) return nullptr;
  uint8_t* contents = nullptr;
  if (!quib_section_malloc_contents(file, s, &contents)) return nullptr;
  *size = s->size;
  return contents;
}

// The CRC-32 of a whole file, read in 8192-byte blocks.
bool file_crc(const char* path, uint32_t* crc) {
  // The owner closes the stream on every return; a read error still writes *crc but makes the
  // result false.
  host_stream_owner f(_quib_host_fopen(path, "rb"));
  if (!f) return false;
  uint8_t block[8192];
  uint32_t c = 0;
  // Seeding with 0 and chaining works because quib_crc32 inverts on entry and exit, so
  // block-by-block equals one pass over the whole file.
  for (size_t n; (n = fread(block, 1, sizeof block, f.get())) > 0;) c = quib_crc32(c, block, n);
  *crc = c;
  return !ferror(f.get());
}

// Copies the terminator too; null when the allocation fails.
char* heap_copy(const std::string& s) {
  char* p = static_cast<char*>(quib_heap_alloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Adapters to the name-function signature. The void* carries per-search state from the name step
// to the check step: link_name stores the CRC that the CRC check later compares, and build_id_name
// stores the id pointer that the build-id check reads.
char* link_name(quib* file, void* crc) { return _quib_read_debuglink(file, static_cast<uint32_t*>(crc)); }
char* altlink_name(quib* file, void*) { return _quib_debugaltlink_name(file); }
char* build_id_name(quib* file, void* id) { return _quib_build_id_path(file, static_cast<const quib_build_id**>(id)); }

}  // namespace

// Passing an earlier result continues it: quib_crc32(quib_crc32(0, a, n), b, m) equals the CRC of
// a followed by b. Start a fresh sum with 0.
uint32_t quib_crc32(uint32_t crc, const uint8_t* data, uint64_t length) {
  crc = ~crc;
  for (uint64_t i = 0; i < length; i++) crc = crc32_table.entry[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// The section holds a NUL-terminated name, zero padding to a multiple of 4, then a 4-byte CRC in
// the target's data byte order. The returned name is the whole contents buffer; the caller frees
// it.
char* _quib_read_debuglink(quib* file, uint32_t* crc) {
  if (!file || !crc) {
    return quib_invariant_failed(), nullptr;
  }
  uint64_t size = 0;
  uint8_t* contents = section_bytes(file, ".gnu_debuglink", 8, &size);
  if (!contents) return nullptr;
  uint64_t n = strnlen(reinterpret_cast<char*>(contents), size);
  // Offset of the CRC: the name and its NUL rounded up to 4. For an 8-character name, at = 12 & ~3
  // = 12 and the section needs 16 bytes; for 5 characters, at = 9 & ~3 = 8.
  uint64_t at = (n + 4) & ~uint64_t{3};
  // n == size means no NUL within the section; at + 4 > size means the CRC would run past the end.
  if (n == size || size < (n / 4) * 4 + 8 || at + 4 > size) {
    free(contents);
    return nullptr;
  }
  *crc = static_cast<uint32_t>(file->target->data_get_u32(contents + at));
  return reinterpret_cast<char*>(contents);
}

char* quib_read_debuglink(quib* file, uint32_t* crc) { return _quib_read_debuglink(file, crc); }

// Layout: a NUL-terminated name, then the build id filling the rest. With no NUL, n is size + 1
// and the size <= n test rejects it, as it does an empty id.
char* _quib_read_debugaltlink(quib* file, uint64_t* build_id_length, uint8_t** build_id) {
  if (!file || !build_id_length || !build_id) {
    return quib_invariant_failed(), nullptr;
  }
  uint64_t size = 0;
  uint8_t* contents = section_bytes(file, ".gnu_debugaltlink", 8, &size);
  if (!contents) return nullptr;
  uint64_t n = strnlen(reinterpret_cast<char*>(contents), size) + 1;
  if (size <= n) {
    free(contents);
    return nullptr;
  }
  *build_id_length = size - n;
  *build_id = static_cast<uint8_t*>(quib_heap_alloc(size - n));
  if (!*build_id) {
    free(contents);
    return nullptr;
  }
  memcpy(*build_id, contents + n, size - n);
  return reinterpret_cast<char*>(contents);
}

// Keeps only the name; the id copy is freed at once.
char* _quib_debugaltlink_name(quib* file) {
  uint64_t length = 0;
  uint8_t* id = nullptr;
  char* name = _quib_read_debugaltlink(file, &length, &id);
  free(id);
  return name;
}

// The id is pool-allocated and stored in file->build_id, so later calls return it and callers must
// not free it.
const quib_build_id* quib_build_id_read(quib* file) {
  if (!file) {
    return quib_invariant_failed(), nullptr;
  }
  if (file->build_id && file->build_id->size) return file->build_id;
  quib_section* s = quib_section_by_name(file, ".note.gnu.build-id");
  if (!s || !(s->flags & QUIB_SEC_HAS_CONTENTS)) {
    quib_set_error(QUIB_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  // The smallest note: the header, "GNU" padded, and a one-byte id.
  if (s->size < 12 + 4 + 1) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  uint8_t* contents = nullptr;
  if (!quib_section_malloc_contents(file, s, &contents)) return nullptr;
  const quib_target* t = file->target;
  uint64_t namesz = t->header_get_u32(contents), descsz = t->header_get_u32(contents + 4),
           type = t->header_get_u32(contents + 8);
  // Only the first note is examined: it must be type 3 (the GNU build-id note), with a 4-byte name
  // starting "GNU", and its descriptor at offset 16 must fit in the section.
  bool ok = type == 3 && descsz != 0 && descsz <= 0x7ffffffe && namesz == 4 && memcmp(contents + 12, "GNU", 3) == 0 &&
            s->size >= 12 + 4 + descsz;
  quib_build_id* id = nullptr;
  if (ok) {
    id = static_cast<quib_build_id*>(quib_pool_alloc(file, sizeof(quib_build_id) + descsz));
    if (id) {
      id->size = descsz;
      memcpy(id->data, contents + 16, descsz);
      file->build_id = id;
    }
  } else {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
  }
  free(contents);
  return id;
}

// *build_id is written even when null, so the later check sees null and rejects every candidate.
char* _quib_build_id_path(quib* file, const quib_build_id** build_id) {
  if (!file || !file->name || !build_id) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  const quib_build_id* id = quib_build_id_read(file);
  *build_id = id;
  if (!id) return nullptr;
  std::string path = ".build-id/";
  char hex[3];
  // The first byte becomes a directory: bytes ab cd ef give ".build-id/ab/cdef.debug".
  for (uint64_t i = 0; i < id->size; i++) {
    snprintf(hex, sizeof hex, "%02x", id->data[i]);
    path += hex;
    if (i == 0) path += '/';
  }
  path += ".debug";
  return heap_copy(path);
}

// get_name runs first and fills data for check. Candidates are tried in order and the first one
// check accepts is returned as a heap copy; an empty name is reported as a missing debug section.
char* _quib_debug_file_search(quib* file, const char* debug_dir, bool include_dirs, quib_debug_name_fn get_name,
                              quib_debug_check_fn check, void* data) {
  if (!file) {
    return quib_invariant_failed(), nullptr;
  }
  if (!file->name) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  char* base = get_name(file, data);
  if (!base) return nullptr;
  if (!*base) {
    free(base);
    quib_set_error(QUIB_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  std::string dir, canon_dir;
  if (include_dirs) {
    std::string name = file->name;
    size_t slash = name.find_last_of("/\\");
    dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    // When canonicalization fails, the name as given supplies the directory.
    char* canon = canonical_path(file->name);
    std::string c = canon ? canon : name;
    free(canon);
    slash = c.find_last_of("/\\");
    canon_dir = slash == std::string::npos ? "" : c.substr(0, slash + 1);
  }
  std::string debug = debug_dir ? debug_dir : ".";
  std::string b = base;
  free(base);
  // Without directories, dir is empty, so the first two candidates are relative to the current
  // directory.
  std::string under = include_dirs ? canon_dir : "/";
  std::string last = debug;
  // A separator is added only when canon_dir will not start with one. For /opt/bin/prog with
  // debug_dir /usr/lib/debug and name prog.debug, the last candidate is
  // /usr/lib/debug/opt/bin/prog.debug.
  if (debug.size() > 1 && debug.back() != '/' && (!include_dirs || canon_dir.empty() || canon_dir[0] != '/'))
    last += '/';
  if (include_dirs) last += canon_dir;
  last += b;
  const std::string candidates[] = {dir + b, dir + ".debug/" + b, "/usr/lib/debug" + under + b,
                                    "/usr/lib/debug/usr" + under + b, last};
  for (const std::string& c : candidates)
    if (check(c.c_str(), data)) return heap_copy(c);
  return nullptr;
}

// Exists here means the file can be opened for reading.
bool _quib_file_exists(const char* path, void*) {
  if (!path) return false;
  return static_cast<bool>(host_stream_owner(_quib_host_fopen(path, "rb")));
}

bool _quib_debug_file_crc_matches(const char* path, void* crc) {
  if (!path || !crc) {
    return quib_invariant_failed();
  }
  uint32_t c;
  return file_crc(path, &c) && c == *static_cast<uint32_t*>(crc);
}

bool _quib_build_id_file_matches(const char* path, void* build_id) {
  if (!path || !build_id) {
    return quib_invariant_failed();
  }
  // data points at the pointer stored by build_id_name, hence the double indirection.
  const quib_build_id* want = *static_cast<const quib_build_id**>(build_id);
  if (!want) return false;
  quib* f = quib_open_for_reading(path, nullptr);
  if (!f) return false;
  bool ok = false;
  // Only an object-format candidate can match; the handle is closed either way.
  if (quib_format_check(f, QUIB_FORMAT_OBJECT)) {
    const quib_build_id* id = quib_build_id_read(f);
    ok = id && id->size == want->size && memcmp(id->data, want->data, id->size) == 0;
  }
  quib_close_without_writing(f);
  return ok;
}

char* quib_debug_file_by_link(quib* file, const char* debug_dir) {
  // The 0 is overwritten by link_name before any candidate is checked.
  uint32_t crc = 0;
  return _quib_debug_file_search(file, debug_dir, true, link_name, _quib_debug_file_crc_matches, &crc);
}

char* quib_debug_file_by_altlink(quib* file, const char* debug_dir) {
  return _quib_debug_file_search(file, debug_dir, true, altlink_name, _quib_file_exists, nullptr);
}

char* quib_debug_file_by_build_id(quib* file, const char* debug_dir) {
  const quib_build_id* id = nullptr;
  return _quib_debug_file_search(file, debug_dir, false, build_id_name, _quib_build_id_file_matches, &id);
}

// Reserves the layout that quib_debuglink_section_fill writes. It fails when the output already
// has the section.
quib_section* quib_debuglink_section_create(quib* output, const char* debug_path) {
  if (!output || !debug_path || quib_section_by_name(output, ".gnu_debuglink")) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  quib_section* s = quib_section_create_with_flags(output, ".gnu_debuglink",
                                                   QUIB_SEC_READONLY | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING);
  if (!s) return nullptr;
  uint64_t n = strlen(path_basename(debug_path));
  // Name, NUL and padding take (n & ~3) + 4 bytes, plus 4 for the CRC: n = 8 gives 16, n = 5 gives
  // 12.
  if (!quib_section_set_size(s, (n & ~uint64_t{3}) + 8)) return nullptr;
  s->align_power = 2;
  return s;
}

// Must get the same debug_path basename given at creation, so the built contents match the
// reserved size exactly.
bool quib_debuglink_section_fill(quib* output, quib_section* section, const char* debug_path) {
  if (!output || !section || !debug_path) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  uint32_t crc;
  if (!file_crc(debug_path, &crc)) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return false;
  }
  std::string contents = path_basename(debug_path);
  contents += '\0';
  while (contents.size() % 4) contents += '\0';
  uint8_t word[4];
  output->target->data_put_32(crc, word);
  contents.append(reinterpret_cast<char*>(word), 4);
  return quib_section_set_contents(output, section, contents.data(), 0, contents.size());
}
