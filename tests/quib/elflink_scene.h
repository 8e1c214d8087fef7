// A small ELF link for the symbol tests: an elf32-sparc output with an ELF
// link table, the recording client, inputs assembled by llvm-mc (or patched
// from such bytes) and archives of them, and the library's messages captured
// into the same record.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "link_client_fake.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/target.h"
#include "quib/elflink/elflink.h"
#include "testutil.h"

namespace elflinktest {

inline void capture_report(const char* format, quib_msg_args args) {
  linktest::add("report " + linktest::render(format, args));
}

// The bytes llvm-mc makes of the assembly text; empty (with a test failure) when it fails.
inline std::string assemble(const std::string& dir, const std::string& name, const std::string& text) {
  static std::map<std::string, std::string> made;  // by text: llvm-mc runs once per distinct input
  if (auto it = made.find(text); it != made.end()) return it->second;
  std::string src = dir + "/" + name + ".s";
  std::string obj = dir + "/" + name;
  if (!artest::write_file(src, text)) return {};
  auto r = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + src + " -o " + obj);
  EXPECT_EQ(0, r.status) << r.output;
  if (r.status != 0) return {};
  return made[text] = artest::read_file(obj);
}

struct scene {
  linktest::record_scope records;
  std::string dir = ektest::scratch_dir("elflink");
  quib* output = nullptr;
  elf_link_table* table = nullptr;
  quib_link_context link{};
  std::vector<quib*> inputs;
  quib_error_handler saved_handler = nullptr;

  explicit scene(quib_output_kind kind = QUIB_OUTPUT_EXECUTABLE) {
    saved_handler = quib_replace_error_handler(capture_report);
    output = quib_open_for_writing((dir + "/out").c_str(), "elf32-sparc");
    EXPECT_NE(output, nullptr);
    if (!output) return;
    quib_format_set(output, QUIB_FORMAT_OBJECT);
    table = static_cast<elf_link_table*>(quib_link_create_table(output));  // the vector's own table (SPARC)
    link.output = output;
    link.link_table = table;
    link.output_kind = kind;
    link.client_ops = &linktest::recording_ops();
  }
  ~scene() {
    for (quib* f : inputs) quib_close_file(f);
    if (table) table->release_fn(output);
    if (output) quib_close_without_writing(output);
    quib_replace_error_handler(saved_handler);
    if (!dir.empty()) ektest::run("rm -rf '" + dir + "'");
  }

  // An input from bytes, recognised as the given format.
  quib* open_bytes(const std::string& name, const std::string& bytes, quib_format format = QUIB_FORMAT_OBJECT) {
    std::string path = dir + "/" + name;
    if (!artest::write_file(path, bytes)) return nullptr;
    quib* f = quib_open_for_reading(path.c_str(), "elf32-sparc");
    if (!f) return nullptr;
    inputs.push_back(f);
    if (!quib_format_check(f, format)) return nullptr;
    return f;
  }
  std::string bytes_of(const std::string& name, const std::string& text) { return assemble(dir, name + ".tmp", text); }
  quib* object(const std::string& name, const std::string& text) { return open_bytes(name, bytes_of(name, text)); }

  bool add(quib* f) { return f && f->target->link_add_symbols(f, &link); }

  elf_link_sym* sym(const char* name) {
    return static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, false, false, false));
  }
  // The calls so far, file names without the scratch directory.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string prefix = dir + "/";
    for (std::string c : linktest::record().calls) {
      for (size_t at; (at = c.find(prefix)) != std::string::npos;) c.erase(at, prefix.size());
      out.push_back(c);
    }
    return out;
  }
};

// The owner's name of a defined or common entry, the referencing file of an undefined one.
inline std::string owner_of(const quib_link_sym* e) {
  quib* f = e ? quib_link_sym_owner_file(e) : nullptr;
  return f && f->name ? std::string(f->name).substr(std::string(f->name).rfind('/') + 1) : "-";
}

// ---- patching an object's bytes (big-endian ELF32) ----
inline uint32_t get32(const std::string& b, uint64_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
inline uint16_t get16(const std::string& b, uint64_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
inline void put32(std::string& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
inline void put16(std::string& b, uint64_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
// The offset of the header of the first section of the type.
inline uint64_t section_header(const std::string& b, uint32_t type) {
  uint32_t shoff = get32(b, 32);
  uint16_t shnum = get16(b, 48);
  for (uint16_t i = 0; i < shnum; i++) {
    uint64_t at = shoff + uint64_t{i} * 40;
    if (get32(b, at + 4) == type) return at;
  }
  return 0;
}
// The file offset of symbol number index, and the index of the symbol with the name.
struct symtab_view {
  std::string& bytes;
  uint64_t hdr;
  uint64_t offset() const { return get32(bytes, hdr + 16); }
  uint32_t count() const { return get32(bytes, hdr + 20) / 16; }
  uint64_t entry(uint32_t index) const { return offset() + uint64_t{index} * 16; }
  uint32_t find(const std::string& name) const {
    uint32_t link = get32(bytes, hdr + 24);
    uint32_t shoff = get32(bytes, 32);
    uint64_t strtab = get32(bytes, shoff + uint64_t{link} * 40 + 16);
    for (uint32_t i = 1; i < count(); i++)
      if (std::string(bytes.c_str() + strtab + get32(bytes, entry(i))) == name) return i;
    return 0;
  }
};

}  // namespace elflinktest
