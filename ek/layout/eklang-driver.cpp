// The layout engine's main routine: the fixed order of phases from opening the
// output and the inputs to the entry address, and the checks that run once
// addresses are final (section overlaps, region overflows, required symbols).
// Each phase is a table of steps under its pass timer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dorvel/ctf-api.h"
#include "dorvel/ctf-link.h"
#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/base/ekstep.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-ctor.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-map.h"
#include "ek/layout/eklang-orphan.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-plugin.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/pass-timer.h"

namespace {

// The layout driver's own state for one link.
struct driver_state {
  // Filled by lang_make_start_stop_symbol in creation order. undefine_stale_start_stop and
  // finalise_start_stop walk it, and lang_start_stop_symbols exposes it as a span.
  std::vector<quib_link_sym*> start_stop_symbols;
  // The CTF output dict; none unless some input has CTF.
  ctf_dict* ctf_output = nullptr;
  // The garbage-collection roots the driver gathered, newest first.
  std::vector<const char*> gc_root_names;
  // The address checks found a section past the output's address space.
  bool past_address_space = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_driver : driver_state {};

// Hands this file's record of the given run to ek_run_part, passing make through unchanged.
void lang_driver_run_part(ek_run* run, bool make) { ek_run_part(run->lang_driver, make); }

namespace {

// Requires ek_current_run to be set. Every helper below reads and writes the driver state through
// it.
driver_state& driver() { return *ek_current_run->lang_driver; }

// True only for a relocatable (-r style) output, which several steps below treat differently.
bool relocatable() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }
// False when the link has no table at all, so callers can test it before any table exists.
bool is_elf_table() {
  return ek_link_context().link_table && ek_link_context().link_table->table_kind == QUIB_LINK_TABLE_ELF;
}
// The output file of the link context, used by most steps as the target of section lookups.
quib* output_file() { return ek_link_context().output; }

// ---- assignments ----
bool run_assignments(int32_t phase) {
  // The end marker found by the walk is not used here; only the walk's success is returned.
  bool found_end = false;
  // A new iteration number marks the walk below as a fresh pass over the statements.
  ++lang_layout().statement_iteration;
  lang_layout().current_section_for_dot = nullptr;
  lang_layout().prefer_next_section = false;
  // The same walk serves both the marking pass (phase_mark) and the final pass (phase_final); the
  // phase set here tells the expression evaluator which one it is.
  exp_state().phase = phase;
  // Dot starts at zero in the absolute output section for each pass, so values from an earlier
  // pass never carry over.
  uint64_t dot = 0;
  return lang_do_assignments_1(lang_layout().statement_list.head, lang_layout().abs_output_section, &dot, &found_end);
}

// ---- checking inputs against the output ----
void silent_error_handler(const char*, quib_msg_args) {}

// Returns true unless a fatal message ends the link. Inputs claimed by a plugin are skipped. Every
// other input is checked against the output's architecture and, when compatible, has its
// target-specific private data merged into the output.
bool check_inputs_against_output() {
  quib* out = output_file();
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    if (p->flags.claimed) continue;
    quib* in = p->the_quib;
    // A null result means the architectures are incompatible. The command-line setting decides
    // whether an unknown input architecture is accepted.
    const quib_arch* compatible = quib_arch_compatible_of_files(in, out, ek_cmdline().accept_unknown_input_arch);
    // Carrying relocations into a relocatable or --emit-relocs output is fatal when the input is
    // incompatible or of another file flavour. Just-symbols inputs and inputs without relocations
    // are exempt.
    if (!p->flags.just_symbols && (relocatable() || ek_link_context().emit_relocs) && (in->flags & QUIB_F_HAS_RELOCS) &&
        (!compatible || quib_file_flavour(in) != quib_file_flavour(out))) {
      return ek_fatal(
          "%F%P: relocatable linking with relocations from format %s (%pB) to format %s (%pB) is not supported\n",
          quib_file_target_name(in), in, quib_file_target_name(out), out);
    }
    // An incompatible input only draws an error message, and only when mismatch warnings are on.
    // Otherwise it is passed over silently.
    if (!compatible) {
      if (ek_cmdline().warn_mismatch)
        ek_msg("%X%P: %s architecture of input file `%pB' is incompatible with %s output\n",
               quib_arch_printable_name_of_file(in), in, quib_arch_printable_name_of_file(out));
    } else if (!p->flags.just_symbols && ((in->flags & QUIB_F_DYNAMIC) || in->first_section)) {
      quib_error_handler previous = nullptr;
      // With mismatch warnings off, the merge's own complaints go to a handler that drops them.
      // The previous handler is put back right after, whether or not the merge succeeded.
      if (!ek_cmdline().warn_mismatch) previous = quib_replace_error_handler(silent_error_handler);
      bool merged = quib_link_merge_private_data(out, in, &ek_link_context());
      if (!ek_cmdline().warn_mismatch) quib_replace_error_handler(previous);
      if (!merged && ek_cmdline().warn_mismatch) ek_msg("%X%P: failed to merge target specific data of file %pB\n", in);
    }
  }
  return true;
}

// ---- --version-exports-section ----
void build_exports_version() {
  // Every name from every input's .exports section is gathered into this one list of global
  // patterns.
  version_pattern* globals = nullptr;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    quib* in = p->the_quib;
    quib_section* sec = quib_section_by_name(in, ".exports");
    if (!sec) continue;
    uint64_t size = sec->size;
    // One extra byte holds a terminating NUL, so the last name ends even when the section's bytes
    // do not end in one.
    auto* contents = static_cast<char*>(lang_pool_alloc(size + 1));
    // An unreadable section is reported and skipped. It keeps its flags, so it is not excluded
    // from the output.
    if (!quib_section_get_contents(in, sec, contents, 0, size)) {
      ek_msg("%X%P: unable to read .exports section contents\n");
      continue;
    }
    contents[size] = '\0';
    // The contents are NUL-separated names. For "foo\0bar\0" (size 8), "foo" is read at 0 and the
    // walk moves to 4, then "bar" is read and the walk moves to 8 and stops. An empty name (two
    // NULs in a row) adds no pattern and advances by one.
    for (uint64_t at = 0; at < size;) {
      const char* name = contents + at;
      uint64_t length = strlen(name);
      if (length > 0) globals = lang_make_version_pattern(globals, name, "C", false);
      at += length + 1;
    }
    // The section is kept from garbage collection yet left out of the output.
    sec->flags |= QUIB_SEC_EXCLUDE | QUIB_SEC_KEEP;
  }
  // The catch-all "*" local pattern makes every symbol not named in an .exports section local.
  version_pattern* locals = lang_make_version_pattern(nullptr, "*", "C", false);
  lang_define_version(ek_cmdline().version_exports_section, lang_make_version_node(globals, locals), nullptr);
}

