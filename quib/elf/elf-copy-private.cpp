// The ELF data the generic records do not carry, carried from one file to
// another: file-header flags and OS/ABI bytes, sh_link and sh_info of special
// sections, section types, OS and processor flags, group membership and the
// linked-to section, the program headers, and section indexes of symbols.
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"

namespace {

// True only when both files exist, both have targets of the ELF flavour, and both carry ELF format
// data; each public entry point below returns success without doing anything when this is false.
bool both_elf(const quib* a, const quib* b) {
  return a && b && a->target && b->target && a->target->flavour == QUIB_FLAVOUR_ELF &&
         b->target->flavour == QUIB_FLAVOUR_ELF && a->format_data && b->format_data;
}

// Gives the section's own header as kept in its ELF section data; every caller here relies on that
// data being present.
elf_ishdr* hdr_of(quib_section* section) { return &elf_section_data(section)->own_hdr; }

// SHF_INFO_LINK is masked out so that header comparisons ignore it, since elf_copy_special_links
// sets it on output headers itself.
constexpr uint64_t flags_but_info_link(uint64_t flags) { return flags & ~uint64_t{SHF_INFO_LINK}; }

// Headers match when type, flags other than SHF_INFO_LINK, alignment and entry size are equal;
// size must also agree, except for symbol and string tables, whose sizes may change between input
// and output.
bool headers_match(const elf_ishdr* a, const elf_ishdr* b) {
  return a->sh_type == b->sh_type && flags_but_info_link(a->sh_flags) == flags_but_info_link(b->sh_flags) &&
         a->sh_addralign == b->sh_addralign && a->sh_entsize == b->sh_entsize &&
         (a->sh_type == SHT_SYMTAB || a->sh_type == SHT_STRTAB || a->sh_size == b->sh_size);
}

// The section flags that may differ between an input and its output section in a final link.
constexpr uint32_t LINK_ONLY_FLAGS = QUIB_SEC_LINK_ONCE | QUIB_SEC_LINK_DUPLICATES | QUIB_SEC_RELOC;

// Shared by elf_init_section_private (with a link context) and elf_copy_section_private (without
// one); it always returns true. The output header's type is settled first, then OS and processor
// flags, mbind info, group membership, compression and link order are carried over.
bool section_private(quib* input, quib_section* in_section, quib_section* out_section, quib_link_context* link) {
  elf_section_info* in = elf_section_data(in_section);
  elf_section_info* out = elf_section_data(out_section);
  // A section without ELF data on either side has nothing to carry; this is still success.
  if (!in || !out) return true;
  // A final link is a link whose output is not relocatable; a plain copy (null link) never counts
  // as one.
  bool final_link = link && link->output_kind != QUIB_OUTPUT_RELOCATABLE;
  elf_ishdr* oh = &out->own_hdr;
  const elf_ishdr* ih = &in->own_hdr;
  // The generic types are cleared so that the input's more specific type can take their place in
  // the step below.
  if (oh->sh_type == SHT_PROGBITS || oh->sh_type == SHT_NOTE || oh->sh_type == SHT_NOBITS) oh->sh_type = SHT_NULL;
  // The type and flags a table's name gave the output section do not make an
  // input of another type that table: the input keeps its own.
  if (elf_is_linker_table_type(oh->sh_type) && oh->sh_type != ih->sh_type &&
      !(in_section->flags & QUIB_SEC_LINKER_CREATED)) {
    // Clearing the flags too keeps the table's flags from sticking to an input that is not that
    // table.
    oh->sh_type = SHT_NULL;
    oh->sh_flags = 0;
  }
  // The input's type is taken only when the section flags agree, or, in a final link, when they
  // differ only in LINK_ONLY_FLAGS.
  if (oh->sh_type == SHT_NULL && (in_section->flags == out_section->flags ||
                                  (final_link && ((in_section->flags ^ out_section->flags) & ~LINK_ONLY_FLAGS) == 0)))
    oh->sh_type = ih->sh_type;
  // 0xfff00000 is the union of the ELF OS-specific mask (0x0ff00000) and processor-specific mask
  // (0xf0000000), so those flag bits always pass through.
  oh->sh_flags |= ih->sh_flags & 0xfff00000u;
  // sh_info of an SHF_GNU_MBIND section is copied only when the input's OS/ABI is recorded as
  // using mbind.
  if ((elf_data(input)->osabi_feature_uses & ELF_OSABI_USES_MBIND) && (ih->sh_flags & SHF_GNU_MBIND))
    oh->sh_info = ih->sh_info;
  // Group membership is carried only when the link does not resolve groups itself and the input's
  // group was not created by the linker.
  bool in_linker_group =
      elf_section_extra(in).group_section && (elf_section_extra(in).group_section->flags & QUIB_SEC_LINKER_CREATED);
  if ((!link || !link->resolve_section_groups) && !in_linker_group) {
    oh->sh_flags |= ih->sh_flags & SHF_GROUP;
    const elf_section_info_extra& in_extra = elf_section_extra(in);
    elf_section_set_extra(out_section, &elf_section_info_extra::group_next, in_extra.group_next);
    // The name is also written when the output already has an extra record, so that a stale group
    // name there is replaced by the input's, even an empty one.
    if (in_extra.group_name.name || out->extra) elf_section_extra_for(out_section)->group_name = in_extra.group_name;
  }
  // SHF_COMPRESSED is kept only outside a final link and when the input's contents are not being
  // decompressed on read.
  if (!final_link && !(input->flags & QUIB_F_DECOMPRESS)) oh->sh_flags |= ih->sh_flags & SHF_COMPRESSED;
  if (ih->sh_flags & SHF_LINK_ORDER) {
    oh->sh_flags |= SHF_LINK_ORDER;
    // A link-order section takes over the input's link-order target.
    elf_section_set_extra(out_section, &elf_section_info_extra::link_order_target,
                          elf_section_extra(in).link_order_target);
    // When a target is set and the output section has an owner, that file is flagged as holding
    // link-order sections.
    elf_file_data* owner =
        elf_section_extra(out).link_order_target && out_section->owner ? elf_data(out_section->owner) : nullptr;
    if (owner) owner->link_order_sections = 1;
  }
  out_section->uses_rela = in_section->uses_rela;
  return true;
}

// The program headers of the input copied one for one into the output's plan.
bool copy_plan_from_phdrs(quib* input, quib* output) {
  // Builds one plan record per input program header, keeping types, flags and addresses, with each
  // record listing the output sections of the input sections that lay inside it.
  elf_file_data* in = elf_data(input);
  elf_file_data* out = elf_data(output);
  const elf_iehdr* ih = &in->ehdr;
  // Physical addresses count as meaningful if any header has a nonzero p_paddr; if all are zero
  // none is kept.
  bool paddr_valid = false;
  for (uint32_t i = 0; i < ih->e_phnum; i++)
    if (in->phdrs[i].p_paddr != 0) paddr_valid = true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  // Alignment is kept outright when the backend has no load alignment or its page sizes agree;
  // otherwise only when some PT_LOAD departs from the default, by its alignment or by vaddr and
  // offset not agreeing modulo the page. With a page of 0x1000, vaddr 0x401000 and offset 0x1000
  // agree and so do not trigger it.
  bool align_valid = bed->load_align == 0 || bed->max_page_size == bed->min_page_size;
  for (uint32_t i = 0; i < ih->e_phnum && !align_valid; i++) {
    const elf_iphdr* p = &in->phdrs[i];
    uint64_t page = bed->max_page_size ? bed->max_page_size : 1;
    if (p->p_type == PT_LOAD && (p->p_align != bed->load_align || p->p_vaddr % page != p->p_offset % page))
      align_valid = true;
  }

  // Records are appended straight onto the output's segment plan through this tail pointer.
  elf_segment_plan** tail = &out->output->segment_plan;
  bool phdrs_found = false;
  for (uint32_t i = 0; i < ih->e_phnum; i++) {
    const elf_iphdr* p = &in->phdrs[i];
    std::vector<quib_section*> members;
    for (quib_section* s = input->first_section; s; s = s->next) {
      const elf_ishdr* h = hdr_of(s);
      // A section is a member when its header lies in the segment by elf_section_in_segment and it
      // has an output section; sections without one are dropped from the plan.
      if (elf_section_in_segment(h, p, true, false) && s->output_section) members.push_back(s);
    }
    elf_segment_plan* m = elf_new_segment_plan(output, static_cast<uint32_t>(members.size()));
    // On allocation failure the records already linked stay in the plan.
    if (!m) return false;
    m->p_type = p->p_type;
    m->p_flags = p->p_flags;
    m->p_flags_valid = 1;
    m->p_paddr = p->p_paddr;
    m->p_paddr_valid = paddr_valid;
    m->p_align = p->p_align;
    // PT_GNU_STACK alignment is always kept, whatever the scan above found.
    m->p_align_valid = align_valid || p->p_type == PT_GNU_STACK;
    // Relro and stack segments get their size from p_memsz, since their size need not follow from
    // member sections.
    if (p->p_type == PT_GNU_RELRO || p->p_type == PT_GNU_STACK) {
      m->p_size = p->p_memsz;
      m->p_size_valid = 1;
    }
    // The file header is inside when the segment starts at offset 0 and spans at least e_ehsize
    // bytes.
    m->includes_filehdr = p->p_offset == 0 && p->p_filesz >= ih->e_ehsize;
    if (!phdrs_found) {
      uint64_t table_end = ih->e_phoff + uint64_t{ih->e_phnum} * ih->e_phentsize;
      // The header table is tested only until a PT_LOAD holding it has been found; later segments
      // are not tested at all.
      m->includes_phdrs = p->p_offset <= ih->e_phoff && p->p_offset + p->p_filesz >= table_end;
      if (m->includes_phdrs && p->p_type == PT_LOAD) phdrs_found = true;
    }
    // Lowest LMA among allocated members; it stays all-ones when none is allocated.
    uint64_t lowest = ~uint64_t{0};
    uint32_t opb = quib_file_octets_per_byte(output, nullptr);
    for (uint32_t k = 0; k < members.size(); k++) {
      quib_section* s = members[k];
      quib_section* os = s->output_section;
      m->sections[k] = os;
      if (!(s->flags & QUIB_SEC_ALLOC)) continue;
      if (os->lma < lowest) lowest = os->lma;
      // Each allocated member's position within the segment comes from its file offset when
      // loaded, otherwise from its address; if the LMA offset from p_paddr differs, physical
      // addresses are dropped for this record. With p_paddr 0x1000, p_offset 0 and sh_offset
      // 0x200, the LMA must be 0x1200 (one octet per byte).
      uint64_t in_segment = (s->flags & QUIB_SEC_LOAD) ? hdr_of(s)->sh_offset - p->p_offset : s->vma * opb - p->p_vaddr;
      if (os->lma * opb - p->p_paddr != in_segment) m->p_paddr_valid = 0;
    }
    m->count = static_cast<uint32_t>(members.size());
    if (m->count == 0) {
      // An empty record is placed by the segment's virtual address, converted from octets to
      // bytes.
      m->p_vaddr_offset = p->p_vaddr / opb;
    } else if (m->p_paddr_valid && lowest != ~uint64_t{0}) {
      uint64_t header_bytes =
          (m->includes_filehdr ? ih->e_ehsize : 0) + (m->includes_phdrs ? uint64_t{ih->e_phnum} * ih->e_phentsize : 0);
      // The offset is the gap between where sections start after the headers and the lowest LMA.
      // Example: p_paddr 0x400000, headers 64 + 2*56 = 176 (0xb0), lowest LMA 0x4000b0 gives
      // (0x4000b0) - 0x4000b0 = 0.
      m->p_vaddr_offset = (m->p_paddr + header_bytes) / opb - lowest;
    }
    *tail = m;
    tail = &m->next;
  }
  return true;
}

// Whether the input's program headers still describe the output's sections.
bool program_headers_unchanged(quib* input, quib* output) {
  elf_file_data* in = elf_data(input);
  // A change of target, or a backend that zeroes p_paddr, always sends the headers to be
  // rewritten.
  if (input->target != output->target || elf_backend_of(output)->flags.p_paddr_zero) return false;
  // segment_mark serves as scratch here: each output section reached from an input section is
  // marked, and any unmarked output section at the end is one the input headers never described.
  for (quib_section* s = output->first_section; s; s = s->next) s->segment_mark = 0;
  bool unchanged = true;
  for (uint32_t i = 0; i < in->ehdr.e_phnum && unchanged; i++) {
    const elf_iphdr* p = &in->phdrs[i];
    // An interpreter or dynamic segment with zero p_paddr and p_memsz has to be rebuilt, so it
    // counts as changed.
    if ((p->p_type == PT_INTERP || p->p_type == PT_DYNAMIC) && p->p_paddr == 0 && p->p_memsz == 0) unchanged = false;
    for (quib_section* s = input->first_section; s && unchanged; s = s->next) {
      if (s->output_section) s->output_section->segment_mark = 1;
      if (!elf_section_in_segment(hdr_of(s), p, true, false)) continue;
      quib_section* os = s->output_section;
      // Any difference in flags, addresses, size, raw size or alignment between a member and its
      // output section counts as a change.
      if (!os || os->flags != s->flags || os->lma != s->lma || os->vma != s->vma || os->size != s->size ||
          os->raw_size != s->raw_size || os->align_power != s->align_power)
        unchanged = false;
    }
  }
  // Marks are cleared again so later users of segment_mark start from zero.
  for (quib_section* s = output->first_section; s; s = s->next) {
    if (!s->segment_mark) unchanged = false;
    s->segment_mark = 0;
  }
  return unchanged;
}

// An end that would wrap past 2^64 is clamped to all-ones; start 0xffffffffffffff00 with size
// 0x200 gives 0xffffffffffffffff.
uint64_t saturating_end(uint64_t start, uint64_t size) { return start + size < start ? ~uint64_t{0} : start + size; }

bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  // Half-open ranges overlap when either start lies inside the other; two zero-sized ranges never
  // overlap.
  return (a >= b && a < saturating_end(b, b_size)) || (b >= a && b < saturating_end(a, a_size));
}

