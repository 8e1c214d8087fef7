// Sizing the dynamic part of an ELF link before allocation: exported and
// versioned symbols, the executable-stack decision, the back end's PLT/GOT
// adjustment of dynamic symbols and every .dynamic entry whose presence the
// layout must know.  Addresses are filled in by the final link.
#include "quib/elflink/elflink-dynsize.h"

#include <cstring>

#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-gc.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

// DT_FLAGS and DT_FLAGS_1 bits.
enum : uint64_t {
  DF_SYMBOLIC = 0x2,
  DF_BIND_NOW = 0x8,
  DF_STATIC_TLS = 0x10,
  // From here the values are DT_FLAGS_1 bits, which live in link->dt_flags_1 and not in dt_flags,
  // so DF_1_NODELETE can share 0x8 with DF_BIND_NOW without clashing.
  DF_1_NODELETE = 0x8,
  DF_1_INITFIRST = 0x20,
  DF_1_NOOPEN = 0x40,
};
// What an executable cannot promise: it is never unloaded, initialised first or opened.
constexpr uint64_t df_1_not_for_executables = DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN;

// --hash-style bits.
enum : uint8_t { hash_style_sysv = 1, hash_style_gnu = 2 };

bool is_relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }
// A file counts as ELF only once it also carries format data, so an ELF file without that data is
// treated like a foreign one.
bool is_elf_file(const quib* file) { return file && quib_file_is_elf(file) && file->format_data; }
// Only the first section's info type is checked, and a file with no sections is never
// symbols-only.
bool symbols_only(const quib* file) {
  return file->first_section && file->first_section->sec_info_type == QUIB_SEC_INFO_JUST_SYMS;
}
// An ELF input with sections of its own (not one read for its symbols only).
bool has_own_sections(const quib* file) { return is_elf_file(file) && file->first_section && !symbols_only(file); }
// A section with no output section at all is not counted as discarded; only one mapped to the
// absolute section is.
bool discarded(const quib_section* s) { return s->output_section && quib_is_abs_section(s->output_section); }
// Weak undefined symbols count as undefined too.
bool undefined(const quib_link_sym* e) { return e->state == QUIB_LINK_UNDEFINED || e->state == QUIB_LINK_UNDEFWEAK; }

// The value defaults to 0 for tags whose address or size the final link fills in.
bool add(quib_link_context* link, uint64_t tag, uint64_t value = 0) {
  return elf_link_add_dynamic_entry(link, tag, value);
}

// A string entry: the text goes into .dynstr (copied) and its index is the value.
bool add_string(quib_link_context* link, elf_link_table* table, uint64_t tag, const char* text) {
  // The .dynstr builder is made on the first string entry, and failing to make it fails that
  // entry.
  if (!table->dynstr && !(table->dynstr = elf_strtab_create())) return false;
  // A result of -1 means the string could not be added, and the entry is then not made.
  int64_t index = elf_strtab_add(table->dynstr, text, true);
  return index != -1 && add(link, tag, static_cast<uint64_t>(index));
}

// An output section that received input sections.
bool output_has_input(quib* output, const char* name) {
  // Sections the link made that received no input section do not count, so their DT_* entries are
  // skipped.
  quib_section* s = quib_section_by_name(output, name);
  return s && s->linker_has_input;
}

// ---- the executable stack ----

enum : uint32_t { stack_rw = PF_R | PF_W, stack_rwx = PF_R | PF_W | PF_X };

// Says why the stack is executable: an error that fails the sizing under
// --error-execstack, a warning otherwise.
template <class... Args>
bool report_stack_cause(const quib_link_context* link, const char* error, const char* warning, const Args&... args) {
  // Under --error-execstack the result is whatever _quib_fail returns for the error text;
  // otherwise the warning is printed and sizing goes on.
  if (link->execstack_errors) return _quib_fail(QUIB_ERR_BAD_VALUE, error, args...);
  _quib_report(warning, args...);
  return true;
}

