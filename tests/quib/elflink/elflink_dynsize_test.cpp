// Sizing the dynamic sections of an ELF link on llvm-mc objects with the SPARC
// back end: the .dynamic entries for flags, strings, hash styles and arrays
// (with hand-made dynamic sections standing for the ones the link makes), the
// executable-stack decision, and the services the link does not call.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/quib/link_client_fake.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-dynsize.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

enum : uint64_t {
  DT_PLTRELSZ = 2,
  DT_PLTGOT = 3,
  DT_HASH = 4,
  DT_STRTAB = 5,
  DT_SYMTAB = 6,
  DT_RELA = 7,
  DT_STRSZ = 10,
  DT_SYMENT = 11,
  DT_INIT = 12,
  DT_FINI = 13,
  DT_SONAME = 14,
  DT_RPATH = 15,
  DT_SYMBOLIC = 16,
  DT_PLTREL = 20,
  DT_DEBUG = 21,
  DT_JMPREL = 23,
  DT_BIND_NOW = 24,
  DT_INIT_ARRAY = 25,
  DT_FINI_ARRAY = 26,
  DT_INIT_ARRAYSZ = 27,
  DT_FINI_ARRAYSZ = 28,
  DT_RUNPATH = 29,
  DT_FLAGS = 30,
  DT_PREINIT_ARRAY = 32,
  DT_PREINIT_ARRAYSZ = 33,
  DT_GNU_FLAGS_1 = 0x6ffffdf4,
  DT_GNU_HASH = 0x6ffffef5,
  DT_DEPAUDIT = 0x6ffffefb,
  DT_AUDIT = 0x6ffffefc,
  DT_FLAGS_1 = 0x6ffffffb,
  DT_VERDEF = 0x6ffffffc,
  DT_VERNEED = 0x6ffffffe,
  DT_AUXILIARY = 0x7ffffffd,
  DT_FILTER = 0x7fffffff,
};

// A single global function f, so an input has a .text section and a symbol the link can define;
// the two notes are appended to it, the second carrying the "x" flag that the stack tests treat as
// an executable note.
constexpr const char* plain_object = ".text\n.globl f\nf:\n  retl\n  nop\n";
constexpr const char* stack_note = ".section .note.GNU-stack,\"\",@progbits\n";
constexpr const char* code_stack_note = ".section .note.GNU-stack,\"x\",@progbits\n";

// Holds one link for one test; holder stays null until make_dynamic_sections runs, and until then
// dynamic() returns no entries.
struct sizing_fixture {
  linktest::record_scope scope;
  quibtest::capture_messages capture;
  std::unique_ptr<quibtest::memory_output> out;
  elf_link_table* table = nullptr;
  quib_link_context link{};
  std::vector<std::string> objects;
  std::vector<std::unique_ptr<quibtest::memory_input>> inputs;
  quib* holder = nullptr;

  explicit sizing_fixture(quib_output_kind kind = QUIB_OUTPUT_EXECUTABLE) {
    out = std::make_unique<quibtest::memory_output>("elf32-sparc", "out");
    table = static_cast<elf_link_table*>(sparc_new_link_table(out->file));
    EXPECT_NE(table, nullptr);
    link.output = out->file;
    link.link_table = table;
    link.output_kind = kind;
    link.client_ops = &linktest::recording_ops();
    // Defaults each test starts from; the hash test shows hash_style 1 giving only DT_HASH, and
    // the stack tests override execstack_when_note_missing per row.
    link.dynamic_undefined_weak = -1;
    link.hash_style = 1;
    link.execstack_when_note_missing = 1;
  }
  ~sizing_fixture() {
    // .dynamic grows in the holder's pool and goes with it.
    if (table) table->release_fn(out->file);
    inputs.clear();
    out.reset();
  }
  sizing_fixture(const sizing_fixture&) = delete;
  sizing_fixture& operator=(const sizing_fixture&) = delete;