bool is_note_in(quib* input, const elf_iphdr* p, const quib_section* s) {
  (void)input;
  // A note section is inside a PT_NOTE segment when its whole file extent lies within the
  // segment's file extent; sections with a negative file position are never inside.
  return p->p_type == PT_NOTE && hdr_of(const_cast<quib_section*>(s))->sh_type == SHT_NOTE && s->filepos >= 0 &&
         static_cast<uint64_t>(s->filepos) >= p->p_offset &&
         saturating_end(static_cast<uint64_t>(s->filepos), s->size) <= saturating_end(p->p_offset, p->p_filesz);
}

bool is_core_note(quib* input, const elf_iphdr* p, const quib_section* s) {
  // Core-file notes have zero VMA and LMA, so they can only be matched by file position.
  return is_note_in(input, p, s) && input->format == QUIB_FORMAT_CORE && s->vma == 0 && s->lma == 0;
}

// Whether an input section belongs to an input segment when the headers are rewritten.
bool in_input_segment(quib* input, const elf_iphdr* p, quib_section* s, bool paddr_zero, uint32_t opb) {
  // Allocated sections are matched by address; the physical address is ignored when the backend
  // zeroes it or the segment's p_paddr is zero. Notes may instead be matched by file position.
  bool fits = (s->flags & QUIB_SEC_ALLOC) &&
              elf_section_fits_segment(s, p, p->p_paddr, p->p_vaddr, opb, paddr_zero || p->p_paddr == 0);
  if (!(fits || is_note_in(input, p, s))) return false;
  // A stack segment never receives sections.
  if (p->p_type == PT_GNU_STACK) return false;
  bool tls = s->flags & QUIB_SEC_THREAD_LOCAL;
  // TLS segments take only thread-local sections, and thread-local sections go only into PT_LOAD
  // or PT_TLS.
  if (p->p_type == PT_TLS && !tls) return false;
  if (tls && p->p_type != PT_LOAD && p->p_type != PT_TLS) return false;
  // An empty section, a .tbss-like one counting as empty, sitting at the very start of a dynamic
  // segment is left out unless it is .dynamic itself.
  if (p->p_type == PT_DYNAMIC) {
    bool tbss_like = tls && !(s->flags & QUIB_SEC_HAS_CONTENTS);
    uint64_t size = tbss_like ? 0 : s->size;
    bool at_start = p->p_paddr ? p->p_paddr == s->lma * opb : p->p_vaddr == s->vma * opb;
    if (size == 0 && at_start && strcmp(s->name, ".dynamic") != 0) return false;
  }
  // A section already placed into a PT_LOAD by an earlier segment is not put into a second one.
  if (p->p_type == PT_LOAD && s->segment_mark) return false;
  // Without an output section the section is removed and never becomes a member.
  return s->output_section != nullptr;
}

