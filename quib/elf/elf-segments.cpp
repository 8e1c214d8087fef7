// The segment plan of an ELF output: the estimate of the program-header count,
// the cutting of the allocated sections into PT_LOAD segments and the special
// segments after them, the two sort orders used with plans, and the tests
// whether a section lies in (or fits) a segment.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"

namespace {

uint32_t section_type(const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  return info ? info->own_hdr.sh_type : SHT_NULL;
}
uint64_t section_sh_flags(const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  return info ? info->own_hdr.sh_flags : 0;
}
uint32_t section_sh_info(const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  return info ? info->own_hdr.sh_info : 0;
}

// A note section counts only when it is also loaded. The estimate in get_program_header_size and
// the PT_NOTE builder both use this test, so they pick the same notes.
bool is_loaded_note(const quib_section* s) { return (s->flags & QUIB_SEC_LOAD) && section_type(s) == SHT_NOTE; }
// A .tbss-like section: thread-local without the load flag.
bool is_tbss(const quib_section* s) {
  // Both bits are masked and compared with the thread-local bit alone, so a loaded thread-local
  // section (.tdata-like) does not match.
  return (s->flags & (QUIB_SEC_THREAD_LOCAL | QUIB_SEC_LOAD)) == QUIB_SEC_THREAD_LOCAL;
}

uint64_t address_mask(quib* file) {
  int32_t bits = quib_file_bits_per_address(file);
  // A width of zero or less, or of 64 or more, gives all ones, because shifting by 64 would be
  // undefined. A width of 32 gives 0xffffffff.
  return bits <= 0 || bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// The alignment must be a power of two for -alignment to act as the mask. For example, 0x1003
// aligned to 0x1000 gives 0x2002 & ~0xfff = 0x2000, and 0 stays 0.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & -alignment; }

uint64_t page_size_for(quib* output, quib_link_context* link) {
  // The link's max page size wins over the backend's. If both are zero the result is 1, so the
  // masks and divisions by page that follow stay defined.
  uint64_t page = link && link->max_page_size ? link->max_page_size : elf_backend_of(output)->max_page_size;
  return page ? page : 1;
}

// Returns the smallest log with 2^log >= value, capped at 63. For example, 4096 gives 12, 4097
// gives 13, and both 0 and 1 give 0.
uint32_t log2_ceiling(uint64_t value) {
  uint32_t log = 0;
  while (log < 63 && (uint64_t{1} << log) < value) log++;
  return log;
}

// tail always points at the next-field to fill: first the list head, then each new record's next.
// Appending therefore takes constant time and keeps records in creation order.
void append(elf_segment_plan**& tail, elf_segment_plan* record) {
  *tail = record;
  tail = &record->next;
}

// A record of a type holding one section.
elf_segment_plan* single_section_segment(quib* output, uint32_t type, quib_section* section) {
  // Room for exactly one section pointer. A null result means the pool ran out, and it passes
  // straight up.
  elf_segment_plan* m = elf_new_segment_plan(output, 1);
  if (!m) return nullptr;
  m->p_type = type;
  m->count = 1;
  m->sections[0] = section;
  return m;
}

// An explicit physical address wins. An empty record sorts at 0. Otherwise the first section's lma
// plus the vaddr offset is scaled to octets, so it compares like with like against p_paddr values,
// which are stored in octets.
uint64_t plan_load_address(const elf_segment_plan* m) {
  if (m->p_paddr_valid) return m->p_paddr;
  if (m->count == 0) return 0;
  const quib_section* first = m->sections[0];
  return (first->lma + m->p_vaddr_offset) * quib_file_octets_per_byte(first->owner, first);
}

// The PT_TLS record, or the listing of the sections that break the run.
bool add_tls_segment(quib* output, elf_segment_plan**& tail) {
  // First pass: count the thread-local sections anywhere in the list and remember the earliest
  // one.
  quib_section* first = nullptr;
  uint32_t count = 0;
  for (quib_section* s = output->first_section; s; s = s->next)
    if (s->flags & QUIB_SEC_THREAD_LOCAL) {
      if (!first) first = s;
      count++;
    }
  if (!first) return true;
  elf_segment_plan* m = elf_new_segment_plan(output, count);
  if (!m) return false;
  m->p_type = PT_TLS;
  m->p_flags = PF_R;
  m->p_flags_valid = 1;
  quib_section* s = first;
  // Second pass: the counted sections must follow first one after another. For tdata, data, tbss
  // the count is 2 and the second step lands on data, which triggers the report.
  for (uint32_t i = 0; i < count; i++, s = s->next) {
    if (!s || !(s->flags & QUIB_SEC_THREAD_LOCAL)) {
      _quib_report("%pB: TLS sections are not adjacent:", output);
      uint32_t listed = 0;
      // Walks from the first TLS section until every counted one has been listed, marking the
      // non-TLS sections that sit between them.
      for (quib_section* t = first; t && listed < count; t = t->next) {
        if (t->flags & QUIB_SEC_THREAD_LOCAL) {
          _quib_report("\t    TLS: %pA", t);
          listed++;
        } else {
          _quib_report("\tnon-TLS: %pA", t);
        }
      }
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    m->sections[i] = s;
  }
  // count is set, and the record linked, only once every slot is filled.
  m->count = count;
  append(tail, m);
  return true;
}

// One PT_NOTE per run of loaded notes of one alignment that follow each other.
bool add_note_segments(quib* output, elf_segment_plan**& tail) {
  for (quib_section* s = output->first_section; s; s = s->next) {
    if (!is_loaded_note(s)) continue;
    uint32_t count = 1;
    quib_section* last = s;
    // The run grows while the next section is a loaded note with the same alignment that starts
    // exactly at the previous end rounded up to that alignment. For example, with align_power 2,
    // lma 0x100 and size 0x15 give end 0x115, rounded to 0x118, so the next note must start at
    // 0x118.
    while (last->next && is_loaded_note(last->next) && last->next->align_power == s->align_power) {
      uint64_t end = last->lma + last->size / quib_file_octets_per_byte(output, last);
      if (last->next->lma != align_up(end, uint64_t{1} << s->align_power)) break;
      last = last->next;
      count++;
    }
    elf_segment_plan* m = elf_new_segment_plan(output, count);
    if (!m) return false;
    m->p_type = PT_NOTE;
    m->count = count;
    quib_section* t = s;
    for (uint32_t i = 0; i < count; i++, t = t->next) {
      quib_assert(!(t->flags & QUIB_SEC_THREAD_LOCAL));
      m->sections[i] = t;
    }
    append(tail, m);
    // Jumping to the run's last section makes the loop continue after the run, so each note lands
    // in exactly one record.
    s = last;
  }
  return true;
}

bool add_mbind_segments(quib* output, elf_segment_plan**& tail) {
  for (quib_section* s = output->first_section; s; s = s->next) {
    // Sections whose sh_info is above the maximum are skipped silently here; the header estimate
    // is where they get reported. The record type is PT_GNU_MBIND_LO plus sh_info.
    if (!(section_sh_flags(s) & SHF_GNU_MBIND) || section_sh_info(s) > ELF_GNU_MBIND_MAX_INFO) continue;
    elf_segment_plan* m = single_section_segment(output, PT_GNU_MBIND_LO + section_sh_info(s), s);
    if (!m) return false;
    // Always readable, writable unless the section is read-only, and executable only for code.
    m->p_flags =
        PF_R | (s->flags & QUIB_SEC_READONLY ? 0u : uint32_t{PF_W}) | (s->flags & QUIB_SEC_CODE ? uint32_t{PF_X} : 0u);
    m->p_flags_valid = 1;
    append(tail, m);
  }
  return true;
}

// The first PT_LOAD that starts inside the relro range and holds loaded contents.
bool relro_segment_wanted(const elf_segment_plan* plan, quib_link_context* link) {
  for (const elf_segment_plan* m = plan; m; m = m->next) {
    if (m->p_type != PT_LOAD || m->count == 0) continue;
    // Only the first section's vma is tested against the half-open range [relro_start, relro_end).
    uint64_t vma = m->sections[0]->vma;
    if (vma < link->relro_start || vma >= link->relro_end) continue;
    // Any section with nonzero size and both the load and contents flags decides the answer. A
    // PT_LOAD holding only bss-like sections never asks for PT_GNU_RELRO.
    for (uint32_t i = m->count; i-- > 0;) {
      const quib_section* s = m->sections[i];
      if (s->size > 0 &&
          (s->flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS)) == (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS))
        return true;
    }
  }
  return false;
}

// Whether the walk over the sorted sections starts a new segment at hdr.
bool starts_new_segment(quib* output, quib_link_context* link, const quib_section* last, uint64_t last_size,
                        const quib_section* hdr, uint64_t page, bool writable, bool executable) {
  bool paged = output->flags & QUIB_F_PAGED;
  // A different lma-vma offset means the two sections cannot share one mapping.
  if (last->lma - last->vma != hdr->lma - hdr->vma) return true;
  uint64_t last_end = last->lma + last_size;
  // Splits when hdr starts before last ends, or when last's end wraps below its own start.
  if (hdr->lma < last_end || last_end < last->lma) return true;
  // On paged output, a shared page joins the two sections before any flag rule below is tried.
  // With page 0x1000, a last end of 0x2800 and hdr at 0x2c00, both masks give 0x2000, so they
  // join.
  if (paged && ((last_end - 1) & -page) == (hdr->lma & -page)) return false;
  // A gap of at least one whole page after the rounded end forces a split. A last end of 0x2800
  // gives 0x3000 + 0x1000 = 0x4000, so hdr at 0x4000 splits but hdr at 0x3800 does not. The
  // comparison with last->lma keeps a wrapped sum from splitting.
  uint64_t skipped = align_up(last_end, page) + page;
  if (skipped > last->lma && skipped <= hdr->lma) return true;
  // Loaded contents cannot follow a memory-only section within one segment.
  if (!(last->flags & (QUIB_SEC_LOAD | QUIB_SEC_THREAD_LOCAL)) &&
      (hdr->flags & (QUIB_SEC_LOAD | QUIB_SEC_THREAD_LOCAL)))
    return true;
  if (!paged) return false;
  // With separate_code, a section whose code flag differs from the run's executable flag starts a
  // new segment.
  if (link && link->separate_code && executable != ((hdr->flags & QUIB_SEC_CODE) != 0)) return true;
  // A writable section after a read-only run splits. The reverse does not, because once a run is
  // writable it stays so.
  if (!writable && !(hdr->flags & QUIB_SEC_READONLY)) return true;
  return false;
}

uint64_t walk_size(quib* output, const quib_section* s) {
  // A tbss-like section takes no room in the walk, so the sections after it may overlap it without
  // splitting.
  return is_tbss(s) ? 0 : s->size / quib_file_octets_per_byte(output, s);
}

// Builds the plan of a file without one into *head.
bool build_plan(quib* output, quib_link_context* link, elf_segment_plan** head) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_output_data* out = elf_data(output)->output;
  uint32_t opb = quib_file_octets_per_byte(output, nullptr);
  uint64_t mask = address_mask(output);
  elf_segment_plan** tail = head;

  std::vector<quib_section*> sections;
  sections.reserve(output->section_count);
  uint64_t wrap_point = 0;
  // Collects the allocated sections and records each one's list position in target_index, the
  // final tiebreak of the sort. wrap_point keeps the end of the last section (in list order) whose
  // masked end wraps below its start.
  for (quib_section* s = output->first_section; s; s = s->next) {
    if (!(s->flags & QUIB_SEC_ALLOC)) continue;
    s->target_index = static_cast<int32_t>(sections.size());
    sections.push_back(s);
    uint64_t start = s->lma & mask;
    uint64_t end = (s->lma + s->size / quib_file_octets_per_byte(output, s)) & mask;
    if (end < start) wrap_point = end;
  }
  elf_sort_sections(sections);
  uint32_t count = static_cast<uint32_t>(sections.size());

  // A phdr_size of -1 means there is no exact count yet, so the estimate is used. Otherwise the
  // count stored by the previous elf_plan_segments is used.
  uint64_t phdr_bytes =
      out->phdr_size == -1 ? get_program_header_size(output, link) : static_cast<uint64_t>(out->phdr_size);
  // The program headers plus the ELF file header, converted from octets to address units.
  uint64_t header_size = (phdr_bytes + bed->class_table->header_size) / opb;
  uint64_t page = page_size_for(output, link);
  bool headers = link && link->load_headers;
  // Room an old script left below the first section keeps the headers loaded.
  if (count > 0 && (sections[0]->lma % page) >= (header_size % page)) headers = true;

  quib_section* interp = quib_section_by_name(output, ".interp");
  // An interpreter puts PT_PHDR and PT_INTERP first and requires the headers to be loaded.
  if (interp && (interp->flags & QUIB_SEC_LOAD) && interp->size != 0) {
    elf_segment_plan* m = elf_new_segment_plan(output, 0);
    if (!m) return false;
    m->p_type = PT_PHDR;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    m->includes_phdrs = 1;
    append(tail, m);
    if (!(m = single_section_segment(output, PT_INTERP, interp))) return false;
    append(tail, m);
    headers = true;
  }

  quib_section* dynamic = quib_section_by_name(output, ".dynamic");
  if (dynamic && !(dynamic->flags & QUIB_SEC_LOAD)) dynamic = nullptr;
  if (!(output->flags & QUIB_F_PAGED)) headers = false;

  if (headers && count > 0) {
    uint64_t first_lma = sections[0]->lma & mask;
    // The page start just below the first section that can hold the headers. For example, 0x401000
    // - 0x1c0 = 0x400e40 rounds down to 0x400000.
    uint64_t phdr_lma = ((sections[0]->lma - header_size) & mask) & -page;
    uint64_t phdr_vma = ((sections[0]->vma - header_size) & mask) & -page;
    bool separate = link && link->separate_code && (sections[0]->flags & QUIB_SEC_CODE);
    if (separate && ((phdr_lma + header_size - 1) & -page) == (sections[0]->lma & -page)) {
      // The headers may not share a page with code: one page lower, in both address spaces.
      if (phdr_lma >= page && phdr_vma >= page) {
        phdr_lma -= page;
        phdr_vma -= page;
      } else {
        separate = false;
      }
    }
    // The headers are dropped when they would land above the first section, below address zero, or
    // under the wrap point.
    if (first_lma < phdr_lma || first_lma < header_size || phdr_lma < wrap_point) {
      headers = false;
    } else if (separate) {
      // The headers get their own PT_LOAD with no sections. headers is then cleared, so the first
      // section run does not include them again.
      elf_segment_plan* m = elf_new_segment_plan(output, 0);
      if (!m) return false;
      m->p_type = PT_LOAD;
      m->includes_filehdr = 1;
      m->includes_phdrs = 1;
      m->p_paddr_valid = 1;
      m->p_paddr = phdr_lma * opb;
      m->p_vaddr_offset = phdr_vma;
      append(tail, m);
      headers = false;
    }
  }

  if (count > 0) {
    uint32_t run_start = 0;
    const quib_section* last = sections[0];
    uint64_t last_size = walk_size(output, last);
    bool writable = !(last->flags & QUIB_SEC_READONLY);
    bool executable = last->flags & QUIB_SEC_CODE;
    for (uint32_t i = 1; i < count; i++) {
      quib_section* hdr = sections[i];
      bool new_segment = starts_new_segment(output, link, last, last_size, hdr, page, writable, executable);
      // The link may overrule the decision in either direction.
      new_segment = quib_link_segment_override(link, output, hdr, const_cast<quib_section*>(last), new_segment);
      if (!new_segment) {
        // Joining widens the run's flags, which changes the writable and code tests for the
        // sections that follow.
        if (!(hdr->flags & QUIB_SEC_READONLY)) writable = true;
        if (hdr->flags & QUIB_SEC_CODE) executable = true;
      } else {
        // Emits the run [run_start, i). Headers can only go into the first record, both because
        // headers is cleared here and because elf_make_load_segment checks that from is 0.
        elf_segment_plan* m = elf_make_load_segment(output, sections.data(), run_start, i, headers);
        if (!m) return false;
        append(tail, m);
        run_start = i;
        writable = !(hdr->flags & QUIB_SEC_READONLY);
        executable = hdr->flags & QUIB_SEC_CODE;
        headers = false;
      }
      last = hdr;
      last_size = walk_size(output, hdr);
    }
    // A trailing run made of a lone tbss-like section gets no PT_LOAD.
    if (!(count - run_start == 1 && is_tbss(sections[run_start]))) {
      elf_segment_plan* m = elf_make_load_segment(output, sections.data(), run_start, count, headers);
      if (!m) return false;
      append(tail, m);
    }
  }

  if (dynamic) {
    elf_segment_plan* m = elf_make_dynamic_segment(output, dynamic);
    if (!m) return false;
    append(tail, m);
  }
  if (!add_note_segments(output, tail) || !add_tls_segment(output, tail)) return false;
  if ((output->flags & QUIB_F_PAGED) && (elf_data(output)->osabi_feature_uses & ELF_OSABI_USES_MBIND) &&
      !add_mbind_segments(output, tail))
    return false;

  quib_section* property = quib_section_by_name(output, ".note.gnu.property");
  if (property && property->size != 0) {
    elf_segment_plan* m = single_section_segment(output, PT_GNU_PROPERTY, property);
    if (!m) return false;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    append(tail, m);
  }
  if (quib_section* eh = elf_link_eh_frame_hdr_section(link)) {
    quib_section* os = eh->output_section;
    if (os && (os->flags & QUIB_SEC_LOAD)) {
      elf_segment_plan* m = single_section_segment(output, PT_GNU_EH_FRAME, os);
      if (!m) return false;
      append(tail, m);
    }
  }
  if (quib_section* sframe = out->sframe_section) {
    quib_section* os = sframe->output_section;
    if (os && (os->flags & QUIB_SEC_LOAD) && sframe->size != 0) {
      elf_segment_plan* m = single_section_segment(output, PT_GNU_SFRAME, os);
      if (!m) return false;
      append(tail, m);
    }
  }
  if (out->stack_flags) {
    elf_segment_plan* m = elf_new_segment_plan(output, 0);
    if (!m) return false;
    m->p_type = PT_GNU_STACK;
    m->p_flags = out->stack_flags;
    m->p_flags_valid = 1;
    if (bed->stack_align) {
      m->p_align = bed->stack_align;
      m->p_align_valid = 1;
    }
    // The cast to signed makes values with the top bit set count as no stack size.
    if (link && static_cast<int64_t>(link->stack_size) > 0) {
      m->p_size = link->stack_size;
      m->p_size_valid = 1;
    }
    append(tail, m);
  }
  // Scans the whole plan from its head, so the PT_LOAD records built above decide.
  if (link && link->relro && relro_segment_wanted(*head, link)) {
    elf_segment_plan* m = elf_new_segment_plan(output, 0);
    if (!m) return false;
    m->p_type = PT_GNU_RELRO;
    append(tail, m);
  }
  return true;
}

}  // namespace

