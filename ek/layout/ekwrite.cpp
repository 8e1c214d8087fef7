// The write phase: every statement that places bytes in an output section
// becomes one link order of that section (input sections, data, padding and
// reloc statements); output sections with too many relocations or bytes may
// be split into numbered clones; then the output target's final link runs.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/alloc.h"

namespace {

quib* output_file() { return ek_link_context().output; }

// Whether statements placing bytes in the section make link orders.
bool takes_link_orders(const quib_section* section) {
  if (section->owner != output_file()) ek_internal_error(__FILE__, __LINE__);
  constexpr uint32_t loaded_tls = QUIB_SEC_LOAD | QUIB_SEC_THREAD_LOCAL;
  return (section->flags & QUIB_SEC_HAS_CONTENTS) || (section->flags & loaded_tls) == loaded_tls;
}

quib_link_order* new_order(quib_section* section, uint32_t kind, uint64_t offset, uint64_t size) {
  quib_link_order* order = quib_new_link_order(output_file(), section);
  if (!order) {
    (void)ek_fatal("%F%P: quib_new_link_order failed: %E\n");
    return nullptr;
  }
  order->kind = kind;
  order->offset = offset;
  order->size = size;
  return order;
}

// The byte order of data statements.  An output of no byte order of its own
// (raw binary, the hex formats) holds the bytes the ELF link of the same
// command would: -EB or -EL decides, else the link's default target does.
bool data_big_endian(quib* out) {
  uint32_t order = quib_file_data_order(out);
  if (order != QUIB_ENDIAN_UNKNOWN) return order == QUIB_ENDIAN_BIG;
  if (ek_cmdline().endian != ek_endian_none) return ek_cmdline().endian == ek_endian_big;
  return quib_target_data_order(ek_driver().default_target) == QUIB_ENDIAN_BIG;
}

bool data_link_order(lang_data_statement* d, bool big_endian) {
  quib_section* section = d->output_section;
  if (!section || !takes_link_orders(section)) return true;
  quib* out = output_file();
  uint32_t width = lang_data_size(d->type);
  if (width == 0) {
    ek_msg("%P: internal error: aborting at %s:%d in %s\n", __FILE__, static_cast<int32_t>(__LINE__),
           "build_link_order");
    exit_with_cleanups(1);
  }
  auto* buffer = static_cast<uint8_t*>(quib_pool_zalloc(out, 8));
  if (!buffer) return ek_fatal("%F%P: quib_new_link_order failed: %E\n");
  quib_put_bits(d->value, buffer, static_cast<int>(width * 8), big_endian);
  quib_link_order* order = new_order(section, QUIB_LINK_ORDER_DATA, d->output_offset, width);
  if (!order) return false;
  order->fill.fill_size = width;
  order->fill.fill_bytes = buffer;
  return true;
}

bool input_section_link_order(lang_input_section_statement* is) {
  quib_section* input = is->section;
  if ((input->flags & QUIB_SEC_EXCLUDE) || input->sec_info_type == QUIB_SEC_INFO_JUST_SYMS) return true;
  quib_section* section = input->output_section;
  if (!section || !takes_link_orders(section)) return true;
  if ((input->flags & QUIB_SEC_NEVER_LOAD) && !(input->flags & QUIB_SEC_DEBUGGING)) {
    // Space the input does not load is written as zeros.
    static constexpr uint8_t zero = 0;
    quib_link_order* order = new_order(section, QUIB_LINK_ORDER_DATA, input->output_offset, input->size);
    if (!order) return false;
    order->fill.fill_size = 1;
    order->fill.fill_bytes = &zero;
    return true;
  }
  quib_link_order* order = new_order(section, QUIB_LINK_ORDER_SECTION, input->output_offset, input->size);
  if (!order) return false;
  order->input_section = input;
  return true;
}

bool padding_link_order(lang_padding_statement* p) {
  quib_section* section = p->output_section;
  if (!section || !takes_link_orders(section)) return true;
  quib_link_order* order = new_order(section, QUIB_LINK_ORDER_DATA, p->output_offset, p->size);
  if (!order) return false;
  order->fill.fill_size = p->fill ? p->fill->size : 0;
  order->fill.fill_bytes = p->fill ? p->fill->data : nullptr;
  return true;
}

bool reloc_link_order(lang_reloc_statement* r) {
  quib_section* section = r->output_section;
  if (!section || !takes_link_orders(section)) return true;
  quib* out = output_file();
  auto* request = static_cast<quib_reloc_request*>(quib_pool_zalloc(out, sizeof(quib_reloc_request)));
  if (!request) return ek_fatal("%F%P: quib_new_link_order failed: %E\n");
  request->reloc_code = r->reloc;
  request->addend = static_cast<int64_t>(r->addend_value);
  uint32_t kind = QUIB_LINK_ORDER_SYMBOL_RELOC;
  if (r->section) {
    kind = QUIB_LINK_ORDER_SECTION_RELOC;
    quib_section* target = r->section;
    if (target->owner != out) {
      request->addend += static_cast<int64_t>(target->output_offset);
      target = target->output_section;
    }
    request->target_section = target;
  } else {
    request->target_name = r->name;
  }
  uint64_t size = r->howto ? r->howto->field_bytes : 0;
  quib_link_order* order = new_order(section, kind, r->output_offset, size);
  if (!order) return false;
  order->reloc_request = request;
  return true;
}

// ---- splitting ----

bool splittable(const char* name) {
  size_t n = strlen(name);
  if (strncmp(name, ".stab", 5) == 0 && n >= 3 && strcmp(name + n - 3, "str") == 0) return false;
  return strcmp(name, "$GDB_STRINGS$") != 0;
}

struct piece_counts {
  uint64_t relocs;
  uint64_t lines;
  uint64_t bytes;
};

piece_counts counts_of(const quib_link_order* order) {
  bool relocatable = ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE;
  piece_counts c{0, 0, 0};
  if (order->kind == QUIB_LINK_ORDER_SECTION) {
    // Sections carry no line-number entries in the formats linked here.
    if (relocatable) c.relocs = order->input_section->reloc_count;
    c.bytes = order->input_section->size;
  } else if (order->kind == QUIB_LINK_ORDER_SECTION_RELOC || order->kind == QUIB_LINK_ORDER_SYMBOL_RELOC) {
    if (relocatable) c.relocs = 1;
  }
  return c;
}

// The name of a clone: the original's without a trailing number, made unique.
const char* clone_name(quib* out, const char* name, int32_t* counter) {
  std::string base(name);
  size_t end = base.size();
  while (end > 0 && base[end - 1] >= '0' && base[end - 1] <= '9') --end;
  if (end < base.size()) {
    if (end > 1 && base[end - 1] == '.') --end;
    base.resize(end);
  }
  uint32_t flavour = quib_file_flavour(out);
  bool coff_family = flavour == QUIB_FLAVOUR_COFF || flavour == QUIB_FLAVOUR_ECOFF || flavour == QUIB_FLAVOUR_XCOFF;
  if (coff_family && base.size() > 5) {
    if (strncmp(name, ".stab", 5) == 0 || strcmp(name, "$GDB_SYMBOLS$") == 0) {
      (void)ek_fatal("%F%P: cannot create split section name for %s\n", name);
      return nullptr;
    }
    base.resize(5);
  }
  char* unique = quib_get_unique_section_name(out, base.c_str(), counter);
  if (!unique) {
    (void)ek_fatal("%F%P: clone section failed: %E\n");
    return nullptr;
  }
  size_t n = strlen(unique);
  auto* kept = static_cast<char*>(quib_pool_alloc(out, n + 1));
  if (!kept) {
    free(unique);
    (void)ek_fatal("%F%P: clone section failed: %E\n");
    return nullptr;
  }
  memcpy(kept, unique, n + 1);
  free(unique);
  return kept;
}

quib_section* clone_section(quib* out, quib_section* piece, int32_t* counter) {
  const char* name = clone_name(out, piece->name, counter);
  if (!name) return nullptr;
  quib_section* clone = quib_section_add(out, name);
  if (!clone) {
    (void)ek_fatal("%F%P: clone section failed: %E\n");
    return nullptr;
  }
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, name, true, true, false);
  if (!h) {
    (void)ek_fatal("%F%P: clone section failed: %E\n");
    return nullptr;
  }
  h->state = QUIB_LINK_DEFINED;
  h->value = 0;
  h->section = clone;
  clone->flags = piece->flags;
  clone->vma = piece->vma;
  clone->user_set_vma = piece->user_set_vma;
  clone->lma = piece->lma;
  clone->output_offset = piece->output_offset;
  clone->align_power = piece->align_power;
  clone->output_section = clone;
  clone->reloc_count = 0;
  clone->size = 0;
  if (!quib_copy_private_section_data(out, piece, out, clone)) {
    (void)ek_fatal("%F%P: clone section failed: %E\n");
    return nullptr;
  }
  return clone;
}