// ---- start and stop symbols ----
std::string leading_char_prefix() {
  // An output without a leading character yields an empty prefix.
  char lead = quib_file_leading_char(output_file());
  return lead ? std::string(1, lead) : std::string();
}

void define_initial_start_stop() {
  // A leading character of '_' turns section "foo" into "___start_foo" and "___stop_foo".
  std::string lead = leading_char_prefix();
  // Only files with such a name are walked: most have none among thousands of sections.
  for (quib* file = ek_link_context().first_input; file; file = file->next_input) {
    // A file whose flag is clear is skipped without walking its sections.
    if (!file->identifier_sections) continue;
    for (quib_section* s = file->first_section; s; s = s->next) {
      // Only sections whose names are C identifiers get a pair, since the symbol names must be
      // valid identifiers.
      if (!quib_section_name_is_c_identifier(s->name)) continue;
      std::string start = lead + "__start_" + s->name;
      std::string stop = lead + "__stop_" + s->name;
      lang_make_start_stop_symbol(start.c_str(), s);
      lang_make_start_stop_symbol(stop.c_str(), s);
    }
  }
}

// Walks the statement list depth first, descending into wild statements' children, and returns the
// first input section whose name matches, or null.
quib_section* find_input_section(lang_statement* first, const char* name) {
  for (lang_statement* s = first; s; s = s->next) {
    if (s->kind == stmt_input_section) {
      quib_section* input = lang_record<lang_input_section_statement>(s)->section;
      if (strcmp(input->name, name) == 0) return input;
    } else if (s->kind == stmt_wild) {
      if (quib_section* found = find_input_section(lang_record<lang_wild_statement>(s)->children.head, name))
        return found;
    }
  }
  return nullptr;
}

// The input section called name among the children of the output section.
quib_section* input_section_named(quib_section* output_section, const char* name) {
  // Looks up the output section's statement without creating one. A missing statement gives null.
  lang_output_section_statement* os =
      lang_find_or_make_output_section(output_section->name, constraint_none, lang_find_only);
  if (!os) return nullptr;
  return find_input_section(os->children.head, name);
}

// Runs after sections are placed and before sizing. A __start_/__stop_ symbol that is undefined or
// defined by the script is left alone. Otherwise it keeps its section when that section went into
// a same-named output section. Failing that, it is rebound to a same-named input section under a
// same-named output section. Any other such symbol is undefined.
void undefine_stale_start_stop() {
  quib* out = output_file();
  for (quib_link_sym* h : driver().start_stop_symbols) {
    if (!quib_link_sym_defined(h) || exp_symbol_defined_by_script(h)) continue;
    quib_section* sec = h->section;
    quib_section* osec = sec->output_section;
    // The common case: the input section landed in an output section of its own name, so the
    // symbol still marks it.
    if (osec && osec->owner == out && strcmp(sec->name, osec->name) == 0) continue;
    if (quib_section* named = quib_section_by_name(out, sec->name))
      if (quib_section* input = input_section_named(named, sec->name)) {
        // The symbol moves to the input section found under the output section of its name.
        h->section = input;
        continue;
      }
    // No section of the symbol's name reaches the output, so the symbol no longer names anything.
    quib_link_undefine_symbol(&ek_link_context(), h);
  }
}

void define_startof_sizeof() {
  // One buffer for every name: an output section per orphan makes many.
  std::string name;
  // Runs only for non-relocatable links. Each output section gets a .startof. and a .sizeof.
  // symbol named after it.
  for (quib_section* s = output_file()->first_section; s; s = s->next) {
    name.assign(".startof.").append(s->name);
    lang_make_start_stop_symbol(name.c_str(), s);
    name.assign(".sizeof.").append(s->name);
    lang_make_start_stop_symbol(name.c_str(), s);
  }
}

// Runs just before the final assignments, once sizes are known. Only symbols defined here and not
// by the script are changed.
void finalise_start_stop() {
  quib* out = output_file();
  char lead = quib_file_leading_char(out);
  for (quib_link_sym* h : driver().start_stop_symbols) {
    if (!quib_link_sym_defined(h) || exp_symbol_defined_by_script(h)) continue;
    const char* name = h->string;
    // A .sizeof. symbol becomes absolute, holding the size in target bytes. With 2 octets per
    // byte, a section of 8 octets gives 4.
    if (strncmp(name, ".sizeof.", 8) == 0) {
      h->value = h->section->size / quib_file_octets_per_byte(out, h->section);
      h->section = quib_abs_section;
    } else if (strncmp(name, ".startof.", 9) == 0) {
      // A .startof. symbol keeps the section and value it already has.
      continue;
    } else {
      // The leading character, when present, is skipped so that the name is tested at the same
      // place with or without it.
      size_t skip = lead && name[0] == lead ? 1 : 0;
      // __start_ and __stop_ symbols move from their input section to its output section.
      h->section = h->section->output_section;
      // Position 4 past the prefix is 'o' only in "__stop_" ('a' in "__start_"), so only stop
      // symbols take the section's size in target bytes as their value.
      if (h->section && name[skip + 4] == 'o') h->value = h->section->size / quib_file_octets_per_byte(out, h->section);
    }
  }
}

// ---- __ehdr_start ----
void hide_ehdr_start() {
  // Looked up without creating the symbol. An absent symbol means nothing references it.
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, "__ehdr_start", false, false, true);
  if (!h) return;
  // Only a symbol that no input defines (new, undefined, undefined weak or common) is defined here
  // as hidden. Any other definition is left as it is.
  if (h->state != QUIB_LINK_NEW && h->state != QUIB_LINK_UNDEFINED && h->state != QUIB_LINK_UNDEFWEAK &&
      h->state != QUIB_LINK_COMMON)
    return;
  quib_link_define_hidden(&ek_link_context(), h);
}

