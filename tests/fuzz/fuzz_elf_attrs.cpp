// Fuzzes the readers of object attributes and program property notes: the
// bytes become both the .gnu.attributes section and the property note's
// descriptor of an elf32-sparc object, which is recognised (reading both),
// then the attributes are encoded again and copied to a second file, and the
// property list is merged and written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-attrs.h"
#include "quib/elflink/elf-properties.h"
#include "tests/fuzz/fuzz_kit.h"
#include "tests/quib/elf_bytes.h"

namespace {

using elflinktest::put32;

// A big-endian SPARC relocatable object with the two sections.
std::string object(const uint8_t* data, size_t size) {
  std::string attributes(reinterpret_cast<const char*>(data), size);
  std::string note;
  put32(note, 4);
  put32(note, static_cast<uint32_t>(size));
  put32(note, 5);
  note += std::string("GNU", 4) + attributes;
  while (note.size() % 4) note.push_back('\0');
  elflinktest::elf_builder b;
  b.add(".gnu.attributes", 0x6ffffff5, 0, attributes, 0, 0, 0, 1);
  b.add(".note.gnu.property", 7, 2, note);
  return b.build();
}

void exercise(quib* f, quib* other) {
  uint64_t size = elf_attr_section_size(f);
  if (size) {
    std::vector<uint8_t> buffer(size);
    quib_elf_set_obj_attr_contents(f, buffer.data(), size);
  }
  _quib_elf_copy_obj_attributes(f, other);
  elf_attr_merge_unknown_list(f, other);
  for (uint32_t tag = 0; tag < ELF_KNOWN_OBJ_ATTRIBUTES; tag++) elf_attr_merge_unknown(f, other, tag);
  uint64_t note = _quib_elf_property_note_size(f, other);
  if (elf_data(f)->properties && note >= 16) {
    std::vector<uint8_t> buffer(note);
    elf_write_gnu_properties(nullptr, other, buffer.data(), elf_data(f)->properties, note, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzztest::quiet_session session;
  std::string bytes = object(data, size);
  std::string empty = object(nullptr, 0);
  quib* f = fuzztest::open_elf_object(bytes.data(), bytes.size());
  quib* other = fuzztest::open_elf_object(empty.data(), empty.size(), "other");
  if (f && other) exercise(f, other);
  if (f) quib_close_without_writing(f);
  if (other) quib_close_without_writing(other);
  return 0;
}
