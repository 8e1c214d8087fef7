// Opening CTF from object files: a clang-made SPARC object with a dict
// injected through llvm-mc lists each symbol with its type in .symtab order
// (the order from pyelftools), through both forms of the symbol-type sections:
// indexed by name (as the library writes a dict) and padded in symbol order
// (read with the object's big-endian symbol table).
#include <gtest/gtest.h>

#include "dorvel/ctf_files.h"
#include "dorvel/ctf_test_util.h"
#include "quib/core/quib.h"

namespace {

using namespace ctftest;

constexpr const char* source = R"(int counter = 3;
long table[4];
static short hidden;
int add(int a, int b) { return a + b + counter + hidden; }
char *name(void) { return 0; }
)";

// Symbol index, name and ELF type of every defined data object and function, in .symtab order.
struct elf_sym {
  uint64_t index;
  std::string name, type;
};

class OpenObject : public CtfFiles {
 protected:
  void TearDown() override { ctf_state_reset(); }

  std::vector<elf_sym> symbols(const std::string& object) {
    auto r = in_dir(std::string(EK_PYTHON) +
                        " -c \"import sys\nfrom elftools.elf.elffile import ELFFile\n"
                        "f = ELFFile(open(sys.argv[1], 'rb'))\n"
                        "for i, s in enumerate(f.get_section_by_name('.symtab').iter_symbols()):\n"
                        "    t = s['st_info']['type']\n"
                        "    if t in ('STT_OBJECT', 'STT_FUNC') and s['st_shndx'] != 'SHN_UNDEF':\n"
                        "        print(i, s.name, t)\n\" " +
                        object,
                    false);
    std::vector<elf_sym> out;
    for (const std::string& l : lines_of(r.output)) {
      std::istringstream in(l);
      elf_sym s;
      in >> s.index >> s.name >> s.type;
      out.push_back(s);
    }
    return out;
  }

  // "index name type" for each symbol with a type in the dict of the object's
  // .ctf, looked up by symbol index or found by name in the symbol-type sections.
  std::vector<std::string> listing(const std::string& object, bool by_name) {
    int err = 0;
    ctf_archive_handle* h = ctf_open_path(path(object).c_str(), &err);
    EXPECT_NE(h, nullptr) << ctf_error_text(err) << joined(messages());
    return listing_of(h, object, by_name);
  }
  // As listing, from a handle already open (and freed here).
  std::vector<std::string> listing_of(ctf_archive_handle* h, const std::string& object, bool by_name) {
    if (!h) return {};
    int err = 0;
    ctf_dict* d = ctf_archive_open_member(h, nullptr, &err);
    EXPECT_NE(d, nullptr);
    // The symbol-type sections stepped through, name by name.
    std::map<std::string, ctf_id_t> stepped;
    for (int functions = 0; functions < 2; functions++) {
      ctf_iterator* it = nullptr;
      const char* sym;
      ctf_id_t type;
      while ((type = ctf_symbol_step(d, &it, &sym, functions)) != CTF_ERR) stepped[sym] = type;
    }
    std::vector<std::string> out;
    for (const elf_sym& s : symbols(object)) {
      ctf_id_t t = by_name ? (stepped.count(s.name) ? stepped[s.name] : CTF_ERR) : ctf_type_of_symbol(d, s.index);
      if (t == CTF_ERR) {
        out.push_back(std::to_string(s.index) + " " + s.name + " -");
        continue;
      }
      char* text = ctf_type_name_new(d, t);
      out.push_back(std::to_string(s.index) + " " + s.name + " " + (text ? text : "?"));
      free(text);
    }
    ctf_dict_close(d);
    ctf_archive_handle_free(h);
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& m : drain(nullptr)) out.push_back(m.text);
    return out;
  }
  void padded_object();
  // The expected listing: the symbols in .symtab order with these types.
  std::vector<std::string> expected(const std::string& object) {
    std::map<std::string, std::string> types = {
        {"counter", "int"}, {"table", "long [4]"}, {"add", "int (*) (int, int)"}, {"name", "char *(*) ()"}};
    std::vector<std::string> out;
    for (const elf_sym& s : symbols(object))
      out.push_back(std::to_string(s.index) + " " + s.name + " " + (types.count(s.name) ? types[s.name] : "-"));
    return out;
  }
};

struct typeset {
  ctf_id_t i, l, arr, add, c, cp, name;
};

typeset add_types(ctf_dict* d) {
  typeset t{};
  ctf_encoding i32{CTF_INT_SIGNED, 0, 32}, c8{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};
  t.i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &i32);
  t.l = ctf_add_integer_type(d, CTF_ADD_ROOT, "long", &i32);
  ctf_array_info a{t.l, t.i, 4};
  t.arr = ctf_add_array(d, CTF_ADD_ROOT, &a);
  ctf_id_t args[] = {t.i, t.i};
  ctf_func_info f{t.i, 2, 0};
  t.add = ctf_add_function_type(d, CTF_ADD_ROOT, &f, args);
  t.c = ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &c8);
  t.cp = ctf_add_pointer_type(d, CTF_ADD_ROOT, t.c);
  ctf_func_info g{t.cp, 0, 0};
  t.name = ctf_add_function_type(d, CTF_ADD_ROOT, &g, nullptr);
  return t;
}