// ---- program headers ----
// One walk of the output sections gathers the sections of every header: each
// reference finds its headers by name, so a script of thousands of headers
// and sections costs no more than their count.
bool record_program_headers() {
  // Returns false when a header's expression fails to evaluate, and ends the link fatally when no
  // statement has any header list or recording a header fails.
  quib* out = output_file();
  std::vector<lang_phdr*> headers;
  for (lang_phdr* ph = lang_layout().phdr_list; ph; ph = ph->next) headers.push_back(ph);
  // The first header of each name, then each header's next one of its name.
  std::unordered_map<std::string_view, uint32_t> first_named;
  std::vector<uint32_t> next_named(headers.size(), UINT32_MAX);
  // Walking backwards makes each name's chain ascend. For headers A, B, A at 0, 1, 2: i=2 maps A
  // to 2, i=1 maps B to 1, and i=0 finds A, sets next_named[0]=2 and maps A to 0, giving the chain
  // 0 then 2.
  for (uint32_t i = static_cast<uint32_t>(headers.size()); i-- > 0;) {
    auto [slot, fresh] = first_named.try_emplace(headers[i]->name, i);
    if (!fresh) {
      next_named[i] = slot->second;
      slot->second = i;
    }
  }
  // Type 3 is the PT_INTERP header here. When every header has that type, sections without a list
  // of their own are placed in none.
  bool any_but_interp = std::any_of(headers.begin(), headers.end(), [](const lang_phdr* ph) { return ph->type != 3; });
  // A statement before the first one with a list of its own takes that list.
  lang_phdr_ref* first_list = nullptr;
  // The loop stops at the first non-null list among the statements taken into account. It stays
  // null when no statement names any header.
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os && !first_list; os = os->next)
    if (os->constraint >= 0) first_list = os->phdrs;

  std::vector<std::vector<quib_section*>> sections(headers.size());
  lang_phdr_ref* current = nullptr;
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    // Statements with a negative constraint are ignored by every loop in this function.
    if (os->constraint < 0) continue;
    lang_phdr_ref* refs = os->phdrs;
    // A list carried on from an earlier statement does not reach a PT_INTERP.
    bool carried = !refs;
    if (refs) {
      current = refs;
    } else {
      quib_section* sec = os->output_section;
      // A section carried on from an earlier list must be allocated, loaded and present in the
      // output. The same check is not applied to a statement with its own list.
      if (os->section_type == section_noload || !sec || !(sec->flags & QUIB_SEC_ALLOC) || !any_but_interp) continue;
      if (!current) {
        current = first_list;
        // Sections that come before the first listed statement take that first list.
        if (!current) return ek_fatal("%F%P: no sections assigned to phdrs\n");
      }
      refs = current;
    }
    for (lang_phdr_ref* r = refs; r; r = r->next) {
      auto named = first_named.find(r->name);
      if (named == first_named.end()) continue;
      // A reference to a name with several headers adds the section to every one of them.
      for (uint32_t i = named->second; i != UINT32_MAX; i = next_named[i]) {
        if (carried && headers[i]->type == 3) continue;
        // The reference is marked used even when the statement produced no output section, so it
        // draws no warning below.
        if (os->output_section) sections[i].push_back(os->output_section);
        r->used = true;
      }
    }
  }
  for (uint32_t i = 0; i < headers.size(); i++) {
    const lang_phdr* ph = headers[i];
    uint32_t flags = 0;
    uint64_t at = 0;
    if (ph->flags) {
      // Flags and load address default to 0 when the expression is absent. The booleans passed
      // below tell the backend whether each was given.
      std::optional<uint64_t> value = exp_value_or_default(ph->flags, nullptr, 0, "phdr flags");
      if (!value) return false;
      flags = static_cast<uint32_t>(*value);
    }
    if (ph->at) {
      std::optional<uint64_t> value = exp_value_or_default(ph->at, nullptr, 0, "phdr load address");
      if (!value) return false;
      at = *value;
    }
    if (!quib_add_program_header_request(out, ph->type, ph->flags != nullptr, flags, ph->at != nullptr, at, ph->filehdr,
                                         ph->phdrs, static_cast<uint32_t>(sections[i].size()), sections[i].data()))
      return ek_fatal("%F%P: quib_record_phdr failed: %E\n");
  }
  // Only references that matched no header are reported. The name "NONE" is exempt.
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    if (os->constraint < 0 || !os->output_section) continue;
    for (lang_phdr_ref* r = os->phdrs; r; r = r->next)
      if (!r->used && strcmp(r->name, "NONE") != 0)
        ek_msg("%X%P: section `%s' assigned to non-existent phdr `%s'\n", os->output_section->name, r->name);
  }
  return true;
}

// ---- load regions ----
void propagate_load_regions() {
  // A section with no load region, load base or address of its own that shares the previous
  // statement's region inherits that statement's load region. Because previous moves along, the
  // inheritance carries down a run of such statements.
  lang_output_section_statement* previous = nullptr;
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    if (previous && os->output_section && !os->load_region && !os->load_base && !os->address_exp &&
        os->region == previous->region)
      os->load_region = previous->load_region;
    previous = os;
  }
}

// ---- garbage-collection roots ----
void gather_gc_roots() {
  // Root names are pushed at the front, so the final order is fini, init, the entry (or default
  // entry), then the -u names last to first.
  driver().gc_root_names.clear();
  for (lang_undef_name* u = lang_layout().entry.next; u; u = u->next)
    driver().gc_root_names.insert(driver().gc_root_names.begin(), u->name);
  // Only one entry name is rooted: the explicit one or, without it, the default one.
  if (lang_layout().entry.name)
    driver().gc_root_names.insert(driver().gc_root_names.begin(), lang_layout().entry.name);
  else if (lang_layout().entry.default_name)
    driver().gc_root_names.insert(driver().gc_root_names.begin(), lang_layout().entry.default_name);
  driver().gc_root_names.insert(driver().gc_root_names.begin(),
                                ek_link_context().init_function ? ek_link_context().init_function : "_init");
  driver().gc_root_names.insert(driver().gc_root_names.begin(),
                                ek_link_context().fini_function ? ek_link_context().fini_function : "_fini");
  // gc_roots points into gc_root_names' storage, so any later change to that vector leaves it
  // dangling. lang_driver_reset clears both together.
  ek_link_context().gc_roots = {driver().gc_root_names.data(), driver().gc_root_names.size()};
}

void mark_undefined_roots() {
  // Each -u name that exists in the table is marked as a garbage-collection root. Names not found
  // are skipped without a message.
  for (lang_undef_name* u = lang_layout().entry.next; u; u = u->next)
    if (quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, u->name, false, false, false))
      quib_link_mark_gc_root(&ek_link_context(), h);
}

void check_required_symbols() {
  for (lang_undef_name* r = lang_layout().required_list; r; r = r->next) {
    // A required symbol that is absent or only referenced draws an error message for each such
    // name.
    quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, r->name, false, false, true);
    if (!h || !quib_link_sym_defined(h)) ek_msg("%X%P: required symbol `%s' not defined\n", r->name);
  }
}

