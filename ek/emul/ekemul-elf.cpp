// The ELF emulation hooks: option checks after parsing, the work once every
// input is open, the sizing before allocation, orphan placement by section
// kind, dropping sections linked to discarded ones, handing the link context to
// the ELF writer, the section-to-segment loop and the CTF hooks.  The dynamic
// sections are sized only when the link has made them.
#include "ek/emul/ekemul-elf.h"
#include "dorvel/ctf-api.h"
#include "dorvel/ctf-link.h"
#include "ek/emul/ekelf-needed.h"

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/emul/ekelf-notes.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-orphan.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/link/linker.h"
#include "support/alloc.h"
#include "support/filenames.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The ELF writer's segment planner (its header and the ELF linker's cannot meet in one file).
bool elf_plan_segments(quib* output, quib_link_context* link, bool* need_layout);

namespace {

// ELF section types and flags the hooks look at.
constexpr uint32_t sht_rela = 4, sht_note = 7, sht_rel = 9;
constexpr uint64_t shf_link_order = 0x80, shf_group = 0x200;
constexpr uint64_t shf_gnu_mbind = 0x01000000;
constexpr uint16_t et_exec = 2, et_dyn = 3;

bool is_elf(const quib* file) { return quib_file_is_elf(file) && elf_data(file) != nullptr; }
bool is_relocatable() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }
bool is_executable() { return quib_link_executable(&ek_link_context()); }
bool just_symbols(const lang_input_statement* input) { return input->flags.just_symbols; }
const elf_ishdr& section_header(const quib_section* s) { return elf_section_data(s)->own_hdr; }
bool is_discarded(const quib_section* s) {
  return s->output_section && quib_is_abs_section(s->output_section) && !quib_is_abs_section(s);
}

// ---- orphan rows ----
struct orphan_row {
  const char* name;
  uint32_t flags;
  lang_output_section_statement* os;
  orphan_place place;
};

enum orphan_kind : uint32_t {
  row_text,
  row_rodata,
  row_tdata,
  row_data,
  row_bss,
  row_rel,
  row_interp,
  row_sdata,
  row_nonalloc,
  row_count
};

// The section flags an orphan of each kind is matched by.
constexpr uint32_t loaded_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS;
constexpr uint32_t code_flags = loaded_flags | QUIB_SEC_READONLY | QUIB_SEC_CODE;
constexpr uint32_t read_only_flags = loaded_flags | QUIB_SEC_READONLY | QUIB_SEC_DATA;
constexpr uint32_t data_flags = loaded_flags | QUIB_SEC_DATA;

constexpr orphan_row orphan_row_defaults[row_count] = {
    {.name = ".text", .flags = code_flags, .os = nullptr, .place = {}},
    {.name = ".rodata", .flags = read_only_flags, .os = nullptr, .place = {}},
    {.name = ".tdata", .flags = data_flags | QUIB_SEC_THREAD_LOCAL, .os = nullptr, .place = {}},
    {.name = ".data", .flags = data_flags, .os = nullptr, .place = {}},
    {.name = ".bss", .flags = QUIB_SEC_ALLOC, .os = nullptr, .place = {}},
    {.name = nullptr, .flags = read_only_flags, .os = nullptr, .place = {}},  // relocations, found by type
    {.name = ".interp", .flags = read_only_flags, .os = nullptr, .place = {}},
    {.name = ".sdata", .flags = data_flags | QUIB_SEC_SMALL_DATA, .os = nullptr, .place = {}},
    {.name = ".comment", .flags = QUIB_SEC_HAS_CONTENTS, .os = nullptr, .place = {}},
};
// Input sections of one output section in link order, for the segment mapping.
struct ordered_entry {
  lang_input_section_statement* statement;
  uint32_t index;
};
struct ordered_list {
  quib_section* output_section;
  std::vector<ordered_entry> entries;
  uint32_t ordered_count;
};
// The hooks' caches for one link.
struct ekelf_hook_state {
  orphan_row orphan_rows[row_count] = {};  // orphan_row_defaults, set by the reset
  bool orphan_rows_ready = false;
  bool link_order_scan_done = false;
  std::vector<ordered_list> ordered_lists;
  std::unordered_map<const quib_section*, size_t> ordered_list_index;  // output section -> its list
  orphan_place no_place = {};                                          // where orphans of no row go
};
}  // namespace

// This file's part of the link's record.
struct ek_run_ekelf_hooks : ekelf_hook_state {};

void ekelf_hooks_run_part(ek_run* run, bool make) { ek_run_part(run->ekelf_hooks, make); }

namespace {

ekelf_hook_state& ekelf_hooks() { return *ek_current_run->ekelf_hooks; }

void orphan_rows_prepare() {
  if (ekelf_hooks().orphan_rows_ready) return;
  ekelf_hooks().orphan_rows_ready = true;
  for (orphan_row& row : ekelf_hooks().orphan_rows) {
    if (!row.name) continue;
    row.os = lang_find_or_make_output_section(row.name, constraint_none, lang_find_only);
    if (row.os && row.os->flags == 0) row.os->flags = row.flags;
  }
}

// ---- segment mapping ----

// ---- __ehdr_start during sizing ----
struct saved_ehdr_start {
  quib_link_sym* entry;
  uint8_t state;
  quib_section* section;
  uint64_t value;
};

}  // namespace

