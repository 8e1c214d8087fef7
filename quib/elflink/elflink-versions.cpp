// Symbol versions of a dynamic output: every symbol the link defines gets its
// version node (from the version script or its name@VER spelling), the
// definitions of .gnu.version_d are built from the nodes, and the needs of
// .gnu.version_r from the versioned symbols taken from shared inputs.
#include <cstring>
#include <string>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-versions.h"
#include "quib/link/linker.h"

namespace {

// Defined, but neither by a regular object nor by a shared one.
bool common_definition(const elf_link_sym* e) { return e->state == QUIB_LINK_DEFINED && !e->obj_def && !e->dyn_def; }

// A section whose output section is the absolute section counts as discarded, except merge and
// just-symbols sections. The absolute section itself never counts.
bool discarded_section(const quib_section* s) {
  return s && !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section) &&
         s->sec_info_type != QUIB_SEC_INFO_MERGE && s->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

quib_version_node* version_list(quib_link_context* link) { return link->version_info; }

// The matcher of nodes the linker makes itself: they have no patterns.
quib_version_pattern* match_nothing(quib_version_pattern_head*, quib_version_pattern*, const char*) { return nullptr; }

// The part of a path after its last slash, or the whole path when there is no slash.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Sets the failed flag and returns false, so a walk callback can stop the walk and report an error
// in one step.
bool fail(elf_link_failed_state* state) {
  state->failed = true;
  return false;
}

// A node for a name@VER definition that no script names (executables only).
quib_version_node* make_version_node(quib* output, quib_link_context* link, const char* name) {
  auto* node = static_cast<quib_version_node*>(quib_pool_zalloc(output, sizeof(quib_version_node)));
  if (!node) return nullptr;
  node->name = name;
  // UINT32_MAX marks a node whose name has no .dynstr offset yet.
  node->name_indx = UINT32_MAX;
  node->used = 1;
  node->match = match_nothing;
  quib_version_node* list = version_list(link);
  // Numbering starts at 1, or at 0 when the list begins with the anonymous node (vernum 0), and
  // then adds one per existing node. For example, nodes with vernum 1 and 2 give the new node 3;
  // an anonymous node alone gives 1.
  uint32_t number = list && list->vernum == 0 ? 0 : 1;
  quib_version_node** slot = &link->version_info;
  for (; *slot; slot = &(*slot)->next) number++;
  node->vernum = number;
  *slot = node;
  return node;
}

// The holder's global absolute symbol naming a version, recorded as dynamic.
elf_link_sym* define_version_symbol(quib* holder, quib_link_context* link, const char* name, quib_version_node* node) {
  const elf_backend_hooks* bed = elf_backend_of(holder);
  quib_link_sym* slot = nullptr;
  // Adds name as a global absolute symbol of holder with value 0, passing the back end's
  // constructor-collecting flag.
  if (!_quib_generic_link_add_one_symbol(link, holder, name, QUIB_SYM_GLOBAL, quib_abs_section, 0, nullptr, false,
                                         bed && bed->flags.collects_constructors, &slot))
    return nullptr;
  auto* entry = static_cast<elf_link_sym*>(slot);
  entry->not_elf = 0;
  entry->obj_def = 1;
  // Typed as a data object and defined by a regular object. Its node is attached before it is
  // recorded as dynamic; a null node is allowed for the default version.
  entry->elf_type = STT_OBJECT;
  elf_link_set_extra(link->link_table, entry, &elf_link_sym_extra::version_node, node);
  if (!elf_link_record_dynamic_symbol(link, entry)) return nullptr;
  return entry;
}

}  // namespace

// ---- which version a symbol gets ----

