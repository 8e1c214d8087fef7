// Symbol versions of a dynamic output: script nodes and name@VER spellings
// given to the symbols the link defines, the messages for versions that do not
// exist, the .gnu.version_d layouts (with and without a default version) and
// the .gnu.version_r records built from versioned references to shared inputs.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-versions.h"
#include "tests/quib/elflink_dynsym_fixture.h"

namespace {

using namespace elflinktest;

// Returns the first pattern after previous (or from the list head when previous is null) whose
// glob matches name, using fnmatch with no flags. Each script node gets this as its match
// callback, so a caller can resume the search by passing back the last hit.
quib_version_pattern* match(quib_version_pattern_head* head, quib_version_pattern* previous, const char* name) {
  for (quib_version_pattern* p = previous ? previous->next : head->list; p; p = p->next)
    if (fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

class SymbolVersions : public elf_dynamic_fixture {
 protected:
  // Builds a pattern owned by the fixture, so its address stays valid while the link holds it.
  // Chaining through next lets one node carry several globals, as "missing" then "present" in the
  // undefined-version test.
  quib_version_pattern* pattern(const char* text, quib_version_pattern* next = nullptr) {
    patterns.push_back(std::make_unique<quib_version_pattern>());
    quib_version_pattern* p = patterns.back().get();
    p->next = next;
    p->pattern = text;
    // A pattern counts as literal only when none of the glob characters *, ? or [ occur: "foo" is
    // literal, "wild*" is not.
    p->literal = strpbrk(text, "*?[") == nullptr;
    p->mask = 1;
    return p;
  }
  // A script node appended to the link's version list, numbered as the front end numbers them.
  quib_version_node* node(const char* name, quib_version_pattern* globals, quib_version_pattern* locals = nullptr,
                          quib_version_node* depends_on = nullptr) {
    // The fixture owns the node, and the unique_ptr keeps its address stable as the vector grows,
    // since the link's list points at it.
    nodes.push_back(std::make_unique<quib_version_node>());
    quib_version_node* n = nodes.back().get();
    n->name = name;
    n->globals.list = globals;
    n->locals.list = locals;
    n->match = match;
    n->name_indx = UINT32_MAX;
    if (depends_on) {
      deps.push_back(std::make_unique<quib_version_dependency>());
      deps.back()->node = depends_on;
      n->deps = deps.back().get();
    }
    // Walks to the tail of the link's version list, keeping the last nonzero vernum seen, so nodes
    // stay in call order.
    auto** slot = &link.version_info;
    uint32_t number = 0;
    while (*slot) {
      if ((*slot)->vernum) number = (*slot)->vernum;
      slot = &(*slot)->next;
    }
    // Named nodes are numbered one past the last numbered one: V1 gets 1, V2 then gets 2. A node
    // with an empty name gets 0 and leaves the count unchanged.
    n->vernum = name[0] ? number + 1 : 0;
    *slot = n;
    return n;
  }
  quib_section* verdef() { return linker_section(".gnu.version_d"); }

  // Every .dynstr reference taken was consumed by exactly one offset.
  void expect_references_consumed() {
    // Index 0 is skipped. Every later string must have refcount 0 once its offset has been written
    // out.
    for (uint64_t i = 1; i < elf_strtab_count(table->dynstr); i++)
      EXPECT_EQ(elf_strtab_refcount(table->dynstr, static_cast<int64_t>(i)), 0u) << i;
  }

  // These own the patterns, nodes and dependencies the link points at, so they must outlive every
  // call made on the link.
  std::vector<std::unique_ptr<quib_version_pattern>> patterns;
  std::vector<std::unique_ptr<quib_version_node>> nodes;
  std::vector<std::unique_ptr<quib_version_dependency>> deps;
};

TEST_F(SymbolVersions, TwoNodesWithADependency) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  quib_version_node* v1 = node("V1", pattern("foo"));
  quib_version_node* v2 = node("V2", pattern("bar"), nullptr, v1);
  elf_link_sym* foo = defined_dynamic("foo");
  elf_link_sym* bar = defined_dynamic("bar");
  // The SONAME's .dynstr index is taken here and passed as the value of tag 14, which is DT_SONAME
  // in the ELF dynamic tags.
  int64_t soname = elf_strtab_add(table->dynstr, "libv.so.1", false);  // as the sizing adds DT_SONAME
  ASSERT_TRUE(elf_link_add_dynamic_entry(&link, 14, static_cast<uint64_t>(soname)));
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  EXPECT_EQ(elf_link_extra(foo).version_node, v1);
  EXPECT_EQ(elf_link_extra(bar).version_node, v2);
  ASSERT_TRUE(elf_link_build_version_definitions(output, "libv.so.1", &link));

  quib_section* s = verdef();
  // Three 20-byte definitions, each with one 8-byte auxiliary, plus one more auxiliary for V2's
  // parent: 28 + 28 + 36 = 92.
  ASSERT_EQ(s->size, 28u + 28 + 36);
  EXPECT_EQ(elf_data(output)->verdef_count, 3u);
  // The base definition names the SONAME.
  EXPECT_EQ(half(s, 0), 1u);
  EXPECT_EQ(half(s, 2), VER_FLG_BASE);
  EXPECT_EQ(half(s, 4), 1u);
  EXPECT_EQ(half(s, 6), 1u);
  EXPECT_EQ(word(s, 8), elf_sysv_hash("libv.so.1"));
  EXPECT_EQ(word(s, 12), 20u);
  EXPECT_EQ(word(s, 16), 28u);
  // V1 (index 2), then V2 (index 3) with V1 as its parent.
  EXPECT_EQ(half(s, 28 + 4), 2u);
  EXPECT_EQ(half(s, 28 + 6), 1u);
  EXPECT_EQ(word(s, 28 + 8), elf_sysv_hash("V1"));
  EXPECT_EQ(word(s, 28 + 16), 28u);
  // V1's auxiliary sits at 28 + 20 = 48, and its next offset of 0 means it has only its own name.
  EXPECT_EQ(word(s, 48 + 4), 0u);
  // V2 at 56 has no flags, index 3, two auxiliaries (its name and V1), and a next offset of 0
  // marking it as the last definition.
  EXPECT_EQ(half(s, 56 + 2), 0u);
  EXPECT_EQ(half(s, 56 + 4), 3u);
  EXPECT_EQ(half(s, 56 + 6), 2u);
  EXPECT_EQ(word(s, 56 + 16), 0u);
  // V2's first auxiliary at 76 links 8 bytes on to the parent auxiliary at 84, which ends the
  // chain.
  EXPECT_EQ(word(s, 76 + 4), 8u);
  EXPECT_EQ(word(s, 84 + 4), 0u);
  // Each version is a dynamic absolute symbol of the holder.
  elf_link_sym* v1_sym = entry("V1");
  EXPECT_EQ(v1_sym->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(v1_sym->section, quib_abs_section);
  EXPECT_EQ(elf_link_extra(v1_sym).version_node, v1);
  EXPECT_NE(v1_sym->dynsym_index, -1);

  // The auxiliaries' name offsets are only known once .dynstr is sized.
  // elf_link_name_version_strings then writes them into the vda_name words at 20, 48, 76 and 84.
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  elf_link_name_version_strings(output, table);
  EXPECT_EQ(dynstr_at(word(s, 20)), "libv.so.1");
  EXPECT_EQ(dynstr_at(word(s, 48)), "V1");
  EXPECT_EQ(dynstr_at(word(s, 76)), "V2");
  EXPECT_EQ(dynstr_at(word(s, 84)), "V1");
  expect_references_consumed();
}

TEST_F(SymbolVersions, DefaultVersionSharesTheBaseAuxiliaryRecord) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  // With default_symver set, the default definition is added even though no script nodes exist.
  link.default_symver = 1;
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  ASSERT_TRUE(elf_link_build_version_definitions(output, nullptr, &link));
  quib_section* s = verdef();
  // The base (20) and the default definition (20) share a single 8-byte auxiliary, giving 48
  // rather than 56.
  ASSERT_EQ(s->size, 48u);
  EXPECT_EQ(elf_data(output)->verdef_count, 2u);
  EXPECT_EQ(word(s, 12), 40u);  // base: its auxiliary follows the default definition
  EXPECT_EQ(word(s, 16), 20u);
  EXPECT_EQ(half(s, 20 + 2), 0u);
  // The default definition has index 2, and its auxiliary offset of 20 also lands on 40, the
  // auxiliary the base points at.
  EXPECT_EQ(half(s, 20 + 4), 2u);
  EXPECT_EQ(word(s, 20 + 12), 20u);
  EXPECT_EQ(word(s, 20 + 16), 0u);
  // Without a SONAME the base is the output's file name without its directory.
  std::string base = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(word(s, 8), elf_sysv_hash(base.c_str()));
  elf_link_sym* named = entry(base.c_str());
  EXPECT_EQ(named->state, QUIB_LINK_DEFINED);
  // The symbol named after the base version is typed as an object.
  EXPECT_EQ(named->elf_type, STT_OBJECT);
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  elf_link_name_version_strings(output, table);
  EXPECT_EQ(dynstr_at(word(s, 40)), base);
  expect_references_consumed();
}

TEST_F(SymbolVersions, DefaultVersionBeforeScriptNodesAndUnusedNodesAreWeak) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  link.default_symver = 1;
  node("V1", pattern("foo"));
  node("EMPTY", nullptr);
  defined_dynamic("foo");
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  ASSERT_TRUE(elf_link_build_version_definitions(output, "libd.so", &link));
  quib_section* s = verdef();
  // The base (20) uses the auxiliary of the default definition (28), which is followed by V1 (28)
  // and EMPTY (28).
  ASSERT_EQ(s->size, 20u + 28 + 28 + 28);
  EXPECT_EQ(word(s, 20 + 16), 28u);  // the default definition leads to the nodes
  // Indexes 1 and 2 go to the base and the default definition, so script node vernums are shifted
  // by 2: V1 (1) gets 3, EMPTY (2) gets 4.
  EXPECT_EQ(half(s, 48 + 4), 3u);    // V1: its number + 2
  EXPECT_EQ(half(s, 48 + 2), 0u);
  EXPECT_EQ(half(s, 76 + 4), 4u);
  // EMPTY has no patterns and so no symbol, and it is flagged weak. V1, which foo uses, keeps
  // flags 0.
  EXPECT_EQ(half(s, 76 + 2), VER_FLG_WEAK);
  EXPECT_EQ(elf_data(output)->verdef_count, 4u);
}

TEST_F(SymbolVersions, NoNodesAndNoDefaultVersionExcludeTheSection) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  ASSERT_TRUE(elf_link_build_version_definitions(output, nullptr, &link));
  // With nothing to define, the section is excluded and the count stays 0.
  EXPECT_TRUE(verdef()->flags & QUIB_SEC_EXCLUDE);
  EXPECT_EQ(elf_data(output)->verdef_count, 0u);
}

