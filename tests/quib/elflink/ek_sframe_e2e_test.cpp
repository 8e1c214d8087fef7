// .sframe through whole links: SPARC objects whose .sframe sections the
// project's encoder wrote (llvm-mc emits the encoded bytes, and each function
// descriptor's start address as a PC-relative word, so that its relocation
// names the function as an assembler's would), linked by ek.  The output's one
// .sframe section is decoded back and every descriptor checked against the
// functions llvm-readelf lists; the program still runs under qemu-sparc.
// Inputs that cannot be merged stop the link with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sframe/sframe.h"
#include "sframe/sframe_builder.h"
#include "tests/ek/ek_e2e_fixture.h"

namespace {

using sframe_test::fre_plan;

struct function {
  std::string name;
  std::string section;
  int id;  // goes into the frame rows, so that rows under the wrong descriptor show
  std::vector<std::string> code;
};

function leaf(const std::string& name, const std::string& section, int value, unsigned nops) {
  function f{name, section, value, {}};
  for (unsigned i = 0; i < nops; i++) f.code.push_back("nop");
  f.code.push_back("retl");
  f.code.push_back(" mov " + std::to_string(value) + ", %o0");
  return f;
}

uint32_t size_of(const function& f) { return static_cast<uint32_t>(4 * f.code.size()); }

std::vector<fre_plan> rows_of(const function& f) {
  using sframe_test::fre_info;
  std::vector<fre_plan> rows{{0, fre_info(1, SFRAME_FRE_OFFSET_1B, 1), {f.id}}};
  if (size_of(f) > 8) rows.push_back({4, fre_info(3, SFRAME_FRE_OFFSET_2B), {f.id * 16, -8, -f.id}});
  return rows;
}

// What is wrong with an input's .sframe section.
enum class flaw { none, first_start_unrelocated, little_endian_abi, version_1, bad_magic };

// Assembly for the functions and their .sframe section.  The section is the
// encoder's output byte for byte, except that each descriptor's start address
// is written as "function - .".
std::string object_source(const std::vector<function>& functions, flaw defect = flaw::none) {
  std::string s;
  for (const function& f : functions) {
    s += "  .section " + f.section + ",\"ax\",@progbits\n  .align 4\n  .global " + f.name + "\n  .type " + f.name +
         ", #function\n" + f.name + ":\n";
    for (const std::string& line : f.code) s += "  " + line + "\n";
    s += "  .size " + f.name + ", .-" + f.name + "\n";
  }
  sframe_test::section_plan plan;
  plan.abi = defect == flaw::little_endian_abi ? 2 : SFRAME_ABI_BIG_ENDIAN;
  for (size_t i = 0; i < functions.size(); i++)
    plan.fdes.push_back({static_cast<int32_t>(i), size_of(functions[i]),
                         sframe_make_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC), 0,
                         rows_of(functions[i])});
  sframe_encoder_ctx* encoder = sframe_test::encode(plan);
  EXPECT_NE(encoder, nullptr);
  if (!encoder) return s;
  size_t size = 0;
  int err = 0;
  const uint8_t* data = sframe_encoder_serialize(encoder, &size, &err);
  EXPECT_NE(data, nullptr) << err;
  std::vector<uint8_t> bytes(data, data + (data ? size : 0));
  sframe_encoder_release(&encoder);

  // The serialized descriptors are sorted by the start values given above,
  // which are the functions' indexes: read back which one each slot holds.
  sframe_decoder_ctx* decoder = sframe_decode(bytes.data(), bytes.size(), &err);
  EXPECT_NE(decoder, nullptr) << err;
  std::map<uint32_t, std::string> start_fields;  // offset in the section -> function
  for (uint32_t i = 0; i < sframe_decoder_fde_count(decoder); i++) {
    uint32_t fres = 0, fsize = 0;
    int32_t start = 0;
    uint8_t info = 0, rep = 0;
    EXPECT_EQ(sframe_decoder_fde_at(decoder, i, &fres, &fsize, &start, &info, &rep), 0);
    start_fields[sframe_decoder_header_size(decoder) + SFRAME_FDE_SIZE * i] = functions.at(start).name;
  }
  sframe_decoder_release(&decoder);
  if (defect == flaw::version_1) bytes[2] = SFRAME_VERSION_1;
  if (defect == flaw::bad_magic) bytes[0] ^= 0xff;

  s += "  .section .sframe,\"a\",@progbits\n  .align 4\n";
  for (uint32_t at = 0; at < bytes.size();) {
    auto field = start_fields.find(at);
    if (field != start_fields.end() && at + 4 <= bytes.size()) {
      bool unrelocated = defect == flaw::first_start_unrelocated && field == start_fields.begin();
      s += unrelocated ? "  .word 0\n" : "  .word " + field->second + " - .\n";
      at += 4;
      continue;
    }
    char line[32];
    snprintf(line, sizeof line, "  .byte 0x%02x\n", bytes[at]);
    s += line;
    at++;
  }
  return s;
}

