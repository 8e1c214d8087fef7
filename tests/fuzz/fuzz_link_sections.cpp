// Fuzzes the linker's readers of section contents: merged string and
// constant sections (registration, merging, offset translation, writing) and
// .stab sections (string merging, include runs, discarding, writing, offset
// translation).  The first byte picks the kind and entry size, the next two
// where the input splits into two sections; exact-size copies catch any read
// past a section's end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/merge.h"
#include "quib/link/stabs.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// Serves as the vector's slot for writing section contents, so the writers of merged and stab
// sections report success without writing anywhere.
bool silent_write(quib*, quib_section*, const void*, uint64_t, uint64_t) { return true; }

quib_target make_target() {
  quib_target t = fuzztest::big_endian_target("fuzz-link");
  t.write_section_contents = silent_write;
  return t;
}

// Low two bits of mode pick the entry size, bit 2 asks for string merging and bits 3 and 4 give
// the alignment power; for example mode 0x0d gives entry size 2, strings and alignment power 1.
void fuzz_merge(quib* out, quib* in, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint8_t mode) {
  static const uint32_t entry_sizes[] = {1, 2, 4, 8};
  uint32_t entry_size = entry_sizes[mode & 3];
  uint32_t flags = QUIB_SEC_MERGE | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY;
  if (mode & 4) flags |= QUIB_SEC_STRINGS;
  quib_section* rodata = quib_section_create_with_flags(out, ".rodata", QUIB_SEC_HAS_CONTENTS);
  quib_section* s[2] = {quib_section_create_with_flags(in, ".a", flags),
                        quib_section_create_with_flags(in, ".b", flags)};
  const std::vector<uint8_t>* bytes[2] = {&a, &b};
  quib_merge_section_info* slots[2] = {};
  quib_merge_group* groups = nullptr;
  for (int i = 0; i < 2; i++) {
    s[i]->contents = const_cast<uint8_t*>(bytes[i]->data());
    s[i]->size = bytes[i]->size();
    s[i]->entry_size = entry_size;
    s[i]->align_power = (mode >> 3) & 3;
    s[i]->output_section = rodata;
    _quib_add_merge_section(out, &groups, s[i], &slots[i]);
  }
  if (_quib_merge_sections(out, nullptr, groups, nullptr)) {
    for (int i = 0; i < 2; i++) {
      quib_merge_section_info* record = slots[i];
      if (!record) continue;
      uint64_t raw = s[i]->raw_size;
      // The step of 1 + raw/16 reaches just past the end: with raw 32 the offsets are 0, 3, … 33,
      // and with raw 0 they are 0 and 1.
      for (uint64_t o = 0; o <= raw + 1; o += 1 + raw / 16) {
        quib_section* at = s[i];
        uint64_t to = _quib_merged_section_offset(out, &at, record, o);
        (void)to;
      }
      if (record->first_entry) {
        // At least one byte, so data() is a real pointer even when the merged size is zero; the
        // output is sized to exactly this section.
        std::vector<uint8_t> room(s[i]->size ? s[i]->size : 1);
        rodata->size = s[i]->size;
        rodata->contents = room.data();
        s[i]->output_offset = 0;
        _quib_write_merged_section(out, s[i], record);
        // room dies at the end of the block, so rodata must not keep pointing into it.
        rodata->contents = nullptr;
      }
    }
  }
  // Freed whether or not merging succeeded, since the groups were built during registration.
  _quib_merge_sections_free(groups);
}

// True at offsets 8, 44, 80 and so on, one offset in each 36 bytes.
bool every_third(uint64_t offset, void*) { return offset % 36 == 8; }

void fuzz_stabs(quib* out, quib* in, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  quib_section* out_stab = quib_section_create_with_flags(out, ".stab", QUIB_SEC_HAS_CONTENTS);
  quib_section* out_str = quib_section_create_with_flags(out, ".stabstr", QUIB_SEC_HAS_CONTENTS);
  constexpr uint32_t flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_DEBUGGING;
  quib_section* stab = quib_section_create_with_flags(in, ".stab", flags);
  quib_section* str = quib_section_create_with_flags(in, ".stabstr", flags);
  stab->contents = const_cast<uint8_t*>(a.data());
  stab->size = a.size();
  stab->output_section = out_stab;
  str->contents = const_cast<uint8_t*>(b.data());
  str->size = b.size();
  str->output_section = out_str;
  quib_stab_link_info info{};
  quib_stab_section_info* si = nullptr;
  if (_quib_stabs_merge_section(in, &info, stab, str, &si, nullptr) && si) {
    _quib_stabs_discard_deleted(in, stab, si, every_third, nullptr);
    // Offsets go in 4-byte steps up to 12 bytes past the raw size.
    for (uint64_t o = 0; o <= stab->raw_size + 12; o += 4) _quib_stabs_adjust_offset(stab, si, o);
    // The writer gets a copy, so whatever it does to those bytes leaves a, which stab->contents
    // points into, as it was.
    std::vector<uint8_t> copy(a);
    std::vector<uint8_t> room(stab->size ? stab->size : 1);
    out_stab->size = stab->size;
    out_stab->contents = room.data();
    stab->output_offset = 0;
    _quib_stabs_write_section(out, &info, stab, &si, copy.data());
    out_stab->contents = nullptr;
  }
  _quib_stabs_info_free(&info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for the whole run, since every file made below points at it.
  static const quib_target target = make_target();
  if (size < 3 || size > 1 << 16) return 0;
  uint8_t mode = data[0];
  // Bytes 1 and 2 give the split point, big-endian, clamped to the body: 0x01 0x00 over a 10-byte
  // body asks for 256, clamped to 10, leaving b empty.
  size_t split = quib_get_be16(data + 1);
  size_t body = size - 3;
  if (split > body) split = body;
  std::vector<uint8_t> a(data + 3, data + 3 + split);
  std::vector<uint8_t> b(data + 3 + split, data + size);

  quib* out = fuzztest::bare_object(&target, QUIB_DIR_WRITE);
  quib* in = fuzztest::bare_object(&target, QUIB_DIR_READ);
  if (out && in) {
    in->name = "fuzz.o";
    // Bit 7 chooses the stab readers; the other bits go to fuzz_merge.
    if (mode & 0x80)
      fuzz_stabs(out, in, a, b);
    else
      fuzz_merge(out, in, a, b, mode);
  }
  if (in) {
    // The name points at a string literal, so it is cleared before the file is freed.
    in->name = nullptr;
    _quib_object_free(in);
  }
  if (out) _quib_object_free(out);
  return 0;
}