void ekelf_state_reset() {
  free(ekelf_options().audit_list);
  free(ekelf_options().depaudit_list);
  ekelf_options() = {};
  ekelf_hooks() = {};
  std::copy(std::begin(orphan_row_defaults), std::end(orphan_row_defaults), ekelf_hooks().orphan_rows);
  ekelf_needed_reset();
}

// ---- after the options ----
bool ekelf_options_parsed() {
  quib_link_context& link = ek_link_context();
  if (link.output_kind == QUIB_OUTPUT_PIE) link.dt_flags_1 |= 0x8000000;
  if (is_executable() && link.no_dynamic_linker) {
    if (link.dynamic_undefined_weak > 0) ek_msg("%P: warning: -z dynamic-undefined-weak ignored\n");
    link.dynamic_undefined_weak = 0;
  }
  if (link.output_kind == QUIB_OUTPUT_EXECUTABLE || link.output_kind == QUIB_OUTPUT_RELOCATABLE)
    link.packed_relative_relocs = 0;
  if (link.packed_relative_relocs) link.spare_dynamic_tags += 3;
  emul_std_options_parsed();
  if (link.max_page_size < link.common_page_size) {
    if (link.max_page_size_given && link.common_page_size_given)
      return ek_fatal("%F%P: common page size (0x%v) > maximum page size (0x%v)\n", link.common_page_size,
                      link.max_page_size);
    if (link.common_page_size_given)
      link.max_page_size = link.common_page_size;
    else
      link.common_page_size = link.max_page_size;
  }
  return true;
}

// ---- after the inputs are open ----
namespace {

void setup_notes() {
  if (!ekelf_options().build_id_style && !ekelf_options().package_metadata) return;
  quib* holder = nullptr;
  for (lang_input_statement* in = lang_layout().file_chain.head; in && !holder; in = in->next_file)
    if (!just_symbols(in) && is_elf(in->the_quib) && in->the_quib->section_count > 0) holder = in->the_quib;
  if (!holder || !ekelf_setup_build_id(holder)) ekelf_options().build_id_style = nullptr;
  if (!holder || !ekelf_setup_package_note(holder)) ekelf_options().package_metadata = nullptr;
}

// Excludes every section of the name but the output's own note (found by
// name, not by a walk over all sections of every input); never a match.
bool exclude_other_note(quib*, quib_section* section, void* own_note) {
  if (section != own_note) section->flags |= QUIB_SEC_EXCLUDE;
  return false;
}

// Only the output's own build-id note is kept; inputs are never executables.
bool check_inputs(quib* output) {
  elf_file_data* out = is_elf(output) ? elf_data(output) : nullptr;
  quib_section* own_note = out && out->output ? out->output->build_id_section : nullptr;
  for (lang_input_statement* in = lang_layout().file_chain.head; in; in = in->next_file) {
    quib* file = in->the_quib;
    if (!file) continue;
    quib_section_by_name_where(file, ".note.gnu.build-id", exclude_other_note, own_note);
    if (just_symbols(in) || !is_elf(file)) continue;
    const elf_file_data* data = elf_data(file);
    if (data->ehdr.e_type == et_exec || (data->ehdr.e_type == et_dyn && data->input_is_pie))
      return ek_fatal("%F%P: cannot use executable file '%pB' as input to a link\n", file);
  }
  return true;
}

// A relocatable output says whether its code needs an executable stack.
void add_stack_note() {
  uint32_t want = ek_link_context().execstack;
  if (want != 1 && want != 2) return;
  quib* first = lang_layout().file_chain.head ? lang_layout().file_chain.head->the_quib : nullptr;
  if (!first) return;
  uint32_t flags = QUIB_SEC_READONLY | (want == 1 ? uint32_t{QUIB_SEC_CODE} : 0u);
  quib_section_add_with_flags(first, ".note.GNU-stack", flags);
}

// Compact frame descriptions and DWARF .eh_frame do not mix; the file chosen
// to carry .eh_frame_hdr gets it made.
bool setup_eh_frame_hdr() {
  enum { none, compact, dwarf } link_type = none;
  quib* chosen = nullptr;
  bool warning_pending = false;
  for (lang_input_statement* in = lang_layout().file_chain.head; in; in = in->next_file) {
    quib* file = in->the_quib;
    if (!file || just_symbols(in) || !file->eh_frame_sections) continue;
    int type = none;
    for (quib_section* s = file->first_section; s && type != compact; s = s->next) {
      if (s->output_section && quib_is_abs_section(s->output_section)) continue;
      if (s->flags & QUIB_SEC_EXCLUDE) continue;
      if (strncmp(s->name, ".eh_frame_entry", 15) == 0)
        type = compact;
      else if (strcmp(s->name, ".eh_frame") == 0 && s->size > 8)
        type = dwarf;
    }
    if (type == none) continue;
    if (link_type == none) {
      link_type = type == compact ? compact : dwarf;
    } else if (type != link_type) {
      return ek_fatal("%F%P: compact frame descriptions incompatible with DWARF2 .eh_frame from %pB\n",
                      type == dwarf ? file : chosen);
    }
    if (!chosen && (type == compact || ek_link_context().eh_frame_hdr != 0) && is_elf(file)) {
      chosen = file;
      warning_pending = true;
    }
  }
  if (link_type == compact) ek_link_context().eh_frame_hdr = 2;
  if (chosen) {
    const elf_backend_hooks* bed = elf_backend_of(ek_link_context().output);
    uint32_t flags = (bed ? bed->dynamic_section_flags : 0) | QUIB_SEC_READONLY;
    quib_section* hdr = quib_section_add_with_flags(chosen, ".eh_frame_hdr", flags);
    if (hdr) {
      hdr->align_power = 2;
      elf_link_set_eh_frame_hdr_section(&ek_link_context(), hdr);
      warning_pending = false;
    }
  }
  if (warning_pending) ek_msg("%P: warning: cannot create .eh_frame_hdr section, --eh-frame-hdr ignored\n");
  return true;
}

}  // namespace