  // Assembles an input and appends it to the link's inputs.
  quib* add_input(const std::string& source, const char* name) {
    // Each source is assembled once for the whole test program.
    static std::map<std::string, std::string> assembled;
    // The cache is keyed by the full source text and is static, so repeated sources across
    // fixtures skip the assembler; each fixture still keeps its own copy in objects.
    auto [it, fresh] = assembled.try_emplace(source);
    if (fresh) it->second = ektest::assemble_sparc(source);
    objects.push_back(it->second);
    inputs.push_back(std::make_unique<quibtest::memory_input>(objects.back(), "elf32-sparc", name));
    EXPECT_TRUE(inputs.back()->check());
    quib* file = inputs.back()->file;
    // Inputs are chained in call order: the first goes in link.first_input, each later one hangs
    // off the previous input's next_input.
    if (inputs.size() == 1)
      link.first_input = file;
    else
      inputs[inputs.size() - 2]->file->next_input = file;
    return file;
  }

  // The sections the link makes for dynamic linking, in the first input.
  void make_dynamic_sections() {
    // With no inputs yet, a plain one is added so there is a holder; the holder is always the
    // first input.
    if (inputs.empty()) add_input(plain_object, "a.o");
    holder = inputs.front()->file;
    // All sections share the back end's dynamic flags, plus READONLY for the ones the link only
    // reads at run time.
    uint32_t flags = elf_backend_of(out->file)->dynamic_section_flags;
    auto make = [&](const char* name, uint32_t extra) {
      quib_section* s = quib_section_add_with_flags(holder, name, flags | extra);
      EXPECT_NE(s, nullptr);
      return s;
    };
    // The table records the sections it made, as the dynamic sections' families do.
    elf_linker_sections& m = table->sections;
    if (link.output_kind != QUIB_OUTPUT_SHARED) m.interp = make(".interp", QUIB_SEC_READONLY);
    for (auto [name, field] : {std::pair{".gnu.version_d", &m.verdef}, std::pair{".gnu.version", &m.versym},
                               std::pair{".gnu.version_r", &m.verneed}, std::pair{".dynsym", &m.dynsym},
                               std::pair{".dynstr", &m.dynstr}, std::pair{".hash", &m.hash}})
      *field = make(name, QUIB_SEC_READONLY);
    // .dynamic gets no READONLY bit, since sizing fills its contents.
    m.dynamic = make(".dynamic", 0);
    table->dynobj = holder;
    // Marks the sections as created so sizing takes the dynamic path; without this the static path
    // runs, as in the holder-less case below.
    table->dynamic_sections_created = true;
    // A fresh string table, so string counts and indices start from the table's own empty string.
    table->dynstr = elf_strtab_create();
  }

  // Forwards to the function under test with the fixture's interpreter member; every string
  // argument defaults to null.
  bool size(const char* soname = nullptr, const char* rpath = nullptr, const char* filter = nullptr,
            const char* audit = nullptr, const char* depaudit = nullptr, const char* const* auxiliary = nullptr) {
    return elf_link_size_dynamic_sections(out->file, soname, rpath, filter, audit, depaudit, auxiliary, &link,
                                          interpreter);
  }

  std::vector<std::pair<uint64_t, uint64_t>> dynamic() {
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    // .dynamic is looked up by name among the holder's linker-created sections, not through
    // table->sections.
    quib_section* s = holder ? quib_section_linker_created(holder, ".dynamic") : nullptr;
    if (!s || !s->contents) return entries;
    const elf_class_table* ct = elf_backend_of(out->file)->class_table;
    // Steps by the class table's dyn_size and stops before a trailing partial entry, so only whole
    // entries are decoded.
    for (uint64_t at = 0; at + ct->dyn_size <= s->size; at += ct->dyn_size) {
      elf_idyn e;
      ct->dyn_in(out->file, s->contents + at, &e);
      entries.emplace_back(e.d_tag, e.d_val);
    }
    return entries;
  }
  std::vector<uint64_t> tags() {
    std::vector<uint64_t> t;
    for (auto& e : dynamic()) t.push_back(e.first);
    return t;
  }
  // The value of the only entry with that tag; -1 when there is none (or several).
  int64_t value(uint64_t tag) {
    int64_t found = -1;
    int count = 0;
    for (auto& e : dynamic())
      if (e.first == tag) {
        found = static_cast<int64_t>(e.second);
        count++;
      }
    // An absent tag and a repeated tag both give -1, so a check for -1 cannot tell the two apart.
    return count == 1 ? found : -1;
  }
  // The text of a string entry, read back from the finalised .dynstr.
  std::string string_of(uint64_t tag) {
    int64_t index = value(tag);
    if (index < 0) return "<none>";
    // Finalising before the lookup turns the entry's d_val into text; once finalised, later raw
    // elf_strtab_str calls read the same table.
    elf_strtab_finalize(table->dynstr);
    uint64_t offset = 0;
    const char* text = elf_strtab_str(table->dynstr, index, &offset);
    return text ? text : "<dropped>";
  }
  // Read from the output's ELF data, where sizing stores its stack decision; only meaningful after
  // size.
  uint32_t stack_flags() { return elf_data(out->file)->output->stack_flags; }
  std::vector<std::string>& messages() { return quibtest::captured_messages(); }

