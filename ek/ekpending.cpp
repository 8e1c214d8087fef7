// Stand-ins for front-end services other modules will provide (see ekpending.h).  They
// keep the start-up road runnable: options that name inputs are recorded, and
// a link that gets as far as the layout engine stops with a clear message.
#include "ek/ekpending.h"

#include "ek/ekfile.h"

#include "ek/ek.h"
#include "ek/ekemul.h"
#include "ek/eklang.h"
#include "ek/ekmain.h"
#include "ek/ekexp.h"
#include "ek/ekmisc.h"
#include "quib/core/section.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/host.h"

#include <cerrno>
#include <string>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const ek_script_position* const here = nullptr;  // %pS: where the scanner is

// ---- layout engine ----
void lang_run() { ek_msg("%F%P: linking is not available yet: the layout engine is not built in\n"); }
void lang_add_undefined_entry(const char*, bool) {}
const char* lang_output_target_name() { return output_target ? output_target : ek_current_emulation->output_target; }
// Until the layout engine keeps its own mark, an output on the link context counts as opened.
bool lang_output_opened() { return ek_link_context.output != nullptr; }
void lang_add_exclude_libs(const char*) {}
void lang_strip_empty_sections() {}
void lang_relax_loop(bool) {}
void lang_map() {}
bool lang_has_nocrossrefs() { return false; }
void lang_check_nocrossrefs() {}
void lang_print_memory_usage() {}
void output_cref(FILE*) {}
void lang_choose_output_endian() {}
void lang_move_syms_off_excluded_sections() {}
void lang_set_output_arch_mach(quib*) {}
quib_section* lang_section_for_dot() { return quib_abs_section; }
void lang_attach_wild_to_trie(lang_wild_statement*) {}

// ---- memory regions ----
lang_memory_region* lang_memory_region_list = nullptr;
static lang_memory_region** region_list_tail = &lang_memory_region_list;

void lang_regions_reset() {
  lang_memory_region_list = nullptr;
  region_list_tail = &lang_memory_region_list;
}

lang_memory_region* lang_region_lookup(const char* name, bool create) {
  if (!name) return nullptr;
  for (lang_memory_region* r = lang_memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next)
      if (strcmp(n->name, name) == 0) {
        if (create) ek_msg("%P:%pS: warning: redeclaration of memory region `%s'\n", here, name);
        return r;
      }
  if (!create && strcmp(name, "*default*") != 0)
    ek_msg("%P:%pS: warning: memory region `%s' not declared\n", here, name);
  auto* r = static_cast<lang_memory_region*>(lang_pool_alloc(sizeof(lang_memory_region)));
  memset(static_cast<void*>(r), 0, sizeof *r);
  size_t length = strlen(name);
  auto* copy = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(copy, name, length + 1);
  r->names.name = copy;
  r->length = UINT64_MAX;
  *region_list_tail = r;
  region_list_tail = &r->next;
  return r;
}

void lang_add_region_alias(const char* alias, const char* region_name) {
  if (strcmp(alias, "*default*") == 0 || strcmp(region_name, "*default*") == 0)
    ek_msg("%F%P:%pS: error: alias for default memory region\n", here);
  lang_memory_region* target = nullptr;
  for (lang_memory_region* r = lang_memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next) {
      if (strcmp(n->name, alias) == 0)
        ek_msg("%F%P:%pS: error: redefinition of memory region alias `%s'\n", here, alias);
      if (strcmp(n->name, region_name) == 0) target = r;
    }
  if (!target) ek_msg("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", here, region_name, alias);
  auto* n = static_cast<lang_memory_region_name*>(lang_pool_alloc(sizeof(lang_memory_region_name)));
  n->name = alias;
  n->next = target->names.next;
  target->names.next = n;
}

void lang_set_region_attributes(lang_memory_region* region, const char* attributes, bool inverted) {
  for (const char* p = attributes; *p; ++p) {
    uint32_t* word = inverted ? &region->not_flags : &region->flags;
    switch (*p) {
      case '!': inverted = !inverted; break;
      case 'a': case 'A': *word |= QUIB_SEC_ALLOC; break;
      case 'i': case 'I': case 'l': case 'L': *word |= QUIB_SEC_LOAD; break;
      case 'r': case 'R': *word |= QUIB_SEC_READONLY; break;
      case 'w': case 'W': *word |= QUIB_SEC_DATA; break;
      case 'x': case 'X': *word |= QUIB_SEC_CODE; break;
      default: ek_msg("%F%P: invalid character %s (%d) in flags\n", std::string(1, *p).c_str(), static_cast<int32_t>(*p));
    }
  }
}