bool ekelf_inputs_opened(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                         const char* prefix) {
  emul_std_inputs_opened();
  if (!elf_link_table_of(&ek_link_context())) return true;
  quib* output = ek_link_context().output;

  if (ek_cmdline().out_implib) {
    // Written beside the file it replaces, which it takes the place of only
    // when the whole link has succeeded.
    ek_link_context().import_library = quib_open_for_writing(ek_cmdline().out_implib, lang_output_target_name());
    if (!ek_link_context().import_library)
      return ek_fatal("%F%P: %s: can't open for writing: %E\n", ek_cmdline().out_implib);
    quib_hold_output(ek_link_context().import_library);
  }
  setup_notes();
  if (const elf_backend_hooks* bed = elf_backend_of(output); bed && bed->setup_properties) {
    bed->setup_properties(&ek_link_context());
    // The hook answers with the note's file, not success: a failure is a
    // fatal message it gave through the client.
    if (ek_link_ended()) return false;
  }
  if (!check_inputs(output)) return false;

  if (is_relocatable()) {
    add_stack_note();
    return true;
  }
  if (!ek_link_context().traditional_format && !setup_eh_frame_hdr()) return false;
  if (ek_link_context().eh_frame_hdr == 2 && !elf_link_parse_eh_frame_entries(nullptr, &ek_link_context()))
    return ek_fatal("%F%P: failed to parse EH frame entries\n");
  return ekelf_check_needed(use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
}

// ---- before allocation ----
bool ekelf_record_assignments(exp_node* tree) {
  while (tree) {
    switch (tree->type.node_class) {
      case exp_binary:
        if (!ekelf_record_assignments(tree->binary.lhs)) return false;
        tree = tree->binary.rhs;
        continue;
      case exp_conditional:
        if (!ekelf_record_assignments(tree->trinary.lhs) || !ekelf_record_assignments(tree->trinary.rhs)) return false;
        tree = tree->trinary.cond;
        continue;
      case exp_unary:
        tree = tree->unary.child;
        continue;
      case exp_assignment:
      case exp_provide:
        if (strcmp(tree->assign.dst, ".") != 0 &&
            !elf_link_record_script_assignment(ek_link_context().output, &ek_link_context(), tree->assign.dst,
                                               tree->type.node_class == exp_provide, tree->assign.hidden))
          return ek_fatal("%F%P: failed to record assignment to %s: %E\n", tree->assign.dst);
        tree = tree->assign.src;
        continue;
      default:
        return true;
    }
  }
  return true;
}

// A callback of the statement walk, which has no result: a failure is the
// fatal message, seen by the caller of the walk.
void ekelf_record_statement_assignments(lang_statement* s) {
  if (s->kind == stmt_assignment) (void)ekelf_record_assignments(lang_record<lang_assignment_statement>(s)->exp);
}

namespace {

// Text of .gnu.warning sections is a warning for the file, not output.
bool issue_gnu_warnings() {
  for (lang_input_statement* in = lang_layout().file_chain.head; in; in = in->next_file) {
    if (just_symbols(in) || !in->the_quib) continue;
    quib* file = in->the_quib;
    quib_section* s = quib_section_by_name(file, ".gnu.warning");
    if (!s) continue;
    std::string text(s->size, '\0');
    if (s->size && !quib_section_get_contents(file, s, text.data(), 0, s->size))
      return ek_fatal("%F%P: %pB: can't read contents of section .gnu.warning: %E\n", file);
    quib_link_linker_warning(&ek_link_context(), text.c_str(), nullptr, file, nullptr, 0);
    if (s->output_section && s->output_section->size >= s->size) s->output_section->size -= s->size;
    s->size = 0;
    s->flags |= QUIB_SEC_EXCLUDE;
  }
  return true;
}

}  // namespace

bool ekelf_before_sizing(const char* audit, const char* depaudit, const char* default_interpreter) {
  quib* output = ek_link_context().output;
  elf_link_table* table = elf_link_table_of(&ek_link_context());
  saved_ehdr_start ehdr = {};
  if (table) {
    if (!is_relocatable()) {
      quib_link_sym* e = quib_link_table_lookup(table, "__ehdr_start", false, false, true);
      if (e && (e->state <= QUIB_LINK_UNDEFWEAK || e->state == QUIB_LINK_COMMON)) {
        ehdr = {e, e->state, e->section, e->value};
        e->state = QUIB_LINK_DEFINED;
        e->section = quib_abs_section;
        e->value = 0;
      }
    }
    lang_walk_all(ekelf_record_statement_assignments);
  }

  const char* run_path = ek_cmdline().rpath ? ek_cmdline().rpath : getenv("LD_RUN_PATH");

  char* depaudit_list = depaudit ? checked_strdup(depaudit) : nullptr;
  for (lang_input_statement* in = lang_layout().file_chain.head; in; in = in->next_file) {
    const char* entries =
        is_elf(in->the_quib) ? static_cast<const char*>(elf_data(in->the_quib)->audit_names) : nullptr;
    if (!entries || !*entries) continue;
    std::string all = entries;
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find(ek_config().rpath_separator, start);
      if (end == std::string::npos) end = all.size();
      if (end > start) ekelf_append_path(&depaudit_list, all.substr(start, end - start).c_str());
      start = end + 1;
    }
  }

  // A static link still sizes the back end's GOT and IFUNC PLT here.
  if (table) {
    // Without --dynamic-linker or an emulation default the back end's name stays.
    const char* interpreter = ek_cmdline().interpreter ? ek_cmdline().interpreter : default_interpreter;
    if (!elf_link_size_dynamic_sections(output, ek_cmdline().soname, run_path, ek_cmdline().filter, audit,
                                        depaudit_list, ek_cmdline().auxiliary_filters, &ek_link_context(),
                                        interpreter)) {
      free(depaudit_list);
      return ek_fatal("%F%P: failed to set dynamic section sizes: %E\n");
    }
  }
  free(depaudit_list);

  if (!issue_gnu_warnings()) return false;
  emul_std_before_sizing();
  // The walk recording the script's assignments and the layout's strip of
  // empty sections give no result: a failure of either is its fatal message.
  if (ek_link_ended()) return false;
  if (table && !quib_elf_size_dynsym_hash_dynstr(output, &ek_link_context()))
    return ek_fatal("%F%P: failed to set dynamic section sizes: %E\n");
  // The TLS segment is set up once the sections the sizing made are known,
  // for an image as for an ELF output: both relocate against it.
  elf_link_setup_tls_segment(output, &ek_link_context());

  if (ehdr.entry) {
    ehdr.entry->state = ehdr.state;
    ehdr.entry->section = ehdr.section;
    ehdr.entry->value = ehdr.value;
  }
  return true;
}