uint64_t align_up_power(uint64_t value, uint64_t alignment) {
  // Alignment must be a power of two; 0 and 1 leave the value as it is. 0x1234 aligned to 0x1000
  // gives 0x2000.
  return alignment > 1 ? (value + alignment - 1) & -alignment : value;
}

// The program headers of the input rebuilt around the output's sections.
bool rewrite_plan_from_phdrs(quib* input, quib* output) {
  elf_file_data* in = elf_data(input);
  elf_file_data* out = elf_data(output);
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_iehdr* ih = &in->ehdr;
  uint32_t opb = quib_file_octets_per_byte(output, nullptr);
  bool paddr_zero = bed->flags.p_paddr_zero;
  uint32_t count = ih->e_phnum;
  // A local copy of the headers, so the first scan can retype and grow them without touching the
  // input.
  std::vector<elf_iphdr> segs(in->phdrs, in->phdrs + count);

  // The page size is the largest PT_LOAD alignment when the target is unchanged, skipping
  // alignments over 2^62 with a warning; otherwise, or if none is found, the backend's maximum
  // page size, or 1.
  uint64_t maxpagesize = 0;
  if (input->target == output->target) {
    for (const elf_iphdr& p : segs) {
      if (p.p_type != PT_LOAD) continue;
      if (p.p_align > (uint64_t{1} << 62)) {
        _quib_report("%pB: warning: segment alignment of %#llx is too large", input, p.p_align);
        continue;
      }
      if (p.p_align > maxpagesize) maxpagesize = p.p_align;
    }
  }
  if (maxpagesize == 0) maxpagesize = bed->max_page_size ? bed->max_page_size : 1;

  // Alignment powers above 62 are reset to 0, keeping the 1 << align_power shifts below within 64
  // bits.
  for (quib_section* s = output->first_section; s; s = s->next)
    if (s->align_power > 62) s->align_power = 0;
  // On input sections segment_mark records placement into a PT_LOAD; it is cleared here and again
  // at the end.
  for (quib_section* s = input->first_section; s; s = s->next) s->segment_mark = 0;
  bool paddr_valid = false;
  for (const elf_iphdr& p : segs)
    if (p.p_paddr != 0) paddr_valid = true;

  // First scan: Solaris-style interpreters, relro dropped, overlapping loads merged.
  for (uint32_t i = 0; i < count; i++) {
    elf_iphdr& seg = segs[i];
    // An interpreter segment with zero addresses but file bytes takes its vaddr from the first
    // section with contents lying in its file range.
    if (seg.p_type == PT_INTERP && seg.p_vaddr == 0 && seg.p_paddr == 0 && seg.p_memsz == 0 && seg.p_filesz != 0) {
      for (quib_section* s = input->first_section; s; s = s->next) {
        if (!(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0 || s->filepos < 0) continue;
        uint64_t pos = static_cast<uint64_t>(s->filepos);
        if (pos >= seg.p_offset && saturating_end(pos, s->size) <= saturating_end(seg.p_offset, seg.p_filesz)) {
          seg.p_vaddr = s->vma * opb;
          break;
        }
      }
    }
    // Relro segments are dropped from the rebuilt plan.
    if (seg.p_type == PT_GNU_RELRO) {
      seg.p_type = PT_NULL;
      continue;
    }
    if (seg.p_type != PT_LOAD) continue;
    // Two PT_LOADs overlapping in both virtual and physical ranges are merged: the lower one grows
    // to reach the higher one's end, and the higher one is cleared. Low 0x1000+0x2000 and high
    // 0x2000+0x1800 make low grow by 0x800 in memsz and filesz.
    for (uint32_t j = 0; j < count; j++) {
      elf_iphdr& other = segs[j];
      if (j == i || other.p_type != PT_LOAD ||
          !ranges_overlap(seg.p_vaddr, seg.p_memsz, other.p_vaddr, other.p_memsz) ||
          !ranges_overlap(seg.p_paddr, seg.p_memsz, other.p_paddr, other.p_memsz))
        continue;
      elf_iphdr& low = other.p_vaddr < seg.p_vaddr ? other : seg;
      elf_iphdr& high = other.p_vaddr < seg.p_vaddr ? seg : other;
      uint64_t low_end = saturating_end(low.p_vaddr, low.p_memsz);
      uint64_t high_end = saturating_end(high.p_vaddr, high.p_memsz);
      if (high_end > low_end) {
        low.p_memsz += high_end - low_end;
        low.p_filesz += high_end - low_end;
      }
      high.p_type = PT_NULL;
      if (&high == &seg) {
        // i wraps to all-ones so the loop increment brings it back to 0 and the scan restarts with
        // the merged headers.
        i = static_cast<uint32_t>(-1);  // the current one went: start again
        break;
      }
    }
  }

  elf_segment_plan* first = nullptr;
  elf_segment_plan** tail = &first;
  // The record that holds the header table and had its physical address recomputed; it is shifted
  // once the final record count is known.
  elf_segment_plan* phdr_adjust_record = nullptr;
  uint32_t phdr_adjust_num = 0;
  bool phdrs_found = false;
  const uint64_t phdr_bytes = uint64_t{ih->e_phnum} * ih->e_phentsize;

  for (uint32_t i = 0; i < count; i++) {
    const elf_iphdr* seg = &segs[i];
    // Cleared entries, both the relro segments and the merged loads, produce no record.
    if (seg->p_type == PT_NULL) continue;
    std::vector<quib_section*> members;
    for (quib_section* s = input->first_section; s; s = s->next)
      if (in_input_segment(input, seg, s, paddr_zero, opb)) members.push_back(s);
    uint32_t n = static_cast<uint32_t>(members.size());

    elf_segment_plan* m = elf_new_segment_plan(output, n);
    if (!m) return false;
    m->p_type = seg->p_type;
    m->p_flags = seg->p_flags;
    m->p_flags_valid = 1;
    // Paged PT_LOADs keep an alignment capped at the page size.
    if (m->p_type == PT_LOAD && (input->flags & QUIB_F_PAGED) && maxpagesize > 1 && seg->p_align > 1) {
      m->p_align = seg->p_align < maxpagesize ? seg->p_align : maxpagesize;
      m->p_align_valid = 1;
    }
    m->p_paddr = seg->p_paddr;
    m->p_paddr_valid = paddr_valid;
    m->includes_filehdr = seg->p_offset == 0 && seg->p_filesz >= ih->e_ehsize;
    // Non-load segments are always tested for the header table; loads only until the first one
    // holding it.
    if (!phdrs_found || seg->p_type != PT_LOAD) {
      m->includes_phdrs =
          seg->p_offset <= ih->e_phoff && saturating_end(seg->p_offset, seg->p_filesz) >= ih->e_phoff + phdr_bytes;
      if (seg->p_type == PT_LOAD && m->includes_phdrs) phdrs_found = true;
    }
    uint64_t header_bytes = (m->includes_filehdr ? ih->e_ehsize : 0) + (m->includes_phdrs ? phdr_bytes : 0);

    if (n == 0) {
      // An empty loadable segment with file bytes or zero memory size draws a warning, but is
      // still kept as a record placed by its vaddr.
      if (seg->p_type == PT_LOAD && (seg->p_filesz > 0 || seg->p_memsz == 0))
        _quib_report("%pB: warning: empty loadable segment detected at vaddr=%#llx, is this intentional?", input,
                     seg->p_vaddr);
      m->p_vaddr_offset = seg->p_vaddr / opb;
      *tail = m;
      tail = &m->next;
      continue;
    }

    quib_section* matching = nullptr;
    quib_section* suggested = nullptr;
    uint32_t fitted = 0;
    for (uint32_t k = 0; k < n; k++) {
      quib_section* os = members[k]->output_section;
      // With no meaningful physical addresses, the segment vaddr is taken as p_paddr when the
      // first member's output VMA equals that vaddr plus the headers, aligned to the member.
      if (!m->p_paddr_valid && seg->p_vaddr != 0 && !paddr_zero && k == 0 && os->lma != 0 &&
          align_up_power(seg->p_vaddr + header_bytes, (uint64_t{1} << os->align_power) * opb) == os->vma * opb)
        m->p_paddr = seg->p_vaddr;
      // Fitting members are gathered in order; matching ends up as the fitting one with the lowest
      // LMA, and suggested as the first one that does not fit.
      if (elf_section_fits_segment(os, seg, m->p_paddr, 0, opb, false) || is_core_note(input, seg, members[k]) ||
          (paddr_zero && elf_section_fits_segment(os, seg, seg->p_vaddr, 0, opb, false))) {
        if (!matching || os->lma < matching->lma) matching = os;
        m->sections[fitted++] = os;
      } else if (!suggested) {
        suggested = os;
      }
    }
    // When every member fits, the segment stays as one record.
    if (fitted == n) {
      m->count = n;
      if (m->p_paddr_valid && !paddr_zero) m->p_vaddr_offset = (m->p_paddr + header_bytes) / opb - matching->lma;
      *tail = m;
      tail = &m->next;
      continue;
    }

    // Otherwise the segment is rebuilt from the lowest fitting LMA, or from the first misfit if
    // nothing fit.
    if (!matching) matching = suggested;
    m->p_paddr = matching->lma * opb;
    if (m->includes_phdrs) {
      m->p_paddr -= phdr_bytes;
      phdr_adjust_num = ih->e_phnum;
      phdr_adjust_record = m;
    }
    if (m->includes_filehdr) {
      uint64_t align = uint64_t{1} << matching->align_power;
      m->p_paddr -= ih->e_ehsize;
      if (seg->p_align != 0 && seg->p_align < align) align = seg->p_align;
      // The start is lowered by the headers and aligned down to the smaller of the section's and
      // the segment's alignment. LMA 0x401000, table 0x70 and file header 0x40 give 0x400f50,
      // rounded to 0x400000 with 0x1000 alignment.
      m->p_paddr &= -(align * opb);
    }

    // Each pass fills one record with the still unplaced members that fit its p_paddr; leftovers
    // start a new record at the first one set aside.
    uint32_t placed = 0;
    while (placed < n) {
      m->count = 0;
      suggested = nullptr;
      for (uint32_t k = 0; k < n; k++) {
        quib_section* s = members[k];
        if (!s) continue;
        quib_section* os = s->output_section;
        if (elf_section_fits_segment(os, seg, m->p_paddr, 0, opb, false) || is_core_note(input, seg, s)) {
          if (m->count == 0) {
            uint64_t start =
                m->p_paddr + (m->includes_filehdr ? ih->e_ehsize : 0) + (m->includes_phdrs ? phdr_bytes : 0);
            // The first member of a record must sit exactly at the aligned address after the
            // headers, otherwise the layout cannot be built.
            if (align_up_power(start, (uint64_t{1} << os->align_power) * opb) != os->lma * opb) {
              quib_set_error(QUIB_ERR_SORRY);
              return false;
            }
          } else {
            const quib_section* prev = m->sections[m->count - 1];
            uint64_t prev_end = prev->lma + prev->size;
            // A later member is set aside when it overlaps the previous one or starts on a later
            // page than the one the previous one ends in. With 0x1000 pages, an end of 0x1800 and
            // a start of 0x3000 give 0x2000 < 0x3000, so it is set aside.
            if (align_up_power(prev_end, maxpagesize) < align_up_power(os->lma, maxpagesize) || prev_end > os->lma) {
              if (!suggested) suggested = os;
              continue;
            }
          }
          m->sections[m->count++] = os;
          placed++;
          members[k] = nullptr;
          // Marking sections placed into a load keeps in_input_segment from putting them in
          // another load.
          if (seg->p_type == PT_LOAD) s->segment_mark = 1;
        } else if (!suggested) {
          suggested = os;
        }
      }
      *tail = m;
      tail = &m->next;
      if (placed < n) {
        // A pass that places nothing would repeat for ever: the sections do not fit.
        if (m->count == 0 || !suggested) {
          quib_set_error(QUIB_ERR_SORRY);
          return false;
        }
        m = elf_new_segment_plan(output, n);
        if (!m) return false;
        m->p_type = seg->p_type;
        m->p_flags = seg->p_flags;
        m->p_flags_valid = 1;
        // The next record starts at the LMA of the first member set aside in this pass.
        m->p_paddr = suggested->lma * opb;
        m->p_paddr_valid = paddr_valid;
      }
    }
  }

  // Records beyond the input's header count lengthen the table, so the record holding it moves
  // down by the extra entries. With 7 input headers, 9 records and 56-byte entries it moves down
  // by 112. PT_PHDR is then placed just after that record's file header.
  if (phdr_adjust_record) {
    uint32_t records = 0;
    for (elf_segment_plan* m = first; m; m = m->next) records++;
    if (records > phdr_adjust_num) phdr_adjust_record->p_paddr -= uint64_t{records - phdr_adjust_num} * ih->e_phentsize;
    for (elf_segment_plan* m = first; m; m = m->next)
      if (m->p_type == PT_PHDR) {
        m->p_paddr = phdr_adjust_record->p_paddr + (phdr_adjust_record->includes_filehdr ? ih->e_ehsize : 0);
        break;
      }
  }
  for (quib_section* s = input->first_section; s; s = s->next) s->segment_mark = 0;
  out->output->segment_plan = first;
  return true;
}

}  // namespace

