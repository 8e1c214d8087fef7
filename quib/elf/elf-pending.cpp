// Minimal forms of the ELF linker's services that the ELF writer calls, for as
// long as the ELF linker is not in the library.  Each moves to its module; delete it
// here when that module arrives.
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-write.h"


// ---- stand-ins until shared inputs and the dynamic sections land ----
// The ELF linker declares these (quib/elflink/elflink-add.h); they live here,
// below it, only while their modules are missing.
// The dynamic sections are not available yet: a link that needs them fails.
bool elf_link_create_dynamic_sections(quib* input, quib_link_context*) {
  _quib_report("%pB: dynamic sections are not supported yet", input);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// Stand-in until the dynamic sections land.  The front end sizes .dynsym,
// .hash and .dynstr only for a link that made dynamic sections, which no
// link does yet.
bool quib_elf_size_dynsym_hash_dynstr(quib*, quib_link_context*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