// ---- sections linked to discarded ones, stack markers ----
namespace {

// The .note.GNU-stack marker only tells the final link what the stack may do
// (read when the segments are made); unless a script rule placed it, it is
// consumed, not an orphan.  A relocatable link passes it on.
void consume_stack_marker(quib* file) {
  if (is_relocatable()) return;
  quib_section* note = quib_section_by_name(file, ".note.GNU-stack");
  if (!note || note->output_section) return;
  note->output_section = quib_abs_section;
  note->flags |= QUIB_SEC_EXCLUDE;
}

}  // namespace

void elfgen_prepare_orphans() {
  std::vector<quib_section*> marked;
  for (lang_input_statement* in = lang_layout().file_chain.head; in; in = in->next_file) {
    quib* file = in->the_quib;
    if (!file || just_symbols(in) || !is_elf(file) || file->section_count == 0) continue;
    consume_stack_marker(file);
    // A file none of whose sections names a linked-to section has nothing to discard here.
    if (!elf_data(file)->link_order_sections) continue;
    for (quib_section* s = file->first_section; s; s = s->next) {
      bool discard = false;
      for (quib_section* linked = elf_section_data(s) ? elf_section_extra(s).link_order_target : nullptr;
           linked && !linked->linker_mark;
           linked = is_elf(linked->owner) && elf_section_data(linked) ? elf_section_extra(linked).link_order_target
                                                                      : nullptr) {
        linked->linker_mark = 1;
        marked.push_back(linked);
        if (is_discarded(linked) && linked->sec_info_type != QUIB_SEC_INFO_MERGE &&
            linked->sec_info_type != QUIB_SEC_INFO_JUST_SYMS) {
          discard = true;
          break;
        }
      }
      for (quib_section* m : marked) m->linker_mark = 0;
      marked.clear();
      if (discard) {
        s->output_section = quib_abs_section;
        s->flags |= QUIB_SEC_EXCLUDE;
      }
    }
  }
}