TEST_F(OpenObject, IndexedDictListsSymbolsInSymtabOrder) {
  compile("unit", source);
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  typeset t = add_types(d);
  ctf_add_object_symbol(d, "counter", t.i);
  ctf_add_object_symbol(d, "table", t.arr);
  ctf_add_function_symbol(d, "add", t.add);
  ctf_add_function_symbol(d, "name", t.name);
  put("unit.ctf", serialize(d));
  ctf_dict_close(d);
  inject("unit.o", "unit.ctf", "with-ctf.o");
  // A dict written outside a link says its symbols are the dynamic ones, which
  // an object file has not: its index sections tie it to the names.
  auto got = listing("with-ctf.o", true);
  EXPECT_EQ(got, expected("with-ctf.o")) << joined(got);
  EXPECT_GE(got.size(), 4u);
}

// with-ctf.o: the object with a dict built by hand in the padded form, one
// entry per data object and per function of .symtab, in its order.
void OpenObject::padded_object() {
  compile("unit", source);
  dict_builder b;
  b.flags = CTF_F_NEWFUNCINFO;
  uint32_t int_name = b.str("int"), long_name = b.str("long"), char_name = b.str("char");
  b.type(int_name, CTF_K_INTEGER, true, 0, 4);
  b.data({ctf_int_data(CTF_INT_SIGNED, 0, 32)});  // 1 int
  b.type(long_name, CTF_K_INTEGER, true, 0, 4);
  b.data({ctf_int_data(CTF_INT_SIGNED, 0, 32)});  // 2 long
  b.type(0, CTF_K_ARRAY, true, 0, 0);
  b.data({2, 1, 4});  // 3 long[4]
  b.type(0, CTF_K_FUNCTION, true, 2, 1);
  b.data({1, 1});  // 4 int (int, int)
  b.type(char_name, CTF_K_INTEGER, true, 0, 1);
  b.data({ctf_int_data(CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8)});  // 5 char
  b.type(0, CTF_K_POINTER, true, 0, 5);                         // 6 char *
  b.type(0, CTF_K_FUNCTION, true, 0, 6);                        // 7 char *()
  std::map<std::string, uint32_t> types = {{"counter", 1}, {"table", 3}, {"add", 4}, {"name", 7}};
  for (const elf_sym& s : symbols("unit.o")) {
    if (s.name == "hidden" || s.name.empty()) {
      (s.type == "STT_OBJECT" ? b.objects : b.functions)
          .resize((s.type == "STT_OBJECT" ? b.objects : b.functions).size() + 4);
      continue;
    }
    put32(s.type == "STT_OBJECT" ? b.objects : b.functions, types[s.name]);
  }
  put("unit.ctf", b.bytes());
  inject("unit.o", "unit.ctf", "with-ctf.o");
}

// The ELF32 big-endian field at offset at of the file's bytes.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t{uint8_t(b[at])} << 24 | uint32_t{uint8_t(b[at + 1])} << 16 | uint32_t{uint8_t(b[at + 2])} << 8 |
         uint8_t(b[at + 3]);
}
uint16_t be16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

// The offset of the section header of the named section.
size_t section_header_at(const std::string& b, const std::string& name) {
  uint32_t shoff = be32(b, 32);
  uint16_t entsize = be16(b, 46), count = be16(b, 48), strndx = be16(b, 50);
  uint32_t names = be32(b, shoff + size_t{strndx} * entsize + 16);
  for (uint16_t i = 0; i < count; i++) {
    size_t at = shoff + size_t{i} * entsize;
    if (b.compare(names + be32(b, at), name.size() + 1, name.c_str(), name.size() + 1) == 0) return at;
  }
  return 0;
}