  // What .interp holds once sized, "<none>" without the section.
  std::string interp_text() {
    quib_section* s = table->sections.interp;
    if (!s) return "<none>";
    if (!s->contents || s->size == 0) return "<empty>";
    // The text spans the whole section size, so a trailing null is part of the string.
    return std::string(reinterpret_cast<const char*>(s->contents), s->size);
  }

  const char* interpreter = nullptr;  // the link's --dynamic-linker, null for the target's default
};

// Each row gets a fresh fixture; want_flags and want_flags_1 of -1 mean the tag must not appear
// (or appears more than once).
TEST(DynamicSizing, FlagTagsFollowNewDtagsAndTheOutputKind) {
  struct row {
    const char* what;
    quib_output_kind kind;
    bool new_dtags;
    uint64_t dt_flags, dt_flags_1;
    int64_t want_flags, want_flags_1;  // -1: no such entry
    bool want_bind_now;
  } rows[] = {
      {"old tags, bind-now only", QUIB_OUTPUT_EXECUTABLE, false, 0x8, 0, -1, -1, true},
      {"new tags, bind-now", QUIB_OUTPUT_EXECUTABLE, true, 0x8, 0, 0x8, -1, false},
      {"old tags, static TLS needs DT_FLAGS", QUIB_OUTPUT_SHARED, false, 0x18, 0, 0x18, -1, false},
      {"new tags, nothing set", QUIB_OUTPUT_SHARED, true, 0, 0, -1, -1, false},
      {"old tags, origin alone says nothing", QUIB_OUTPUT_SHARED, false, 0x1, 0, -1, -1, false},
      // An executable cannot be nodelete, initfirst or nodlopen.
      {"executable drops nodelete", QUIB_OUTPUT_EXECUTABLE, true, 0, 0x8 | 0x1, -1, 0x1, false},
      {"PIE drops initfirst and nodlopen", QUIB_OUTPUT_PIE, true, 0, 0x8000000 | 0x20 | 0x40, -1, 0x8000000, false},
      {"executable left with no flags_1 bits", QUIB_OUTPUT_EXECUTABLE, true, 0, 0x8, -1, 0, false},
      {"shared object keeps nodelete", QUIB_OUTPUT_SHARED, true, 0, 0x8 | 0x20, -1, 0x28, false},
  };
  // A fresh fixture per row, so no flag set by one row reaches the next.
  for (const row& r : rows) {
    sizing_fixture f(r.kind);
    f.link.new_dtags = r.new_dtags;
    f.link.dt_flags = r.dt_flags;
    f.link.dt_flags_1 = r.dt_flags_1;
    f.make_dynamic_sections();
    ASSERT_TRUE(f.size()) << r.what;
    EXPECT_EQ(f.value(DT_FLAGS), r.want_flags) << r.what;
    EXPECT_EQ(f.value(DT_FLAGS_1), r.want_flags_1) << r.what;
    // value() is 0 only for a single entry whose value is 0, so this checks that exactly one
    // DT_BIND_NOW with value 0 is present.
    EXPECT_EQ(f.value(DT_BIND_NOW) == 0, r.want_bind_now) << r.what;
    // The masked DT_FLAGS_1 must also be written back into the link context, checked only when an
    // entry is expected.
    if (r.want_flags_1 >= 0) {
      EXPECT_EQ(f.link.dt_flags_1, static_cast<uint64_t>(r.want_flags_1)) << r.what;
    }
  }
}

