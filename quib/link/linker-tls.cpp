// The TLS segment of an output: the run of thread-local output sections that
// starts at the first of them.  The ELF link describes it by a program header
// and relocates against it; an image link relocates against the same run.
#include <algorithm>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

quib_section* quib_tls_segment_start(quib* output) {
  quib_section* first = output->first_section;
  while (first && !(first->flags & QUIB_SEC_THREAD_LOCAL)) first = first->next;
  return first;
}

quib_section* quib_setup_tls_segment(quib* output) {
  quib_section* first = quib_tls_segment_start(output);
  if (first)
    for (quib_section* s = first->next; s && (s->flags & QUIB_SEC_THREAD_LOCAL); s = s->next)
      first->align_power = std::max(first->align_power, s->align_power);
  return first;
}

uint64_t quib_tls_segment_size(quib* output, const quib_section* first, uint64_t static_tls_align) {
  if (!first) return 0;
  uint64_t end = 0;
  for (const quib_section* s = first; s && (s->flags & QUIB_SEC_THREAD_LOCAL); s = s->next) {
    uint64_t size = s->size;
    if (size == 0 && !(s->flags & QUIB_SEC_HAS_CONTENTS) && quib_section_extra_of(s).map_tail) {
      uint32_t opb = quib_file_octets_per_byte(output, s);
      size = quib_section_extra_of(s).map_tail->offset * opb + quib_section_extra_of(s).map_tail->size;
    }
    end = s->vma + size;
  }
  if (static_tls_align == 1) {
    uint64_t align = uint64_t{1} << first->align_power;
    end = (end + align - 1) & -align;
  }
  return end - first->vma;
}
