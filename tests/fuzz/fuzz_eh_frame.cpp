// Fuzzes the ELF linker's .eh_frame handling: arbitrary bytes recognised as an
// elf32-sparc object, then every .eh_frame section (and, failing that, every
// section) parsed with its relocations, edited with every other FDE's code
// treated as discarded, each offset mapped, and the section written into an
// output section of exactly its new size, collecting .eh_frame_hdr rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"

namespace {

void ignore_message(const char*, quib_msg_args) {}

const quib_link_client_ops& quiet_ops() {
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.error_message = ignore_message;
    o.info_message = ignore_message;
    o.map_message = ignore_message;
    return o;
  }();
  return ops;
}

bool every_other(uint64_t offset, void*) { return (offset / 4) % 2 == 1; }

void exercise(quib* in, quib* out, quib_link_context* link, bool eh_frame_only) {
  quib_section* output = quib_section_create_with_flags(out, ".eh_frame", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC);
  if (!output) return;
  output->vma = 0x10000;
  for (quib_section* s = in->first_section; s; s = s->next) {
    if (eh_frame_only && strcmp(s->name, ".eh_frame") != 0) continue;
    if (s->size > (1u << 20)) continue;
    s->output_section = output;
    s->output_offset = 0;
    elf_reloc_cookie cookie{};
    if (!elf_link_cookie_init(&cookie, link, s)) continue;
    elf_eh_frame_parse(in, link, s, &cookie);
    elf_eh_frame_edit(in, link, s, every_other, &cookie);
    uint64_t limit = (s->raw_size > s->size ? s->raw_size : s->size) + 8;
    for (uint64_t o = 0; o < limit; o += 1 + limit / 64) {
      elf_eh_frame_output_offset(out, link, s, o);
      elf_eh_offset_adjust(s, o);
    }
    uint64_t buffer_size = s->raw_size > s->size ? s->raw_size : s->size;
    std::vector<uint8_t> contents(buffer_size ? buffer_size : 1);
    uint8_t* data = contents.data();
    if (quib_section_full_contents(in, s, &data)) {
      std::vector<uint8_t> room(s->size ? s->size : 1);
      output->size = s->size;
      output->contents = room.data();
      output->flags |= QUIB_SEC_IN_MEMORY;
      elf_eh_frame_write(out, link, s, data);
      output->contents = nullptr;
    }
    elf_link_cookie_free(&cookie, s);
    s->output_section = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quib_set_report_program_name("fuzz");
  quib_replace_error_handler(_quib_discard_messages);
  quib* in = quib_open_memory("fuzz-input", "elf32-sparc", data, size);
  quib* out = quib_open_memory("fuzz-output", "elf32-sparc", nullptr, 0);
  if (in && out) {
    in->direction = QUIB_DIR_READ;
    out->direction = QUIB_DIR_WRITE;
    if (quib_format_check(in, QUIB_FORMAT_OBJECT) && in->target->flavour == QUIB_FLAVOUR_ELF &&
        quib_format_set(out, QUIB_FORMAT_OBJECT)) {
      quib_link_context link{};
      link.client_ops = &quiet_ops();
      link.output = out;
      link.keep_memory = 1;
      link.max_cache_size = ~uint64_t{0};
      link.eh_frame_hdr = 1;
      // Position-independent output exercises the pointers made relative.
      link.output_kind = size % 2 ? QUIB_OUTPUT_SHARED : QUIB_OUTPUT_EXECUTABLE;
      link.link_table = elf_link_table_create(out);
      quib_section* hdr_section = quib_section_create_with_flags(out, ".eh_frame_hdr", QUIB_SEC_HAS_CONTENTS);
      if (link.link_table && hdr_section) {
        elf_link_set_eh_frame_hdr_section(&link, hdr_section);
        bool has_eh_frame = quib_section_by_name(in, ".eh_frame") != nullptr;
        exercise(in, out, &link, has_eh_frame);
        if (eh_frame_hdr_info* hdr = elf_eh_frame_hdr_info(&link)) {
          free(hdr->array);
          hdr->array = nullptr;
        }
        if (out->link_table) out->link_table->release_fn(out);
      }
    }
  }
  if (out) quib_close_without_writing(out);
  if (in) quib_close_without_writing(in);
  quib_set_error(QUIB_ERR_NONE);
  quib_replace_error_handler(_quib_default_error_handler);
  return 0;
}
