// The formatter's printers for object-library records: files (%pB), sections
// (%pA), addresses in the output's width (%V) and the library's error text (%E).
#include "ek/ekmain.h"
#include "ek/ekmisc.h"
#include "quib/arch.h"
#include "quib/link-context.h"
#include "quib/quib.h"
#include "quib/section.h"
#include "quib/target.h"

#include <cinttypes>

void ek_msg_print_file(FILE* stream, const quib* file) {
  // A null file stands for something the linker made, printed as "<program> generated".
  if (!file) {
    fprintf(stream, "%s generated", ek_program_name);
    return;
  }
  const quib* archive = file->container;
  // Only a member of a non-thin archive is printed as archive(member); thin-archive members and
  // plain files show just their own name.
  if (archive && !archive->thin_archive)
    fprintf(stream, "%s(%s)", archive->name, file->name);
  else
    fputs(file->name, stream);
}

void ek_msg_print_section(FILE* stream, const quib_section* section) {
  if (!section) {
    fputs("(null)", stream);
    return;
  }
  fputs(section->name, stream);
  quib* owner = section->owner;
  // The bracketed group name is printed only when the target supplies group_name and it returns
  // non-null.
  if (owner && owner->target && owner->target->group_name) {
    if (const char* group = owner->target->group_name(owner, section)) fprintf(stream, "[%s]", group);
  }
}

void ek_msg_format_vma(char* buffer, uint64_t value) {
  const quib* out = ek_link_context.output;
  // 16 hex digits when the output's addresses are wider than 32 bits, otherwise 8 (also with no
  // output or arch), e.g. 0x1234 gives 00001234; buffer must hold 32 bytes.
  bool wide = out && out->arch && out->arch->bits_per_address > 32;
  if (wide)
    snprintf(buffer, 32, "%016" PRIx64, value);
  else
    snprintf(buffer, 32, "%08" PRIx64, value);
}

const char* ek_msg_error_text() { return quib_error_message(quib_error_code()); }