// Sets the output's PT_GNU_STACK flags (0: no such segment) from -z
// [no]execstack or from the inputs' .note.GNU-stack sections.
bool decide_stack_flags(quib* output, quib_link_context* link) {
  elf_output_data* out = elf_data(output)->output;
  // An output with no ELF output data has nowhere to record the flags, so there is nothing to
  // decide.
  if (!out) return true;
  if (link->execstack == 1) {
    // Only execstack_warnings equal to 1 reports the command-line cause, while the input checks
    // below report for any nonzero value.
    if (link->execstack_warnings == 1 &&
        !report_stack_cause(link, "error: creating an executable stack because of -z execstack command line option",
                            "warning: enabling an executable stack because of -z execstack command line option"))
      return false;
    out->stack_flags = stack_rwx;
    return true;
  }
  if (link->execstack == 2) {
    // -z noexecstack wins without looking at any input.
    out->stack_flags = stack_rw;
    return true;
  }

  const elf_backend_hooks* bed = elf_backend_of(output);
  // A missing note makes the stack executable only when both the back end's default and the link
  // option ask for it.
  bool missing_means_executable = bed->flags.execstack_by_default && link->execstack_when_note_missing;
  quib_section* note_seen = nullptr;
  quib* executable_note = nullptr;
  quib* without_note = nullptr;
  for (quib* in = link->first_input; in; in = in->next_input) {
    // Shared, executable, linker-made and plugin-state-1 inputs say nothing about the stack.
    if (in->flags & (QUIB_F_DYNAMIC | QUIB_F_EXEC | QUIB_F_LINKER_CREATED) || in->plugin_state == 1) continue;
    if (!in->first_section || symbols_only(in)) continue;
    if (quib_section* note = quib_section_by_name(in, ".note.GNU-stack")) {
      // note_seen keeps the last note met before the scan stops, and the relocatable case below
      // uses it.
      note_seen = note;
      if (note->flags & QUIB_SEC_CODE) {
        executable_note = in;
        // The first executable note ends the scan; an earlier input without a note may already be
        // in without_note, but the executable note is the one reported.
        break;
      }
    } else if (missing_means_executable) {
      // This keeps the last input without a note seen so far.
      without_note = in;
    }
  }
  // Read as signed, a stack size with the top bit set counts as not positive; with no note
  // anywhere and no positive size, stack_flags stays as it was.
  if (!note_seen && static_cast<int64_t>(link->stack_size) <= 0) return true;

  // Example: input A has no note under missing_means_executable and input B has a non-code note,
  // so without_note is A, executable is true, and the warning names A.
  bool executable = executable_note || without_note;
  if (executable && link->execstack_warnings) {
    if (executable_note) {
      if (!report_stack_cause(link,
                              "error: %pB: is triggering the generation of an executable stack (because it has an "
                              "executable .note.GNU-stack section)",
                              "warning: %pB: requires executable stack (because the .note.GNU-stack section is "
                              "executable)",
                              executable_note))
        return false;
    } else {
      if (!report_stack_cause(link,
                              "error: %pB: is triggering the generation of an executable stack because it does not "
                              "have a .note.GNU-stack section",
                              "warning: %pB: missing .note.GNU-stack section implies executable stack", without_note))
        return false;
      _quib_report("NOTE: This behaviour is deprecated and will be removed in a future version of the linker");
    }
  }
  out->stack_flags = executable ? stack_rwx : stack_rw;
  // A relocatable output passes the request on in its own note.
  if (executable && is_relocatable(link) && note_seen && note_seen->output_section && !discarded(note_seen))
    note_seen->output_section->flags |= QUIB_SEC_CODE;
  return true;
}

// ---- steps of the sizing ----