bool elf_link_bind_symbol_version(quib_link_context* link, elf_link_sym* entry, const char* version,
                                  quib_version_node** node_out, bool* hide) {
  *hide = false;
  // Finds the node named version. On a match, the plain symbol name is checked against the node's
  // global patterns first, then its local ones.
  quib_version_node* t = version_list(link);
  for (; t; t = t->next) {
    if (strcmp(t->name, version) != 0) continue;
    // The plain name: up to the '@', or the "@@" of a default version.
    size_t length = static_cast<size_t>(version - entry->string);
    std::string plain(entry->string, length - 1);
    if (!plain.empty() && plain.back() == '@') plain.pop_back();
    elf_link_set_extra(link->link_table, entry, &elf_link_sym_extra::version_node, t);
    t->used = 1;
    quib_version_pattern* d = nullptr;
    if (t->globals.list) d = t->match(&t->globals, nullptr, plain.c_str());
    if (!d && t->locals.list) {
      d = t->match(&t->locals, nullptr, plain.c_str());
      // A local match hides the symbol only when it is dynamic and dynamic export is off.
      if (d && entry->dynsym_index != -1 && !link->export_dynamic) *hide = true;
    }
    break;
  }
  *node_out = t;
  return true;
}

// Table-walk callback. It fixes each symbol's flags, then gives each symbol defined in the output
// its version node: from its name@VER spelling first, otherwise from the version script.
bool elf_link_assign_symbol_version(quib_link_sym* base, void* data) {
  auto* state = static_cast<elf_link_failed_state*>(data);
  quib_link_context* link = state->link;
  auto* entry = static_cast<elf_link_sym*>(base);
  elf_link_failed_state fix{link, false};
  // A failed fix stops the walk; only a real error from the fix also marks the whole walk as
  // failed.
  if (!elf_link_fix_symbol_flags(entry, &fix)) {
    if (fix.failed) state->failed = true;
    return false;
  }
  // Symbols not defined here get no version. One defined in a discarded section is hidden instead.
  if (!entry->obj_def && !common_definition(entry)) {
    if (quib_link_sym_defined(entry) && discarded_section(entry->section)) elf_backend_hide_symbol(link, entry, true);
    return true;
  }
  const char* at = strchr(entry->string, '@');
  if (at && !elf_link_extra(entry).version_node) {
    const char* version = at + 1;
    if (*version == '@') version++;
    // A trailing '@' or "@@" with nothing after it names no version, and the symbol is left as is.
    if (*version == '\0') return true;
    quib_version_node* node = nullptr;
    bool hide = false;
    if (!elf_link_bind_symbol_version(link, entry, version, &node, &hide)) return fail(state);
    if (hide) elf_backend_hide_symbol(link, entry, true);
    if (!node) {
      // Only an executable may define a version that no script declares; for other outputs this is
      // an error.
      if (!quib_link_executable(link))
        return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: version node not found for symbol %s", link->output, entry->string),
               fail(state);
      // A symbol that is not dynamic does not need a node.
      if (entry->dynsym_index == -1) return true;
      node = make_version_node(link->output, link, version);
      if (!node) return fail(state);
      elf_link_set_extra(link->link_table, entry, &elf_link_sym_extra::version_node, node);
    }
    // A symbol hidden by a local pattern gets no script version.
    if (hide) return true;
  }
  // A symbol still without a node is matched against the whole version script.
  if (!elf_link_extra(entry).version_node && link->version_info) {
    bool hide = false;
    auto* node = quib_version_for_symbol(version_list(link), entry->string, &hide);
    elf_link_set_extra(link->link_table, entry, &elf_link_sym_extra::version_node, node);
    if (node && hide) elf_backend_hide_symbol(link, entry, true);
  }
  return true;
}

// Returns true for symbols not defined here and for symbols it hides. Returns false when the
// symbol keeps or gets a version, or when no rule applies.
bool elf_link_version_from_script(quib_link_context* link, elf_link_sym* entry) {
  if (!entry->obj_def && !common_definition(entry)) return true;
  bool had_node = elf_link_extra(entry).version_node != nullptr;
  const char* at = strchr(entry->string, '@');
  if (at && !elf_link_extra(entry).version_node) {
    const char* version = at + 1;
    if (*version == '@') version++;
    if (*version) {
      quib_version_node* node = nullptr;
      bool hide = false;
      if (elf_link_bind_symbol_version(link, entry, version, &node, &hide) && hide) {
        elf_backend_hide_symbol(link, entry, true);
        return true;
      }
    }
  }
  if (had_node || elf_link_extra(entry).version_node) return false;
  if (link->version_info) {
    bool hide = false;
    auto* node = quib_version_for_symbol(version_list(link), entry->string, &hide);
    elf_link_set_extra(link->link_table, entry, &elf_link_sym_extra::version_node, node);
    if (node && hide) {
      elf_backend_hide_symbol(link, entry, true);
      return true;
    }
  }
  return false;
}