bool elf_copy_private_file_fields(quib* input, quib* output) {
  if (!both_elf(input, output)) return true;
  elf_file_data* in = elf_data(input);
  elf_file_data* out = elf_data(output);
  // e_flags is copied only if the output's flags have not been set already, and then marked as
  // set.
  if (out->output && !out->output->e_flags_set) {
    out->ehdr.e_flags = in->ehdr.e_flags;
    out->output->e_flags_set = 1;
  }
  out->gp = in->gp;
  out->ehdr.e_ident[EI_OSABI] = in->ehdr.e_ident[EI_OSABI];
  // A zero ABI version leaves the output's own value.
  if (in->ehdr.e_ident[EI_ABIVERSION]) out->ehdr.e_ident[EI_ABIVERSION] = in->ehdr.e_ident[EI_ABIVERSION];
  _quib_elf_copy_obj_attributes(input, output);

  // Carrying special section links needs the header tables of both files.
  if (!in->shdrs || !out->shdrs) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  for (uint32_t i = 1; i < out->shdr_count; i++) {
    elf_ishdr* oh = out->shdrs[i];
    // Only NOBITS sections and types at SHT_LOOS and above are handled, and only when non-empty
    // and with sh_link or sh_info still zero.
    if (!oh || !(oh->sh_type == SHT_NOBITS || oh->sh_type >= SHT_LOOS) || oh->sh_size == 0 ||
        (oh->sh_link && oh->sh_info))
      continue;
    bool done = false;
    bool tried_same_section = false;
    // The first input section that maps to this output section is tried first; no other such
    // section is tried.
    for (uint32_t j = 1; j < in->shdr_count && !tried_same_section; j++) {
      const elf_ishdr* ih = in->shdrs[j];
      if (!ih || !ih->section || !oh->section || ih->section->output_section != oh->section) continue;
      tried_same_section = true;
      done = elf_copy_special_links(input, output, ih, oh, i);
    }
    bool matched = done;
    // Failing that, any input header with the same type, flags, alignment, size and address whose
    // link or info fields differ from the output's; matched is set even if the copy fails.
    for (uint32_t j = 1; j < in->shdr_count && !done; j++) {
      const elf_ishdr* ih = in->shdrs[j];
      if (!ih || !(oh->sh_type == SHT_NOBITS || ih->sh_type == oh->sh_type) ||
          flags_but_info_link(ih->sh_flags) != flags_but_info_link(oh->sh_flags) ||
          ih->sh_addralign != oh->sh_addralign || ih->sh_entsize != oh->sh_entsize || ih->sh_size != oh->sh_size ||
          ih->sh_addr != oh->sh_addr || (ih->sh_link == oh->sh_link && ih->sh_info == oh->sh_info))
        continue;
      matched = true;
      done = elf_copy_special_links(input, output, ih, oh, i);
    }
    // When no input header matched, OS-specific types go to the backend with a null input header.
    if (!matched && oh->sh_type >= SHT_LOOS)
      (void)elf_backend_copy_special_section_fields(bed, input, output, nullptr, oh);
  }
  return true;
}

