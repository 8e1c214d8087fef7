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
#include "tests/fuzz/fuzz_kit.h"

namespace {

// True for offsets in the second 4-byte slot of each 8 bytes: 4 through 7 and 12 through 15 are
// discarded, while 0 through 3 and 8 through 11 are kept.
bool every_other(uint64_t offset, void*) { return (offset / 4) % 2 == 1; }

// Each chosen section is attached to one shared output section at offset 0, parsed, edited,
// offset-mapped and written, then detached again before the next one.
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
    // Without a cookie for its relocations the section is skipped entirely.
    if (!elf_link_cookie_init(&cookie, link, s)) continue;
    elf_eh_frame_parse(in, link, s, &cookie);
    elf_eh_frame_edit(in, link, s, every_other, &cookie);
    // Probing runs 8 bytes past the larger of the raw and edited sizes. The step keeps it to about
    // 64 probes: for limit 200 the step is 4, giving offsets 0, 4, …, 196.
    uint64_t limit = (s->raw_size > s->size ? s->raw_size : s->size) + 8;
    for (uint64_t o = 0; o < limit; o += 1 + limit / 64) {
      elf_eh_frame_output_offset(out, link, s, o);
      elf_eh_offset_adjust(s, o);
    }
    uint64_t buffer_size = s->raw_size > s->size ? s->raw_size : s->size;
    // At least one byte, so the buffer is real even for an empty section.
    std::vector<uint8_t> contents(buffer_size ? buffer_size : 1);
    uint8_t* data = contents.data();
    if (quib_section_full_contents(in, s, &data)) {
      // The output gets exactly the edited size, so any write beyond the new size lands outside
      // `room`.
      std::vector<uint8_t> room(s->size ? s->size : 1);
      output->size = s->size;
      output->contents = room.data();
      output->flags |= QUIB_SEC_IN_MEMORY;
      elf_eh_frame_write(out, link, s, data);
      // `room` dies at the end of this block, so the output must not keep pointing at it.
      output->contents = nullptr;
    }
    elf_link_cookie_free(&cookie, s);
    s->output_section = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session session;
  quib* in = fuzztest::open_elf_object(data, size);
  quib* out = in ? fuzztest::memory_file("elf32-sparc", "fuzz-output") : nullptr;
  if (out) {
    if (quib_format_set(out, QUIB_FORMAT_OBJECT)) {
      quib_link_context link = fuzztest::quiet_link();
      link.output = out;
      link.eh_frame_hdr = 1;
      // Position-independent output exercises the pointers made relative.
      link.output_kind = size % 2 ? QUIB_OUTPUT_SHARED : QUIB_OUTPUT_EXECUTABLE;
      link.link_table = elf_link_table_create(out);
      quib_section* hdr_section = quib_section_create_with_flags(out, ".eh_frame_hdr", QUIB_SEC_HAS_CONTENTS);
      if (link.link_table && hdr_section) {
        elf_link_set_eh_frame_hdr_section(&link, hdr_section);
        // With no .eh_frame at all, every section is fed to the parser instead.
        bool has_eh_frame = quib_section_by_name(in, ".eh_frame") != nullptr;
        exercise(in, out, &link, has_eh_frame);
        if (eh_frame_hdr_info* hdr = elf_eh_frame_hdr_info(&link)) {
          // The collected .eh_frame_hdr rows are freed here, and the pointer is cleared.
          free(hdr->array);
          hdr->array = nullptr;
        }
        if (out->link_table) out->link_table->release_fn(out);
      }
    }
  }
  // The output is closed before the input it was built from.
  if (out) quib_close_without_writing(out);
  if (in) quib_close_without_writing(in);
  return 0;
}