// main calls the others and returns the sum of what they return.
function main_function(const std::vector<std::string>& callees) {
  function f{"main", ".text", 99, {"save %sp, -96, %sp", "mov 0, %l0"}};
  for (const std::string& callee : callees) {
    f.code.push_back("call " + callee);
    f.code.push_back(" nop");
    f.code.push_back("add %l0, %o0, %l0");
  }
  f.code.push_back("ret");
  f.code.push_back(" restore %l0, 0, %o0");
  return f;
}

class SframeLink : public e2e::Link {
 protected:
  std::string tag() const override { return "sframe-e2e"; }

  // Three objects: main and alpha; beta and an unused function in a section of
  // its own; gamma, and delta in .text.hot, which the built-in script places
  // before every other .text, so that descriptors reach the output out of
  // address order.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Link::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_code());
    objects = {
        {"one", {main_function({"alpha", "beta", "gamma", "delta"}), leaf("alpha", ".text", 1, 0)}},
        {"two", {leaf("beta", ".text", 2, 3), leaf("spare", ".text.spare", 50, 1)}},
        {"three", {leaf("gamma", ".text", 4, 2), leaf("delta", ".text.hot", 8, 5)}},
    };
    for (auto& [name, functions] : objects) ASSERT_NO_FATAL_FAILURE(assemble(name, object_source(functions)));
  }

  const function* find(const std::string& name) const {
    for (auto& [object, functions] : objects)
      for (const function& f : functions)
        if (f.name == name) return &f;
    return nullptr;
  }

  // Decodes the program's .sframe and checks it describes exactly the named
  // functions: sorted, each start address at its function, with its size and
  // its frame rows.
  void check_sframe(const std::string& program, const std::set<std::string>& expected) {
    int count = 0;
    for (auto& s : sections(program)) count += s.name == ".sframe";
    ASSERT_EQ(count, 1);
    auto sframe = section(program, ".sframe");
    ASSERT_TRUE(sframe);
    std::string file = get(program);
    ASSERT_LE(sframe->offset + sframe->size, file.size());
    std::vector<uint8_t> bytes(file.begin() + sframe->offset, file.begin() + sframe->offset + sframe->size);

    std::map<uint64_t, std::string> by_address;
    for (const std::string& name : expected) {
      auto sym = symbol(program, name);
      ASSERT_TRUE(sym) << name;
      by_address[sym->value] = name;
    }

    int err = 0;
    sframe_decoder_ctx* decoder = sframe_decode(bytes.data(), bytes.size(), &err);
    ASSERT_NE(decoder, nullptr) << "error " << err;
    EXPECT_EQ(decoder->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED, SFRAME_F_FDE_SORTED);
    EXPECT_EQ(sframe_decoder_abi_arch(decoder), SFRAME_ABI_BIG_ENDIAN);
    EXPECT_EQ(sframe_decoder_version(decoder), SFRAME_VERSION_2);
    EXPECT_EQ(SFRAME_HEADER_SIZE + decoder->sfd_header.sfh_freoff + decoder->sfd_header.sfh_fre_len, bytes.size());
    EXPECT_EQ(sframe_decoder_fde_count(decoder), expected.size());
    std::set<std::string> seen;
    int64_t previous = INT64_MIN;
    for (uint32_t i = 0; i < sframe_decoder_fde_count(decoder); i++) {
      uint32_t fres = 0, size = 0;
      int32_t start = 0;
      uint8_t info = 0, rep = 0;
      ASSERT_EQ(sframe_decoder_fde_at(decoder, i, &fres, &size, &start, &info, &rep), 0);
      EXPECT_LT(previous, start) << "descriptor " << i << " out of order";
      previous = start;
      uint64_t address = sframe->address + static_cast<int64_t>(start);
      auto at = by_address.find(address);
      if (at == by_address.end()) {
        ADD_FAILURE() << "descriptor " << i << " starts at 0x" << std::hex << address << ", no expected function";
        continue;
      }
      seen.insert(at->second);
      const function* f = find(at->second);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(size, size_of(*f)) << f->name;
      EXPECT_EQ(size, symbol(program, f->name)->size) << f->name;
      std::vector<fre_plan> rows = rows_of(*f);
      ASSERT_EQ(fres, rows.size()) << f->name;
      for (uint32_t k = 0; k < fres; k++) {
        sframe_frame_row_entry got{}, want = sframe_test::fre_record(rows[k]);
        ASSERT_EQ(sframe_decoder_fre_at(decoder, i, k, &got), 0) << f->name << " row " << k;
        EXPECT_EQ(got.fre_start_addr, want.fre_start_addr) << f->name << " row " << k;
        EXPECT_EQ(got.fre_info, want.fre_info) << f->name << " row " << k;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got.fre_offsets), sizeof got.fre_offsets),
                  std::string(reinterpret_cast<char*>(want.fre_offsets), sizeof want.fre_offsets))
            << f->name << " row " << k;
      }
    }
    sframe_decoder_release(&decoder);
    EXPECT_EQ(seen, expected);
  }

  std::vector<std::pair<std::string, std::vector<function>>> objects;
};

