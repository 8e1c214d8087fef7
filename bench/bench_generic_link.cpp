// Speed of the generic linker's bulk steps: merging string sections (hashing,
// tail sharing after one sort, translating every occurrence) at up to a
// million strings, and the symbol-map driven search of an archive of up to
// 2,000 members whose members depend on each other in a chain, in map order
// (one pass) and against it (a pass per member).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"
#include "tests/quib/toy_objects.h"

namespace {

// ---- merging ----

// The strings of one section: a third repeat earlier ones, a quarter are
// tails of longer strings.
std::string section_strings(size_t first, size_t count) {
  // Builds NUL-terminated strings for indexes first to first+count-1; k folds every multiple of
  // three onto an earlier index, so i=3 gives k=1 and repeats the string of i=1, and i=6 gives k=2
  // and repeats i=2.
  std::string s;
  char buf[96];
  for (size_t i = first; i < first + count; i++) {
    size_t k = i % 3 == 0 ? i / 3 : i;
    // Multiples of four take the short form: i=4 gives k=4 and "name_2", the tail of
    // "prefix_2_of_name_2" made for i=2.
    if (i % 4 == 0)
      snprintf(buf, sizeof buf, "name_%zu", k / 2);
    else
      snprintf(buf, sizeof buf, "prefix_%zu_of_name_%zu", k % 97, k);
    s += buf;
    // The NUL ends each string; the offset walk below finds string starts with strlen.
    s.push_back('\0');
  }
  return s;
}

void BM_merge_strings(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t strings_per_section = static_cast<size_t>(state.range(1));
  // Rounds up: 1,000,000 strings at 10,000 per section gives 100 sections, and the last section
  // takes whatever remains through the min below.
  size_t sections = (n + strings_per_section - 1) / strings_per_section;
  std::vector<std::string> contents;
  for (size_t i = 0; i < sections; i++)
    contents.push_back(
        section_strings(i * strings_per_section, std::min(strings_per_section, n - i * strings_per_section)));
  uint64_t merged_size = 0;
  for (auto _ : state) {
    quib* out = _quib_new_object();
    out->target = &quib_elf32_big_vec;
    out->direction = QUIB_DIR_WRITE;
    quib_section* rodata = quib_section_create_with_flags(out, ".rodata", QUIB_SEC_HAS_CONTENTS);
    std::vector<quib*> inputs;
    // One slot per section, filled by _quib_add_merge_section and read back as that section's
    // quib_merge_section_info when translating offsets.
    std::vector<void*> slots(sections, nullptr);
    quib_merge_group* groups = nullptr;
    for (size_t i = 0; i < sections; i++) {
      quib* in = _quib_new_object();
      in->target = &quib_elf32_big_vec;
      in->format = QUIB_FORMAT_OBJECT;
      quib_section* s = quib_section_create_with_flags(
          in, ".rodata.str1.1", QUIB_SEC_MERGE | QUIB_SEC_STRINGS | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
      s->size = contents[i].size();
      // The section points at the prepared bytes in contents rather than copying them, so contents
      // must outlive every iteration.
      s->contents = reinterpret_cast<uint8_t*>(contents[i].data());
      s->entry_size = 1;
      // The output section is set before the section is registered for merging.
      s->output_section = rodata;
      _quib_add_merge_section(out, &groups, s, &slots[i]);
      inputs.push_back(in);
    }
    if (!_quib_merge_sections(out, nullptr, groups, nullptr)) state.SkipWithError("merge failed");
    // Every occurrence translated once, in order.
    uint64_t sum = 0;
    for (size_t i = 0; i < sections; i++) {
      quib_section* s = inputs[i]->first_section;
      auto* record = static_cast<quib_merge_section_info*>(slots[i]);
      // Visits the start of every string: for "ab\0c\0" the offsets are 0 and 3.
      for (uint64_t o = 0; o < contents[i].size(); o += strlen(contents[i].c_str() + o) + 1) {
        // The section is passed by address, so each lookup gets a fresh copy and s stays
        // unchanged.
        quib_section* at = s;
        sum += _quib_merged_section_offset(out, &at, record, o);
      }
    }
    benchmark::DoNotOptimize(sum);
    // Read after the merge, so the counter reports the merged size from the last iteration.
    merged_size = inputs[0]->first_section->size;
    // The merge groups are freed before the input objects whose sections they name.
    _quib_merge_sections_free(groups);
    for (quib* in : inputs) _quib_object_free(in);
    _quib_object_free(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["merged_bytes"] = static_cast<double>(merged_size);
}
// The last case puts all million strings into a single section.
BENCHMARK(BM_merge_strings)
    ->ArgNames({"strings", "per_section"})
    ->Args({10000, 10000})
    ->Args({100000, 10000})
    ->Args({1000000, 10000})
    ->Args({1000000, 1000000})
    ->Unit(benchmark::kMillisecond);

// ---- archive search ----

std::string be32(uint32_t v) {
  // Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04, as the archive map
  // stores counts and offsets.
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

std::string ar_header(const std::string& name, size_t size) {
  char h[61];
  // Fields of 16, 12, 6, 6, 8 and 10 characters plus a backquote and newline make exactly 60; the
  // 61st byte holds snprintf's NUL, which the string drops.
  snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", size);
  return std::string(h, 60);
}

// Member i defines f<i> and, along the chain, references the next one; with
// reverse, member i references f<i-1> and the link starts at the last.
std::string chain_archive(size_t members, bool reverse) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < members; i++) {
    std::string body = "TOY\nS .text 00\nD f" + std::to_string(i) + " .text 0\n";
    if (!reverse && i + 1 < members) body += "U f" + std::to_string(i + 1) + "\n";
    if (reverse && i > 0) body += "U f" + std::to_string(i - 1) + "\n";
    bodies.push_back(body);
  }
  std::string names;
  for (size_t i = 0; i < members; i++) names += "f" + std::to_string(i) + '\0';
  // Count word, one offset word per member, then the names: with 2 members, 4 + 8 + 6 ("f0\0f1\0")
  // = 18.
  size_t map_size = 4 + 4 * members + names.size();
  // Magic (8) and the map's header (60) precede the map, padded to even length: 8 + 60 + 18 = 86
  // for the first member.
  size_t at = 8 + 60 + map_size + (map_size & 1);
  std::string offsets;
  for (size_t i = 0; i < members; i++) {
    offsets += be32(static_cast<uint32_t>(at));
    // Each member takes its 60-byte header, its body and one pad byte when the body's length is
    // odd.
    at += 60 + bodies[i].size() + (bodies[i].size() & 1);
  }
  // Map entry i pairs name f<i> with the offset of member i.
  std::string bytes = "!<arch>\n" + ar_header("/", map_size) + be32(static_cast<uint32_t>(members)) + offsets + names;
  if (map_size & 1) bytes += '\n';
  for (size_t i = 0; i < members; i++) {
    bytes += ar_header("m" + std::to_string(i) + ".o/", bodies[i].size()) + bodies[i];
    if (bodies[i].size() & 1) bytes += '\n';
  }
  return bytes;
}

// Accepts every member the search offers.
bool take_member(quib_link_context*, quib*, const char*, quib**) { return true; }

void BM_archive_search(benchmark::State& state) {
  size_t members = static_cast<size_t>(state.range(0));
  bool reverse = state.range(1) != 0;
  const quib_target* registry[] = {&toytest::toy_vec(), nullptr};
  const quib_target* const* saved = _quib_registry;
  // Lets quib_open_for_reading find the "toy" target; the previous registry is put back at the
  // end.
  _quib_registry = registry;
  const char* tmp = getenv("TMPDIR");
  std::string path =
      std::string(tmp ? tmp : "/tmp") + "/bench_generic_link_" + std::to_string(members) + (reverse ? "r" : "f") + ".a";
  std::string bytes = chain_archive(members, reverse);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // The main object references the chain's head: f0 forward, the last name in reverse.
  std::string main_text = "TOY\nU f" + std::to_string(reverse ? members - 1 : 0) + "\n";
  std::string main_path = path + ".main.o";
  f = fopen(main_path.c_str(), "wb");
  fwrite(main_text.data(), 1, main_text.size(), f);
  fclose(f);

  quib_link_client_ops ops{};
  ops.include_archive_member = take_member;
  size_t defined = 0;
  for (auto _ : state) {
    quib* out = _quib_new_object();
    out->target = &toytest::toy_vec();
    quib_link_context link{};
    link.client_ops = &ops;
    link.output = out;
    link.link_table = _quib_generic_link_table_create(out);
    quib* main = quib_open_for_reading(main_path.c_str(), "toy");
    quib* archive = quib_open_for_reading(path.c_str(), "toy");
    // Any failure to open, recognise or add symbols skips the benchmark and leaves the loop.
    if (!main || !archive || !quib_format_check(main, QUIB_FORMAT_OBJECT) ||
        !quib_format_check(archive, QUIB_FORMAT_ARCHIVE) || !main->target->link_add_symbols(main, &link) ||
        !archive->target->link_add_symbols(archive, &link)) {
      state.SkipWithError("archive search failed");
      break;
    }
    // Looks up the chain's far end, which is defined only when every member was pulled in; the
    // temporary name lives until the call returns.
    quib_link_sym* last = quib_link_table_lookup(
        link.link_table, reverse ? "f0" : ("f" + std::to_string(members - 1)).c_str(), false, false, false);
    defined = last && last->state == QUIB_LINK_DEFINED ? members : 0;
    quib_close_file(archive);
    quib_close_file(main);
    _quib_generic_link_table_free(out);
    _quib_object_free(out);
  }
  // Checked once after the loop, so it reflects the last iteration.
  if (defined != members) state.SkipWithError("not every member was pulled in");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * members));
  _quib_registry = saved;
  remove(path.c_str());
  remove(main_path.c_str());
}
// Runs 200 and 2,000 members, each forward and reversed.
BENCHMARK(BM_archive_search)
    ->ArgsProduct({{200, 2000}, {0, 1}})
    ->ArgNames({"members", "reverse"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