TEST_F(SymbolVersions, AnExecutableMakesNodesForItsNameAtVersionDefinitions) {
  // The fixture's output kind is an executable here, so nodes come from the name@VER spellings
  // rather than from a script.
  elf_link_sym* f = defined_dynamic("f@V1");
  elf_link_sym* g = defined_dynamic("g@@V1");
  // h is only entered in the table, never recorded as dynamic, so its @V7 creates no node.
  elf_link_sym* h = entry("h@V7");  // not dynamic: no node for it
  h->state = QUIB_LINK_DEFINED;
  h->section = input_text;
  h->obj_def = 1;
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  auto* v1 = link.version_info;
  ASSERT_NE(v1, nullptr);
  EXPECT_STREQ(v1->name, "V1");
  // Both f@V1 and g@@V1 map to one shared node V1, numbered 1 and marked used.
  EXPECT_EQ(v1->vernum, 1u);
  EXPECT_TRUE(v1->used);
  EXPECT_EQ(v1->next, nullptr);
  EXPECT_EQ(elf_link_extra(f).version_node, v1);
  EXPECT_EQ(elf_link_extra(g).version_node, v1);
  EXPECT_EQ(elf_link_extra(h).version_node, nullptr);
  ASSERT_TRUE(elf_link_build_version_definitions(output, nullptr, &link));
  // The base plus V1. V1's definition at 28 carries index 2.
  EXPECT_EQ(elf_data(output)->verdef_count, 2u);
  EXPECT_EQ(half(verdef(), 28 + 4), 2u);
}

