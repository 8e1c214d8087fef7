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

namespace {

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}
void align4(std::string& s) {
  while (s.size() % 4) s.push_back('\0');
}

// A big-endian SPARC relocatable object with the two sections.
std::string object(const uint8_t* data, size_t size) {
  std::string attributes(reinterpret_cast<const char*>(data), size);
  std::string note;
  put32(note, 4);
  put32(note, static_cast<uint32_t>(size));
  put32(note, 5);
  note += std::string("GNU", 4) + attributes;
  align4(note);
  const std::string shstrtab = std::string("\0.gnu.attributes\0.note.gnu.property\0.shstrtab\0", 46);
  std::string body = attributes;
  align4(body);
  uint32_t note_at = 52 + static_cast<uint32_t>(body.size());
  body += note;
  uint32_t names_at = 52 + static_cast<uint32_t>(body.size());
  body += shstrtab;
  align4(body);
  uint32_t shoff = 52 + static_cast<uint32_t>(body.size());
  std::string out("\x7f" "ELF\x01\x02\x01", 7);
  out.append(9, '\0');
  put16(out, 1);
  put16(out, 2);
  put32(out, 1);
  put32(out, 0);
  put32(out, 0);
  put32(out, shoff);
  put32(out, 0);
  put16(out, 52);
  put16(out, 0);
  put16(out, 0);
  put16(out, 40);
  put16(out, 4);
  put16(out, 3);
  out += body;
  out.append(40, '\0');
  struct header {
    uint32_t name, type, flags, offset, size, align;
  };
  const header headers[] = {
      {1, 0x6ffffff5, 0, 52, static_cast<uint32_t>(size), 1},
      {17, 7, 2, note_at, static_cast<uint32_t>(note.size()), 4},
      {37, 3, 0, names_at, static_cast<uint32_t>(shstrtab.size()), 1},
  };
  for (const header& h : headers) {
    put32(out, h.name);
    put32(out, h.type);
    put32(out, h.flags);
    put32(out, 0);
    put32(out, h.offset);
    put32(out, h.size);
    put32(out, 0);
    put32(out, 0);
    put32(out, h.align);
    put32(out, 0);
  }
  return out;
}

quib* open(const std::string& bytes, const char* name) {
  quib* f = quib_open_memory(name, "elf32-sparc", bytes.data(), bytes.size());
  if (!f) return nullptr;
  f->direction = QUIB_DIR_READ;
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT) || f->target->flavour != QUIB_FLAVOUR_ELF) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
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
  quib_set_report_program_name("fuzz");
  quib_replace_error_handler(_quib_discard_messages);
  std::string bytes = object(data, size);
  quib* f = open(bytes, "fuzz-input");
  quib* other = open(object(nullptr, 0), "other");
  if (f && other) exercise(f, other);
  if (f) quib_close_without_writing(f);
  if (other) quib_close_without_writing(other);
  quib_set_error(QUIB_ERR_NONE);
  quib_replace_error_handler(_quib_default_error_handler);
  return 0;
}