TEST(DynamicSizing, StringEntriesNameTheirDynstrStrings) {
  // The auxiliary list ends with a null pointer.
  const char* auxiliary[] = {"libaux1.so", "libaux2.so", nullptr};
  // Runs once with old tags and once with new, which decides whether the search path goes out as
  // DT_RPATH or DT_RUNPATH.
  for (bool new_dtags : {false, true}) {
    sizing_fixture f(QUIB_OUTPUT_SHARED);
    f.link.new_dtags = new_dtags;
    f.make_dynamic_sections();
    ASSERT_TRUE(f.size("libx.so.1", "/opt/lib:$ORIGIN", "libfilter.so", "libaudit.so", "libdep.so", auxiliary));
    EXPECT_EQ(f.interp_text(), "<none>");  // a shared object has no .interp
    EXPECT_EQ(f.string_of(DT_SONAME), "libx.so.1");
    EXPECT_EQ(f.string_of(new_dtags ? DT_RUNPATH : DT_RPATH), "/opt/lib:$ORIGIN");
    // The other search-path tag must be absent, so the path is emitted under one tag only.
    EXPECT_EQ(f.value(new_dtags ? DT_RPATH : DT_RUNPATH), -1);
    EXPECT_EQ(f.string_of(DT_FILTER), "libfilter.so");
    EXPECT_EQ(f.string_of(DT_AUDIT), "libaudit.so");
    EXPECT_EQ(f.string_of(DT_DEPAUDIT), "libdep.so");
    std::vector<std::string> aux;
    // Reads the auxiliaries straight from .dynstr, since value() rejects a tag that appears twice;
    // string_of above has already finalised the table.
    for (auto& [tag, index] : f.dynamic())
      if (tag == DT_AUXILIARY) {
        uint64_t offset = 0;
        aux.push_back(elf_strtab_str(f.table->dynstr, static_cast<int64_t>(index), &offset));
      }
    EXPECT_EQ(aux, (std::vector<std::string>{"libaux1.so", "libaux2.so"}));
    // The table's own entries; a symbol is 16 bytes.
    EXPECT_EQ(f.value(DT_STRTAB), 0);
    EXPECT_EQ(f.value(DT_SYMTAB), 0);
    EXPECT_EQ(f.value(DT_SYMENT), 16);
    // Until .dynstr is finalised its size is its string count (the empty one and seven here).
    EXPECT_EQ(f.value(DT_STRSZ), 8);
    // The name comes first; the string table's entries precede the back end's.
    std::vector<uint64_t> t = f.tags();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), DT_SONAME);
    // Gives the position of the tag's first entry, or t.size() when the tag is missing.
    auto at = [&](uint64_t tag) { return std::find(t.begin(), t.end(), tag) - t.begin(); };
    // Checks that the string-valued entries come before the hash entry and the symbol-table
    // entries before the relocation ones.
    EXPECT_LT(at(DT_DEPAUDIT), at(DT_HASH));
    EXPECT_LT(at(DT_SYMENT), at(DT_RELA));
    // Strings alone set no DT_FLAGS bits in either tag style.
    EXPECT_EQ(f.link.dt_flags, 0u);
  }
}

TEST(DynamicSizing, HashStyleSymbolicUniqueAndInitFini) {
  struct row {
    uint8_t hash_style;
    bool symbolic;
    uint64_t unique_flags;
    bool sysv, gnu;
  } rows[] = {
      {1, false, 0, true, false},
      {2, true, 0, false, true},
      {3, false, 1, true, true},
  };
  for (const row& r : rows) {
    sizing_fixture f(QUIB_OUTPUT_SHARED);
    f.link.hash_style = r.hash_style;
    f.link.symbolic = r.symbolic;
    f.link.unique_flags = r.unique_flags;
    // New tags are on, so symbolic also shows up as DT_FLAGS with value 2, checked below.
    f.link.new_dtags = 1;
    f.link.init_function = "f";     // defined by the input
    f.link.fini_function = "nope";  // not in the link
    f.make_dynamic_sections();
    // Looked up with create set, then made a definition in the holder's first section, so the init
    // function resolves to a defined symbol.
    elf_link_sym* fn = static_cast<elf_link_sym*>(quib_link_table_lookup(f.table, "f", true, true, false));
    fn->state = QUIB_LINK_DEFINED;
    fn->section = f.holder->first_section;
    fn->obj_def = 1;
    ASSERT_TRUE(f.size()) << int(r.hash_style);
    EXPECT_EQ(f.value(DT_HASH) == 0, r.sysv) << int(r.hash_style);
    EXPECT_EQ(f.value(DT_GNU_HASH) == 0, r.gnu) << int(r.hash_style);
    EXPECT_EQ(f.value(DT_SYMBOLIC) == 0, r.symbolic);
    // Without symbolic no DT_FLAGS entry is expected at all, rather than one with value 0.
    EXPECT_EQ(f.value(DT_FLAGS), r.symbolic ? 2 : -1);
    EXPECT_EQ(f.value(DT_GNU_FLAGS_1), r.unique_flags ? static_cast<int64_t>(r.unique_flags) : -1);
    EXPECT_EQ(f.value(DT_INIT), 0);
    // The fini function is not in the link, so no DT_FINI is made and sizing still succeeds.
    EXPECT_EQ(f.value(DT_FINI), -1);
  }
}