// ---- orphans ----
namespace {

bool is_rel_section(const quib_section* s, bool elf_input) {
  if (elf_input) {
    uint32_t type = section_header(s).sh_type;
    return type == sht_rela || type == sht_rel;
  }
  return strncmp(s->name, ".rel", 4) == 0;
}

bool is_rela_name(const char* name) { return strncmp(name, ".rela", 5) == 0; }

// An existing statement of the orphan's name that can take it.
bool statement_accepts(lang_output_section_statement* os, quib_section* s, bool elf_io) {
  quib_section* out = os->output_section;
  if (out->flags == 0) return true;
  if (((out->flags ^ s->flags) & (QUIB_SEC_LOAD | QUIB_SEC_ALLOC)) != 0) return false;
  if (!elf_io) return true;
  const elf_ishdr& in_hdr = section_header(s);
  const elf_ishdr& out_hdr = section_header(out);
  if (in_hdr.sh_info != out_hdr.sh_info) return false;
  if (is_relocatable()) {
    if (in_hdr.sh_flags & shf_group) return false;
    quib_section* in_link = elf_section_extra(s).link_order_target;
    quib_section* out_link = elf_section_extra(out).link_order_target;
    if ((in_hdr.sh_flags & shf_link_order) && (out_hdr.sh_flags & shf_link_order) && in_link && out_link &&
        in_link->output_section != out_link)
      return false;
    if (((in_hdr.sh_flags ^ out_hdr.sh_flags) & 0xfff00000) != 0) return false;
  }
  return elf_link_same_section_type(ek_link_context().output, out, s->owner, s);
}

// A not yet placed namesake of the orphan in its file, of the same kind, that
// is writable.
struct namesake_of {
  quib_section* orphan;
  bool elf_input;
};
bool writable_namesake(quib*, quib_section* o, void* data) {
  const namesake_of& n = *static_cast<const namesake_of*>(data);
  quib_section* s = n.orphan;
  if (o == s || o->output_section || (o->flags & QUIB_SEC_EXCLUDE)) return false;
  if (((o->flags ^ s->flags) & (QUIB_SEC_LOAD | QUIB_SEC_ALLOC)) != 0) return false;
  if (n.elf_input && section_header(o).sh_type != section_header(s).sh_type) return false;
  return !(o->flags & QUIB_SEC_READONLY);
}

// The orphan's flags, read-only only when all its not yet placed namesakes in
// the file are read-only too.  The namesakes come from the file's section
// table (a walk of the whole list per orphan made many orphans quadratic), and
// a file that never had two sections of one name is not looked at.
uint32_t merged_flags(quib_section* s, bool elf_input) {
  uint32_t flags = s->flags;
  if (is_relocatable() || !(flags & QUIB_SEC_READONLY)) return flags;
  namesake_of n{s, elf_input};
  if (quib_section_namesake_where(s, writable_namesake, &n)) return flags & ~uint32_t{QUIB_SEC_READONLY};
  return flags;
}

orphan_kind choose_row(quib_section* s, uint32_t flags, bool elf_input) {
  if (!(flags & QUIB_SEC_ALLOC) && !(flags & QUIB_SEC_DEBUGGING)) return row_nonalloc;
  if (!(flags & QUIB_SEC_ALLOC)) return row_count;
  bool note = elf_input ? section_header(s).sh_type == sht_note : strncmp(s->name, ".note", 5) == 0;
  if ((flags & QUIB_SEC_LOAD) && note) return row_interp;
  if (!(flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_THREAD_LOCAL))) return row_bss;
  if (flags & QUIB_SEC_SMALL_DATA) return row_sdata;
  if (flags & QUIB_SEC_THREAD_LOCAL) return row_tdata;
  if (!(flags & QUIB_SEC_READONLY)) return row_data;
  if ((flags & QUIB_SEC_LOAD) && is_rel_section(s, elf_input)) return row_rel;
  if (!(flags & QUIB_SEC_CODE)) return row_rodata;
  return row_text;
}

// The relocation row's statement: the .rel(a).plt statement's neighbourhood,
// or for a dynamic relocation orphan the first relocation statement's.
lang_output_section_statement* find_rel_statement(bool dynamic_reloc, bool rela) {
  lang_output_section_statement* last_rel = nullptr;
  lang_output_section_statement* first_rel = nullptr;
  lang_output_section_statement* last_ro = nullptr;
  lang_output_section_statement* last_alloc = nullptr;
  lang_output_section_statement* last = nullptr;
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    const char* name = os->name;
    bool is_rel = strncmp(name, ".rel", 4) == 0;
    if (strcmp(name, ".rel.plt") == 0 || strcmp(name, ".rela.plt") == 0) break;
    if (dynamic_reloc && is_rel && first_rel) break;
    quib_section* out = os->output_section;
    bool alloc = out && (out->flags & QUIB_SEC_ALLOC);
    if (is_rel) {
      bool matches = is_rela_name(name) == rela;
      if (alloc && (matches || !last_rel || is_rela_name(last_rel->name) != rela)) last_rel = os;
      if (!first_rel || (matches && is_rela_name(first_rel->name) != rela)) first_rel = os;
    }
    if (alloc && (out->flags & QUIB_SEC_READONLY)) last_ro = os;
    if (alloc) last_alloc = os;
    last = os;
  }
  for (lang_output_section_statement* c : {last_rel, first_rel, last_ro, last_alloc, last})
    if (c) return c;
  return nullptr;
}

// The next statement of the same name in the output section table.
lang_output_section_statement* next_statement_of_name(lang_output_section_statement* os) {
  auto* entry = static_cast<lang_output_section_entry*>(os);
  auto* next = static_cast<lang_output_section_entry*>(static_cast<quib_hash_entry*>(entry)->next);
  if (!next || next->hash != entry->hash || strcmp(next->string, entry->string) != 0) return nullptr;
  return next;
}

bool same_type_for_orphan(quib* output, quib_section* candidate, quib* input, quib_section* section) {
  return elf_link_same_section_type(output, candidate, input, section);
}

}  // namespace

bool ekelf_open_dynamic_archive(const char* arch, const char* dir, lang_input_statement* input) {
  if (!input->flags.from_l_option) return false;
  std::string path = std::string(dir) + "/";
  if (input->flags.full_name_given)
    path += input->filename;
  else
    path = path + "lib" + input->filename + arch + ".so";
  if (!file_try_open_input(path.c_str(), input)) return false;
  const char* needed = input->flags.full_name_given ? input->filename : nullptr;
  auto* name = static_cast<char*>(lang_pool_alloc(path.size() + 1));
  memcpy(name, path.c_str(), path.size() + 1);
  input->filename = name;
  quib* file = input->the_quib;
  if (file && is_elf(file) && (file->flags & QUIB_F_DYNAMIC)) {
    if (!input->flags.search_dirs) ek_internal_error("ekemul-elf.cpp", __LINE__);
    if (!needed) needed = path_basename(name);
    elf_link_set_needed_name(file, needed);
  }
  return true;
}