TEST_F(SymbolVersions, ASharedObjectWithoutTheNodeFails) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  node("V1", pattern("other"));
  defined_dynamic("other");
  // V9 is named by no script node, and a shared output creates no node for it, so the assignment
  // fails.
  defined_dynamic("f@V9");
  EXPECT_FALSE(elf_link_assign_versions(output, &link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  ASSERT_EQ(linktest::record().calls.size(), 1u);
  const std::string& message = linktest::record().calls[0];
  // The record holds the format, then the rendered arguments after " | ", so the prefix check
  // matches the format and the find matches the symbol.
  EXPECT_EQ(message.rfind("report %pB: version node not found for symbol %s | ", 0), 0u) << message;
  EXPECT_NE(message.find(" | f@V9"), std::string::npos) << message;
}

TEST_F(SymbolVersions, UndefinedVersionsAreReportedUnlessAllowed) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  // "missing" is a literal global that no symbol defines, so it is reported along with its node
  // V1. "present" is defined and is not reported.
  node("V1", pattern("missing", pattern("present")));
  node("V2", pattern("wild*"));  // wildcards never count as undefined
  defined_dynamic("present");
  EXPECT_FALSE(elf_link_assign_versions(output, &link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  EXPECT_EQ(linktest::record().calls, (std::vector<std::string>{"report %s: undefined version: %s | missing | V1"}));
  // The record is cleared, so the second run is judged only by its own calls.
  linktest::record() = {};
  // With undefined versions allowed, the same node list assigns without any report.
  link.allow_undefined_version = 1;
  EXPECT_TRUE(elf_link_assign_versions(output, &link));
  EXPECT_TRUE(linktest::record().calls.empty());
}

TEST_F(SymbolVersions, AVersionedDefinitionMarksItsPatternAndALocalPatternHides) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  quib_version_pattern* impl = pattern("impl");
  quib_version_node* v1 = node("V1", impl, pattern("secret"));
  // Only impl@@V1 exists, and the pattern "impl" is still marked as matched, through its versioned
  // spelling.
  elf_link_sym* defined = defined_dynamic("impl@@V1");  // no plain "impl": the versioned one counts
  defined->version_state = ELF_VERSION_VERSIONED;
  elf_link_sym* secret = defined_dynamic("secret@V1");
  ASSERT_TRUE(elf_link_assign_versions(output, &link));
  EXPECT_TRUE(impl->symver);
  EXPECT_EQ(elf_link_extra(defined).version_node, v1);
  EXPECT_TRUE(v1->used);
  // secret@V1 matches V1's local pattern, so it is made local and removed from .dynsym (index -1).
  // impl stays global.
  EXPECT_TRUE(secret->forced_local);
  EXPECT_EQ(secret->dynsym_index, -1);
  EXPECT_FALSE(defined->forced_local);
}

TEST_F(SymbolVersions, ScriptOnlyAssignment) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  quib_version_node* v1 = node("V1", pattern("keep"), pattern("*"));
  elf_link_sym* keep = defined_dynamic("keep");
  elf_link_sym* drop = defined_dynamic("drop");
  // A symbol kept by a global pattern returns false and gets the node.
  EXPECT_FALSE(elf_link_version_from_script(&link, keep));
  EXPECT_EQ(elf_link_extra(keep).version_node, v1);
  // A symbol caught only by the local "*" returns true and is forced local.
  EXPECT_TRUE(elf_link_version_from_script(&link, drop));
  EXPECT_TRUE(drop->forced_local);
  elf_link_sym* undef = undefined_dynamic("elsewhere");
  // An undefined symbol also returns true, and no node is attached to it.
  EXPECT_TRUE(elf_link_version_from_script(&link, undef));
  EXPECT_EQ(elf_link_extra(undef).version_node, nullptr);
}