void warn_non_contiguous_discards() {
  // For --enable-non-contiguous-regions, reports each input section that ended in no output
  // section. Just-symbols, dynamic and linker-created files are skipped, as are linker-created
  // sections.
  for (quib* file = ek_link_context().first_input; file; file = file->next_input) {
    auto* input = static_cast<lang_input_statement*>(file->client_data);
    if ((input && input->flags.just_symbols) || (file->flags & (QUIB_F_DYNAMIC | QUIB_F_LINKER_CREATED))) continue;
    for (quib_section* s = file->first_section; s; s = s->next)
      if (!s->output_section && !(s->flags & QUIB_SEC_LINKER_CREATED))
        ek_msg("%P: warning: --enable-non-contiguous-regions discards section `%pA' from `%pB'\n", s, file);
  }
}

// ---- section address checks ----
// Whether a section of that start and size has a byte past the output's
// address space (mask: the highest address), unmasked: the output would
// truncate its address.  A section whose last byte is the highest address fits.
bool past_address_space(uint64_t start, uint64_t size, uint64_t mask) {
  // Written so that start + size never overflows. With mask 0xFFFF, start 0xFFF0 and size 0x10 fit
  // (0xF is not above 0xF), while size 0x11 does not. A size of zero checks only the start.
  return start > mask || (size != 0 && size - 1 > mask - start);
}

// The sort key (start, index) sits in the record, so that sorting many
// sections compares records side by side instead of fetching each section.
struct placed_section {
  // The output section the record stands for.
  quib_section* section;
  uint64_t start;  // the address the list is sorted by
  uint64_t size;   // in bytes of the target
  // The section's index, which breaks ties between equal starts so the sort order is fixed.
  int32_t index;
  // Set once a section has been reported overlapping, so that the VMA pass does not report it
  // again.
  bool warned;
};

// Called first by load address, then by virtual address, on the same list. Each section is
// compared only with the section just before it in sorted order.
void report_overlaps(std::vector<placed_section>& list, bool by_load_address) {
  // The key is rewritten on each call, since the two passes sort by different addresses.
  for (placed_section& p : list) p.start = by_load_address ? p.section->lma : p.section->vma;
  std::sort(list.begin(), list.end(), [](const placed_section& a, const placed_section& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  // If any two sections share a virtual start, they are taken as overlays and no VMA overlap is
  // reported at all.
  if (!by_load_address)
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i].start == list[i - 1].start) return;  // overlays
  const placed_section* previous = nullptr;
  for (placed_section& p : list) {
    quib_section* s = p.section;
    // In the LMA pass, sections that are not loaded are neither checked nor used as the previous
    // section.
    if (by_load_address && !(s->flags & QUIB_SEC_LOAD)) continue;
    // A section already reported in the LMA pass is not reported again, but it still serves as the
    // previous one.
    if (!by_load_address && p.warned) {
      previous = &p;
      continue;
    }
    uint64_t start = p.start;
    // Sizes are never zero here (zero-size sections are not listed), so end is the last byte.
    uint64_t end = start + p.size - 1;
    if (previous) {
      uint64_t prev_start = previous->start;
      uint64_t prev_end = prev_start + previous->size - 1;
      // For a previous section [0x1000,0x10ff], a section starting at 0x1080 overlaps. A previous
      // end below its start means it wrapped past the top of the address space, which also counts
      // as an overlap.
      if (start <= prev_end || prev_end < prev_start) {
        const char* format = by_load_address ? "%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n"
                                             : "%X%P: section %s VMA [%V,%V] overlaps section %s VMA [%V,%V]\n";
        ek_msg(format, s->name, start, end, previous->section->name, prev_start, prev_end);
        p.warned = true;
      }
    }
    previous = &p;
  }
}

}  // namespace

// ---- public operations ----

void lang_driver_reset() {
  // A link that ended early leaves its CTF output open.
  if (driver().ctf_output) ctf_dict_close(driver().ctf_output);
  // The CTF dict is closed first, because the assignment drops the pointer.
  driver() = {};
  // gc_roots pointed into the vector just cleared, so it is emptied too.
  ek_link_context().gc_roots = {};
}

std::span<quib_link_sym*> lang_start_stop_symbols() {
  // The span is invalidated by any later lang_make_start_stop_symbol, whose push_back can move the
  // storage.
  return {driver().start_stop_symbols.data(), driver().start_stop_symbols.size()};
}

// Returns false only through the fatal message when the lookup fails. Repeating a name is
// harmless.
bool lang_insert_undefined(const char* name) {
  quib_link_table* table = ek_link_context().link_table;
  quib_link_sym* h = quib_link_table_lookup(table, name, true, false, true);
  if (!h) return ek_fatal("%F%P: quib_link_hash_lookup failed: %E\n");
  // Only a symbol new to the table becomes an undefined regular reference with no referring file
  // and joins the undefined list. A symbol already known keeps its state.
  if (h->state == QUIB_LINK_NEW) {
    h->state = QUIB_LINK_UNDEFINED;
    h->ref_file = nullptr;
    h->ref_by_regular = 1;
    quib_link_add_undef(table, h);
  }
  return true;
}

void lang_make_start_stop_symbol(const char* name, quib_section* section) {
  quib* out = output_file();
  // A symbol is recorded only when the backend returns one. Otherwise the name gets no start/stop
  // symbol.
  if (quib_link_sym* h = quib_link_define_start_stop(out, &ek_link_context(), name, section))
    driver().start_stop_symbols.push_back(h);
}

// Returns the highest address of the output. With no output or no architecture, 64 bits are
// assumed.
uint64_t lang_address_space_mask(const quib* out) {
  int32_t bits = out && out->arch ? quib_file_bits_per_address(out) : 64;
  // 32 bits give 0xFFFFFFFF. 64 or more bits, or a non-positive count, give all ones, since
  // shifting 1 by 64 bits is undefined.
  return bits >= 64 || bits <= 0 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}

