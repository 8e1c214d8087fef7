// Raw binary: on input the whole file is one ".data" section with the symbols
// _binary_NAME_start, _end and _size; on output each loadable section is
// written at once at (load address - lowest load address) in the file.
#include "quib/formats/binary.h"

#include <cstdio>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/chars.h"

namespace {

constexpr uint32_t data_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS;
constexpr uint32_t symbol_count = 3;

// An output's format data while its layout waits for the first bytes.
char layout_due;

// "_binary_NAME_what" in the file's pool with every byte that is not an ASCII
// letter or digit made '_'; the empty string when memory runs out.
const char* symbol_name(quib* file, const char* what) {
  const char* name = file->name ? file->name : "";
  size_t length = strlen("_binary_") + strlen(name) + 1 + strlen(what) + 1;
  auto* text = static_cast<char*>(quib_pool_alloc(file, length));
  if (!text) return "";
  snprintf(text, length, "_binary_%s_%s", name, what);
  for (char* p = text; *p; p++)
    if (!cc_is_alnum(*p)) *p = '_';
  return text;
}

// Whether a section's bytes belong in the image and so decide the lowest address.
bool fills_image(const quib_section* s) {
  constexpr uint32_t wanted = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_LOAD | QUIB_SEC_ALLOC;
  return (s->flags & wanted) == wanted && !(s->flags & QUIB_SEC_NEVER_LOAD) && s->size != 0;
}

// Places every section of the output relative to the lowest load address.
void lay_out(quib* file) {
  bool found = false;
  uint64_t low = 0;
  for (const quib_section* s = file->first_section; s; s = s->next) {
    if (!fills_image(s)) continue;
    if (!found || s->lma < low) low = s->lma;
    found = true;
  }
  for (quib_section* s = file->first_section; s; s = s->next) {
    uint64_t octets = quib_file_octets_per_byte(file, s);
    s->filepos = static_cast<int64_t>((s->lma - low) * octets);
  }
  for (quib_section* s = file->first_section; s; s = s->next) {
    constexpr uint32_t placed = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC;
    if ((s->flags & placed) == placed && !(s->flags & QUIB_SEC_NEVER_LOAD) && s->size != 0 && s->filepos < 0)
      _quib_report("warning: writing section `%pA' at huge (ie negative) file offset", s);
  }
  file->output_begun = 1;
}

}  // namespace

quib_cleanup binary_op_check_format(quib* file) {
  // Any file at all could be raw binary: only an explicit choice makes it one.
  if (file->target_defaulted) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  file->symbol_count = symbol_count;
  quib_stat st;
  if (quib_io_stat(file, &st) != 0) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return nullptr;
  }
  quib_section* data = quib_section_create_with_flags(file, ".data", data_flags);
  if (!data) return nullptr;
  data->vma = 0;
  data->lma = 0;
  data->size = st.size;
  data->filepos = 0;
  file->format_data = data;
  return _quib_no_cleanup;
}

bool binary_op_set_format_object(quib*) { return true; }

int64_t binary_op_symtab_upper_bound(quib*) { return static_cast<int64_t>((symbol_count + 1) * sizeof(quib_symbol*)); }

int64_t binary_op_read_symtab(quib* file, quib_symbol** array) {
  auto* data = static_cast<quib_section*>(file->format_data);
  auto* symbols = static_cast<quib_symbol*>(quib_pool_zalloc(file, symbol_count * sizeof(quib_symbol)));
  if (!symbols) return -1;
  uint64_t size = data ? data->size : 0;
  struct {
    const char* what;
    uint64_t value;
    quib_section* section;
  } const table[symbol_count] = {
      {"start", 0, data},
      {"end", size, data},
      {"size", size, quib_abs_section},
  };
  for (uint32_t i = 0; i < symbol_count; i++) {
    quib_symbol* s = &symbols[i];
    s->owner = file;
    s->name = symbol_name(file, table[i].what);
    s->value = table[i].value;
    s->flags = QUIB_SYM_GLOBAL;
    s->section = table[i].section;
    array[i] = s;
  }
  array[symbol_count] = nullptr;
  return symbol_count;
}

void binary_op_symbol_info(quib*, quib_symbol* symbol, quib_symbol_info* info) { quib_symbol_info_fill(symbol, info); }

bool binary_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                      uint64_t count) {
  if (count == 0) {
    // The caller marks output begun after this empty write too; the layout
    // must still come with the first bytes.
    if (!file->output_begun) file->format_data = &layout_due;
    return true;
  }
  if (!file->output_begun || file->format_data == &layout_due) {
    lay_out(file);
    file->format_data = nullptr;
  }
  if (!(section->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD)) || (section->flags & QUIB_SEC_NEVER_LOAD)) return true;
  return _quib_generic_write_section_contents(file, section, data, offset, count);
}