elf_segment_plan* elf_new_segment_plan(quib* file, uint32_t count) {
  // One zeroed pool block holds the record followed by its section pointer array. The count field
  // stays 0 for the caller to set.
  uint64_t size = sizeof(elf_segment_plan) + uint64_t{count} * sizeof(quib_section*);
  auto* m = static_cast<elf_segment_plan*>(quib_pool_zalloc(file, size));
  if (!m) return nullptr;
  m->sections = reinterpret_cast<quib_section**>(m + 1);
  return m;
}

uint64_t get_program_header_size(quib* output, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_output_data* out = elf_data(output)->output;
  // Starts from a base of two records. The blocks below add one for each special record the plan
  // may hold.
  uint64_t segs = 2;
  quib_section* s = quib_section_by_name(output, ".interp");
  // The interpreter adds two, matching the PT_PHDR and PT_INTERP pair in build_plan.
  if (s && (s->flags & QUIB_SEC_LOAD) && s->size != 0) segs += 2;
  if (quib_section_by_name(output, ".dynamic")) segs++;
  // Relro is counted on the request alone, so the estimate can exceed the plan, which also asks
  // relro_segment_wanted.
  if (link && link->relro) segs++;
  if (elf_link_eh_frame_hdr_section(link)) segs++;
  if (out && out->stack_flags) segs++;
  if (out && out->sframe_section) segs++;
  s = quib_section_by_name(output, ".note.gnu.property");
  if (s && s->size != 0) segs++;

  bool tls = false;
  for (s = output->first_section; s; s = s->next) {
    if (s->flags & QUIB_SEC_THREAD_LOCAL) tls = true;
    if (!is_loaded_note(s)) continue;
    segs++;
    // Notes that follow with the same alignment share its PT_NOTE.
    while (s->next && is_loaded_note(s->next) && s->next->align_power == s->align_power) {
      s = s->next;
      if (s->flags & QUIB_SEC_THREAD_LOCAL) tls = true;
    }
  }
  if (tls) segs++;

  // As a side effect, each valid mbind section's alignment is raised to at least the common page
  // size. For example, 4096 gives page_log 12.
  if ((output->flags & QUIB_F_PAGED) && (elf_data(output)->osabi_feature_uses & ELF_OSABI_USES_MBIND)) {
    uint64_t common = link && link->common_page_size ? link->common_page_size : bed->common_page_size;
    uint32_t page_log = log2_ceiling(common ? common : 1);
    for (s = output->first_section; s; s = s->next) {
      if (!(section_sh_flags(s) & SHF_GNU_MBIND)) continue;
      uint32_t info = section_sh_info(s);
      if (info > ELF_GNU_MBIND_MAX_INFO) {
        _quib_report("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", output, s,
                     static_cast<int32_t>(info));
        continue;
      }
      if (s->align_power < page_log) s->align_power = page_log;
      segs++;
    }
  }

  int32_t extra = elf_backend_extra_phdr_count(bed, output, link);
  // The backend's -1 aborts the link.
  if (extra == -1) quib_abort(__func__);
  segs += static_cast<uint64_t>(extra);
  // The record count times the class's per-header size gives bytes.
  return segs * bed->class_table->phdr_size;
}