// Runs after addresses are final. It reports sections that wrap the address space, overlapping
// sections, and memory regions that overflowed.
void lang_check_section_addresses() {
  quib* out = output_file();
  uint64_t mask = lang_address_space_mask(out);
  for (quib_section* s = out->first_section; s; s = s->next) {
    if (!(s->flags & QUIB_SEC_ALLOC)) continue;
    // Sizes are converted from octets to target bytes to match the addresses.
    uint64_t size = s->size / quib_file_octets_per_byte(out, s);
    // A section that wraps in both addresses is reported once, for its VMA.
    if (past_address_space(s->vma, size, mask))
      ek_msg("%X%P: section %s VMA wraps around address space\n", s->name);
    else if (past_address_space(s->lma, size, mask))
      ek_msg("%X%P: section %s LMA wraps around address space\n", s->name);
    else
      continue;
    driver().past_address_space = true;
  }

  // Overlaps need at least two sections. The start field is filled in by report_overlaps.
  if (out->section_count >= 2) {
    std::vector<placed_section> list;
    list.reserve(out->section_count);
    for (quib_section* s = out->first_section; s; s = s->next) {
      if (!(s->flags & QUIB_SEC_ALLOC) || s->size == 0) continue;
      // Thread-local sections that are not loaded are left out of the overlap checks.
      if ((s->flags & QUIB_SEC_THREAD_LOCAL) && !(s->flags & QUIB_SEC_LOAD)) continue;
      list.push_back({s, 0, s->size / quib_file_octets_per_byte(out, s), s->index, false});
    }
    if (list.size() >= 2) {
      report_overlaps(list, true);
      report_overlaps(list, false);
    }
  }

  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next) {
    if (!r->had_full_message) continue;
    // Only regions that already reported being full are listed. With origin 0x1000, length 0x100
    // and current 0x1104, the excess is 4 bytes. The excess is truncated to 32 bits.
    auto excess = static_cast<uint32_t>(r->current - r->origin - r->length);
    const char* format =
        excess == 1 ? "%X%P: region `%s' overflowed by %lu byte\n" : "%X%P: region `%s' overflowed by %lu bytes\n";
    ek_msg(format, r->names.name, static_cast<uint64_t>(excess));
  }
}

// True once any allocated section wrapped the address space in the last address check.
bool lang_sections_past_address_space() { return driver().past_address_space; }

bool lang_set_entry_address() {
  quib* out = output_file();
  bool shared = ek_link_context().output_kind == QUIB_OUTPUT_SHARED;
  // A missing entry symbol warns when -e gave it. Otherwise it warns unless the output is shared
  // or the link is relocatable without --gc-sections.
  bool warn = lang_layout().entry.from_command_line || !((relocatable() && !ek_link_context().gc_sections) || shared);

  // A relocatable link that collects garbage without keeping exported symbols needs at least one
  // root defined in a section that is not a standard one. Otherwise the link ends fatally.
  if (relocatable() && ek_link_context().gc_sections && !ek_link_context().gc_keep_exported) {
    bool rooted = false;
    for (const char* name : driver().gc_root_names) {
      quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, name, false, false, false);
      if (h && quib_link_sym_defined(h) && !quib_is_std_section(h->section)) rooted = true;
    }
    if (!rooted) return ek_fatal("%F%P: --gc-sections requires a defined symbol root specified by -e or -u\n");
  }

  const char* name = lang_layout().entry.name;
  // Without an explicit entry, the default name or "start" is used, and its absence draws no
  // warning.
  if (!name) {
    name = lang_layout().entry.default_name ? lang_layout().entry.default_name : "start";
    warn = false;
  }
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, name, false, false, true);
  if (h && quib_link_sym_defined(h) && h->section->output_section) {
    // The address is the symbol's offset plus its input section's place in the output. Value 0x10,
    // output VMA 0x400000 and output offset 0x200 give 0x400210.
    uint64_t value = h->value + h->section->output_section->vma + h->section->output_offset;
    if (!quib_file_set_start(out, value)) return ek_fatal("%F%P: %s: can't set start address\n", name);
    return true;
  }
  const char* end = nullptr;
  uint64_t value = quib_parse_vma(name, &end, 0);
  // The name is taken as an address only when the whole string parses and at least one character
  // was read.
  if (end && end != name && *end == '\0') {
    if (!quib_file_set_start(out, value)) return ek_fatal("%F%P: can't set start address\n");
    return true;
  }
  bool executable = quib_link_executable(&ek_link_context());
  quib_section* text = executable ? quib_section_by_name(out, ".text") : nullptr;
  // Only an executable output falls back to the start of .text. Otherwise the start address stays
  // unset.
  if (text) {
    if (warn) ek_msg("%P: warning: cannot find entry symbol %s; defaulting to %V\n", name, text->vma);
    if (!quib_file_set_start(out, text->vma)) return ek_fatal("%F%P: can't set start address\n");
  } else if (warn) {
    ek_msg("%P: warning: cannot find entry symbol %s; not setting start address\n", name);
  }
  return true;
}

// ---- the CTF link ----
// The inputs' CTF is opened once they are all in, merged once the output's
// sections are known, and written into the output's .ctf: early for outputs
// that are not ELF, else at the end of the ELF final link, which first hands
// over the dynamic string table and the dynamic symbols.

static void close_input_ctf() {
  // Closes every input's handle and clears it, so later steps see no open input CTF.
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    ctf_close_handle(p->the_ctf);
    p->the_ctf = nullptr;
  }
}

// An input without a file has no .ctf section.
static quib_section* input_ctf_section(const lang_input_statement* p) {
  return p->the_quib ? quib_section_by_name(p->the_quib, ".ctf") : nullptr;
}

// An input's .ctf carries none of its bytes to the output: the CTF link
// writes the output's.  The first one of an input whose CTF was opened stands
// for the output's; every other one is left out, as is that of an input whose
// CTF was dropped.
static void take_input_ctf_section(quib_section* s, bool left_out) {
  // Zero size and never-load keep the input's bytes out of the output. The exclude flag also drops
  // the section.
  s->size = 0;
  s->flags |= QUIB_SEC_HAS_CONTENTS | QUIB_SEC_NEVER_LOAD | QUIB_SEC_LINKER_CREATED;
  if (left_out) s->flags |= QUIB_SEC_EXCLUDE;
}

// An input's .ctf that the CTF link left out; a relocatable link keeps it out.
static bool input_ctf_left_out(const quib_section* s) {
  // Both flags must be set and the name must be .ctf. keep_matched_sections uses this to leave
  // these sections excluded in a relocatable link.
  constexpr uint32_t left_out = QUIB_SEC_LINKER_CREATED | QUIB_SEC_EXCLUDE;
  return (s->flags & left_out) == left_out && strcmp(s->name, ".ctf") == 0;
}

// No CTF is written: every input's .ctf is left out, and once sections are
// placed, the output's .ctf leaves the output unless something else went in.
static void drop_ctf_sections(bool placed) {
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file)
    if (quib_section* s = input_ctf_section(p)) take_input_ctf_section(s, true);
  // Before placement (placed false), only the inputs' sections are changed.
  quib_section* out = placed ? quib_section_by_name(output_file(), ".ctf") : nullptr;
  lang_output_section_statement* os = out ? lang_section_list_owner(out) : nullptr;
  if (!os) return;
  // The output .ctf is removed only when every input section it holds is excluded.
  for (quib_section* in = quib_section_extra_of(out).input_head; in; in = in->input_next)
    if (!(in->flags & QUIB_SEC_EXCLUDE)) return;
  lang_remove_output_section(os);
}

