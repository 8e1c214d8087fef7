// .sframe sections in the link.  After layout each input section mapped to the
// output ".sframe" is decoded and the relocation of every function descriptor
// recorded, and descriptors of discarded code are marked; the final link then
// hands each relocated input to the merge instead of copying it, and the
// .sframe family writes the link's encoder as one sorted section at the end.
#include "quib/elflink/elf-sframe.h"

#include <cstdlib>
#include <cstring>

#include "quib/core/byteorder.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "sframe/sframe.h"

namespace {

bool relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }

// Requires format_data as well as the ELF flavour, because callers go on to read elf_data of the
// file.
bool is_elf_file(const quib* f) { return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format_data; }

// Null unless parse has marked the section as SFrame, so later passes skip sections that were
// never parsed or were skipped.
elf_sframe_section_info* info_of(const quib_section* s) {
  return s->sec_info_type == QUIB_SEC_INFO_SFRAME ? quib_section_extra_of(s).merge_info.sframe : nullptr;
}

// A linker-made section without relocations: its descriptors are never edited.
bool made_without_relocs(const quib_section* s) { return (s->flags & QUIB_SEC_LINKER_CREATED) && s->reloc_count == 0; }

sframe_encoder_ctx* encoder_of(const elf_link_table* table) {
  return static_cast<sframe_encoder_ctx*>(table->sframe_encoder);
}

void report_unparsed(quib* input, quib_section* section) {
  _quib_report("error in %pB(%pA); no .sframe will be created", input, section);
}

enum class parse_result { parsed, skipped, malformed };

// Decodes the section once, only to learn the descriptor count and where the descriptors start. It
// then records, for each descriptor, the offset and index of its start-address relocation. Only
// misplaced relocations give malformed, which callers treat as fatal; other failures report and
// give skipped.
parse_result parse(quib* input, quib_section* section, elf_reloc_cookie* cookie) {
  // Checking for QUIB_SEC_INFO_NONE also stops a section that was already parsed (now of SFrame
  // kind) from being parsed a second time.
  if (section->size == 0 || !(section->flags & QUIB_SEC_HAS_CONTENTS) || section->sec_info_type != QUIB_SEC_INFO_NONE ||
      (section->output_section && quib_is_abs_section(section->output_section)))
    return parse_result::skipped;
  uint8_t* contents = nullptr;
  // The contents are freed even when the read fails, since the call may have allocated them.
  if (!quib_section_malloc_contents(input, section, &contents)) {
    free(contents);
    report_unparsed(input, section);
    return parse_result::skipped;
  }
  int err = 0;
  sframe_decoder_ctx* decoder = sframe_decode(contents, section->size, &err);
  uint32_t count = sframe_decoder_fde_count(decoder);
  // Where the decoder found the descriptors: their start fields are where
  // the relocations must be.
  uint64_t fdes_at = sframe_decoder_header_size(decoder);
  // Only the count and the header size are needed, so the decoder is released before the error
  // check and both paths free it.
  sframe_decoder_release(&decoder);
  free(contents);
  if (err != 0) {
    report_unparsed(input, section);
    return parse_result::skipped;
  }
  auto* info = static_cast<elf_sframe_section_info*>(quib_pool_zalloc(input, sizeof(elf_sframe_section_info)));
  // The extra byte keeps the request non-zero for a section with no descriptors.
  auto* fdes =
      static_cast<elf_sframe_fde_info*>(quib_pool_zalloc(input, uint64_t{count} * sizeof(elf_sframe_fde_info) + 1));
  if (!info || !fdes) {
    report_unparsed(input, section);
    return parse_result::skipped;
  }
  info->fde_count = count;
  info->fdes = fdes;
  if (!made_without_relocs(section)) {
    // Each descriptor's start address carries exactly one relocation, in
    // descriptor order; a section with fewer, or with one elsewhere, cannot
    // be merged safely.
    for (uint32_t i = 0; i < count; i++, cookie->reloc++) {
      // Say the header is 28 bytes and descriptors are 20. Descriptor 2 then needs its relocation
      // at 28 + 2*20 = 68, and the cookie must still have one left.
      if (cookie->reloc >= cookie->reloc_end || cookie->reloc->r_offset != fdes_at + uint64_t{SFRAME_FDE_SIZE} * i)
        return _quib_fail(QUIB_ERR_BAD_VALUE,
                          "%pB(%pA): .sframe function descriptor %u has no relocation of its start address", input,
                          section, i),
               parse_result::malformed;
      fdes[i].reloc_offset = static_cast<uint32_t>(cookie->reloc->r_offset);
      // The index into the section's relocations lets elf_sframe_discard move the cookie straight
      // back to this relocation.
      fdes[i].reloc_index = static_cast<uint32_t>(cookie->reloc - cookie->relocs);
    }
    // Each relocation was used by one descriptor, and none are left over.
    quib_assert(cookie->reloc == cookie->reloc_end);
  }
  // Setting the info and the kind together makes info_of find the info and makes a later parse
  // skip the section.
  quib_section_extra_for(section)->merge_info.sframe = info;
  section->sec_info_type = QUIB_SEC_INFO_SFRAME;
  return parse_result::parsed;
}

