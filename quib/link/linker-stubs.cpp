// The generic link operations of the target vectors: an input section's
// contents with its relocations applied (for final and relocatable links),
// the merging of SHF_MERGE sections into an image, and the do-little forms
// of relaxation, garbage collection, the section-flag test and setting
// output relocations.
#include <cstdlib>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"

namespace {

// A symbol in a section the link threw away.
bool in_discarded_section(const quib_section* s) {
  return !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section) &&
         s->sec_info_type != QUIB_SEC_INFO_MERGE && s->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

// The relocation now does nothing: its field is cleared and it points at the
// absolute section with the "none" descriptor.
void neutralise(quib* input, quib_section* section, quib_reloc* reloc, uint8_t* data) {
  if (reloc->howto)
    _quib_reloc_clear_field(reloc->howto, input, section, data,
                            reloc->address * quib_file_octets_per_byte(input, section));
  reloc->symbol_slot = quib_abs_section->symbol_slot;
  reloc->addend = 0;
  reloc->howto = &quib_howto_none;
}

// A relocation against a local symbol of a merged section is made against
// the same bytes at their merged place: a section symbol's addend picks the
// entry, another symbol's value does.  Globals were moved with their entries.
// True when the relocation now names *moved (the caller restores it).
bool redirect_merged(quib* output, quib_reloc* reloc, const quib_symbol* symbol, quib_symbol* moved,
                     quib_symbol** moved_slot) {
  if (symbol->flags & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_UNIQUE)) return false;
  quib_merge_section_info* record = _quib_merge_record_of(symbol->section);
  if (!record) return false;
  quib_section* section = symbol->section;
  *moved = *symbol;
  if (symbol->flags & QUIB_SYM_SECTION_SYM) {
    uint64_t at = symbol->value + static_cast<uint64_t>(reloc->addend);
    moved->value = _quib_merged_section_offset(output, &section, record, at);
    reloc->addend = 0;
  } else {
    moved->value = _quib_merged_section_offset(output, &section, record, symbol->value);
  }
  moved->section = section;
  *moved_slot = moved;
  reloc->symbol_slot = moved_slot;
  return true;
}

void pass_on(quib_section* section, quib_reloc* reloc) {
  quib_section* out = section->output_section;
  quib_assert(out && quib_section_extra_of(out).out_relocs);
  if (out && quib_section_extra_of(out).out_relocs) quib_section_extra_of(out).out_relocs[out->reloc_count++] = reloc;
}

}  // namespace

