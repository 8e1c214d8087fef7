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
struct elf_link_sym;
struct elf_as_needed_save;

// Shared objects as inputs are not available yet: adding one fails.
bool elf_link_read_shared_dynamic(quib* input, quib_link_context*, bool*, bool*) {
  _quib_report("%pB: shared objects are not supported as inputs yet", input);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool elf_link_as_needed_save(quib*, quib_link_context*, elf_as_needed_save** save) {
  *save = nullptr;
  return true;
}
bool elf_link_as_needed_decide(quib*, quib_link_context*, elf_link_sym*, const char*, quib*, bool,
                               bool* add_needed) {
  *add_needed = true;
  return true;
}
bool elf_link_as_needed_finish(quib*, quib_link_context*, elf_as_needed_save*, bool, bool* rolled_back) {
  *rolled_back = false;
  return true;
}