TEST(DynamicSizing, ArraysGetEntriesOnlyWithInputAndPreinitOnlyInExecutables) {
  // One input with a word each in .preinit_array and .init_array, and no .fini_array.
  const char* arrays =
      ".section .preinit_array,\"aw\",@preinit_array\n.word 0\n"
      ".section .init_array,\"aw\",@init_array\n.word 0\n";
  {
    sizing_fixture f(QUIB_OUTPUT_EXECUTABLE);
    f.add_input(arrays, "arrays.o");
    f.make_dynamic_sections();
    for (const char* name : {".preinit_array", ".init_array", ".fini_array"})
      f.out->add(name, 0x1000, 4)->linker_has_input = strcmp(name, ".fini_array") != 0;
    ASSERT_TRUE(f.size());
    // Both pre-init and init array tags are expected once each, holding 0 at this stage.
    for (uint64_t tag : {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, DT_INIT_ARRAY, DT_INIT_ARRAYSZ})
      EXPECT_EQ(f.value(tag), 0) << tag;
    EXPECT_EQ(f.value(DT_FINI_ARRAY), -1);
    EXPECT_EQ(f.value(DT_FINI_ARRAYSZ), -1);
  }
  {
    // A shared object's pre-initialisers would never run: the input is named and the sizing fails.
    sizing_fixture f(QUIB_OUTPUT_SHARED);
    // The plain input comes first so the message must name the input that carries the array, not
    // the first input.
    f.add_input(plain_object, "plain.o");
    f.add_input(arrays, "arrays.o");
    f.make_dynamic_sections();
    // Only the output section's input marking is set here.
    f.out->add(".preinit_array", 0x1000, 4)->linker_has_input = 1;
    // Clears any earlier error so the code checked below comes from this call.
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(f.size());
    EXPECT_EQ(quib_error_code(), QUIB_ERR_NONREPRESENTABLE_SECTION);
    EXPECT_EQ(f.messages(), (std::vector<std::string>{"arrays.o: .preinit_array section is not allowed in DSO"}));
  }
}

// An executable's .interp holds the interpreter the link names, or else the
// target's default, with its terminating null.
TEST(DynamicSizing, TheInterpreterIsTheNamedOneOrTheTargetsDefault) {
  // A null interpreter selects the target default; the named one must replace it exactly.
  for (const char* named : {static_cast<const char*>(nullptr), "/lib/ld-test.so.1"}) {
    sizing_fixture f(QUIB_OUTPUT_EXECUTABLE);
    f.interpreter = named;
    f.make_dynamic_sections();
    ASSERT_TRUE(f.size());
    // "/usr/lib/ld.so.1" is what this SPARC target uses by default; the added '\0' is the
    // terminator counted in the section size.
    EXPECT_EQ(f.interp_text(), std::string(named ? named : "/usr/lib/ld.so.1") + '\0');
  }
}