bool split_section(quib* out, quib_section* original, uint64_t reloc_limit, uint64_t size_limit) {
  int32_t counter = 0;
  quib_section* cursor = original;
  uint64_t moved = 0;  // the cut offsets so far
  piece_counts totals{0, 0, 0};
  quib_link_order* previous = nullptr;
  for (quib_link_order* order = quib_section_extra_of(cursor).map_head; order; order = order->next) {
    piece_counts c = counts_of(order);
    bool cut = previous && splittable(cursor->name) &&
               (totals.relocs + c.relocs >= reloc_limit || totals.lines + c.lines >= reloc_limit ||
                totals.bytes + c.bytes >= size_limit);
    if (!cut) {
      totals.relocs += c.relocs;
      totals.lines += c.lines;
      totals.bytes += c.bytes;
      previous = order;
      continue;
    }
    quib_section* clone = clone_section(out, cursor, &counter);
    if (!clone) return false;
    uint64_t offset = order->offset;
    quib_section_extra_for(clone)->map_head = order;
    quib_section_extra_for(clone)->map_tail = quib_section_extra_of(cursor).map_tail;
    previous->next = nullptr;
    quib_section_extra_for(cursor)->map_tail = previous;
    clone->size = cursor->size - offset;
    cursor->size = offset;
    moved += offset;
    clone->vma = original->vma + moved;
    clone->lma = original->lma + moved;
    for (quib_link_order* m = order; m; m = m->next) {
      m->offset -= offset;
      if (m->kind == QUIB_LINK_ORDER_SECTION) {
        m->input_section->output_section = clone;
        m->input_section->output_offset -= offset;
      }
    }
    cursor = clone;
    totals = c;
    previous = order;
  }
  return true;
}

}  // namespace