lang_output_section_statement* ekelf_place_orphan(quib_section* s, const char* name, int32_t constraint) {
  quib* output = ek_link_context().output;
  bool elf_input = is_elf(s->owner);
  bool elf_io = elf_input && is_elf(output);
  bool dynamic_reloc = false;

  if (!is_relocatable() && ek_link_context().combreloc && (s->flags & QUIB_SEC_ALLOC)) {
    if (elf_input) {
      uint32_t type = section_header(s).sh_type;
      if (type == sht_rela)
        name = ".rela.dyn", dynamic_reloc = true;
      else if (type == sht_rel)
        name = ".rel.dyn", dynamic_reloc = true;
    } else if (strncmp(name, ".rel", 4) == 0) {
      name = name[4] == 'a' ? ".rela.dyn" : ".rel.dyn";
      dynamic_reloc = true;
    }
  }

  if (!is_relocatable() && elf_io && (s->flags & QUIB_SEC_ALLOC) && (section_header(s).sh_flags & shf_gnu_mbind) &&
      (elf_data(s->owner)->osabi_feature_uses & ELF_OSABI_USES_MBIND)) {
    const elf_ishdr& h = section_header(s);
    for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
      quib_section* out = os->output_section;
      if (!out || !is_elf(output) || !elf_section_data(out)) continue;
      const elf_ishdr& oh = section_header(out);
      if ((oh.sh_flags & shf_gnu_mbind) && ((out->flags ^ s->flags) & 0x11b) == 0 && oh.sh_info == h.sh_info) {
        lang_attach_input_section(&os->children, s, nullptr, nullptr, os);
        return os;
      }
    }
    if (!(s->flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS)))
      name = ".mbind.bss";
    else if (!(s->flags & QUIB_SEC_READONLY))
      name = ".mbind.data";
    else if (!(s->flags & QUIB_SEC_CODE))
      name = ".mbind.rodata";
    else
      name = ".mbind.text";
    elf_data(output)->osabi_feature_uses |= ELF_OSABI_USES_MBIND;
  }

  if (constraint == constraint_none) {
    lang_output_section_statement* without_section = nullptr;
    bool seen = false;
    for (lang_output_section_statement* os = lang_find_or_make_output_section(name, constraint_none, lang_find_only);
         os; os = next_statement_of_name(os)) {
      seen = true;
      if (!os->output_section) {
        without_section = os;
        continue;
      }
      if (statement_accepts(os, s, elf_io)) {
        lang_attach_input_section(&os->children, s, nullptr, nullptr, os);
        return os;
      }
    }
    if (without_section) {
      lang_attach_input_section(&without_section->children, s, nullptr, nullptr, without_section);
      return without_section;
    }
    if (seen) constraint = constraint_special;
  }

  orphan_rows_prepare();
  if (is_executable() && strncmp(name, ".gnu.warning.", 13) == 0 && ekelf_hooks().orphan_rows[row_text].os) {
    lang_output_section_statement* text = ekelf_hooks().orphan_rows[row_text].os;
    lang_attach_input_section(&text->children, s, nullptr, nullptr, text);
    return text;
  }

  uint32_t flags = merged_flags(s, elf_input);
  orphan_kind kind = choose_row(s, flags, elf_input);
  orphan_row* row = kind == row_count ? nullptr : &ekelf_hooks().orphan_rows[kind];
  lang_output_section_statement* after = row ? row->os : nullptr;
  if (row && !after) {
    if (row->name) {
      after = lang_find_or_make_output_section(row->name, constraint_none, lang_find_only);
    } else {
      bool rela = elf_input ? section_header(s).sh_type == sht_rela : is_rela_name(s->name);
      after = find_rel_statement(dynamic_reloc, rela);
    }
    if (!after) after = lang_find_orphan_neighbor(s, flags, nullptr, elf_io ? same_type_for_orphan : nullptr);
    if (!after) after = lang_layout().output_section_list.head;
    row->os = after;
  }
  return lang_splice_orphan_section(s, name, constraint, after, row ? &row->place : &ekelf_hooks().no_place, nullptr,
                                    nullptr);
}

// ---- the output ----
void elfgen_configure_output_arch(quib* output) {
  emul_std_configure_output_arch(output);
  if (is_elf(output) && elf_data(output)->output) elf_data(output)->output->link_context = &ek_link_context();
}