// The start address of descriptor i relative to the output section, from the
// relocated contents (0 in a relocatable output, whose relocations set it);
// false when the field lies outside them.
bool start_address(quib* output, quib_link_context* link, quib_section* section, const uint8_t* contents,
                   const elf_sframe_section_info* info, const sframe_decoder_ctx* decoder, uint32_t i, int32_t* start) {
  if (relocatable(link)) {
    // The relocation carries the address; equal starts keep the descriptors
    // in the order merged, which is where the relocations are put.
    *start = 0;
    return true;
  }
  // The contents are already relocated, so they are read in the output's byte order.
  bool big = quib_file_data_order(output) == QUIB_ENDIAN_BIG;
  auto read32 = [&](uint64_t at) {
    return static_cast<int32_t>(big ? quib_get_be32(contents + at) : quib_get_le32(contents + at));
  };
  uint64_t r;
  int64_t value;
  // The value at the start field is relative to that field. Adding the field's offset in the
  // output section makes it relative to the output section. For example, a field at r=28 in a
  // section at output_offset 0x100 that holds -0x80 gives a start of 0x11C-0x80 = 0x9C.
  if (!made_without_relocs(section)) {
    r = info->fdes[i].reloc_offset;
    if (r + 4 > section->size) return false;
    value = read32(r);
  } else {
    // In a linker-made section the first descriptor's field sits right after the header.
    // Descriptor 1's field is added to descriptor 0's value, so it holds a distance from
    // descriptor 0's start.
    quib_assert(info->fde_count <= 2);
    r = sframe_decoder_header_size(decoder);
    uint64_t field = r + uint64_t{SFRAME_FDE_SIZE} * i;
    if (field + 4 > section->size) return false;
    value = read32(r);
    if (i > 0) value += read32(field);
  }
  *start = static_cast<int32_t>(value + static_cast<int64_t>(section->output_offset + r));
  return true;
}

}  // namespace

// Skipped and malformed both give false here; only elf_sframe_discard_inputs tells them apart.
bool elf_sframe_parse(quib* input, quib_link_context*, quib_section* section, elf_reloc_cookie* cookie) {
  return parse(input, section, cookie) == parse_result::parsed;
}

// Walks the descriptors in order and moves the cookie to each one's saved relocation by
// reloc_index, so in_discarded looks at that descriptor's own relocation. kept_before counts the
// earlier descriptors that are not discarded; a discarded flag set by an earlier call still
// counts. For example, keep, drop, keep gives 0, 1, 1. Linker-made sections have no relocations to
// test, so they report no change.
bool elf_sframe_discard(quib_section* section, bool (*in_discarded)(uint64_t offset, elf_reloc_cookie* cookie),
                        elf_reloc_cookie* cookie) {
  elf_sframe_section_info* info = info_of(section);
  if (!info || made_without_relocs(section)) return false;
  bool changed = false;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < info->fde_count; i++) {
    cookie->reloc = cookie->relocs + info->fdes[i].reloc_index;
    if (in_discarded(info->fdes[i].reloc_offset, cookie)) {
      info->fdes[i].discarded = 1;
      changed = true;
    }
    info->fdes[i].kept_before = kept;
    kept += !info->fdes[i].discarded;
  }
  return changed;
}

namespace {

// The output .sframe, as the link table recorded it.
quib_section* output_sframe(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  return table ? table->output_sections.sframe : nullptr;
}

}  // namespace

bool elf_sframe_note_output(quib* output, quib_link_context* link) {
  quib_section* os = output_sframe(link);
  if (!os || !is_elf_file(output) || !elf_data(output)->output) return false;
  elf_data(output)->output->sframe_section = os;
  return true;
}

// Parses and marks each ELF object's non-empty section bound to the output .sframe, with a fresh
// cookie per section. A malformed section fails the pass only after its cookie is freed. The
// output is noted only when some input section was seen.
int elf_sframe_discard_inputs(quib* output, quib_link_context* link) {
  quib_section* os = output_sframe(link);
  if (!os) return 0;
  bool any = false;
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_file(input) || input->format != QUIB_FORMAT_OBJECT) continue;
    for (quib_section* s = input->first_section; s; s = s->next) {
      if (s->output_section != os || s->size == 0) continue;
      any = true;
      elf_reloc_cookie cookie{};
      if (!elf_link_cookie_init(&cookie, link, s)) return -1;
      parse_result r = parse(input, s, &cookie);
      if (r == parse_result::parsed) elf_sframe_discard(s, elf_link_reloc_in_discarded, &cookie);
      elf_link_cookie_free(&cookie, s);
      if (r == parse_result::malformed) return -1;
    }
  }
  if (any && !elf_sframe_note_output(output, link)) return -1;
  return 0;
}