elf_segment_plan* elf_make_load_segment(quib* output, quib_section** sections, uint32_t from, uint32_t to,
                                        bool headers_in_segment) {
  // Copies sections[from, to) in order. The headers join only the run starting at 0.
  elf_segment_plan* m = elf_new_segment_plan(output, to - from);
  if (!m) return nullptr;
  m->p_type = PT_LOAD;
  for (uint32_t i = from; i < to; i++) m->sections[i - from] = sections[i];
  m->count = to - from;
  if (from == 0 && headers_in_segment) {
    m->includes_filehdr = 1;
    m->includes_phdrs = 1;
  }
  return m;
}

bool _quib_elf_add_segment_request(quib* file, uint32_t type, bool flags_valid, uint32_t flags, bool address_valid,
                                   uint64_t address, bool includes_file_header, bool includes_program_headers,
                                   uint32_t count, quib_section** sections) {
  elf_output_data* out = elf_data(file)->output;
  // Requests are only accepted once the file has output data.
  if (!out) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  elf_segment_plan* m = elf_new_segment_plan(file, count);
  if (!m) return false;
  uint32_t opb = quib_file_octets_per_byte(file, nullptr);
  m->p_type = type;
  m->p_flags = flags;
  // The address is stored in octets, with a zero octet size treated as 1.
  m->p_paddr = address * (opb ? opb : 1);
  m->p_flags_valid = flags_valid;
  m->p_paddr_valid = address_valid;
  m->includes_filehdr = includes_file_header;
  m->includes_phdrs = includes_program_headers;
  m->count = count;
  for (uint32_t i = 0; i < count; i++) m->sections[i] = sections[i];
  elf_segment_plan** tail = &out->segment_plan;
  // Fast path: when the head is unchanged since the last request and that record is still the
  // tail, appending starts there. Otherwise the walk starts from the head.
  if (out->last_request && out->last_request_head == out->segment_plan && !out->last_request->next)
    tail = &out->last_request->next;
  while (*tail) tail = &(*tail)->next;
  *tail = m;
  out->last_request = m;
  out->last_request_head = out->segment_plan;
  return true;
}