// For each literal global pattern of each node, looks up pattern@VER and then pattern@@VER, with
// the target's leading character in front. symver is set when a definition that is not from a
// shared library exists.
void elf_link_mark_defined_versions(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  const char leading = output->target ? static_cast<char>(output->target->leading_char) : '\0';
  std::string name;
  for (quib_version_node* t = version_list(link); t; t = t->next)
    for (quib_version_pattern* d = t->globals.list; d; d = d->next) {
      if (!d->literal || d->symver || !d->pattern) continue;
      name.clear();
      if (leading) name += leading;
      name += d->pattern;
      name += '@';
      size_t at = name.size();
      name += t->name;
      auto* h = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name.c_str(), false, false, true));
      if (!h || !quib_link_sym_defined(h)) {
        // Inserting a second '@' at the saved position turns "foo@V" into "foo@@V".
        name.insert(at, 1, '@');
        h = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name.c_str(), false, false, true));
      }
      if (h && !h->dyn_def && quib_link_sym_defined(h)) d->symver = 1;
    }
}

// Marks the defined versions, then walks every symbol. Unless undefined versions are allowed, it
// checks the literal patterns afterwards.
bool elf_link_assign_versions(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return true;
  elf_link_mark_defined_versions(output, link);
  elf_link_failed_state state{link, false};
  quib_link_table_walk(table, elf_link_assign_symbol_version, &state);
  if (state.failed) return false;
  if (link->allow_undefined_version) return true;
  bool all_defined = true;
  // Each literal pattern with no definition and no script definition is reported. The loop reports
  // all of them before returning failure.
  for (quib_version_node* t = version_list(link); t; t = t->next)
    for (quib_version_pattern* d = t->globals.list; d; d = d->next)
      if (d->literal && !d->symver && !d->script)
        all_defined = _quib_fail(QUIB_ERR_BAD_VALUE, "%s: undefined version: %s", d->pattern, t->name);
  return all_defined;
}

// ---- .gnu.version_d ----