// Decodes the relocated contents again and appends each kept descriptor, with its output-relative
// start and its frame row entries, to the link's encoder. The first call makes the encoder from
// that input's ABI and fixed offsets; later inputs must match its ABI and be version 2.
bool elf_sframe_merge(quib* output, quib_link_context* link, quib_section* section, const uint8_t* contents) {
  elf_link_table* table = elf_link_table_of(link);
  elf_sframe_section_info* info = info_of(section);
  if (!table || !info || !contents) return false;
  int err = 0;
  sframe_decoder_ctx* decoder = sframe_decode(contents, section->size, &err);
  if (!decoder) return false;
  bool ok = true;
  sframe_encoder_ctx* encoder = encoder_of(table);
  if (!encoder) {
    uint8_t abi = sframe_decoder_abi_arch(decoder);
    // An ABI of 0 leaves the encoder null. The table keeps null, so the next section tries to
    // create it again.
    if (abi != 0)
      encoder = sframe_encoder_create(SFRAME_VERSION_2, 0, abi, sframe_decoder_fixed_fp_offset(decoder),
                                      sframe_decoder_fixed_ra_offset(decoder), &err);
    table->sframe_encoder = encoder;
    ok = encoder != nullptr;
  }
  if (ok && !table->output_sections.sframe) ok = false;
  if (ok && sframe_decoder_abi_arch(decoder) != sframe_encoder_abi_arch(encoder)) {
    _quib_report("input SFrame sections with different abi prevent .sframe generation");
    ok = false;
  }
  if (ok && (sframe_decoder_version(decoder) != SFRAME_VERSION_2 ||
             sframe_decoder_version(decoder) != sframe_encoder_version(encoder))) {
    _quib_report("input SFrame sections with different format versions prevent .sframe generation");
    ok = false;
  }
  uint32_t count = sframe_decoder_fde_count(decoder);
  // fdes is indexed by descriptor number, so the count must equal the one parse recorded.
  if (ok && count != info->fde_count) {
    quib_assert(false);
    ok = false;
  }
  for (uint32_t i = 0; ok && i < count; i++) {
    uint32_t fres = 0, size = 0;
    int32_t decoded = 0, start = 0;
    uint8_t fde_info = 0, rep_size = 0;
    // A descriptor the decoder cannot return is skipped, and so is one marked discarded.
    if (sframe_decoder_fde_at(decoder, i, &fres, &size, &decoded, &fde_info, &rep_size) != 0) continue;
    if (info->fdes[i].discarded) continue;
    if (!start_address(output, link, section, contents, info, decoder, i, &start)) {
      quib_assert(false);
      ok = false;
      break;
    }
    if (sframe_encoder_append_fde_rep(encoder, start, size, fde_info, rep_size) != 0) {
      quib_assert(false);
      continue;
    }
    // The index of the descriptor just appended, which receives its row entries.
    uint32_t at = sframe_encoder_fde_count(encoder) - 1;
    for (uint32_t k = 0; k < fres; k++) {
      sframe_frame_row_entry fre{};
      if (sframe_decoder_fre_at(decoder, i, k, &fre) != 0) continue;
      if (sframe_encoder_append_fre(encoder, at, &fre) != 0) quib_assert(false);
    }
  }
  // The encoder stays in the table for later sections and for elf_sframe_release.
  sframe_decoder_release(&decoder);
  return ok;
}

// Only relocatable outputs, sections with relocated descriptors, and offsets that land exactly on
// a descriptor's start field are remapped; every other offset is returned as it is.
int64_t elf_sframe_output_offset(quib*, quib_link_context* link, quib_section* section, uint64_t offset) {
  elf_sframe_section_info* info = info_of(section);
  elf_link_table* table = elf_link_table_of(link);
  if (!info || !table || !relocatable(link) || made_without_relocs(section) || info->fde_count == 0)
    return static_cast<int64_t>(offset);
  // The descriptors' start fields follow one another from the first one's.
  uint64_t first = info->fdes[0].reloc_offset;
  if (offset < first || (offset - first) % SFRAME_FDE_SIZE != 0 ||
      (offset - first) / SFRAME_FDE_SIZE >= info->fde_count)
    return static_cast<int64_t>(offset);
  const elf_sframe_fde_info& fde = info->fdes[(offset - first) / SFRAME_FDE_SIZE];
  if (fde.discarded) return -2;
  // Relocations are placed before the section is merged: its descriptors
  // follow those the encoder holds.
  uint64_t slot = uint64_t{sframe_encoder_fde_count(encoder_of(table))} + fde.kept_before;
  int64_t at =
      static_cast<int64_t>(SFRAME_HEADER_SIZE + SFRAME_FDE_SIZE * slot) - static_cast<int64_t>(section->output_offset);
  // -1 and -2 are reserved results, so a real offset must never take either value.
  quib_assert(at != -1 && at != -2);
  return at;
}

bool elf_sframe_present(quib_link_context* link) {
  quib_section* os = output_sframe(link);
  if (!os) return false;
  for (quib* input = link->first_input; input; input = input->next_input)
    for (quib_section* s = input->first_section; s; s = s->next)
      if (s->output_section == os && s->size > SFRAME_HEADER_SIZE) return true;
  return false;
}

void elf_sframe_release(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  sframe_encoder_ctx* encoder = encoder_of(table);
  sframe_encoder_release(&encoder);
  // Cleared so that a later check or second release sees no encoder.
  table->sframe_encoder = nullptr;
}
