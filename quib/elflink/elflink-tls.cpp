// The TLS segment of an ELF link: the run of thread-local output sections
// that the program header and the TLS relocations describe.  The front end
// calls this before sizing; the final link measures the segment.
#include <algorithm>

#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"

quib_section* elf_link_setup_tls_segment(quib* output, quib_link_context* link);

// The first thread-local output section starts the run; it takes the largest
// alignment of the thread-local sections that follow it, so that the segment
// is aligned as strictly as its most demanding member.
quib_section* elf_link_setup_tls_segment(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return nullptr;
  quib_section* first = output->first_section;
  while (first && !(first->flags & QUIB_SEC_THREAD_LOCAL)) first = first->next;
  if (first)
    for (quib_section* s = first->next; s && (s->flags & QUIB_SEC_THREAD_LOCAL); s = s->next)
      first->align_power = std::max(first->align_power, s->align_power);
  table->tls_section = first;
  return first;
}