elf_segment_plan* elf_make_dynamic_segment(quib* output, quib_section* section) {
  return single_section_segment(output, PT_DYNAMIC, section);
}

bool elf_plan_segments(quib* output, quib_link_context* link, bool* need_layout) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_output_data* out = elf_data(output)->output;
  // A plan that already exists came from a script or from requests, and it is tidied but never
  // rebuilt.
  bool existed = out->segment_plan != nullptr;
  out->last_request = nullptr;  // the tidying below may drop records
  if (link) {
    link->segment_plan_from_script = existed;
    // Relative relocations are sized before any plan, and a failure is fatal through the %F
    // message.
    if (link->packed_relative_relocs && need_layout && bed->size_relative_relocs &&
        !bed->size_relative_relocs(link, need_layout))
      quib_link_error_message(link, "%F%P: failed to size relative relocations\n");
  }

  // Building needs both no plan and at least one section.
  if (!existed && output->first_section) {
    elf_segment_plan* head = nullptr;
    // A partial list stays unstored; its records die with the pool.
    if (!build_plan(output, link, &head)) return false;
    out->segment_plan = head;
  }

  // Tidying, also of a plan given by a script.
  uint32_t records = 0;
  // Compacts each record's sections in place: excluded ones go, and non-allocated ones leave
  // PT_LOAD records.
  for (elf_segment_plan** link_field = &out->segment_plan; *link_field;) {
    elf_segment_plan* m = *link_field;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      quib_section* s = m->sections[i];
      if (s->flags & QUIB_SEC_EXCLUDE) continue;
      if (m->p_type == PT_LOAD && !(s->flags & QUIB_SEC_ALLOC)) continue;
      m->sections[kept++] = s;
    }
    m->count = kept;
    // Empty PT_LOAD records are unlinked only from a built plan, and only when they carry no
    // program headers. A script's records stay even when empty.
    if (!existed && m->p_type == PT_LOAD && m->count == 0 && !m->includes_phdrs) {
      *link_field = m->next;
      continue;
    }
    records++;
    link_field = &m->next;
  }
  if (bed->modify_segment_plan && !bed->modify_segment_plan(output, link)) return false;
  records = 0;
  // Recounted because the backend hook may add or drop records.
  for (elf_segment_plan* m = out->segment_plan; m; m = m->next) records++;
  // The exact size, which a later build_plan uses instead of the estimate.
  out->phdr_size = static_cast<int64_t>(uint64_t{records} * bed->class_table->phdr_size);
  return true;
}