TEST(DynamicSizing, VersionSymbolsGoWithoutVersionsAndAStaticLinkHasNoDynamicEntries) {
  {
    sizing_fixture f(QUIB_OUTPUT_SHARED);
    f.make_dynamic_sections();
    ASSERT_TRUE(f.size());
    // No version definitions or needs exist, so .gnu.version is excluded and neither version tag
    // is emitted.
    EXPECT_NE(quib_section_linker_created(f.holder, ".gnu.version")->flags & QUIB_SEC_EXCLUDE, 0u);
    EXPECT_EQ(f.value(DT_VERDEF), -1);
    EXPECT_EQ(f.value(DT_VERNEED), -1);
  }
  {
    // No holder: no .dynamic, no interpreter; the GOT/PLT offsets start unset.
    sizing_fixture f(QUIB_OUTPUT_EXECUTABLE);
    f.add_input(plain_object, "a.o");
    // Seeded with 5 so the check shows sizing resets both to the table's offset defaults.
    f.table->got_init = f.table->plt_init = 5;
    ASSERT_TRUE(f.size());
    EXPECT_EQ(f.interp_text(), "<none>");
    EXPECT_EQ(f.table->got_init, f.table->got_offset_init);
    EXPECT_EQ(f.table->plt_init, f.table->plt_offset_init);
    // The static path reports nothing, including no stack-note messages for the noteless input.
    EXPECT_TRUE(f.messages().empty());
  }
  {
    // A link table of another kind has nothing to size.
    sizing_fixture f;
    // A zero-initialised context carries no link table, and sizing must still report success.
    quib_link_context other{};
    EXPECT_TRUE(elf_link_size_dynamic_sections(f.out->file, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               &other, "/lib/ld.so"));
  }
}

// The PT_GNU_STACK decision over the inputs' notes and the options.
TEST(ExecStack, DecisionFromNotesAndOptions) {
  // shared_none is a noteless input flagged as a dynamic object, so the note check must skip it.
  enum input_kind { none, rw, code, shared_none };
  // Expected text for a noteless object when warnings level 2 is on; the following note line is
  // printed after it.
  const std::string missing_warning = "warning: bare.o: missing .note.GNU-stack section implies executable stack";
  const std::string deprecated =
      "NOTE: This behaviour is deprecated and will be removed in a future version of the linker";
  struct row {
    const char* what;
    std::vector<input_kind> inputs;
    uint8_t execstack, warnings;
    bool errors;
    uint64_t stack_size;
    bool when_missing;
    bool ok;
    // The expected stack flags; 7 differs from 6 by the execute bit, and 0 means no stack segment
    // is recorded.
    uint32_t flags;
    std::vector<std::string> messages;
  } rows[] = {
      {"a note not marked as code", {rw}, 0, 2, false, 0, true, true, 6, {}},
      {"no notes at all: no segment", {none, none}, 0, 2, false, 0, true, true, 0, {}},
      {"a stack size alone gives the segment", {none}, 0, 0, false, 0x10000, true, true, 7, {}},
      {"a stack size with a note", {rw}, 0, 2, false, 0x10000, true, true, 6, {}},
      {"a missing note among notes", {none, rw}, 0, 2, false, 0, true, true, 7, {missing_warning, deprecated}},
      {"a missing note, warnings off", {rw, none}, 0, 0, false, 0, true, true, 7, {}},
      {"a missing note means nothing when the link says so", {none, rw}, 0, 2, false, 0, false, true, 6, {}},
      {"a missing note as an error",
       {none, rw},
       0,
       1,
       true,
       0,
       true,
       false,
       0,
       {"error: bare.o: is triggering the generation of an executable stack because it does not have a "
        ".note.GNU-stack section"}},
      {"an executable note",
       {rw, code},
       0,
       2,
       false,
       0,
       true,
       true,
       7,
       {"warning: code.o: requires executable stack (because the .note.GNU-stack section is executable)"}},
      {"an executable note names itself, not a missing one",
       {none, code},
       0,
       1,
       false,
       0,
       true,
       true,
       7,
       {"warning: code.o: requires executable stack (because the .note.GNU-stack section is executable)"}},
      {"an executable note as an error",
       {code},
       0,
       2,
       true,
       0,
       true,
       false,
       0,
       {"error: code.o: is triggering the generation of an executable stack (because it has an executable "
        ".note.GNU-stack section)"}},
      {"shared objects are not asked", {rw, shared_none}, 0, 2, false, 0, true, true, 6, {}},
      {"-z execstack, warnings for objects only", {rw}, 1, 2, false, 0, true, true, 7, {}},
      {"-z execstack with --warn-execstack",
       {rw},
       1,
       1,
       false,
       0,
       true,
       true,
       7,
       {"warning: enabling an executable stack because of -z execstack command line option"}},
      {"-z execstack refused",
       {rw},
       1,
       1,
       true,
       0,
       true,
       false,
       0,
       {"error: creating an executable stack because of -z execstack command line option"}},
      {"-z noexecstack over an executable note", {code}, 2, 1, true, 0, true, true, 6, {}},
  };
  // A fresh fixture per row; inputs are added in the row's order, which decides which input a
  // message names.
  for (const row& r : rows) {
    sizing_fixture f;
    for (input_kind k : r.inputs) {
      // rw appends the plain note, code the executable note, and the other kinds append nothing.
      quib* file = f.add_input(std::string(plain_object) + (k == rw     ? stack_note
                                                            : k == code ? code_stack_note
                                                                        : ""),
                               k == code ? "code.o"
                               : k == rw ? "noted.o"
                                         : "bare.o");
      // Set after assembly, on the input's flags, to make it count as a shared object.
      if (k == shared_none) file->flags |= QUIB_F_DYNAMIC;
    }
    f.link.execstack = r.execstack;
    f.link.execstack_warnings = r.warnings;
    f.link.execstack_errors = r.errors;
    f.link.stack_size = r.stack_size;
    f.link.execstack_when_note_missing = r.when_missing;
    // When a row expects an error, sizing must fail and the stack flags are not checked, only the
    // messages.
    EXPECT_EQ(f.size(), r.ok) << r.what;
    if (r.ok) {
      EXPECT_EQ(f.stack_flags(), r.flags) << r.what;
    }
    EXPECT_EQ(f.messages(), r.messages) << r.what;
  }
}

