// Symbols: class letters, the printed flag column, symbol information, local
// labels, installing symbol tables, minisymbols through a fake vector's symbol
// table slots, and the defaults of formats without symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/section_fakes.h"

using sectest::log_scope;
using sectest::test_file;

namespace {

// Checks the symbol helpers: the one-letter class taken from a symbol's section and flags, the
// value and flag columns printed for a symbol, the information record, local-label tests,
// installing a symbol table on a file, and the generic minisymbol reader. Sections come from
// test_file fakes. The minisymbol test points a fake target's four symbol-table slots at one
// static fake_symtab, whose bound and count each case sets before reading. The last tests check
// the defaults of formats without symbols, most of which fail with an invalid-operation error.
struct class_case {
  const char* section_name;  // null: a standard section given below
  // Used when section_name is null: one of the standard sections, taken as is.
  quib_section* standard;
  uint32_t section_flags;
  uint32_t symbol_flags;
  // The letter quib_symbol_class_letter must return.
  char letter;
};

TEST(QuibSymbol, ClassLetters) {
  log_scope ls;
  test_file f;
  constexpr uint32_t L = QUIB_SYM_LOCAL, G = QUIB_SYM_GLOBAL, W = QUIB_SYM_WEAK, O = QUIB_SYM_OBJECT;
  constexpr uint32_t C = QUIB_SEC_HAS_CONTENTS;
  // Lowercase for locals and uppercase for globals of the same section; weak, unique and
  // indirect-function flags override the section's letter, and undefined symbols give U, w or v
  // depending on the weak and object flags.
  const class_case cases[] = {
      {".rodata", nullptr, QUIB_SEC_DATA | QUIB_SEC_READONLY | C, G, 'R'},
      {".rodata", nullptr, QUIB_SEC_DATA | QUIB_SEC_READONLY | C, L, 'r'},
      {".sbss", nullptr, QUIB_SEC_SMALL_DATA, G, 'S'},
      {".bss", nullptr, QUIB_SEC_ALLOC, L, 'b'},
      {".sdata", nullptr, QUIB_SEC_DATA | QUIB_SEC_SMALL_DATA | C, L, 'g'},
      {".data", nullptr, QUIB_SEC_DATA | C, G, 'D'},
      {".text", nullptr, QUIB_SEC_CODE | C, G, 'T'},
      {".debug_info", nullptr, QUIB_SEC_DEBUGGING | C, L, 'N'},
      {".comment", nullptr, QUIB_SEC_READONLY | C, L, 'n'},
      {".note", nullptr, C, L, '?'},
      {".idata$2", nullptr, QUIB_SEC_DATA | C, L, 'i'},
      {".idata", nullptr, QUIB_SEC_DATA | C, G, 'I'},
      {".idata.x", nullptr, QUIB_SEC_DATA | C, L, 'i'},
      {".drectve", nullptr, C, L, 'i'},
      {".edata5", nullptr, QUIB_SEC_DATA | C, L, 'e'},
      {".pdata", nullptr, QUIB_SEC_DATA | C, L, 'p'},
      {".pdatax", nullptr, QUIB_SEC_DATA | C, L, 'd'},  // the prefix does not end there
      {".scommon", nullptr, QUIB_SEC_COMMON | QUIB_SEC_SMALL_DATA, G, 'c'},
      {nullptr, quib_com_section, 0, G, 'C'},
      {nullptr, quib_und_section, 0, 0, 'U'},
      {nullptr, quib_und_section, 0, W, 'w'},
      {nullptr, quib_und_section, 0, W | O, 'v'},
      {nullptr, quib_ind_section, 0, G, 'I'},
      {nullptr, quib_abs_section, 0, G, 'A'},
      {nullptr, quib_abs_section, 0, L, 'a'},
      {nullptr, quib_abs_section, 0, 0, '?'},  // neither local nor global
      {".text", nullptr, QUIB_SEC_CODE | C, G | QUIB_SYM_IFUNC, 'i'},
      {".data", nullptr, QUIB_SEC_DATA | C, W | O, 'V'},
      {".text", nullptr, QUIB_SEC_CODE | C, W, 'W'},
      {".data", nullptr, QUIB_SEC_DATA | C, QUIB_SYM_UNIQUE, 'u'},
  };
  for (const class_case& c : cases) {
    quib_section* sec = c.standard;
    if (!sec) {
      // Sections are added to the same file on each pass and given exactly the case's flags.
      sec = quib_section_add(f, c.section_name);
      sec->flags = c.section_flags;
    }
    quib_symbol sym{};
    sym.name = "x";
    sym.section = sec;
    sym.flags = c.symbol_flags;
    EXPECT_EQ(quib_symbol_class_letter(&sym), c.letter) << (c.section_name ? c.section_name : sec->name);
  }
  // A symbol without a section and a null symbol both give '?'.
  quib_symbol nosec{};
  EXPECT_EQ(quib_symbol_class_letter(&nosec), '?');
  EXPECT_EQ(quib_symbol_class_letter(nullptr), '?');
  // Of these letters only U, w and v count as undefined.
  for (char c : std::string("Uwv")) EXPECT_TRUE(quib_symbol_class_is_undefined(c));
  for (char c : std::string("uVWTta?")) EXPECT_FALSE(quib_symbol_class_is_undefined(c));
}

// Captures what the printer writes through a memory stream; fclose flushes it and sets text and
// len before the copy, and the buffer is the caller's to free.
std::string printed(quib* f, const quib_symbol& sym) {
  char* text = nullptr;
  size_t len = 0;
  FILE* s = open_memstream(&text, &len);
  quib_symbol_print_value_flags(f, s, &sym);
  fclose(s);
  std::string r(text, len);
  free(text);
  return r;
}

TEST(QuibSymbol, FlagColumn) {
  log_scope ls;
  test_file f;
  quib_section* text = quib_section_create(f, ".text");
  // The value column prints vma plus value as eight hex digits: 0x10000 + 0x24 gives 00010024.
  text->vma = 0x10000;
  struct {
    uint32_t flags;
    const char* column;
  } cases[] = {
      {0, "       "},
      {QUIB_SYM_LOCAL, "l      "},
      {QUIB_SYM_LOCAL | QUIB_SYM_GLOBAL, "!      "},
      {QUIB_SYM_GLOBAL | QUIB_SYM_UNIQUE, "g      "},
      {QUIB_SYM_UNIQUE, "u      "},
      {QUIB_SYM_WEAK | QUIB_SYM_CONSTRUCTOR | QUIB_SYM_WARNING, " wCW   "},
      {QUIB_SYM_INDIRECT | QUIB_SYM_IFUNC, "    I  "},
      {QUIB_SYM_IFUNC, "    i  "},
      {QUIB_SYM_DEBUGGING | QUIB_SYM_DYNAMIC, "     d "},
      {QUIB_SYM_DYNAMIC, "     D "},
      {QUIB_SYM_FUNCTION | QUIB_SYM_FILE | QUIB_SYM_OBJECT, "      F"},
      {QUIB_SYM_FILE | QUIB_SYM_OBJECT, "      f"},
      {QUIB_SYM_OBJECT | QUIB_SYM_GLOBAL, "g     O"},
  };
  // Seven flag columns follow the value: scope (l, g, u, or ! when local and global are both set),
  // weak, constructor, warning, indirect, debugging or dynamic, and function, file or object; one
  // flag wins per column, so GLOBAL with UNIQUE prints g and DEBUGGING with DYNAMIC prints d.
  for (auto& c : cases) {
    quib_symbol sym{};
    sym.section = text;
    sym.value = 0x24;
    sym.flags = c.flags;
    EXPECT_EQ(printed(f, sym), std::string("00010024 ") + c.column) << c.flags;
  }
  // A symbol with no section prints its value unchanged and an empty flag column.
  quib_symbol bare{};
  bare.value = 0x1234;
  EXPECT_EQ(printed(f, bare), "00001234        ");
}

TEST(QuibSymbol, InfoValuesOfUndefinedAreZero) {
  log_scope ls;
  test_file f;
  quib_section* data = quib_section_create_with_flags(f, ".data", QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
  data->vma = 0x2000;
  quib_symbol sym{};
  sym.name = "var";
  sym.section = data;
  sym.value = 0x10;
  sym.flags = QUIB_SYM_GLOBAL;
  quib_symbol_info info{};
  quib_symbol_info_fill(&sym, &info);
  EXPECT_EQ(info.type, 'D');
  // info.value is the section's vma plus the symbol's value: 0x2000 + 0x10.
  EXPECT_EQ(info.value, 0x2010u);
  EXPECT_STREQ(info.name, "var");
  sym.section = quib_und_section;
  sym.flags = QUIB_SYM_WEAK;
  quib_symbol_info_fill(&sym, &info);
  EXPECT_EQ(info.type, 'w');
  // An undefined symbol reports zero even though its value field still holds 0x10.
  EXPECT_EQ(info.value, 0u);
}

// A local-label rule that accepts every name.
bool always_local(quib*, const char*) { return true; }

TEST(QuibSymbol, LocalLabels) {
  log_scope ls;
  test_file dot;  // the fake vector has no leading character
  quib_target underscore_target = sectest::make_section_target("fake-under", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  underscore_target.leading_char = '_';
  test_file under(&underscore_target);
  // Without a leading character the local prefix is .L; with '_' it is a bare L, and .L no longer
  // counts.
  EXPECT_TRUE(_quib_generic_is_local_label(dot, ".L1"));
  EXPECT_FALSE(_quib_generic_is_local_label(dot, "L1"));
  EXPECT_TRUE(_quib_generic_is_local_label(under, "L1"));
  EXPECT_FALSE(_quib_generic_is_local_label(under, ".L1"));

  quib_symbol sym{};
  sym.name = ".L5";
  sym.flags = QUIB_SYM_LOCAL;
  EXPECT_TRUE(quib_symbol_is_local_label(dot, &sym));
  // Any one of these flags stops a local symbol from counting as a label.
  for (uint32_t excluded : {QUIB_SYM_GLOBAL, QUIB_SYM_WEAK, QUIB_SYM_SECTION_SYM, QUIB_SYM_FILE}) {
    sym.flags = QUIB_SYM_LOCAL | excluded;
    EXPECT_FALSE(quib_symbol_is_local_label(dot, &sym)) << excluded;
  }
  // The vector's own rule decides; nameless symbols never ask it.
  quib_target custom = sectest::make_section_target("fake-custom", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  custom.is_local_label_name = always_local;
  test_file c(&custom);
  sym.flags = QUIB_SYM_LOCAL;
  sym.name = "anything";
  EXPECT_TRUE(quib_symbol_is_local_label(c, &sym));
  sym.name = "";
  EXPECT_FALSE(quib_symbol_is_local_label(c, &sym));
  sym.name = nullptr;
  EXPECT_FALSE(quib_symbol_is_local_label(c, &sym));
}

TEST(QuibSymbol, InstallingASymbolTable) {
  log_scope ls;
  quib_symbol a{};
  quib_symbol* table[] = {&a, nullptr};
  struct {
    quib_direction dir;
    quib_format format;
    bool ok;
  } cases[] = {
      {QUIB_DIR_WRITE, QUIB_FORMAT_OBJECT, true},   {QUIB_DIR_NONE, QUIB_FORMAT_OBJECT, true},
      {QUIB_DIR_READ, QUIB_FORMAT_OBJECT, false},   {QUIB_DIR_BOTH, QUIB_FORMAT_OBJECT, false},
      {QUIB_DIR_WRITE, QUIB_FORMAT_ARCHIVE, false},
  };
  // Only an object file opened for writing or for neither direction takes the table; reading, both
  // directions or an archive are refused.
  for (auto& c : cases) {
    test_file f(&sectest::big_target(), c.dir);
    f->format = c.format;
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(quib_file_set_symbols(f, table, 1), c.ok);
    // On refusal the file keeps no table and a count of zero.
    EXPECT_EQ(f->symbols, c.ok ? table : nullptr);
    EXPECT_EQ(f->symbol_count, c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
    }
  }
}

// A symbol table of a fixed answer, for the minisymbol reader.
struct fake_symtab {
  // What the bound function returns, in bytes.
  int64_t bound = 0;
  // How many symbols the reader hands back; a negative count makes it report failure without
  // writing the terminator.
  int64_t count = 0;
  quib_symbol symbols[2]{};
};
fake_symtab& symtab() {
  static fake_symtab t;
  return t;
}
int64_t fake_bound(quib*) { return symtab().bound; }
int64_t fake_read(quib*, quib_symbol** array) {
  // Each entry points into the shared static table, and a null follows the last one whenever the
  // count is not negative.
  for (int64_t i = 0; i < symtab().count; i++) array[i] = &symtab().symbols[i];
  if (symtab().count >= 0) array[symtab().count] = nullptr;
  return symtab().count;
}

TEST(QuibSymbol, GenericMinisymbols) {
  log_scope ls;
  quib_target t = sectest::make_section_target("fake-syms", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  t.symtab_upper_bound = fake_bound;
  t.read_symtab = fake_read;
  t.dynamic_symtab_upper_bound = fake_bound;
  t.read_dynamic_symtab = fake_read;
  test_file f(&t);
  void* array = nullptr;
  uint32_t size = 0;
  for (bool dynamic : {false, true}) {
    // Room for two pointers and the terminating null; the same fakes serve both the static and the
    // dynamic slots.
    symtab().bound = 3 * sizeof(quib_symbol*);
    symtab().count = 2;
    ASSERT_EQ(_quib_generic_read_minisymbols(f, dynamic, &array, &size), 2);
    // Each minisymbol here is one symbol pointer, and size holds the bytes per entry.
    EXPECT_EQ(size, 8u);
    quib_symbol scratch{};
    quib_symbol** entries = static_cast<quib_symbol**>(array);
    EXPECT_EQ(entries[0], &symtab().symbols[0]);
    EXPECT_EQ(entries[1], &symtab().symbols[1]);
    // The entry already is the symbol, so it comes back unchanged and scratch goes unused.
    EXPECT_EQ(_quib_generic_minisymbol_symbol(f, dynamic, entries[1], &scratch), &symtab().symbols[1]);
    // The reader's array is released with free.
    free(array);
  }
  // No symbols, or a zero bound, yields zero entries.
  symtab().count = 0;
  EXPECT_EQ(_quib_generic_read_minisymbols(f, false, &array, &size), 0);
  symtab().bound = 0;
  EXPECT_EQ(_quib_generic_read_minisymbols(f, false, &array, &size), 0);
  // A negative bound or a failed read returns -1 and sets the no-symbols error.
  for (auto [bound, count] : {std::pair<int64_t, int64_t>{-1, 0}, {16, -1}}) {
    symtab().bound = bound;
    symtab().count = count;
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(_quib_generic_read_minisymbols(f, false, &array, &size), -1);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_SYMBOLS);
  }
}

TEST(QuibSymbol, NewSymbolsComeFromThePool) {
  log_scope ls;
  test_file f;
  // A fresh symbol is owned by f and starts with no name, flags or section.
  quib_symbol* s = _quib_generic_new_symbol(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owner, f.f);
  EXPECT_EQ(s->name, nullptr);
  EXPECT_EQ(s->flags, 0u);
  EXPECT_EQ(s->section, nullptr);
}

TEST(QuibSymbol, DefaultsWithoutSymbols) {
  log_scope ls;
  test_file f;
  quib_symbol sym{};
  // These two defaults answer empty and leave the error untouched.
  EXPECT_EQ(_quib_nosymbols_read_symtab(f, nullptr), 0);
  EXPECT_FALSE(_quib_nosymbols_is_local_label(f, ".L1"));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NONE);
  // Checks one failing default and clears the error so the next check sees only its own code.
  auto expect_invalid = [](bool failed) {
    EXPECT_TRUE(failed);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
    quib_set_error(QUIB_ERR_NONE);
  };
  bool hidden = false;
  const char *name = nullptr, *fn = nullptr;
  uint32_t line = 0, disc = 0;
  void* array = nullptr;
  uint32_t size = 0;
  expect_invalid(_quib_nosymbols_version_string(f, &sym, false, &hidden) == nullptr);
  expect_invalid(_quib_nosymbols_line_number(f, &sym) == nullptr);
  expect_invalid(_quib_nosymbols_minisymbol_symbol(f, false, &sym, &sym) == nullptr);
  expect_invalid(_quib_nosymbols_debug_symbol(f, nullptr, 0) == nullptr);
  expect_invalid(!_quib_nosymbols_nearest_line(f, nullptr, nullptr, 0, &name, &fn, &line, &disc));
  expect_invalid(!_quib_nosymbols_nearest_line_alt(f, "alt", nullptr, nullptr, 0, &name, &fn, &line, &disc));
  expect_invalid(!_quib_nosymbols_find_line(f, nullptr, &sym, &name, &line));
  expect_invalid(!_quib_nosymbols_inliner_info(f, &name, &fn, &line));
  expect_invalid(_quib_nosymbols_minisymbols(f, false, &array, &size) == -1);
  expect_invalid(_quib_nosymbols_synthetic_symtab(f, 0, nullptr, 0, nullptr, nullptr) == -1);
}

}  // namespace