bool elf_copy_special_links(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr,
                            uint32_t section_number) {
  // For NOBITS, only the fields still zero are filled from the input, and this always succeeds.
  if (out_hdr->sh_type == SHT_NOBITS) {
    if (out_hdr->sh_link == 0) out_hdr->sh_link = in_hdr->sh_link;
    if (out_hdr->sh_info == 0) out_hdr->sh_info = in_hdr->sh_info;
    return true;
  }
  const elf_backend_hooks* bed = elf_backend_of(output);
  // A backend that handles the section itself ends the work here.
  if (elf_backend_copy_special_section_fields(bed, input, output, in_hdr, out_hdr)) return true;
  elf_file_data* in = elf_data(input);
  bool result = false;
  if (in_hdr->sh_link) {
    // An sh_link outside the input's table, or naming a missing header, is reported and fails the
    // whole copy.
    if (in_hdr->sh_link >= in->shdr_count || !in->shdrs[in_hdr->sh_link]) {
      _quib_report("%pB: invalid sh_link field (%d) in section number %d", input, static_cast<int32_t>(in_hdr->sh_link),
                   static_cast<int32_t>(section_number));
      return false;
    }
    // The linked-to input section is found in the output by matching its header, trying the same
    // index first.
    uint32_t link = elf_find_matching_header(output, in->shdrs[in_hdr->sh_link], in_hdr->sh_link);
    if (link) {
      out_hdr->sh_link = link;
      result = true;
    } else {
      _quib_report("%pB: failed to find link section for section %d", output, static_cast<int32_t>(section_number));
    }
  }
  if (in_hdr->sh_info) {
    // sh_info with SHF_INFO_LINK names a section and is mapped like sh_link; otherwise it is
    // copied as a plain number.
    if (in_hdr->sh_flags & SHF_INFO_LINK) {
      uint32_t info = in_hdr->sh_info < in->shdr_count && in->shdrs[in_hdr->sh_info]
                          ? elf_find_matching_header(output, in->shdrs[in_hdr->sh_info], in_hdr->sh_info)
                          : 0;
      if (!info) {
        _quib_report("%pB: failed to find info section for section %d", output, static_cast<int32_t>(section_number));
        // A failed lookup keeps whatever the sh_link step achieved as the result.
        return result;
      }
      out_hdr->sh_flags |= SHF_INFO_LINK;
      out_hdr->sh_info = info;
    } else {
      out_hdr->sh_info = in_hdr->sh_info;
    }
    result = true;
  }
  return result;
}