bool elf_link_build_version_definitions(quib* output, const char* soname, quib_link_context* link) {
  // Builds .gnu.version_d in the output's pool, then writes one definition per version with its
  // auxiliary name records.
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !table->dynobj) return true;
  quib* holder = table->dynobj;
  quib_section* s = table->sections.verdef;
  if (!s || !table->dynstr) {
    return quib_invariant_failed();
  }
  elf_file_data* d = elf_data(output);
  quib_version_node* defs = version_list(link);
  // The anonymous node (vernum 0) at the head of the list gets no definition.
  if (defs && defs->vernum == 0) defs = defs->next;
  // With no named versions and no default_symver, the section is excluded and the count is set to
  // 0.
  if (!defs && !link->default_symver) {
    s->flags |= QUIB_SEC_EXCLUDE;
    d->verdef_count = 0;
    return true;
  }
  // The size covers the base definition and its auxiliary, one more definition for default_symver,
  // then each named node's definition, its auxiliary and one auxiliary per dependency. For
  // example, one node with one dependency and no default_symver gives 2 definitions and 3
  // auxiliaries.
  uint64_t size = ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE;
  uint32_t count = 1;
  if (link->default_symver) {
    size += ELF_VERDEF_SIZE;
    count++;
  }
  for (quib_version_node* t = defs; t; t = t->next) {
    if (t->vernum == 0) continue;
    size += ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE;
    count++;
    for (quib_version_dependency* n = t->deps; n; n = n->next) size += ELF_VERDAUX_SIZE;
  }
  s->size = size;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(output, size));
  if (!s->contents) return false;
  uint8_t* p = s->contents;

  // The base version names the output itself.
  const char* name;
  int64_t name_index;
  if (soname) {
    name = soname;
    name_index = elf_strtab_add(table->dynstr, soname, false);  // one more reference on the SONAME
  } else {
    name = base_name(output->name ? output->name : "");
    name_index = elf_strtab_add(table->dynstr, name, false);
  }
  // -1 means the name could not be added to .dynstr.
  if (name_index == -1) return false;
  elf_iverdef def{};
  def.vd_version = 1;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = elf_sysv_hash(name);
  // Without default_symver, the base's auxiliary follows it directly. With it, the second
  // definition sits in between, so the base's aux offset spans two definitions and its next offset
  // spans one.
  def.vd_aux = link->default_symver ? 2 * uint32_t{ELF_VERDEF_SIZE} : uint32_t{ELF_VERDEF_SIZE};
  def.vd_next = link->default_symver ? uint32_t{ELF_VERDEF_SIZE} : uint32_t{ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE};
  elf_swap_out_verdef(output, &def, p);
  p += ELF_VERDEF_SIZE;

  if (link->default_symver) {
    // The default version shares the base's auxiliary record, right after it.
    if (!define_version_symbol(holder, link, name, nullptr)) return false;
    def.vd_flags = 0;
    def.vd_ndx = 2;
    // vd_aux is relative to this record, so one definition size reaches the shared auxiliary
    // written next. vd_next skips that auxiliary to the first named node, or is 0 when there is
    // none.
    def.vd_aux = ELF_VERDEF_SIZE;
    def.vd_next = defs ? uint32_t{ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE} : 0;
    elf_swap_out_verdef(output, &def, p);
    p += ELF_VERDEF_SIZE;
  }
  elf_iverdaux aux{};
  aux.vda_name = static_cast<uint32_t>(name_index);
  aux.vda_next = 0;
  elf_swap_out_verdaux(output, &aux, p);
  p += ELF_VERDAUX_SIZE;

  for (quib_version_node* t = defs; t; t = t->next) {
    if (t->vernum == 0) continue;
    uint32_t deps = 0;
    for (quib_version_dependency* n = t->deps; n; n = n->next) deps++;
    elf_link_sym* h = define_version_symbol(holder, link, t->name, t);
    if (!h) return false;
    def.vd_version = 1;
    // A node with no patterns that no symbol used is marked weak.
    def.vd_flags = !t->globals.list && !t->locals.list && !t->used ? uint16_t{VER_FLG_WEAK} : uint16_t{0};
    // Index 1, and also 2 with default_symver, are already taken, so vernum is shifted by one or
    // two.
    def.vd_ndx = static_cast<uint16_t>(t->vernum + (link->default_symver ? 2 : 1));
    def.vd_cnt = static_cast<uint16_t>(deps + 1);
    def.vd_hash = elf_sysv_hash(t->name);
    def.vd_aux = ELF_VERDEF_SIZE;
    def.vd_next = 0;
    // The anonymous node can only stand last.
    if (t->next && t->next->vernum == 0) quib_assert(t->next->next == nullptr);
    // The next record starts after this definition, its auxiliary and one auxiliary per
    // dependency. A following anonymous node ends the chain with 0.
    if (t->next && t->next->vernum != 0) def.vd_next = ELF_VERDEF_SIZE + (deps + 1) * ELF_VERDAUX_SIZE;
    elf_swap_out_verdef(output, &def, p);
    p += ELF_VERDEF_SIZE;
    // The name is the string offset of the version symbol defined above. An extra reference is
    // taken because the auxiliary uses it too, and name_indx keeps it for nodes that depend on
    // this one.
    aux.vda_name = elf_link_extra(h).dynstr_offset;
    elf_strtab_addref(table->dynstr, elf_link_extra(h).dynstr_offset);
    aux.vda_next = t->deps ? uint32_t{ELF_VERDAUX_SIZE} : 0;
    t->name_indx = aux.vda_name;
    elf_swap_out_verdaux(output, &aux, p);
    p += ELF_VERDAUX_SIZE;
    for (quib_version_dependency* n = t->deps; n; n = n->next) {
      if (n->node) {
        aux.vda_name = n->node->name_indx;
        elf_strtab_addref(table->dynstr, aux.vda_name);
      } else {
        aux.vda_name = 0;  // the script named a version that does not exist
      }
      aux.vda_next = n->next ? uint32_t{ELF_VERDAUX_SIZE} : 0;
      elf_swap_out_verdaux(output, &aux, p);
      p += ELF_VERDAUX_SIZE;
    }
  }
  // The bytes written must match the size computed above.
  quib_assert(p == s->contents + size);
  d->verdef_count = count;
  return true;
}