int elf_section_order_compare(const void* a, const void* b) {
  const quib_section* s1 = *static_cast<quib_section* const*>(a);
  const quib_section* s2 = *static_cast<quib_section* const*>(b);
  // Ordered by lma, then vma, then bss-like sections last, then loaded size, then list position.
  if (s1->lma != s2->lma) return s1->lma < s2->lma ? -1 : 1;
  if (s1->vma != s2->vma) return s1->vma < s2->vma ? -1 : 1;
  // Bss-like sections go after everything else at their address.
  auto to_end = [](const quib_section* s) {
    return !(s->flags & (QUIB_SEC_LOAD | QUIB_SEC_THREAD_LOCAL)) && s->size != 0;
  };
  if (to_end(s1) != to_end(s2)) return to_end(s1) ? 1 : -1;
  // Only loaded sections count their size, so at one address an empty or unloaded section precedes
  // a loaded one. For example, a 0-size section goes before a 0x20-byte one.
  uint64_t size1 = s1->flags & QUIB_SEC_LOAD ? s1->size : 0;
  uint64_t size2 = s2->flags & QUIB_SEC_LOAD ? s2->size : 0;
  if (size1 != size2) return size1 < size2 ? -1 : 1;
  return s1->target_index < s2->target_index ? -1 : s1->target_index > s2->target_index;
}