// The string entries and the symbol adjustment of a link with dynamic sections.
bool size_symbols_and_strings(quib* output, const char* rpath, const char* filter, const char* audit,
                              const char* depaudit, const char* const* auxiliary_filters, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  // An executable that uses a dynamic linker must already have its .interp section.
  quib_assert(table->sections.interp != nullptr || !quib_link_executable(link) || link->no_dynamic_linker);

  if (link->symbolic) {
    if (!add(link, DT_SYMBOLIC)) return false;
    // DF_SYMBOLIC reaches .dynamic only if add_flag_and_version_tags later writes DT_FLAGS.
    link->dt_flags |= DF_SYMBOLIC;
  }
  if (rpath && !add_string(link, table, link->new_dtags ? DT_RUNPATH : DT_RPATH, rpath)) return false;
  if (filter && !add_string(link, table, DT_FILTER, filter)) return false;
  // The list ends at a null pointer, and each name gets its own DT_AUXILIARY entry in list order.
  if (auxiliary_filters)
    for (const char* const* name = auxiliary_filters; *name; ++name)
      if (!add_string(link, table, DT_AUXILIARY, *name)) return false;
  if (audit && !add_string(link, table, DT_AUDIT, audit)) return false;
  if (depaudit && !add_string(link, table, DT_DEPAUDIT, depaudit)) return false;

  elf_link_failed_state walk{link, false};
  // The walk stops at the first false, and failed tells a stop on an error apart from a normal
  // stop.
  quib_link_table_walk(table, elf_link_adjust_dynamic_symbol, &walk);
  if (walk.failed) return false;

  auto referenced = [table](const char* name) {
    if (!name) return false;
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, false, false, true));
    // The function counts only when a regular object references or defines it, and a null name
    // never does.
    return e && (e->obj_ref || e->obj_def);
  };
  if (referenced(link->init_function) && !add(link, DT_INIT)) return false;
  if (referenced(link->fini_function) && !add(link, DT_FINI)) return false;

  if (output_has_input(output, ".preinit_array")) {
    // Every input holding an SHT_PREINIT_ARRAY section is reported once (the break ends only that
    // input's scan), and then the link fails whatever was found.
    if (!quib_link_executable(link)) {
      // The dynamic linker runs no pre-initialisers of a shared object.
      for (quib* in = link->first_input; in; in = in->next_input) {
        if (!has_own_sections(in)) continue;
        for (quib_section* s = in->first_section; s; s = s->next)
          if (s->format_data && elf_section_data(s)->own_hdr.sh_type == SHT_PREINIT_ARRAY) {
            _quib_report("%pB: .preinit_array section is not allowed in DSO", in);
            break;
          }
      }
      quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
      return false;
    }
    if (!add(link, DT_PREINIT_ARRAY) || !add(link, DT_PREINIT_ARRAYSZ)) return false;
  }
  if (output_has_input(output, ".init_array") && (!add(link, DT_INIT_ARRAY) || !add(link, DT_INIT_ARRAYSZ)))
    return false;
  if (output_has_input(output, ".fini_array") && (!add(link, DT_FINI_ARRAY) || !add(link, DT_FINI_ARRAYSZ)))
    return false;

  quib_section* dynstr = table->sections.dynstr;
  // Without a kept .dynstr there are no hash, string-table or symbol-table entries, and this is
  // still a success.
  if (!dynstr || discarded(dynstr)) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  if ((link->hash_style & hash_style_sysv) && !add(link, DT_HASH)) return false;
  // A back end with its own hash record gets no DT_GNU_HASH even under --hash-style=gnu.
  if ((link->hash_style & hash_style_gnu) && !bed->alt_hash_record && !add(link, DT_GNU_HASH)) return false;
  if (!add(link, DT_STRTAB) || !add(link, DT_SYMTAB)) return false;
  // The size covers the strings added so far, and is 0 if none were added.
  if (!add(link, DT_STRSZ, table->dynstr ? elf_strtab_size(table->dynstr) : 0)) return false;
  if (!add(link, DT_SYMENT, bed->class_table->sym_size)) return false;
  return !link->unique_flags || add(link, DT_GNU_FLAGS_1, link->unique_flags);
}

// The flag and version entries, known once the back end has sized its sections.
bool add_flag_and_version_tags(quib* output, quib_link_context* link) {
  elf_file_data* d = elf_data(output);
  // The definitions built earlier in sizing set verdef_count; with none, no DT_VERDEF pair is
  // written.
  if (d->verdef_count && (!add(link, DT_VERDEF) || !add(link, DT_VERDEFNUM, d->verdef_count))) return false;

  // With new tags every flag goes into DT_FLAGS; without them DT_FLAGS is written only for static
  // TLS (carrying all bits), and otherwise only DF_BIND_NOW is passed on, as DT_BIND_NOW.
  if (link->new_dtags) {
    if (link->dt_flags && !add(link, DT_FLAGS, link->dt_flags)) return false;
  } else if (link->dt_flags & DF_STATIC_TLS) {
    // Without new tags the dynamic linker must still learn of static TLS.
    if (!add(link, DT_FLAGS, link->dt_flags)) return false;
  } else if ((link->dt_flags & DF_BIND_NOW) && !add(link, DT_BIND_NOW)) {
    return false;
  }

  if (link->dt_flags_1) {
    // Example: dt_flags_1 = 0x28 (NODELETE|INITFIRST) in an executable becomes 0, yet DT_FLAGS_1
    // is still added with value 0 because the test came before the clearing.
    if (quib_link_executable(link)) link->dt_flags_1 &= ~df_1_not_for_executables;
    if (!add(link, DT_FLAGS_1, link->dt_flags_1)) return false;
  }

  if (d->verref_count && (!add(link, DT_VERNEED) || !add(link, DT_VERNEEDNUM, d->verref_count))) return false;

  // Without versions, or with no symbol to version, .gnu.version says nothing.
  elf_link_table* table = elf_link_table_of(link);
  if (!d->verdef_count && !d->verref_count) {
    if (quib_section* versym = table->sections.versym) versym->flags |= QUIB_SEC_EXCLUDE;
  } else if (elf_link_renumber_dynsyms(output, link, nullptr) < 2) {
    if (quib_section* versym = table->sections.versym) versym->flags |= QUIB_SEC_EXCLUDE;
  }
  return true;
}

}  // namespace