// In a relocatable link the decision is shown by the code flag on the note's output section, as
// well as by the stack flags.
TEST(ExecStack, RelocatableOutputMarksTheNoteOutputSectionAsCode) {
  for (bool executable : {false, true}) {
    sizing_fixture f(QUIB_OUTPUT_RELOCATABLE);
    f.add_input(std::string(plain_object) + stack_note, "noted.o");
    quib* second = f.add_input(std::string(plain_object) + (executable ? code_stack_note : stack_note), "second.o");
    quib_section* note_out = f.out->add(".note.GNU-stack", 0, 0, QUIB_SEC_READONLY);
    // Only the second input's note is mapped to the output note section, so that input's note
    // decides the code flag.
    quib_section_by_name(second, ".note.GNU-stack")->output_section = note_out;
    // Warnings are off so the executable note produces no message.
    f.link.execstack_warnings = 0;
    ASSERT_TRUE(f.size());
    EXPECT_EQ(f.stack_flags(), executable ? 7u : 6u);
    EXPECT_EQ((note_out->flags & QUIB_SEC_CODE) != 0, executable);
  }
}

TEST(DynamicSizingServices, StackSizeSymbolTakesOrGivesTheSize) {
  {
    // An absolute definition sets the size; the default is not used.
    sizing_fixture f;
    // Looked up with create set, then made an absolute definition of 0x4000.
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(f.table, "__stack_size", true, true, false));
    e->state = QUIB_LINK_DEFINED;
    e->section = quib_abs_section;
    e->value = 0x4000;
    e->obj_def = 1;
    // The 0x100 default is passed but must be ignored because the symbol is already an absolute
    // definition.
    ASSERT_TRUE(elf_link_stack_size_symbol(f.out->file, &f.link, "__stack_size", 0x100));
    EXPECT_EQ(f.link.stack_size, 0x4000u);
    // The call also gives the symbol an object type.
    EXPECT_EQ(e->elf_type, STT_OBJECT);
    EXPECT_TRUE(f.messages().empty());
  }
  {
    // Set twice, or relative to a section: a message, the size stays.
    sizing_fixture f;
    f.add_input(plain_object, "a.o");
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(f.table, "__stack_size", true, true, false));
    e->state = QUIB_LINK_DEFINED;
    e->section = f.inputs[0]->file->first_section;
    e->obj_def = 1;
    // The first call sees a definition relative to a section and reports it as not absolute;
    // stack_size stays unset.
    ASSERT_TRUE(elf_link_stack_size_symbol(f.out->file, &f.link, "__stack_size", 0x100));
    f.link.stack_size = 0x800;
    // The second call finds a size already set in the context and reports that both were given;
    // 0x800 survives.
    ASSERT_TRUE(elf_link_stack_size_symbol(f.out->file, &f.link, "__stack_size", 0x100));
    EXPECT_EQ(f.link.stack_size, 0x800u);
    EXPECT_EQ(f.messages(), (std::vector<std::string>{"out: __stack_size not absolute",
                                                      "out: stack size specified and __stack_size set"}));
  }
  {
    // A reference gets an absolute definition of the size.
    sizing_fixture f;
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(f.table, "__stack_size", true, true, false));
    // Only a reference: the call must turn it into a definition carrying the default size.
    e->state = QUIB_LINK_UNDEFINED;
    ASSERT_TRUE(elf_link_stack_size_symbol(f.out->file, &f.link, "__stack_size", 0x2000));
    EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
    EXPECT_EQ(e->section, quib_abs_section);
    EXPECT_EQ(e->value, 0x2000u);
    EXPECT_EQ(e->elf_type, STT_OBJECT);
    EXPECT_TRUE(e->obj_def);
  }
}

