// The .sframe family: the output .sframe, whose inputs the final link merges
// into the link's encoder as it relocates them (its size is theirs until
// then), written as one sorted section that may be shorter.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-sframe.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink.h"
#include "sframe/sframe.h"

bool elf_sframe_write(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !table->output_sections.sframe) return true;
  auto* encoder = static_cast<sframe_encoder_ctx*>(table->sframe_encoder);
  if (!encoder) return true;
  quib_section* os = table->output_sections.sframe;
  size_t size = 0;
  int err = 0;
  const uint8_t* data = sframe_encoder_serialize(encoder, &size, &err);
  bool ok = data != nullptr && size <= os->size;
  if (ok) {
    os->size = size;
    ok = quib_section_set_contents(output, os, data, 0, size);
    // Also in a relocatable output: bytes past the merged section would make
    // it undecodable.
    if (ok) elf_section_data(os)->own_hdr.sh_size = size;
  }
  sframe_encoder_release(&encoder);
  table->sframe_encoder = nullptr;
  return ok;
}

namespace {

bool write_sframe(elf_family_pass* pass) { return elf_sframe_write(pass->output, pass->link); }

}  // namespace

constinit const elf_section_family elf_family_sframe = {
    .name = "sframe",
    .write = write_sframe,
};