// ---- version needs ----

class VersionNeeds : public SymbolVersions {
 protected:
  // A library is an object with one 8-byte .text, opened under the name it is needed by. lib_class
  // 1 is how the test below marks a library loaded as needed.
  quib* library(const char* needed_name, uint32_t lib_class = 0) {
    elf_builder b;
    b.add(".text", 1, 6, std::string(8, '\0'));
    quib* f = open_object(b.build(), needed_name);
    EXPECT_NE(f, nullptr);
    libraries.push_back(f);
    elf_link_set_needed_name(f, needed_name);
    elf_link_set_dyn_lib_class(f, lib_class);
    return f;
  }
  // A version definition of lib, owned by the fixture so the symbol's extra data can point at it
  // for the whole test.
  elf_iverdef* version_of(quib* lib, const char* name, uint16_t flags = 0) {
    verdefs.push_back(std::make_unique<elf_iverdef>());
    elf_iverdef* d = verdefs.back().get();
    d->owner = lib;
    d->node_name = name;
    d->vd_flags = flags;
    return d;
  }
  // A symbol defined dynamically in the library's .text whose extra data names the library version
  // it resolved to.
  elf_link_sym* imported(const char* name, elf_iverdef* version) {
    elf_link_sym* e = entry(name);
    e->state = QUIB_LINK_DEFINED;
    e->section = quib_section_by_name(version->owner, ".text");
    e->dyn_def = 1;
    e->not_elf = 0;
    elf_link_extra_for(link.link_table, e)->verdef = version;
    EXPECT_TRUE(elf_link_record_dynamic_symbol(&link, e));
    return e;
  }
  // Closes the libraries before the base teardown, which closes the holder and the output.
  void TearDown() override {
    for (quib* f : libraries) quib_close_without_writing(f);
    SymbolVersions::TearDown();
  }
  // One Elf_Vernaux as read: hash at 0, flags at 4, index (vna_other) at 6, name at 8, with the
  // next offset at 12 used only for walking.
  struct aux_view {
    uint32_t hash;
    uint16_t flags, other;
    uint32_t name;
  };
  // One Elf_Verneed: version at 0, count at 2, file at 4, auxiliary offset at 8, next offset at
  // 12, followed by its auxiliaries.
  struct need_view {
    uint32_t file;
    std::vector<aux_view> aux;
  };
  // The records as written, walked through their own next offsets.
  std::vector<need_view> needs() {
    std::vector<need_view> out;
    quib_section* s = linker_section(".gnu.version_r");
    // Stops when no full 16-byte record remains or when a next offset of 0 ends the chain.
    for (uint64_t at = 0; at + 16 <= s->size;) {
      EXPECT_EQ(half(s, at), 1u);
      need_view v{word(s, at + 4), {}};
      uint64_t aux_at = at + word(s, at + 8);
      // The count field bounds the auxiliary walk, and a zero vna_next also stops it early.
      for (uint32_t i = 0; i < half(s, at + 2); i++) {
        v.aux.push_back({word(s, aux_at), half(s, aux_at + 4), half(s, aux_at + 6), word(s, aux_at + 8)});
        if (word(s, aux_at + 12) == 0) break;
        aux_at += word(s, aux_at + 12);
      }
      out.push_back(v);
      if (word(s, at + 12) == 0) break;
      at += word(s, at + 12);
    }
    return out;
  }
  std::vector<quib*> libraries;
  std::vector<std::unique_ptr<elf_iverdef>> verdefs;
};