TEST(DynamicSizingServices, StripEmptyDynamicSectionsDropsThePltEntries) {
  sizing_fixture f;
  f.make_dynamic_sections();
  // The PLT sections are added to the holder by hand with the same dynamic flags, one as code and
  // one read-only.
  uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
  f.table->sections.plt = quib_section_add_with_flags(f.holder, ".plt", flags | QUIB_SEC_CODE);
  f.table->sections.rel_plt = quib_section_add_with_flags(f.holder, ".rela.plt", flags | QUIB_SEC_READONLY);
  quib_section* text = f.out->add(".text", 0x10000, 8);
  // Both PLT output sections have size 0, so both must be stripped; .text and .rela.dyn have
  // contents.
  quib_section* plt_out = f.out->add(".plt", 0x20000, 0);
  quib_section* rel_plt_out = f.out->add(".rela.plt", 0x21000, 0);
  quib_section* rela_dyn = f.out->add(".rela.dyn", 0x22000, 12);  // not empty: stays
  f.table->sections.plt->output_section = plt_out;
  f.table->sections.rel_plt->output_section = rel_plt_out;
  // Five entries go in; the three PLT-related ones must be removed by the strip.
  for (auto [tag, value] : {std::pair{DT_PLTGOT, 1}, {DT_PLTRELSZ, 2}, {DT_PLTREL, 7}, {DT_JMPREL, 3}, {DT_DEBUG, 0}})
    ASSERT_TRUE(elf_link_add_dynamic_entry(&f.link, tag, value));
  uint32_t count = f.out->file->section_count;
  ASSERT_TRUE(elf_link_strip_empty_dynamic_sections(&f.link));
  // Exactly the two empty PLT output sections leave the output's section list.
  EXPECT_EQ(f.out->file->section_count, count - 2);
  std::vector<const char*> left;
  for (quib_section* s = f.out->file->first_section; s; s = s->next) left.push_back(s->name);
  EXPECT_EQ(left, (std::vector<const char*>{text->name, rela_dyn->name}));
  EXPECT_TRUE(f.table->sections.plt->flags & QUIB_SEC_EXCLUDE);
  // Both input sections are redirected to the absolute section once their output sections are
  // gone.
  EXPECT_EQ(f.table->sections.plt->output_section, quib_abs_section);
  EXPECT_EQ(f.table->sections.rel_plt->output_section, quib_abs_section);
  // The table keeps its size: the PLT's entries go and DT_NULLs fill the end.
  EXPECT_EQ(f.dynamic(),
            (std::vector<std::pair<uint64_t, uint64_t>>{{DT_PLTGOT, 1}, {DT_DEBUG, 0}, {0, 0}, {0, 0}, {0, 0}}));
  // Stripping leaves a segment plan on the output.
  EXPECT_NE(elf_data(f.out->file)->output->segment_plan, nullptr);
  // A relocatable link strips nothing.
  f.link.output_kind = QUIB_OUTPUT_RELOCATABLE;
  // A relocatable link must still report success.
  EXPECT_TRUE(elf_link_strip_empty_dynamic_sections(&f.link));
}

}  // namespace
