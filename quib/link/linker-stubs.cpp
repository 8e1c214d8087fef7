// The generic link operations of the target vectors: an input section's
// contents with its relocations applied (for final and relocatable links),
// and the do-little forms of relaxation, garbage collection, merging, the
// section-flag test and setting output relocations.
#include <cstdlib>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"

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

bool _quib_generic_merge(quib*, quib_link_context*) { return true; }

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
      status = quib_relocate_one(input, reloc, data, section, relocatable ? output : nullptr, &message);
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
        _quib_report("%pB(%pA+%#llx): %s relocation outside the section", input, section,
                     static_cast<unsigned long long>(reloc->address), reloc->howto ? reloc->howto->name : "unknown");
        quib_set_error(QUIB_ERR_BAD_VALUE);
        ok = false;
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