// ---- sections to segments ----
namespace {

// The list of an output section, made at its first input section; found by a
// hash lookup, since a relocatable link has an output section per input one.
ordered_list& list_for(quib_section* output_section) {
  auto [at, added] = ekelf_hooks().ordered_list_index.try_emplace(output_section, ekelf_hooks().ordered_lists.size());
  if (added) ekelf_hooks().ordered_lists.push_back({output_section, {}, 0});
  return ekelf_hooks().ordered_lists[at->second];
}

// The section an input section's contents are ordered by (SHF_LINK_ORDER).
quib_section* link_order_target_of(const quib_section* sec) {
  return is_elf(sec->owner) && elf_section_data(sec) ? elf_section_extra(sec).link_order_target : nullptr;
}

// Calls visit(statement, output section) for every input section placed in
// one of the output file's sections that takes part in the segment mapping,
// in statement order.
template <class Visit>
void for_each_mapped_input(lang_statement* first, quib_section* output_section, Visit& visit) {
  for (lang_statement* s = first; s; s = s->next) {
    switch (s->kind) {
      case stmt_output_section: {
        auto* os = lang_record<lang_output_section_statement>(s);
        if (os->output_section && os->output_section->owner == ek_link_context().output)
          for_each_mapped_input(os->children.head, os->output_section, visit);
        break;
      }
      case stmt_wild:
        for_each_mapped_input(lang_record<lang_wild_statement>(s)->children.head, output_section, visit);
        break;
      case stmt_group:
        for_each_mapped_input(lang_record<lang_group_statement>(s)->children.head, output_section, visit);
        break;
      case stmt_input_section: {
        if (!output_section) break;
        auto* is = lang_record<lang_input_section_statement>(s);
        quib_section* sec = is->section;
        if (sec->flags & QUIB_SEC_EXCLUDE) break;
        if (!(sec->flags & QUIB_SEC_HAS_CONTENTS) &&
            !((sec->flags & QUIB_SEC_ALLOC) && (sec->flags & QUIB_SEC_THREAD_LOCAL)))
          break;
        visit(is, output_section);
        break;
      }
      default:
        break;
    }
  }
}

// The lists of the output sections that hold a section in link order: only
// those have anything to sort, and most links (or one of an output section per
// orphan) have none, so the lists are made only once one is known to.
void record_input_sections(lang_statement* first) {
  std::unordered_set<const quib_section*> ordered;
  auto find = [&](lang_input_section_statement* is, quib_section* out) {
    if (link_order_target_of(is->section)) ordered.insert(out);
  };
  for_each_mapped_input(first, nullptr, find);
  if (ordered.empty()) return;
  auto record = [&](lang_input_section_statement* is, quib_section* out) {
    if (!ordered.contains(out)) return;
    ordered_list& l = list_for(out);
    l.entries.push_back({is, static_cast<uint32_t>(l.entries.size())});
    if (link_order_target_of(is->section)) ++l.ordered_count;
  };
  for_each_mapped_input(first, nullptr, record);
}

quib_section* linked_to(const ordered_entry& e) { return link_order_target_of(e.statement->section); }

}  // namespace

// Entries without a linked-to section first, in recording order; linked
// entries by where their linked-to sections lie.
int elfgen_compare_for_segments(const void* a, const void* b) {
  const auto& x = *static_cast<const ordered_entry*>(a);
  const auto& y = *static_cast<const ordered_entry*>(b);
  quib_section* lx = linked_to(x);
  quib_section* ly = linked_to(y);
  if (!lx || !ly) {
    if (lx != ly) return lx ? 1 : -1;
    return x.index < y.index ? -1 : x.index > y.index;
  }
  auto cmp = [](uint64_t p, uint64_t q) { return p < q ? -1 : p > q ? 1 : 0; };
  uint64_t lma_x = lx->output_section ? lx->output_section->lma + lx->output_offset : 0;
  uint64_t lma_y = ly->output_section ? ly->output_section->lma + ly->output_offset : 0;
  if (int c = cmp(lma_x, lma_y)) return c;
  if (!is_relocatable())
    if (int c = cmp(lx->size, ly->size)) return c;
  uint64_t vma_x = lx->output_section ? lx->output_section->vma + lx->output_offset : 0;
  uint64_t vma_y = ly->output_section ? ly->output_section->vma + ly->output_offset : 0;
  if (int c = cmp(vma_x, vma_y)) return c;
  return cmp(x.index, y.index);
}

namespace {

// Sorts runs of entries from one input-section description; the statements
// stay where they are and receive the sections in the new order.  *changed
// when the order changed; false after a fatal message.
bool sort_link_order_entries(bool* changed) {
  *changed = false;
  for (ordered_list& l : ekelf_hooks().ordered_lists) {
    if (l.ordered_count == 0) continue;
    if (is_relocatable() && l.ordered_count != l.entries.size())
      return ek_fatal("%F%P: %pA has both ordered and unordered sections\n",
                      static_cast<const quib_section*>(l.output_section));
    if (l.entries.size() < 2) continue;
    for (size_t start = 0; start < l.entries.size();) {
      size_t end = start + 1;
      while (end < l.entries.size() && l.entries[end].statement->pattern == l.entries[start].statement->pattern) ++end;
      std::vector<lang_input_section_statement*> places;
      for (size_t i = start; i < end; ++i) places.push_back(l.entries[i].statement);
      qsort(&l.entries[start], end - start, sizeof(ordered_entry), elfgen_compare_for_segments);
      std::vector<quib_section*> order;
      for (size_t i = start; i < end; ++i) order.push_back(l.entries[i].statement->section);
      for (size_t i = 0; i < places.size(); ++i) {
        if (places[i]->section != order[i]) *changed = true;
        places[i]->section = order[i];
      }
      for (size_t i = start; i < end; ++i) {
        l.entries[i].statement = places[i - start];
        l.entries[i].index = static_cast<uint32_t>(i);
      }
      start = end;
    }
  }
  return true;
}

// A PHDRS load address (AT) gives the segment's load address: its sections
// are loaded from there on, each at the distance its address has from the
// segment's first, so the gaps between them (alignment, a .tbss) are kept and
// the segment covers every section the script put in it.
void place_script_load_segments(quib* output, elf_output_data* out) {
  uint32_t opb = quib_file_octets_per_byte(output, nullptr);
  if (opb == 0) opb = 1;
  for (elf_segment_plan* m = out->segment_plan; m; m = m->next) {
    if (m->p_type != PT_LOAD || !m->p_paddr_valid || m->count == 0) continue;
    // Headers in the segment come before its first section; their size is the
    // layout's to know, so such a segment keeps its sections' load addresses.
    if (m->includes_filehdr || m->includes_phdrs) continue;
    uint64_t first = m->sections[0]->vma;
    for (uint32_t i = 1; i < m->count; i++) first = std::min(first, m->sections[i]->vma);
    for (uint32_t i = 0; i < m->count; i++) m->sections[i]->lma = m->p_paddr / opb + (m->sections[i]->vma - first);
  }
}

}  // namespace