void elf_sort_sections(std::span<quib_section*> sections) {
  // Sorts only when some adjacent pair is out of order. Already-ordered input is left untouched
  // after one linear check.
  for (size_t i = 1; i < sections.size(); i++)
    if (elf_section_order_compare(&sections[i - 1], &sections[i]) > 0) {
      qsort(sections.data(), sections.size(), sizeof(quib_section*), elf_section_order_compare);
      return;
    }
}

int elf_segment_order_compare(const void* a, const void* b) {
  const elf_segment_plan* m1 = *static_cast<elf_segment_plan* const*>(a);
  const elf_segment_plan* m2 = *static_cast<elf_segment_plan* const*>(b);
  // Ascending type, except that PT_NULL records go last.
  if (m1->p_type != m2->p_type) {
    if (m1->p_type == PT_NULL) return 1;
    if (m2->p_type == PT_NULL) return -1;
    return m1->p_type < m2->p_type ? -1 : 1;
  }
  // Then the record with the file header, then no_sort_lma records, then PT_LOAD by load address,
  // and finally idx.
  if (m1->includes_filehdr != m2->includes_filehdr) return m1->includes_filehdr ? -1 : 1;
  if (m1->no_sort_lma != m2->no_sort_lma) return m1->no_sort_lma ? -1 : 1;
  if (m1->p_type == PT_LOAD && !m1->no_sort_lma) {
    uint64_t l1 = plan_load_address(m1), l2 = plan_load_address(m2);
    if (l1 != l2) return l1 < l2 ? -1 : 1;
  }
  if (m1->idx != m2->idx) return m1->idx < m2->idx ? -1 : 1;
  return 0;
}