// Opens every input's CTF; the first input .ctf section stands for the
// output's, whose contents the CTF link writes, and the others are excluded.
static void lang_open_ctf() {
  bool any = false;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    if (!p->the_quib) continue;
    int err = 0;
    // An input with no CTF data fails with CTF_ERR_NO_CTF_DATA and is skipped quietly, its .ctf
    // left as it is.
    p->the_ctf = ctf_quibopen(p->the_quib, &err);
    if (!p->the_ctf) {
      if (err != CTF_ERR_NO_CTF_DATA) {
        lang_ctf_report_errors(nullptr);
        ek_msg("%P: warning: CTF section in %pB not loaded; its types will be discarded: %s\n", p->the_quib,
               ctf_error_text(err));
        // A .ctf section that failed to load is excluded, and the input takes no further part in
        // the CTF link.
        if (quib_section* s = input_ctf_section(p)) take_input_ctf_section(s, true);
      }
      continue;
    }
    // any is still false for the first input opened, so that input's .ctf stays in to become the
    // output's. Every later one is excluded.
    if (quib_section* s = input_ctf_section(p)) take_input_ctf_section(s, any);
    any = true;
  }
  // No output dict is made when no input's CTF was opened, so every later CTF step does nothing.
  if (!any) return;
  int err = 0;
  driver().ctf_output = ctf_new_writable_dict(&err);
  // Without an output dict, the input handles are closed and every input .ctf is left out.
  if (!driver().ctf_output) {
    ek_msg("%P: warning: CTF output not created: `%s'\n", ctf_error_text(err));
    close_input_ctf();
    drop_ctf_sections(false);
  }
}

static void lang_merge_ctf() {
  // Runs after sections are placed. A missing output .ctf section means there is nothing to write
  // into, so the dict and the input handles are closed.
  if (!driver().ctf_output) return;
  quib_section* section = quib_section_by_name(output_file(), ".ctf");
  if (!section) {
    ctf_dict_close(driver().ctf_output);
    driver().ctf_output = nullptr;
    close_input_ctf();
    return;
  }
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    if (!p->the_ctf) continue;
    // The link owns the handle from here on.
    if (ctf_link_add_input(driver().ctf_output, p->the_ctf, p->the_quib->name) < 0) {
      ek_msg("%P: warning: CTF section in %pB cannot be linked: `%s'\n", p->the_quib,
             ctf_error_text(ctf_last_error(driver().ctf_output)));
      ctf_close_handle(p->the_ctf);
    }
    p->the_ctf = nullptr;
  }
  // Duplicated types are shared, variables are omitted and symbol filtering is turned off
  // according to the configuration and the output kind.
  int flags = ek_config().ctf_share_duplicated ? CTF_LINK_FLAG_SHARE_DUPLICATED : 0;
  if (!ek_config().ctf_variables) flags |= CTF_LINK_FLAG_OMIT_VARIABLES;
  if (relocatable()) flags |= CTF_LINK_FLAG_NO_FILTER_REPORTED_SYMS;
  if (ctf_link_merge(driver().ctf_output, flags) < 0) {
    lang_ctf_report_errors(driver().ctf_output);
    ek_msg("%P: warning: CTF linking failed; output will have no CTF section: %s\n",
           ctf_error_text(ctf_last_error(driver().ctf_output)));
    // Drops the input .ctf sections and, if all of them are excluded, the output .ctf section.
    drop_ctf_sections(true);
    // Nothing is left to write: the later steps see no output dict.
    ctf_dict_close(driver().ctf_output);
    driver().ctf_output = nullptr;
    return;
  }
  lang_ctf_report_errors(driver().ctf_output);
  // Outputs whose emulation writes CTF early get their .ctf now. Others wait for ek_ctf_emit_late.
  if (emul_ctf_emit_early()) {
    lang_emit_ctf_section();
    // Written before sizing, a .ctf that came out empty can still go.
    if (section->flags & QUIB_SEC_EXCLUDE) drop_ctf_sections(true);
  }
}

void lang_emit_ctf_section() {
  if (!driver().ctf_output) return;
  // Called with index 0 and no symbol before serialising. The dynamic symbols added earlier are
  // handed over through ek_ctf_add_dynsym.
  emul_ctf_dynamic_symbol(driver().ctf_output, 0, nullptr);
  quib* out = output_file();
  if (quib_section* section = quib_section_by_name(out, ".ctf")) {
    size_t size = 0;
    unsigned char* bytes = ctf_link_serialize(driver().ctf_output, &size, 4096);
    // The serialised bytes are copied into memory owned by the output file, and the library's
    // buffer is freed below either way.
    uint8_t* contents = bytes ? static_cast<uint8_t*>(quib_pool_alloc(out, size)) : nullptr;
    if (contents) {
      memcpy(contents, bytes, size);
      section->contents = contents;
      section->flags |= QUIB_SEC_IN_MEMORY | QUIB_SEC_KEEP;
      section->size = size;
    }
    free(bytes);
    lang_ctf_report_errors(driver().ctf_output);
    // A failed serialisation or allocation leaves the section empty and excluded.
    if (!contents) {
      ek_msg("%P: warning: CTF section emission failed; output will have no CTF section: %s\n",
             ctf_error_text(ctf_last_error(driver().ctf_output)));
      section->size = 0;
      section->flags |= QUIB_SEC_EXCLUDE;
    }
  }
  // The dict is always closed here, so CTF is written at most once per link.
  ctf_dict_close(driver().ctf_output);
  driver().ctf_output = nullptr;
  // Handles the link took over are only forgotten, not closed here.
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) p->the_ctf = nullptr;
}

// The link client's CTF operations.  The output dict exists only when some
// input carries CTF the link could merge.
void ek_ctf_take_strtab(elf_strtab* strtab) {
  // Both hooks do nothing without an output dict, which is the case when no input had CTF or the
  // CTF link failed.
  if (driver().ctf_output) emul_ctf_string_table(driver().ctf_output, strtab);
}

void ek_ctf_add_dynsym(int32_t index, const elf_isym* symbol) {
  if (driver().ctf_output) emul_ctf_dynamic_symbol(driver().ctf_output, index, symbol);
}

void ek_ctf_emit_late(quib*) {
  // With early emission, the .ctf was already written during merge_ctf, so nothing is done here.
  if (driver().ctf_output && !emul_ctf_emit_early()) lang_emit_ctf_section();
}

