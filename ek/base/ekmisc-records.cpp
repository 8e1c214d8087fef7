// The formatter's printers for object-library records: files (%pB), sections
// (%pA), addresses in the output's width (%V), the library's error text (%E),
// the nearest source line of a location (%C, %D, %G, %H) and relocations (%pR).
#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "support/demangle.h"

#include <cinttypes>

void ek_msg_print_file(FILE* stream, const quib* file) {
  if (!file) {
    fprintf(stream, "%s generated", ek_driver().program_name);
    return;
  }
  const quib* archive = file->container;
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
  if (const char* group = quib_section_group_name(section->owner, section)) fprintf(stream, "[%s]", group);
}

void ek_msg_format_vma(char* buffer, uint64_t value) {
  const quib* out = ek_link_context().output;
  bool wide = out && out->arch && out->arch->bits_per_address > 32;
  if (wide)
    snprintf(buffer, 32, "%016" PRIx64, value);
  else
    snprintf(buffer, 32, "%08" PRIx64, value);
}

bool ek_msg_nearest_line(const quib* file, const quib_section* section, uint64_t offset, const char** source_file,
                         const char** function, uint32_t* line) {
  quib* f = const_cast<quib*>(file);
  if (!quib_file_has_line_lookup(f)) return false;
  // Looking a line up must not disturb the error the message may be about.
  quib_error saved = quib_error_code();
  if (!quib_load_symbols(f)) return ek_fatal("%F%P: %pB: could not read symbols: %E\n", file);
  uint32_t discriminator = 0;
  bool found = quib_find_nearest_line(f, f->symbols, const_cast<quib_section*>(section), offset, source_file, function,
                                      line, &discriminator);
  quib_set_error(saved);
  return found;
}

char* ek_msg_demangle(const char* name) {
  return quib_demangle_name(ek_link_context().output, name, DEMANGLE_PARAMS | DEMANGLE_ANSI);
}

const char* ek_msg_error_text() { return quib_error_message(quib_error_code()); }

// A relocation: its symbol, addend and type, "sym+0x10 (type R_SPARC_WDISP30)".
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc) {
  const quib_symbol* symbol = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
  const char* name = symbol && symbol->name ? symbol->name : "*unknown*";
  const char* type = reloc->howto && reloc->howto->name ? reloc->howto->name : "*unknown*";
  fprintf(stream, "%s+0x%" PRIx64 " (type %s)", name, static_cast<uint64_t>(reloc->addend), type);
}