const char* elf_segment_type_name(uint32_t type) {
  switch (type) {
    case PT_NULL:
      return "NULL";
    case PT_LOAD:
      return "LOAD";
    case PT_DYNAMIC:
      return "DYNAMIC";
    case PT_INTERP:
      return "INTERP";
    case PT_NOTE:
      return "NOTE";
    case PT_SHLIB:
      return "SHLIB";
    case PT_PHDR:
      return "PHDR";
    case PT_TLS:
      return "TLS";
    case PT_GNU_EH_FRAME:
      return "EH_FRAME";
    case PT_GNU_STACK:
      return "STACK";
    case PT_GNU_RELRO:
      return "RELRO";
    case PT_GNU_SFRAME:
      return "SFRAME";
    default:
      // Types not listed here have no name.
      return nullptr;
  }
}

bool elf_tbss_special(const elf_ishdr* hdr, const elf_iphdr* phdr) {
  // TLS NOBITS outside a PT_TLS takes no room, so elf_section_in_segment treats its size as zero
  // there.
  return (hdr->sh_flags & SHF_TLS) && hdr->sh_type == SHT_NOBITS && phdr->p_type != PT_TLS;
}

namespace {

// [start, start + size) inside [base, base + limit), without overflowing on hostile values.
bool range_inside(uint64_t start, uint64_t size, uint64_t base, uint64_t limit, bool strict) {
  // Uses subtraction instead of start + size, so no sum can overflow. With base 0x1000 and limit
  // 0x100, start 0x10f0 and size 0x20 give delta 0xf0 > 0x100 - 0x20 = 0xe0, so the answer is
  // false.
  if (start < base) return false;
  uint64_t delta = start - base;
  // Strict mode also requires the start to lie before the end, which keeps an empty section
  // sitting at the end outside.
  if (strict && delta > limit - 1) return false;
  return size <= limit && delta <= limit - size;
}

bool non_alloc_excluded(uint32_t type) {
  // These types never hold a section that is not allocated.
  switch (type) {
    case PT_LOAD:
    case PT_DYNAMIC:
    case PT_GNU_EH_FRAME:
    case PT_GNU_STACK:
    case PT_GNU_RELRO:
    case PT_GNU_SFRAME:
      return true;
    default:
      return type >= PT_GNU_MBIND_LO && type <= PT_GNU_MBIND_HI;
  }
}

}  // namespace