bool lang_build_link_orders() {
  // The byte order data statements are written in, decided once for the walk.
  bool big_endian = data_big_endian(output_file());
  return lang_walk_each(
      [big_endian](lang_statement* s) {
        switch (s->kind) {
          case stmt_data:
            return data_link_order(lang_record<lang_data_statement>(s), big_endian);
          case stmt_input_section:
            return input_section_link_order(lang_record<lang_input_section_statement>(s));
          case stmt_padding:
            return padding_link_order(lang_record<lang_padding_statement>(s));
          case stmt_reloc:
            return reloc_link_order(lang_record<lang_reloc_statement>(s));
          default:
            return true;
        }
      },
      lang_layout().statement_list.head);
}

bool ek_split_sections(quib* output, uint32_t reloc_count, uint64_t size_limit) {
  // Only the sections present now; the clones are not split again.
  quib_section* last = output->last_section;
  for (quib_section* s = output->first_section; s; s = s->next) {
    if (!split_section(output, s, reloc_count, size_limit)) return false;
    if (s == last) break;
  }
  return true;
}

bool ek_write_output() {
  // A section past the output's address space has no place in the file (a
  // raw image would be written at an offset no file has): the address checks
  // have reported it and failed the link, which writes nothing more, unless
  // its output is to be kept whatever the errors.
  if (lang_sections_past_address_space() && !ek_driver().force_make_executable) return true;
  quib_set_error(QUIB_ERR_NONE);
  lang_clear_link_orders();
  if (!lang_build_link_orders()) return false;

  quib* out = output_file();
  if ((ek_config().split_by_reloc != UINT32_MAX || ek_config().split_by_file != UINT64_MAX) &&
      !ek_split_sections(out, ek_config().split_by_reloc, ek_config().split_by_file))
    return false;

  // Writing starts: an output or import library whose file cannot be opened
  // is said as at any other opening, before the final link could add to it.
  if (!quib_open_pending_output(out)) return ek_fatal("%F%P: cannot open output file %s: %E\n", out->name);
  if (quib* implib = ek_link_context().import_library; implib && !quib_open_pending_output(implib))
    return ek_fatal("%F%P: %s: can't open for writing: %E\n", implib->name);

  // A failure the library reported as fatal has been said; one without an
  // error code has nothing to add.  Either way the link ends here.
  if (!quib_link_final(out, &ek_link_context())) {
    if (quib_error_code() != QUIB_ERR_NONE) return ek_fatal("%F%P: final link failed: %E\n");
    return false;
  }
  return true;
}