TEST_F(VersionNeeds, OneRecordPerLibraryAndOneAuxiliaryPerVersion) {
  quib* liba = library("liba.so.1");
  quib* libb = library("libb.so.2");
  // A library of class 1 gets no need record, so Z_1 never appears.
  quib* lazy = library("libz.so", 1);  // loaded as needed: no record of its own
  elf_iverdef* a1 = version_of(liba, "A_1");
  elf_iverdef* a2 = version_of(liba, "A_2");
  elf_iverdef* b1 = version_of(libb, "B_1", VER_FLG_WEAK);
  imported("one", a1);
  imported("two", a1);
  imported("three", a2);
  imported("four", b1);
  imported("five", version_of(lazy, "Z_1"));
  elf_link_sym* overridden = imported("six", version_of(libb, "B_9"));
  // six is also defined by an object, so its library version B_9 is not needed.
  overridden->obj_def = 1;
  // Two definitions take indexes 1 and 2, so need indexes start at 3.
  elf_data(output)->verdef_count = 2;  // the base and one node
  ASSERT_TRUE(elf_link_build_version_needs(output, &link));
  EXPECT_EQ(elf_data(output)->verref_count, 2u);
  quib_section* s = linker_section(".gnu.version_r");
  // Two records (liba, libb) of 16 bytes and three auxiliaries (A_1, A_2, B_1) of 16 bytes each.
  EXPECT_EQ(s->size, 2 * 16u + 3 * 16);
  EXPECT_FALSE(s->flags & QUIB_SEC_EXCLUDE);
  // Indexes follow the definitions (1 and 2) and are each used once.
  std::set<uint32_t> others;
  // vd_exp_refno + 1 is the index written to vna_other. The set shows 3, 4 and 5 are each given
  // exactly once.
  for (elf_iverdef* d : {a1, a2, b1}) others.insert(d->vd_exp_refno + 1u);
  EXPECT_EQ(others, (std::set<uint32_t>{3, 4, 5}));

  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  elf_link_name_version_strings(output, table);
  std::vector<need_view> records = needs();
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> seen;
  for (const need_view& r : records) {
    std::string file = dynstr_at(r.file);
    seen.insert(file);
    for (const aux_view& a : r.aux) {
      std::string name = dynstr_at(a.name);
      EXPECT_EQ(a.hash, elf_sysv_hash(name.c_str())) << name;
      // Maps each auxiliary name back to its definition, so its flags, index and file can be
      // checked whatever the write order.
      elf_iverdef* d = name == "A_1" ? a1 : name == "A_2" ? a2 : name == "B_1" ? b1 : nullptr;
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(a.other, d->vd_exp_refno + 1u) << name;
      EXPECT_EQ(a.flags, d->vd_flags) << name;
      EXPECT_EQ(file, d == b1 ? "libb.so.2" : "liba.so.1");
    }
    EXPECT_EQ(r.aux.size(), file == "liba.so.1" ? 2u : 1u);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"liba.so.1", "libb.so.2"}));
  expect_references_consumed();
}