bool elf_link_size_dynamic_sections(quib* output, const char* soname, const char* rpath, const char* filter,
                                    const char* audit, const char* depaudit, const char* const* auxiliary_filters,
                                    quib_link_context* link, const char* interpreter) {
  elf_link_table* table = elf_link_table_of(link);
  // With no ELF link table there is nothing dynamic to size.
  if (!table) return true;
  // A null interpreter leaves whatever name the table already holds.
  if (interpreter) table->interpreter = interpreter;
  // Entries created from now on have no GOT or PLT slot.
  table->got_init = table->got_offset_init;
  table->plt_init = table->plt_offset_init;

  const elf_backend_hooks* bed = elf_backend_of(output);
  // The back end's early hook runs before any symbol is exported or versioned.
  if (bed->early_size_sections && !bed->early_size_sections(output, link)) return false;

  quib* holder = table->dynobj;
  // Dynamic entries are made only when a holder exists and its dynamic sections were created; a
  // holder without them still gets the back end and family sizing below.
  bool dynamic = holder && table->dynamic_sections_created;
  if (dynamic) {
    // Symbols are exported under --export-dynamic or for an executable linked dynamically.
    if (link->export_dynamic || (quib_link_executable(link) && link->dynamic)) {
      elf_link_failed_state walk{link, false};
      quib_link_table_walk(table, elf_link_export_dynamic_symbol, &walk);
      if (walk.failed) return false;
    }
    if (soname && !add_string(link, table, DT_SONAME, soname)) return false;
    // Versions are assigned only after exporting and the soname entry, and .gnu.version_d is built
    // from that assignment.
    if (!elf_link_assign_versions(output, link)) return false;
    if (!elf_link_build_version_definitions(output, soname, link)) return false;
  }

  if (link->gc_sections && bed->flags.gc_supported) {
    // Under --gc-sections on a back end that supports it, each symbol is swept with the back end's
    // hide hook passed along.
    elf_gc_sweep_state sweep{link, elf_backend_hide_symbol};
    quib_link_table_walk_ahead(table, elf_link_gc_sweep_symbol, quib_link_fetch_defined_section, &sweep);
  }

  // Version needs are built only after the sweep.
  if (dynamic && !elf_link_build_version_needs(output, link)) return false;
  if (is_relocatable(link) && !elf_link_prepare_input_sections(link)) return false;
  // The stack decision is made for every link, static or relocatable.
  if (!decide_stack_flags(output, link)) return false;

  // Without a holder, the result is that of the eh_frame_hdr setup alone.
  if (!holder) return elf_eh_frame_hdr_setup(link);
  if (dynamic && !size_symbols_and_strings(output, rpath, filter, audit, depaudit, auxiliary_filters, link))
    return false;
  if (!elf_eh_frame_hdr_setup(link)) return false;
  // The back end decides what each symbol needs; the dynamic relocation,
  // PLT, GOT and copy families size their sections from that (and .interp
  // from its name), and .dynamic names them.
  if (bed->size_dynamic_sections && !bed->size_dynamic_sections(output, link)) return false;
  // The linkage families size their sections after the back end has decided each symbol's needs.
  if (!elf_link_size_linkage_families(output, link, table)) return false;
  // A link with a holder but no dynamic sections stops before any tag is added.
  if (!dynamic) return true;
  if (bed->add_dynamic_tags && !bed->add_dynamic_tags(output, link)) return false;
  return add_flag_and_version_tags(output, link);
}