// dict may be null for errors that happened before any dict existed. Every diagnostic is printed
// and its text freed.
void lang_ctf_report_errors(ctf_dict* dict) {
  ctf_iterator* it = nullptr;
  int is_warning = 0;
  int error = 0;
  while (char* text = ctf_next_diagnostic(dict, &it, &is_warning, &error)) {
    ek_msg(is_warning ? "CTF warning: %s\n" : "CTF error: %s\n", text);
    free(text);
  }
  // The iteration ends normally with CTF_ERR_NEXT_END. Any other code is itself reported.
  if (error != CTF_ERR_NEXT_END) ek_msg("CTF error: cannot get CTF errors: `%s'\n", ctf_error_text(error));
  // An internal CTF error stops the link through ek_internal_error.
  if (dict && ctf_last_error(dict) == CTF_ERR_INTERNAL) ek_internal_error(__FILE__, __LINE__);
}

namespace {

// ---- the layout's steps, in order ----
// Each returns false when it failed; the runner also stops once a fatal
// message ended the link.

bool open_output() {
  // A dynamic list's version patterns are indexed before the output is opened, and a failure stops
  // the link.
  if (ek_link_context().dynamic_list && lang_layout().dynamic_list &&
      !lang_index_version_patterns(&lang_layout().dynamic_list->head))
    return false;
  lang_layout().current_target = ek_driver().default_target;
  return lang_walk_all(lang_output_statement_open);
}

bool add_output_statements() {
  // Called with no section, before the emulation adds its output statements.
  lang_compute_octets_shift(nullptr);
  emul_add_output_statements();
  return true;
}

bool insert_undefined_names() {
  // Each -u name becomes an undefined reference before the inputs are opened, so that archive
  // members defining it are loaded.
  for (lang_undef_name* u = lang_layout().entry.next; u; u = u->next)
    if (!lang_insert_undefined(u->name)) return false;
  return true;
}

// Before the inputs are opened, only so that the symbols the regions name enter the table.
bool enter_region_symbols() { return lang_eval_memory_regions(false); }

bool open_inputs() {
  // Targets start again from the default, and a new iteration number marks this walk over the
  // statements.
  lang_layout().current_target = ek_driver().default_target;
  ++lang_layout().statement_iteration;
  return lang_open_inputs(lang_layout().statement_list.head, nullptr, lang_open_normal);
}

// The second evaluation, with the inputs in.
bool evaluate_regions() { return lang_eval_memory_regions(true); }

bool pre_plugin_symbols() { return emul_pre_plugin_symbols(); }

// The plugin's inputs are rescanned only when an LTO plugin is active.
bool rescan_plugin_inputs() { return !ek_link_context().lto_plugin_active || lang_plugin_rescan(); }

bool inputs_opened() {
  // Roots are gathered once the entry and -u names are final and before the emulation's hook, and
  // well before gc_sections uses them.
  gather_gc_roots();
  return emul_inputs_opened();
}

bool open_ctf() {
  lang_print_asneeded();
  lang_open_ctf();
  return true;
}

bool free_already_linked() {
  // Frees the already-linked table, which is no longer needed once every input is in.
  quib_already_linked_table_free(&ek_link_context());
  return true;
}

bool version_exports() {
  if (ek_cmdline().version_exports_section) build_exports_version();
  return true;
}

bool define_linker_symbols() {
  set_table_emit();
  // Start/stop symbols are made before the marking pass of assignments, so scripts can refer to
  // them.
  if (ek_config().build_constructors) define_initial_start_stop();
  if (is_elf_table() && !relocatable()) hide_ehdr_start();
  return true;
}

bool mark_assignments() { return run_assignments(phase_mark); }

bool allocate_commons() {
  // The first phase is set even when commons are not allocated.
  exp_state().phase = phase_first;
  // Commons are not allocated when definition is turned off, or in a relocatable link unless
  // forced.
  if (!ek_link_context().no_define_common && !(relocatable() && !ek_cmdline().force_common_definition))
    return lang_allocate_commons();
  return true;
}

bool match_inputs() {
  lang_match_all_inputs();
  return true;
}

bool keep_matched_sections() {
  // Sections matched by a KEEP pattern are flagged before gc_sections runs, so collection spares
  // them.
  lang_walk_all([](lang_statement* s) {
    if (s->kind != stmt_wild) return;
    auto* wild = lang_record<lang_wild_statement>(s);
    if (!wild->keep_sections) return;
    for (lang_statement* m = wild->matched_sections.head; m; m = m->next)
      lang_record<lang_section_match_statement>(m)->section->flags |= QUIB_SEC_KEEP;
  });
  // In a relocatable link, exclusion is undone on every unclaimed input's sections except
  // debugging .stabstr sections and the .ctf sections the CTF link left out.
  if (relocatable())
    for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
      if (p->flags.claimed) continue;
      for (quib_section* s = p->the_quib->first_section; s; s = s->next)
        if (!((s->flags & QUIB_SEC_DEBUGGING) && strcmp(s->name, ".stabstr") == 0) && !input_ctf_left_out(s))
          s->flags &= ~QUIB_SEC_EXCLUDE;
    }
  return true;
}

bool gc_sections() {
  // Only when --gc-sections is on.
  if (ek_link_context().gc_sections) quib_link_gc_sections(output_file(), &ek_link_context());
  return true;
}

bool mark_roots() {
  // Only ELF tables mark the -u names as roots.
  if (is_elf_table()) mark_undefined_roots();
  return true;
}

bool check_relocs() {
  // A file's check fails without telling whether the link client's callbacks
  // ended the link: only the link's state says so.
  if (ek_link_context().check_relocs_after_open)
    for (quib* file = ek_link_context().first_input; file && !ek_link_ended(); file = file->next_input)
      if (!quib_check_relocs_of_file(file, &ek_link_context())) ek_config().make_executable = false;
  return true;
}

bool relocs_checked() {
  emul_relocs_checked();
  return true;
}

bool rematch_inputs() {
  lang_rematch_all_inputs();
  return true;
}

bool assign_input_sections() {
  // Sections are sorted as the script asks before being assigned, under a new iteration number.
  lang_apply_sort_section(lang_layout().statement_list.head);
  ++lang_layout().statement_iteration;
  return lang_assign_input_sections(lang_layout().statement_list.head, nullptr);
}

bool process_inserts() {
  // Insert statements are processed from the statement after the absolute output section. The
  // emulation then prepares for orphans.
  if (!lang_process_inserts(&lang_node(lang_layout().abs_output_section)->next)) return false;
  emul_prepare_orphans();
  return true;
}