// ---- .gnu.version_r ----

bool elf_link_collect_version_needs(quib_link_sym* base, void* data) {
  // Table-walk callback that collects the versions needed from shared libraries. Only symbols are
  // considered that a shared library defines and no regular object does, that have a dynamic
  // index, and whose verdef has an owner.
  auto* state = static_cast<elf_version_need_state*>(data);
  auto* h = static_cast<elf_link_sym*>(base);
  elf_iverdef* verdef = elf_link_extra(h).verdef;
  if (!h->dyn_def || h->obj_def || h->dynsym_index == -1 || !verdef || !verdef->owner) return true;
  constexpr uint32_t as_needed = 1, dt_needed = 2, no_needed = 8;
  // Libraries with the as-needed, DT_NEEDED or no-needed class bit set are skipped.
  if (elf_link_get_dyn_lib_class(verdef->owner) & (as_needed | dt_needed | no_needed)) return true;
  quib* output = state->link->output;
  elf_file_data* d = elf_data(output);
  elf_iverneed* t = d->verrefs;
  // There is one need record per owner, and a version it already lists is not added again.
  for (; t; t = t->next) {
    if (t->owner != verdef->owner) continue;
    for (elf_ivernaux* a = t->aux; a; a = a->next)
      if (a->name == verdef->node_name) return true;
    break;
  }
  if (!t) {
    t = static_cast<elf_iverneed*>(quib_pool_zalloc(output, sizeof(elf_iverneed)));
    if (!t) {
      state->failed = true;
      return false;
    }
    t->owner = verdef->owner;
    t->next = d->verrefs;
    d->verrefs = t;
  }
  auto* a = static_cast<elf_ivernaux*>(quib_pool_zalloc(output, sizeof(elf_ivernaux)));
  if (!a) {
    state->failed = true;
    return false;
  }
  a->name = verdef->node_name;
  a->vna_flags = verdef->vd_flags;
  a->next = t->aux;
  // Each new need takes the next value of the shared counter, and vna_other is one above it. For
  // example, counter 3 gives vd_exp_refno 3 and vna_other 4.
  verdef->vd_exp_refno = static_cast<uint16_t>(state->next_index);
  state->next_index++;
  a->vna_other = static_cast<uint16_t>(verdef->vd_exp_refno + 1);
  t->aux = a;
  return true;
}

// Adds the listed versions to the need record of the library whose needed name starts with
// "libc.so.", but only when that record already needs some "GLIBC_2." version. It stops at the
// first version that cannot be added.
void elf_link_add_libc_version_dependency(elf_version_need_state* state, const char* const* versions) {
  quib* output = state->link->output;
  elf_iverneed* t = elf_data(output)->verrefs;
  for (; t; t = t->next) {
    const char* soname = t->owner ? elf_link_get_needed_name(t->owner) : nullptr;
    if (soname && strncmp(soname, "libc.so.", 8) == 0) break;
  }
  if (!t) return;
  for (; *versions; versions++) {
    bool present = false, glibc_2 = false;
    for (elf_ivernaux* a = t->aux; a; a = a->next) {
      if (a->name && strcmp(a->name, *versions) == 0) {
        present = true;
        break;
      }
      if (a->name && strncmp(a->name, "GLIBC_2.", 8) == 0) glibc_2 = true;
    }
    if (present) continue;
    if (!glibc_2) return;
    auto* a = static_cast<elf_ivernaux*>(quib_pool_zalloc(output, sizeof(elf_ivernaux)));
    if (!a) {
      state->failed = true;
      return;
    }
    a->name = *versions;
    a->vna_flags = 0;
    // The next free index, as the collected needs take theirs: one above the
    // counter, so no two needs share an index.
    a->vna_other = static_cast<uint16_t>(state->next_index + 1);
    state->next_index++;
    a->next = t->aux;
    t->aux = a;
  }
}