bool _quib_generic_relax(quib*, quib_section*, quib_link_context* link, bool* again) {
  if (link->output_kind == QUIB_OUTPUT_RELOCATABLE)
    quib_link_error_message(link, "%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _quib_generic_gc(quib*, quib_link_context*) { return true; }

namespace {

// The table of a link through the generic final link that keeps merged groups.
quib_generic_link_table* merging_table(const quib_link_context* link) {
  quib_link_table* table = link ? link->link_table : nullptr;
  return table && table->release_fn == _quib_generic_link_table_release ? static_cast<quib_generic_link_table*>(table)
                                                                        : nullptr;
}

// A section the merge found excluded after all keeps its contents.
void forget_merge(quib*, quib_section* section) { section->sec_info_type = QUIB_SEC_INFO_NONE; }

}  // namespace

bool _quib_generic_merge(quib* output, quib_link_context* link) {
  quib_generic_link_table* table = merging_table(link);
  if (!table || link->output_kind == QUIB_OUTPUT_RELOCATABLE || (output->flags & QUIB_F_DYNAMIC)) return true;
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (input->flags & QUIB_F_DYNAMIC) continue;
    for (quib_section* s = input->first_section; s; s = s->next)
      if (!_quib_add_input_merge_section(output, &table->merge_groups, s)) return false;
  }
  // As in the ELF link, a group that cannot be merged stays as it was.
  if (table->merge_groups) _quib_merge_sections(output, link, table->merge_groups, forget_merge);
  return true;
}

quib_merge_group* _quib_generic_merge_groups(const quib_link_context* link) {
  quib_generic_link_table* table = merging_table(link);
  return table ? table->merge_groups : nullptr;
}

bool _quib_generic_section_flags_check(quib_link_context*, quib_flag_info* flag_info, quib_section*) {
  if (!flag_info) return true;
  _quib_report("INPUT_SECTION_FLAGS are not supported");
  return false;
}

void _quib_generic_set_relocs(quib*, quib_section* section, quib_reloc** relocs, uint32_t count) {
  quib_section_extra_for(section)->out_relocs = relocs;
  section->reloc_count = count;
  if (count)
    section->flags |= QUIB_SEC_RELOC;
  else
    section->flags &= ~QUIB_SEC_RELOC;
}

uint8_t* _quib_generic_relocated_contents(quib* output, quib_link_context* link, quib_link_order* order, uint8_t* data,
                                          bool relocatable, quib_symbol** symbols) {
  quib_section* section = order->input_section;
  quib* input = section->owner;

  int64_t space = quib_section_reloc_bound(input, section);
  if (space < 0) return nullptr;
  uint8_t* given = data;
  if (!quib_section_full_contents(input, section, &data)) return nullptr;
  if (space == 0) return data;

  auto* relocs = static_cast<quib_reloc**>(quib_heap_alloc(static_cast<uint64_t>(space)));
  bool ok = relocs != nullptr;
  int64_t count = ok ? quib_section_relocs_read(input, section, relocs, symbols) : -1;
  ok = count >= 0;
  // The stand-alone relocation of debugging sections links a file into itself.
  bool standalone = link->output == link->first_input;
  for (int64_t i = 0; ok && i < count; i++) {
    quib_reloc* reloc = relocs[i];
    quib_symbol* symbol = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
    if (!symbol) {
      quib_link_error_message(link, "%X%P: %pB(%pA): error: relocation for offset %V has no value\n", output, section,
                              reloc->address);
      ok = false;
      break;
    }
    quib_reloc_status status;
    char* message = nullptr;
    if (in_discarded_section(symbol->section) ||
        (quib_is_und_section(symbol->section) && (section->flags & QUIB_SEC_DEBUGGING) && standalone)) {
      neutralise(input, section, reloc, data);
      if (!relocatable) continue;
      status = QUIB_RS_OK;
    } else {
      quib_symbol moved;
      quib_symbol* moved_slot = nullptr;
      quib_symbol** slot = reloc->symbol_slot;
      int64_t addend = reloc->addend;
      bool redirected = !relocatable && redirect_merged(output, reloc, symbol, &moved, &moved_slot);
      status = quib_relocate_one(input, reloc, data, section, relocatable ? output : nullptr, &message);
      if (redirected) {
        reloc->symbol_slot = slot;
        reloc->addend = addend;
      }
    }
    if (relocatable) pass_on(section, reloc);

    switch (status) {
      case QUIB_RS_OK:
        break;
      case QUIB_RS_OVERFLOW:
        quib_link_reloc_overflow(link, nullptr, symbol->name, reloc->howto ? reloc->howto->name : nullptr,
                                 reloc->addend, input, section, reloc->address);
        break;
      case QUIB_RS_UNDEFINED:
        quib_link_undefined_reference(link, symbol->name, input, section, reloc->address, true);
        break;
      case QUIB_RS_DANGEROUS:
        quib_assert(message != nullptr);
        quib_link_dangerous_reloc(link, message, input, section, reloc->address);
        break;
      case QUIB_RS_OUT_OF_RANGE:
        // The ELF link's words: the field does not lie inside the section.
        ok = _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA+%#llx): %s relocation outside the section", input, section,
                        static_cast<unsigned long long>(reloc->address), reloc->howto ? reloc->howto->name : "unknown");
        break;
      case QUIB_RS_NOT_SUPPORTED:
        quib_link_error_message(link, "%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", output, section, reloc);
        ok = false;
        break;
      default:
        quib_link_error_message(link, "%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n", output,
                                section, reloc, static_cast<uint32_t>(status));
        break;
    }
  }
  free(relocs);
  if (ok) return data;
  if (data != given) free(data);
  return nullptr;
}