bool elf_link_prepare_input_sections(quib_link_context* link) {
  for (quib* in = link->first_input; in; in = in->next_input)
    if (has_own_sections(in) && !elf_copy_group_links(in, quib_abs_section)) return false;
  return true;
}

// ---- services the link does not call ----

bool elf_link_strip_empty_dynamic_sections(quib_link_context* link) {
  // A relocatable output has no dynamic sections to strip.
  if (is_relocatable(link)) return true;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  quib* holder = table->dynobj;
  quib_section* dynamic = holder ? table->sections.dynamic : nullptr;
  if (!dynamic) return true;
  quib* output = link->output;
  quib_section* plt_out = table->sections.plt ? table->sections.plt->output_section : nullptr;
  quib_section* rel_plt_out = table->sections.rel_plt ? table->sections.rel_plt->output_section : nullptr;

  bool stripped = false;
  bool plt_stripped = false;
  // next is read before os may be unlinked, so the walk goes on safely.
  for (quib_section* os = output->first_section; os;) {
    quib_section* next = os->next;
    bool candidate = os == plt_out || os == rel_plt_out || os == table->output_sections.rela_dyn ||
                     os == table->output_sections.rel_dyn;
    // Only empty PLT and dynamic-relocation output sections go; each linker-made holder section
    // feeding one is excluded and moved to the absolute section.
    if (candidate && os->size == 0) {
      for (quib_section* s = holder->first_section; s; s = s->next)
        if ((s->flags & QUIB_SEC_LINKER_CREATED) && s->output_section == os) {
          s->flags |= QUIB_SEC_EXCLUDE;
          s->output_section = quib_abs_section;
        }
      if (os == plt_out) plt_stripped = true;
      elf_unlink_section(output, os);
      stripped = true;
    }
    os = next;
  }

  if (plt_stripped) {
    // The PLT entries go; the table keeps its size, ending in more DT_NULLs.
    const uint64_t tags[] = {DT_PLTRELSZ, DT_PLTREL, DT_JMPREL};
    elf_link_drop_dynamic_entries(output, dynamic, tags);
  }

  // Removing sections changes the layout, so the old segment plan is dropped and planned again.
  if (stripped) {
    elf_data(output)->output->segment_plan = nullptr;
    if (!elf_plan_segments(output, link, nullptr)) return false;
  }
  return true;
}

bool elf_link_stack_size_symbol(quib* output, quib_link_context* link, const char* name, uint64_t default_size) {
  elf_link_table* table = elf_link_table_of(link);
  elf_link_sym* entry = nullptr;
  if (name && table) entry = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, false, false, false));
  // Only a symbol a regular object defines, typed NOTYPE or OBJECT, is taken; it is made an
  // OBJECT, and its value becomes the stack size only if it is absolute and no size was given.
  if (entry && quib_link_sym_defined(entry) && entry->obj_def &&
      (entry->elf_type == STT_NOTYPE || entry->elf_type == STT_OBJECT)) {
    entry->elf_type = STT_OBJECT;
    if (link->stack_size)
      _quib_report("%pB: stack size specified and %s set", output, name);
    else if (entry->section != quib_abs_section)
      _quib_report("%pB: %s not absolute", output, name);
    else
      link->stack_size = entry->value;
  }
  // The default applies only when neither the option nor the symbol gave a size.
  if (!link->stack_size) link->stack_size = default_size;
  // An undefined symbol of that name is defined as an absolute OBJECT holding the stack size.
  if (entry && undefined(entry)) {
    // Read as signed, a size with the top bit set is clamped to 0; for example 0xFFFFFFFFFFFFFFFF
    // gives the symbol the value 0.
    int64_t size = static_cast<int64_t>(link->stack_size);
    quib_link_sym* added = nullptr;
    if (!_quib_generic_link_add_one_symbol(link, output, name, QUIB_SYM_GLOBAL, quib_abs_section,
                                           size < 0 ? 0 : static_cast<uint64_t>(size), nullptr, false, false, &added))
      return false;
    auto* sym = static_cast<elf_link_sym*>(added);
    sym->obj_def = 1;
    sym->elf_type = STT_OBJECT;
  }
  return true;
}