bool place_orphans() {
  lang_place_orphans();
  return true;
}

bool merge_sections() {
  // Section merging is skipped for relocatable links.
  if (!relocatable()) quib_link_merge_sections(output_file(), &ek_link_context());
  return true;
}

bool merge_ctf() {
  // The read-only flag of .text follows the configuration, for non-relocatable links only, before
  // CTF is merged.
  if (!relocatable())
    if (quib_section* text = quib_section_by_name(output_file(), ".text")) {
      if (ek_config().text_read_only)
        text->flags |= QUIB_SEC_READONLY;
      else
        text->flags &= ~QUIB_SEC_READONLY;
    }
  lang_merge_ctf();
  return true;
}

bool prepare_symbols_for_sizing() {
  // Load regions are settled first, then stale start/stop symbols are undefined, then
  // .startof./.sizeof. symbols are added for the now-known output sections.
  propagate_load_regions();
  if (ek_config().build_constructors) undefine_stale_start_stop();
  if (!relocatable()) define_startof_sizeof();
  return true;
}

bool before_sizing() { return emul_before_sizing(); }

bool find_relro_sections() {
  // relro is turned off when no relro start statement exists or no relro section was found.
  if (ek_link_context().relro && !relocatable()) {
    bool found = false;
    // The relro sections are those between DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END.
    if (lang_layout().relro_start_statement)
      lang_find_relro_sections(lang_node(lang_layout().relro_start_statement), &found);
    if (!found) ek_link_context().relro = 0;
  }
  return true;
}

bool size_sections() {
  // A relocatable link relaxes only when --relax asked for it.
  if (relocatable() && ek_link_context().relax_mode < 0) ek_link_context().relax_mode = 2;
  // Relaxation is requested from the size pass only when relax_mode is 2.
  return lang_size_pass(nullptr, ek_link_context().relax_mode == 2);
}

bool addresses_assigned() { return emul_addresses_assigned(); }

bool final_assignments() {
  // Start/stop values are fixed before the final pass, so script expressions see their final
  // values.
  finalise_start_stop();
  return run_assignments(phase_final);
}

bool link_done() {
  emul_link_done();
  return true;
}

bool fix_script_symbols() {
  exp_fix_script_symbols();
  return true;
}

bool check_section_addresses() {
  // Skipped only when the setting is 0.
  if (ek_cmdline().check_section_addresses != 0) lang_check_section_addresses();
  return true;
}

bool check_symbols() {
  // Discarded sections are reported only when non-contiguous regions and their warnings are both
  // on. Required symbols are always checked.
  if (ek_link_context().non_contiguous_regions && ek_link_context().non_contiguous_regions_warnings)
    warn_non_contiguous_discards();
  check_required_symbols();
  return true;
}

// The steps run top to bottom, and their order matters. Roots are gathered and KEEP sections are
// marked before gc-sections. Stale start/stop symbols are dropped before sizing. Start/stop values
// are fixed before the final assignments. The entry address is set last, once addresses are final.
constexpr ek_step<> layout_steps[] = {
    {"open-output", open_output},
    {nullptr, add_output_statements},
    {nullptr, insert_undefined_names},
    {nullptr, enter_region_symbols},
    {"open-inputs", open_inputs},
    {nullptr, evaluate_regions},
    {nullptr, pre_plugin_symbols},
    {nullptr, rescan_plugin_inputs},
    {nullptr, inputs_opened},
    {nullptr, open_ctf},
    {nullptr, free_already_linked},
    {"symbols", check_inputs_against_output},
    {nullptr, version_exports},
    {nullptr, define_linker_symbols},
    {nullptr, mark_assignments},
    {nullptr, allocate_commons},
    {"match-inputs", match_inputs},
    {nullptr, keep_matched_sections},
    {"gc-sections", gc_sections},
    {nullptr, mark_roots},
    {"check-relocs", check_relocs},
    {nullptr, relocs_checked},
    {"place-sections", rematch_inputs},
    {nullptr, assign_input_sections},
    {nullptr, process_inserts},
    {nullptr, place_orphans},
    {"merge-sections", merge_sections},
    {nullptr, merge_ctf},
    {"prepare-sizing", prepare_symbols_for_sizing},
    {nullptr, before_sizing},
    {nullptr, record_program_headers},
    {nullptr, find_relro_sections},
    {"size", size_sections},
    {nullptr, addresses_assigned},
    {"final-assignments", final_assignments},
    {nullptr, link_done},
    {nullptr, fix_script_symbols},
    {"checks", check_section_addresses},
    {nullptr, check_symbols},
    {nullptr, lang_set_entry_address},
};

}  // namespace

// Returns the result of running the table, which stops at the first failing step or once a fatal
// message has ended the link.
bool lang_run() { return ek_run_steps(layout_steps); }

// The entry symbol is one more undefined reference, so that an archive member
// defining it is loaded like that of any -u symbol.
void lang_add_undefined_entry(const char* name, bool) { lang_add_undefined(name); }

// Big-endian is chosen unless something says little. A known output order decides first, then -EL
// or -EB. Without either, the first input that has a file decides. With no such input, the output
// is big-endian.
void lang_choose_output_endian() {
  quib* output = ek_link_context().output;
  // With no output file, the order is treated as unknown.
  uint32_t order = output ? quib_file_data_order(output) : QUIB_ENDIAN_UNKNOWN;
  bool big = true;
  if (order == QUIB_ENDIAN_LITTLE) {
    big = false;
  } else if (order == QUIB_ENDIAN_UNKNOWN) {
    if (ek_cmdline().endian == ek_endian_little) {
      big = false;
    } else if (ek_cmdline().endian != ek_endian_big) {
      // Without -EB or -EL the first input that has a file decides.
      lang_input_statement* s = lang_layout().input_file_chain.head;
      while (s && !s->the_quib) s = s->next_input;
      if (s) big = quib_file_data_order(s->the_quib) != QUIB_ENDIAN_LITTLE;
    }
  }
  ek_link_context().output_big_endian = big;
}

// Hands the output and the link context to the backend, which moves symbols off excluded sections.
void lang_move_syms_off_excluded_sections() {
  quib_link_move_syms_off_excluded_sections(ek_link_context().output, &ek_link_context());
}

void lang_set_output_arch_mach(quib* output) {
  // The output architecture is narrowed to int32_t for the backend, and the machine is passed as
  // it is.
  quib_file_set_arch_mach(output, static_cast<int32_t>(file_lists().output_arch), file_lists().output_mach);
}
