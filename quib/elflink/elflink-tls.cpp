// The TLS segment of an ELF link: the run of thread-local output sections
// that the program header and the TLS relocations describe.  The front end
// calls this before sizing, for any output; the final link measures the
// segment.
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/link/linker.h"

quib_section* elf_link_setup_tls_segment(quib* output, quib_link_context* link);

// The segment is set up in the output whatever its format (an image link
// relocates against it too); an ELF link's table records it.
quib_section* elf_link_setup_tls_segment(quib* output, quib_link_context* link) {
  quib_section* first = quib_setup_tls_segment(output);
  if (elf_link_table* table = elf_link_table_of(link)) table->tls_section = first;
  return first;
}