// The dict and symbol table of a file the library has mapped are read where
// they lie; the same object held in memory has them copied out; both list the
// same.  A .ctf said to run past the end of the mapped file is refused, not
// read, and so is a symbol asking for extended section indexes the file has
// not.
TEST_F(OpenObject, ASectionReadInPlaceOrCopiedListsTheSame) {
  padded_object();
  int err = 0;
  auto open_object = [&](quib* file) {
    EXPECT_NE(file, nullptr);
    if (!file || !quib_format_check(file, QUIB_FORMAT_OBJECT)) return static_cast<ctf_archive_handle*>(nullptr);
    return ctf_quibopen(file, &err);
  };
  quib* mapped = quib_open_for_reading(path("with-ctf.o").c_str(), nullptr);
  ctf_archive_handle* h = open_object(mapped);
  ASSERT_NE(h, nullptr) << ctf_error_text(err) << joined(messages());
  ASSERT_NE(mapped->mapped, nullptr);  // the case read in place
  auto in_place = listing_of(h, "with-ctf.o", false);
  quib_close_without_writing(mapped);
  EXPECT_EQ(in_place, expected("with-ctf.o")) << joined(in_place);

  std::string bytes = slurp(path("with-ctf.o"));
  quib* memory = quib_open_memory("with-ctf.o", nullptr, bytes.data(), bytes.size());
  h = open_object(memory);
  ASSERT_NE(h, nullptr) << ctf_error_text(err) << joined(messages());
  EXPECT_EQ(memory->mapped, nullptr);
  EXPECT_EQ(listing_of(h, "with-ctf.o", false), in_place);
  quib_close_without_writing(memory);

  auto refused = [&](const std::string& name, const std::string& damaged) {
    put(name, std::vector<unsigned char>(damaged.begin(), damaged.end()));
    quib* file = quib_open_for_reading(path(name).c_str(), nullptr);
    ctf_archive_handle* opened = open_object(file);
    EXPECT_EQ(opened, nullptr) << name;
    ctf_archive_handle_free(opened);
    EXPECT_NE(file->mapped, nullptr) << name;
    EXPECT_FALSE(messages().empty()) << name;
    quib_close_without_writing(file);
  };
  std::string long_ctf = bytes;
  size_t header = section_header_at(bytes, ".ctf");
  ASSERT_NE(header, 0u);
  uint32_t past_end = static_cast<uint32_t>(bytes.size()) - be32(bytes, header + 16) + 64;
  for (int i = 0; i < 4; i++) long_ctf[header + 20 + i] = static_cast<char>(past_end >> (24 - 8 * i));
  refused("long-ctf.o", long_ctf);
  std::string xindex = bytes;
  size_t symtab = section_header_at(bytes, ".symtab");
  ASSERT_NE(symtab, 0u);
  // The last symbol's st_shndx: SHN_XINDEX.
  size_t last = be32(bytes, symtab + 16) + be32(bytes, symtab + 20) - 16;
  xindex[last + 14] = xindex[last + 15] = static_cast<char>(0xff);
  refused("xindex.o", xindex);
}

// A .ctf that occupies no bytes of the file holds no dict, whatever size its
// header claims: it is refused as such at once, not read as that many zeros
// (a damaged header asked for 1.5 GB, and this one for 4 GB).
TEST_F(OpenObject, ACtfSectionWithoutBytesIsNoDictAtAnySize) {
  padded_object();
  std::string bytes = slurp(path("with-ctf.o"));
  size_t header = section_header_at(bytes, ".ctf");
  ASSERT_NE(header, 0u);
  auto set32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  set32(header + 4, 8);            // SHT_NOBITS
  set32(header + 20, 0xfffffff0);  // sh_size
  put("nobits-ctf.o", std::vector<unsigned char>(bytes.begin(), bytes.end()));
  quib* file = quib_open_for_reading(path("nobits-ctf.o").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  int err = 0;
  EXPECT_EQ(ctf_quibopen(file, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NO_CTF_BUF) << ctf_error_text(err);
  EXPECT_TRUE(messages().empty()) << joined(messages());
  quib_close_without_writing(file);
}

TEST_F(OpenObject, PaddedDictFollowsTheBigEndianSymbolTable) {
  padded_object();
  auto got = listing("with-ctf.o", false);
  EXPECT_EQ(got, expected("with-ctf.o")) << joined(got);
  // The decoder, tied to the same symbol table, agrees.
  auto decoded = decode("with-ctf.o", "--section .ctf --elf with-ctf.o");
  EXPECT_TRUE(has_line(decoded, "O counter int")) << joined(decoded);
  EXPECT_TRUE(has_line(decoded, "O table long[4]")) << joined(decoded);
  EXPECT_TRUE(has_line(decoded, "F add int (*)(int, int)")) << joined(decoded);
}

TEST_F(OpenObject, AnObjectWithoutCtfSaysSoQuietly) {
  compile("plain", source);
  int err = 0;
  EXPECT_EQ(ctf_open_path(path("plain.o").c_str(), &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NO_CTF_DATA);
  EXPECT_TRUE(messages().empty());
}

TEST_F(OpenObject, ADamagedDictIsReportedNotFollowed) {
  compile("unit", source);
  std::vector<unsigned char> bytes(64, 0);
  ctf_put_u16(bytes.data(), CTF_MAGIC);
  bytes[2] = 4;
  ctf_put_u32(bytes.data() + 48, 0x7fffffff);  // a string offset far past the end
  put("bad.ctf", bytes);
  inject("unit.o", "bad.ctf", "bad.o");
  int err = 0;
  EXPECT_EQ(ctf_open_path(path("bad.o").c_str(), &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_CORRUPT);
  EXPECT_FALSE(messages().empty());
}

}  // namespace