bool map_segments(bool need_layout) {
  quib* output = ek_link_context().output;
  bool elf_output = is_elf(output);
  int32_t round = 0;
  do {
    if (!lang_relax_loop(need_layout)) return false;
    need_layout = false;
    if (elf_output && !ekelf_hooks().link_order_scan_done) {
      ekelf_hooks().link_order_scan_done = true;
      record_input_sections(lang_layout().statement_list.head);
      if (!sort_link_order_entries(&need_layout)) return false;
    }

    if (elf_output && !is_relocatable()) {
      elf_output_data* out = elf_data(output)->output;
      int64_t old_size = out ? out->phdr_size : -1;
      // A script's PHDRS plan is recorded once, before the first round, and kept.
      if (out && !lang_layout().phdr_list) out->segment_plan = nullptr;
      if (out && lang_layout().phdr_list) place_script_load_segments(output, out);
      bool plan_layout = false;
      if (!elf_plan_segments(output, &ek_link_context(), &plan_layout))
        return ek_fatal("%F%P: map sections to segments failed: %E\n");
      // The plan may report a fatal error and still succeed.
      if (ek_link_ended()) return false;
      if (out && out->phdr_size != old_size && old_size != -1) {
        if (round < 3)
          need_layout = true;
        else if (out->phdr_size > old_size)
          need_layout = true;
        else
          out->phdr_size = old_size;
      }
    }
  } while (need_layout && ++round < 10);
  if (need_layout) return ek_fatal("%F%P: looping in map_segments\n");
  if (elf_output && !lang_layout().phdr_list) {
    const elf_backend_hooks* bed = elf_backend_of(output);
    if (bed && bed->strip_empty_dynamic_sections && !bed->strip_empty_dynamic_sections(&ek_link_context()))
      return ek_fatal("%F%P: failed to strip zero-sized dynamic sections\n");
  }
  return true;
}

// ---- CTF ----
bool elfgen_ctf_emit_early() { return !is_elf(ek_link_context().output); }

namespace {
// Where the CTF link's walk over the output string table stands.
struct ctf_string_walk {
  elf_strtab* strtab;
  uint64_t next;
};
}  // namespace

const char* elfgen_ctf_next_string(uint32_t* offset, void* walk) {
  auto* w = static_cast<ctf_string_walk*>(walk);
  if (w->next == 0) w->next = 1;
  while (w->next < elf_strtab_count(w->strtab)) {
    uint64_t at = 0;
    const char* string = elf_strtab_str(w->strtab, static_cast<int64_t>(w->next++), &at);
    if (!string) continue;  // an entry no longer referenced
    if (at > 0xffffffffu) break;
    *offset = static_cast<uint32_t>(at);
    return string;
  }
  w->next = 0;
  return nullptr;
}

void elfgen_ctf_string_table(ctf_dict* dict, elf_strtab* strtab) {
  if (!dict || !is_elf(ek_link_context().output)) return;
  ctf_string_walk walk{strtab, 0};
  if (ctf_link_take_strtab(dict, elfgen_ctf_next_string, &walk) < 0)
    ek_msg("%P: warning: CTF strtab association failed; strings will not be shared: %s\n",
           ctf_error_text(ctf_last_error(dict)));
}

void elfgen_ctf_dynamic_symbol(ctf_dict* dict, int32_t index, const elf_isym* sym) {
  if (!dict) return;
  if (sym) {
    ctf_link_symbol record{nullptr,
                           sym->st_name,
                           1,
                           static_cast<uint32_t>(index),
                           sym->st_shndx,
                           static_cast<uint32_t>(sym->st_info & 0xf),
                           static_cast<uint32_t>(sym->st_value)};
    if (ctf_link_take_symbol(dict, &record) < 0)
      ek_msg("%P: warning: CTF symbol addition failed; CTF will not be tied to symbols: %s\n",
             ctf_error_text(ctf_last_error(dict)));
  } else if (ctf_link_index_symbols(dict) < 0) {
    ek_msg("%P: warning: CTF symbol shuffling failed; CTF will not be tied to symbols: %s\n",
           ctf_error_text(ctf_last_error(dict)));
  }
}