uint32_t elf_find_matching_header(quib* output, const elf_ishdr* in_hdr, uint32_t hint) {
  // A null header is a caller error: the code asserts, and otherwise returns 0, meaning not found.
  if (!in_hdr) {
    quib_assert(false);
    return 0;
  }
  elf_file_data* out = elf_data(output);
  // The hint is checked first; the scan then starts at 1, since index 0 is the null section, and
  // takes the first match.
  if (hint && hint < out->shdr_count && out->shdrs[hint] && headers_match(out->shdrs[hint], in_hdr)) return hint;
  for (uint32_t i = 1; i < out->shdr_count; i++)
    if (out->shdrs[i] && headers_match(out->shdrs[i], in_hdr)) return i;
  return 0;
}

bool elf_init_section_private(quib* input, quib_section* in_section, quib* output, quib_section* out_section,
                              quib_link_context* link) {
  if (!both_elf(input, output)) return true;
  // A null link context is accepted here too, and counts as no final link.
  return section_private(input, in_section, out_section, link);
}

bool elf_copy_section_private(quib* input, quib_section* in_section, quib* output, quib_section* out_section) {
  if (!both_elf(input, output)) return true;
  elf_section_info* in = elf_section_data(in_section);
  elf_section_info* out = elf_section_data(out_section);
  if (!in || !out) return true;
  // sh_info of symbol tables (first non-local symbol) and of version tables (entry count) keeps
  // its meaning only for these types, so only they copy it before the shared step.
  out->own_hdr.sh_entsize = in->own_hdr.sh_entsize;
  uint32_t type = in->own_hdr.sh_type;
  if (type == SHT_SYMTAB || type == SHT_DYNSYM || type == SHT_GNU_VERNEED || type == SHT_GNU_VERDEF)
    out->own_hdr.sh_info = in->own_hdr.sh_info;
  return section_private(input, in_section, out_section, nullptr);
}