bool elf_section_in_segment(const elf_ishdr* hdr, const elf_iphdr* phdr, bool check_addresses, bool strict) {
  uint64_t size = elf_tbss_special(hdr, phdr) ? 0 : hdr->sh_size;
  uint32_t type = phdr->p_type;
  bool tls = hdr->sh_flags & SHF_TLS;
  bool alloc = hdr->sh_flags & SHF_ALLOC;
  // A TLS section fits only in TLS, RELRO or LOAD. A non-TLS section never fits in TLS or PHDR.
  if (tls ? !(type == PT_TLS || type == PT_GNU_RELRO || type == PT_LOAD) : (type == PT_TLS || type == PT_PHDR))
    return false;
  if (!alloc && non_alloc_excluded(type)) return false;
  // File offsets are checked for sections with file contents, and addresses only when
  // check_addresses is set and the section is allocated.
  if (hdr->sh_type != SHT_NOBITS && !range_inside(hdr->sh_offset, size, phdr->p_offset, phdr->p_filesz, strict))
    return false;
  if (check_addresses && alloc && !range_inside(hdr->sh_addr, size, phdr->p_vaddr, phdr->p_memsz, strict)) return false;
  if ((type == PT_DYNAMIC || type == PT_NOTE) && size == 0 && phdr->p_memsz != 0) {
    // An empty section only counts when it lies strictly inside.
    bool in_file = hdr->sh_type == SHT_NOBITS ||
                   (hdr->sh_offset > phdr->p_offset && hdr->sh_offset - phdr->p_offset < phdr->p_filesz);
    // Here "inside" means a start strictly after the segment's start and before its end, in each
    // space that applies.
    bool in_memory = !alloc || (hdr->sh_addr > phdr->p_vaddr && hdr->sh_addr - phdr->p_vaddr < phdr->p_memsz);
    if (!(in_file && in_memory)) return false;
  }
  return true;
}

bool elf_section_fits_segment(const quib_section* section, const elf_iphdr* phdr, uint64_t p_paddr, uint64_t p_vaddr,
                              uint32_t octets_per_byte, bool use_vma) {
  uint64_t address;
  // The address is converted to octets. If the product overflows, the section does not fit.
  if (__builtin_mul_overflow(use_vma ? section->vma : section->lma, uint64_t{octets_per_byte}, &address)) return false;
  uint64_t base = use_vma ? p_vaddr : p_paddr;
  if (address < base) return false;
  // The room is the larger of the memory size and the file size.
  uint64_t room = phdr->p_memsz > phdr->p_filesz ? phdr->p_memsz : phdr->p_filesz;
  uint64_t distance = address - base;
  // A TLS section without contents outside PT_TLS only needs its start within the room.
  if ((section->flags & (QUIB_SEC_THREAD_LOCAL | QUIB_SEC_HAS_CONTENTS)) == QUIB_SEC_THREAD_LOCAL &&
      phdr->p_type != PT_TLS)
    return room >= distance;
  // Otherwise the whole section must fit. For example, a room of 0x100 with size 0x20 allows a
  // distance of at most 0xe0, so 0xf0 fails.
  return room >= section->size && room - section->size >= distance;
}
