// A section's contents with its relocations applied as if its file alone were
// linked with every section at its own address: the DWARF readers use it on
// relocatable inputs.  A throw-away link around the one file runs the generic
// relocated-contents operation on a single link order, silently.
#include <cstdlib>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

namespace {

void silent_multiple_definition(quib_link_context*, quib_link_sym*, quib*, quib_section*, uint64_t) {}
void silent_common_conflict(quib_link_context*, quib_link_sym*, quib*, uint32_t, uint64_t) {}
void silent_set_element(quib_link_context*, quib_link_sym*, uint32_t, quib*, quib_section*, uint64_t) {}
void silent_constructor_entry(quib_link_context*, bool, const char*, quib*, quib_section*, uint64_t) {}
void silent_dangerous_reloc(quib_link_context*, const char*, quib*, quib_section*, uint64_t) {}

// The operations every client supplies; the optional ones are left out, and
// their dispatchers say nothing.
constexpr quib_link_client_ops make_silent_ops() {
  quib_link_client_ops ops{};
  ops.multiple_definition = silent_multiple_definition;
  ops.common_conflict = silent_common_conflict;
  ops.set_element = silent_set_element;
  ops.constructor_entry = silent_constructor_entry;
  ops.dangerous_reloc = silent_dangerous_reloc;
  return ops;
}

constinit const quib_link_client_ops silent_ops = make_silent_ops();

struct saved_output {
  uint64_t output_offset;
  quib_section* output_section;
};

bool is_relocatable_object(const quib* file) {
  return (file->flags & (QUIB_F_HAS_RELOCS | QUIB_F_EXEC | QUIB_F_DYNAMIC)) == QUIB_F_HAS_RELOCS;
}

// The whole contents, into buffer or a new one.
uint8_t* plain_contents(quib* file, quib_section* section, uint8_t* buffer) {
  uint8_t* data = buffer;
  if (!quib_section_full_contents(file, section, &data)) return nullptr;
  if (!data) data = static_cast<uint8_t*>(quib_heap_alloc(1));  // an empty section still gives a buffer
  return data;
}

}  // namespace

uint8_t* quib_simple_relocated_section_contents(quib* file, quib_section* section, uint8_t* buffer,
                                                quib_symbol** symbols) {
  if (!is_relocatable_object(file) || !(section->flags & QUIB_SEC_RELOC)) return plain_contents(file, section, buffer);

  quib_link_table* previous_table = file->link_table;
  uint8_t saved_linker_output = file->linker_output;
  file->link_table = nullptr;
  file->linker_output = 0;

  quib_link_context link{};
  link.output = file;
  link.first_input = file;
  link.input_tail = &file->next_input;
  link.client_ops = &silent_ops;
  link.link_table = _quib_generic_link_table_create(file);
  // The table sits in the file's link-table field, which is also its input
  // link; the chain of the one input ends there.
  uint8_t* result = nullptr;
  if (link.link_table) {
    quib_link_order order{};
    order.kind = QUIB_LINK_ORDER_SECTION;
    order.offset = 0;
    order.size = section->size;
    order.input_section = section;

    uint32_t count = file->section_count;
    auto* saved = static_cast<saved_output*>(quib_heap_alloc(uint64_t{count ? count : 1} * sizeof(saved_output)));
    if (saved) {
      for (quib_section* s = file->first_section; s; s = s->next) {
        if (s->index < 0 || static_cast<uint32_t>(s->index) >= count) continue;
        saved[s->index] = {s->output_offset, s->output_section};
        if ((s->flags & QUIB_SEC_DEBUGGING) || !s->output_section) {
          s->output_section = s;
          s->output_offset = 0;
        }
      }
      quib_symbol** table = symbols;
      bool have_symbols = table || _quib_generic_link_read_symbols(file);
      if (!table) table = file->symbols;
      if (have_symbols) result = quib_relocated_section_contents(file, &link, &order, buffer, false, table);
      for (quib_section* s = file->first_section; s; s = s->next) {
        if (s->index < 0 || static_cast<uint32_t>(s->index) >= count) continue;
        s->output_offset = saved[s->index].output_offset;
        s->output_section = saved[s->index].output_section;
      }
      free(saved);
    }
    _quib_generic_link_table_free(file);
  }
  file->link_table = previous_table;
  file->linker_output = saved_linker_output;
  return result;
}