bool elf_copy_group_links(quib* file, quib_section* discarded) {
  for (quib_section* group = file->first_section; group; group = group->next) {
    elf_section_info* ginfo = elf_section_data(group);
    if (!ginfo || ginfo->own_hdr.sh_type != SHT_GROUP) continue;
    // A group's contents are a 4-byte flag word and one 4-byte entry per member; removed counts
    // the bytes of entries that drop out. Members form a ring, and the walk stops on returning to
    // the first.
    quib_section* first = elf_section_extra(ginfo).group_next;
    uint64_t removed = 0;
    for (quib_section* m = first; m;) {
      elf_section_info* minfo = elf_section_data(m);
      // A null discarded, as from elf_copy_header_private, means sections without an output
      // section count as discarded.
      bool group_kept = group->output_section != discarded;
      // A member kept while its group goes loses its group flag and group name in the output.
      if (m->output_section != discarded && !group_kept) {
        if (m->output_section) {
          hdr_of(m->output_section)->sh_flags &= ~uint64_t{SHF_GROUP};
          elf_section_extra_for(m->output_section)->group_name.name = nullptr;
        }
      } else if (m->output_section == discarded && group_kept) {
        // A member removed from a kept group takes its entry with it, plus one for each of its
        // relocation sections marked as group members.
        removed += 4;
        if (minfo->rel.hdr && (minfo->rel.hdr->sh_flags & SHF_GROUP)) removed += 4;
        if (minfo->rela.hdr && (minfo->rela.hdr->sh_flags & SHF_GROUP)) removed += 4;
      } else {
        // Otherwise, empty relocation sections of the member drop out of the group.
        if (minfo->rel.hdr && minfo->rel.hdr->sh_size == 0) removed += 4;
        if (minfo->rela.hdr && minfo->rela.hdr->sh_size == 0) removed += 4;
      }
      m = elf_section_extra(minfo).group_next;
      if (m == first) break;
    }
    if (removed == 0) continue;
    quib_section* target = discarded ? group : group->output_section;
    if (!target) continue;
    if (discarded) {
      // raw_size keeps the original size, so repeated calls subtract from it rather than from an
      // already reduced size.
      if (group->raw_size == 0) group->raw_size = group->size;
      target->size = group->raw_size > removed ? group->raw_size - removed : 0;
    } else {
      target->size = target->size > removed ? target->size - removed : 0;
    }
    // At 4 bytes or less only the flag word is left, so the group is emptied and excluded.
    if (target->size <= 4) {
      target->size = 0;
      target->flags |= QUIB_SEC_EXCLUDE;
    }
  }
  return true;
}