void lang_set_regions(lang_memory_region** region, lang_memory_region** load_region, const char* region_name,
                      const char* load_region_name, bool has_load_address, bool has_address) {
  lang_memory_region* load = load_region_name ? lang_region_lookup(load_region_name, false) : nullptr;
  *load_region = load;
  if (load && !has_address && strcmp(region_name, "*default*") == 0)
    *region = load;
  else
    *region = lang_region_lookup(region_name, false);
  if (has_load_address && load_region_name)
    ek_msg("%X%P:%pS: section has both a load address and a load region\n", here);
}

// ---- script scanner and grammar ----
void lang_add_export_symbol(const char*) {}
void lang_read_export_list() {}
void lang_finish_export_list(bool) {}

// ---- plugin host ----
void plugin_load(const char*) {}
bool plugin_add_option(const char*) { return true; }
void plugin_load_all() {}
void plugin_cleanup() {}

// ---- services the link client operations call ----
// Stand-in until the plugin host lands: no plugin claims a member.
bool plugin_claim_archive_member(lang_input_statement*) { return false; }
// Stand-in until constructor sets land.
void set_table_add_entry(quib_link_sym*, quib_reloc_code, const char*, quib_section*, uint64_t) {
  ek_msg("%F%P: linking is not available yet: constructor sets are not built in\n");
}
// Stand-ins until cross references land: nothing is recorded.
bool cref_checkpoint(quib*, int32_t) { return true; }
void cref_add_reference(const char*, quib*, quib_section*, uint64_t) {}
// Stand-in until output section statements land: the library's own answer stands.
bool lang_segment_override(quib_link_context*, quib*, quib_section*, quib_section*, bool new_segment) {
  return new_segment;
}
// Stand-ins until the layout driver's CTF link lands: no CTF is written.
void ek_ctf_take_strtab(elf_strtab*) {}
void ek_ctf_add_dynsym(int32_t, const elf_isym*) {}
void ek_ctf_emit_late(quib*) {}

// ---- needed shared libraries ----
// Stand-ins until needed shared libraries land: a static link needs none of them.
void ekelf_before_plugin_needed(bool, bool, bool, bool, int32_t, const char*) {}
void ekelf_check_needed(bool, bool, bool, bool, int32_t, const char*) {}
bool ekelf_open_dynamic_archive(const char*, const char*, lang_input_statement*) { return false; }
bool ekelf_claim_known_file(lang_input_statement*) { return false; }

// ---- orphan placement ----
// Stand-ins until orphan placement and input section matching land.
lang_output_section_statement* lang_find_orphan_neighbor(quib_section*, uint32_t, lang_output_section_statement**,
                                                         lang_orphan_compatible_fn) {
  return nullptr;
}
lang_output_section_statement* lang_splice_orphan_section(quib_section* section, const char*, int32_t,
                                                          lang_output_section_statement*, orphan_place*, exp_node*,
                                                          lang_statement_list*) {
  ek_msg("%F%P: linking is not available yet: orphan section %pA cannot be placed\n",
         static_cast<const quib_section*>(section));
  return nullptr;
}
void lang_attach_input_section(lang_statement_list*, quib_section* section, lang_section_spec*, quib_flag_info*,
                               lang_output_section_statement*) {
  ek_msg("%F%P: linking is not available yet: section %pA cannot be attached\n",
         static_cast<const quib_section*>(section));
}

// ---- the CTF link ----
// Stand-ins until the CTF link lands: no dictionary is ever made, so none is handed here.
bool ctf_link_take_strtab(ctf_dict*, elf_strtab*) { return false; }
bool ctf_link_take_symbol(ctf_dict*, int32_t, elf_external_sym*) { return false; }
bool ctf_link_index_symbols(ctf_dict*) { return false; }
const char* ctf_link_error_text(ctf_dict*) { return "the CTF link is not built in"; }

// ---- build-id and package notes ----
// Stand-ins until the note setup lands: no note is made, so the style is dropped.
bool ekelf_setup_build_id(quib*) { return false; }
bool ekelf_setup_package_note(quib*) { return false; }

// ---- write phase ----
void ek_write_output() {}

// ---- formatter records ----
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc) { fprintf(stream, "%p", static_cast<const void*>(reloc)); }