TEST_F(VersionNeeds, NothingVersionedExcludesTheSection) {
  undefined_dynamic("plain");
  ASSERT_TRUE(elf_link_build_version_needs(output, &link));
  EXPECT_TRUE(linker_section(".gnu.version_r")->flags & QUIB_SEC_EXCLUDE);
  EXPECT_EQ(elf_data(output)->verref_count, 0u);
}

TEST_F(VersionNeeds, PackedRelativeRelocationsNeedTheCLibraryVersion) {
  // With packed relative relocations, the libc need gets one extra auxiliary.
  link.packed_relative_relocs = 1;
  quib* libc = library("libc.so.6");
  elf_iverdef* v = version_of(libc, "GLIBC_2.34");
  imported("printf", v);
  ASSERT_TRUE(elf_link_build_version_needs(output, &link));
  std::vector<need_view> records = needs();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].aux.size(), 2u);
  // The new version stands first, with an index no other need has.
  EXPECT_EQ(records[0].aux[0].hash, elf_sysv_hash("GLIBC_ABI_DT_RELR"));
  EXPECT_EQ(records[0].aux[0].flags, 0u);
  // With no definitions, the existing GLIBC_2.34 need takes index 2, and the added
  // GLIBC_ABI_DT_RELR takes the next one, 3.
  EXPECT_EQ(records[1 - 1].aux[1].other, 2u);
  EXPECT_EQ(records[0].aux[0].other, 3u);
}

TEST_F(VersionNeeds, ACLibraryWithoutItsVersionSeriesGetsNothing) {
  link.packed_relative_relocs = 1;
  quib* libc = library("libc.so.6");
  // GLIBC_PRIVATE is the only version needed here, and no extra auxiliary is added, so the record
  // keeps one auxiliary.
  imported("internal", version_of(libc, "GLIBC_PRIVATE"));
  ASSERT_TRUE(elf_link_build_version_needs(output, &link));
  std::vector<need_view> records = needs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].aux.size(), 1u);
}

}  // namespace