TEST_F(SframeLink, InputsMergeIntoOneSortedSectionWhoseDescriptorsPointAtTheirFunctions) {
  struct {
    const char* options;
    std::set<std::string> described;
  } cases[] = {
      {"", {"main", "alpha", "beta", "spare", "gamma", "delta"}},
      // The unused function's section goes, and its descriptor with it.
      {"--gc-sections", {"main", "alpha", "beta", "gamma", "delta"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = ek(std::string(c.options) + " -o prog start.o one.o two.o three.o");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ASSERT_NO_FATAL_FAILURE(check_sframe("prog", c.described));
    // delta really does come first, so the merge had to sort.
    EXPECT_LT(symbol("prog", "delta")->value, symbol("prog", "main")->value);
    EXPECT_EQ(symbol("prog", "spare").has_value(), c.described.count("spare") == 1);
    r = qemu("prog");
    EXPECT_EQ(r.status, 15) << r.output;  // 1 + 2 + 4 + 8
  }
}

TEST_F(SframeLink, InputsInAnotherOrderGiveTheSameDescriptors) {
  auto r = ek("-o prog start.o three.o two.o one.o");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NO_FATAL_FAILURE(check_sframe("prog", {"main", "alpha", "beta", "spare", "gamma", "delta"}));
  EXPECT_EQ(qemu("prog").status, 15);
}

// A relocatable link merges too: one section whose relocations sit at its
// descriptors' start fields, which the final link merges again.
TEST_F(SframeLink, ARelocatableLinkGivesOneSectionTheFinalLinkMerges) {
  auto r = ek("-r -o both.o two.o one.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto relocs = readelf("-r both.o");
  std::set<std::string> fields;
  std::istringstream lines(relocs.output.substr(relocs.output.find("'.rela.sframe'")));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line) && line.find("R_SPARC") != std::string::npos) fields.insert(line.substr(0, 8));
  EXPECT_EQ(fields, (std::set<std::string>{"0000001c", "00000030", "00000044", "00000058"})) << relocs.output;

  r = ek("-o prog start.o both.o three.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_NO_FATAL_FAILURE(check_sframe("prog", {"main", "alpha", "beta", "spare", "gamma", "delta"}));
  EXPECT_EQ(qemu("prog").status, 15);
}

TEST_F(SframeLink, InputsThatCannotBeMergedStopTheLink) {
  struct {
    flaw defect;
    const char* message;
  } cases[] = {
      {flaw::first_start_unrelocated,
       "bad.o(.sframe): .sframe function descriptor 0 has no relocation of its start "
       "address"},
      {flaw::little_endian_abi, "input SFrame sections with different abi prevent .sframe generation"},
      {flaw::version_1, "input SFrame sections with different format versions prevent .sframe generation"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_NO_FATAL_FAILURE(
        assemble("bad", object_source({leaf("epsilon", ".text", 16, 1), leaf("zeta", ".text", 32, 0)}, c.defect)));
    auto r = ek("-o prog start.o one.o two.o three.o bad.o");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(ektest::run("test -e '" + dir + "/prog'").status, 0) << "a failed link left its output";
  }
}

// A section the decoder refuses is not merged: the link goes on with a
// message, and the output describes the other inputs' functions, wherever the
// refused section lies among them.
TEST_F(SframeLink, AnUnreadableSectionIsLeftOutWithAMessage) {
  ASSERT_NO_FATAL_FAILURE(
      assemble("bad", object_source({leaf("epsilon", ".text", 16, 1), leaf("zeta", ".text", 32, 0)}, flaw::bad_magic)));
  for (const char* inputs : {"start.o bad.o one.o two.o three.o", "start.o one.o two.o three.o bad.o"}) {
    SCOPED_TRACE(inputs);
    auto r = ek(std::string("-o prog ") + inputs);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("error in bad.o(.sframe); no .sframe will be created"), std::string::npos) << r.output;
    ASSERT_NO_FATAL_FAILURE(check_sframe("prog", {"main", "alpha", "beta", "spare", "gamma", "delta"}));
    EXPECT_EQ(qemu("prog").status, 15);
  }
}

}  // namespace