// Adds the packed-relative-relocation version need only when packed_relative_relocs is set.
void elf_link_dt_relr_version_dependency(elf_version_need_state* state) {
  if (!state->link->packed_relative_relocs) return;
  static constexpr const char* versions[] = {"GLIBC_ABI_DT_RELR", nullptr};
  elf_link_add_libc_version_dependency(state, versions);
}

// Collects the version needs, then builds .gnu.version_r in the output's pool, with one need
// record per library and one auxiliary per version.
bool elf_link_build_version_needs(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !table->dynobj) return true;
  quib_section* s = table->sections.verneed;
  if (!s || !table->dynstr) {
    return quib_invariant_failed();
  }
  elf_file_data* d = elf_data(output);
  // Need indices continue after the definitions: the counter starts at verdef_count, or at 1 when
  // there are no definitions.
  elf_version_need_state state{link, false, d->verdef_count ? d->verdef_count : 1};
  quib_link_table_walk(table, elf_link_collect_version_needs, &state);
  if (state.failed) return false;
  const elf_backend_hooks* bed = elf_backend_of(output);
  // A back end with its own hook handles the packed-relocation need in place of the default.
  if (bed->add_relr_version_dependency) {
    if (!bed->add_relr_version_dependency(link)) return false;
  } else {
    elf_link_dt_relr_version_dependency(&state);
  }
  if (state.failed) return false;
  if (!d->verrefs) {
    s->flags |= QUIB_SEC_EXCLUDE;
    d->verref_count = 0;
    return true;
  }
  uint64_t size = 0;
  uint32_t records = 0;
  for (elf_iverneed* t = d->verrefs; t; t = t->next) {
    size += ELF_VERNEED_SIZE;
    records++;
    for (elf_ivernaux* a = t->aux; a; a = a->next) size += ELF_VERNAUX_SIZE;
  }
  s->size = size;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(output, size));
  if (!s->contents) return false;
  uint8_t* p = s->contents;
  for (elf_iverneed* t = d->verrefs; t; t = t->next) {
    uint32_t count = 0;
    for (elf_ivernaux* a = t->aux; a; a = a->next) count++;
    const char* needed = elf_link_get_needed_name(t->owner);
    // The file name is the library's recorded needed name, or else the base name of its path.
    t->file_name = needed ? needed : base_name(t->owner->name ? t->owner->name : "");
    int64_t file = elf_strtab_add(table->dynstr, t->file_name, false);
    if (file == -1) return false;
    t->vn_version = 1;
    t->vn_cnt = static_cast<uint16_t>(count);
    t->vn_file = static_cast<uint32_t>(file);
    t->vn_aux = ELF_VERNEED_SIZE;
    // vn_next skips this record and its auxiliaries; 0 ends the chain.
    t->vn_next = t->next ? uint32_t{ELF_VERNEED_SIZE} + count * ELF_VERNAUX_SIZE : 0;
    elf_swap_out_verneed(output, t, p);
    p += ELF_VERNEED_SIZE;
    for (elf_ivernaux* a = t->aux; a; a = a->next) {
      a->vna_hash = elf_sysv_hash(a->name);
      int64_t name = elf_strtab_add(table->dynstr, a->name, false);
      if (name == -1) return false;
      a->vna_name = static_cast<uint32_t>(name);
      a->vna_next = a->next ? uint32_t{ELF_VERNAUX_SIZE} : 0;
      elf_swap_out_vernaux(output, a, p);
      p += ELF_VERNAUX_SIZE;
    }
  }
  d->verref_count = records;
  return true;
}