bool elf_copy_header_private(quib* input, quib* output) {
  if (!both_elf(input, output)) return true;
  elf_file_data* in = elf_data(input);
  elf_file_data* out = elf_data(output);
  // A plan is built only when the output has none and the input has program headers; unchanged
  // headers are copied as they stand, otherwise rebuilt around the output's sections.
  if (out->output && !out->output->segment_plan && in->phdrs && in->ehdr.e_phnum) {
    bool copied = program_headers_unchanged(input, output) ? copy_plan_from_phdrs(input, output)
                                                           : rewrite_plan_from_phdrs(input, output);
    if (!copied) return false;
  }
  return elf_copy_group_links(input, nullptr);
}

bool elf_copy_symbol_private(quib* input, quib_symbol* in_symbol, quib* output, quib_symbol* out_symbol) {
  if (!both_elf(input, output)) return true;
  const elf_isym* isym = elf_symbol_fields(in_symbol);
  // Only symbols in the absolute section with a nonzero st_shndx are handled; indexes of the
  // symbol, dynamic symbol, string, section-name and extended-index tables become placeholders,
  // since these tables get new indexes in the output.
  if (!isym || !quib_is_abs_section(in_symbol->section) || isym->st_shndx == 0) return true;
  if (!elf_symbol_fields(out_symbol)) return true;
  elf_file_data* in = elf_data(input);
  uint32_t shndx = isym->st_shndx;
  if (shndx == in->symtab_index)
    shndx = SHN_PLACEHOLDER_SYMTAB;
  else if (shndx == in->dynsym_index)
    shndx = SHN_PLACEHOLDER_DYNSYM;
  else if (in->output && shndx == in->output->strtab_index)
    shndx = SHN_PLACEHOLDER_STRTAB;
  else if (in->output && shndx == in->output->shstrtab_index)
    shndx = SHN_PLACEHOLDER_SHSTRTAB;
  else
    for (const elf_shndx_table* t = in->shndx_tables; t; t = t->next)
      if (shndx == t->index) shndx = SHN_PLACEHOLDER_SYMTAB_SHNDX;
  // Any other index is stored unchanged.
  static_cast<elf_symbol*>(out_symbol)->internal.st_shndx = shndx;
  return true;
}
