// The line-lookup slots of the ELF vectors: DWARF 2-5, then DWARF 1, then
// .stab, then the ELF symbol table for the function name, with the per-file
// cache of the symbol-table fallback and the release of all four states.
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf.h"

// Per-file memo of the symbol-table fallback. It holds the best function symbol found for one
// section, its start offset and size, and the name of the file symbol tied to it. The size can be
// cut back to where the next symbol starts. The memo is zero-allocated in the file's pool on first
// use and forgotten by elf_release_line_info.
struct elf_function_cache {
  quib_section* section;
  quib_symbol* function;
  const char* file_name;
  uint64_t size;
  uint64_t offset;
};

namespace {

// FILE_AFTER_SYMBOL_SEEN means a file symbol turned up after some other symbol had been seen. From
// then on, a global symbol is no longer tied to the file symbol before it.
enum scan_state { NOTHING_SEEN, SYMBOL_SEEN, FILE_AFTER_SYMBOL_SEEN };

// Symbols that carry an ELF type other than STT_NOTYPE.
bool has_elf_type(const quib_symbol* s) {
  return (s->flags & (QUIB_SYM_FUNCTION | QUIB_SYM_OBJECT | QUIB_SYM_THREAD_LOCAL | QUIB_SYM_IFUNC)) != 0;
}

// The backend's function_symbol_size hook gives the size and writes the start offset into *offset.
// With no owner, target or hook the result is 0, and the caller skips that symbol.
uint64_t function_size(quib_symbol* symbol, quib_section* section, uint64_t* offset) {
  const elf_backend_hooks* hooks =
      symbol->owner && symbol->owner->target ? symbol->owner->target->elf_backend : nullptr;
  if (!hooks || !hooks->function_symbol_size) return 0;
  return hooks->function_symbol_size(symbol, section, offset);
}

// Whether a candidate starting at offset with size beats the cached best for address wanted. A
// later start wins. At the same start, a cached one ending at or before wanted loses to any larger
// one, and a candidate not reaching wanted loses. Then a function beats a non-function, a typed
// symbol beats an untyped one, and the smaller wins. Example: cached 0x100 size 0x10, wanted
// 0x120: a candidate at 0x100 with size 0x40 wins, since 0x110 <= 0x120 and 0x40 > 0x10.
bool better_fit(const elf_function_cache* cache, const quib_symbol* symbol, uint64_t offset, uint64_t size,
                uint64_t wanted) {
  if (offset > wanted || offset < cache->offset) return false;
  if (offset > cache->offset) return true;
  if (cache->offset + cache->size <= wanted) return size > cache->size;
  if (offset + size <= wanted) return false;
  bool fn = symbol->flags & QUIB_SYM_FUNCTION, best_fn = cache->function->flags & QUIB_SYM_FUNCTION;
  if (fn != best_fn) return fn;
  bool typed = has_elf_type(symbol), best_typed = has_elf_type(cache->function);
  if (typed != best_typed) return typed;
  return size < cache->size;
}

// A file opened through an ELF vector before its ELF data exist has no lookups.
bool has_elf_data(const quib* file) {
  if (file->format_data) return true;
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

}  // namespace

quib_symbol* dwarf2_line_by_symbols(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                                    const char** file_name, const char** function) {
  // Searches only ELF files that have ELF data and a symbol list; in every other case the result
  // is null.
  if (!symbols || !file->target || file->target->flavour != QUIB_FLAVOUR_ELF || !file->format_data) return nullptr;
  elf_file_data* data = elf_data(file);
  elf_function_cache* cache = data->function_cache;
  if (!cache) {
    cache = static_cast<elf_function_cache*>(quib_pool_zalloc(file, sizeof(elf_function_cache)));
    if (!cache) return nullptr;
    data->function_cache = cache;
  }
  // The memo is reused when it covers the same section and offset lies in [cache->offset,
  // cache->offset + size). The check subtracts rather than adding offset and size.
  if (!(cache->section == section && cache->function && offset >= cache->offset &&
        offset - cache->offset < cache->size)) {
    *cache = elf_function_cache{section, nullptr, nullptr, 0, 0};
    scan_state state = NOTHING_SEEN;
    quib_symbol* current_file = nullptr;
    for (quib_symbol** p = symbols; *p; p++) {
      quib_symbol* s = *p;
      // A file symbol names the source of the symbols after it in the list.
      if (s->flags & QUIB_SYM_FILE) {
        current_file = s;
        if (state == SYMBOL_SEEN) state = FILE_AFTER_SYMBOL_SEEN;
        continue;
      }
      if (state == NOTHING_SEEN) state = SYMBOL_SEEN;
      uint64_t at = 0;
      uint64_t size = function_size(s, section, &at);
      // Zero size means the hook gave no function for this symbol in this section.
      if (size == 0) continue;
      if (at > offset) {
        // A symbol starting past offset but inside the current best shortens it, so the memo's
        // range ends where that symbol starts. Example: best at 0x100 size 0x80, symbol at 0x140,
        // size becomes 0x40.
        if (cache->function && at > cache->offset && at < cache->offset + cache->size) cache->size = at - cache->offset;
        continue;
      }
      if (!better_fit(cache, s, at, size, offset)) continue;
      cache->function = s;
      cache->size = size;
      cache->offset = at;
      cache->file_name = nullptr;
      // A local symbol always takes the current file name. A global one takes it only while no
      // file symbol has followed an earlier symbol.
      if (current_file && ((s->flags & QUIB_SYM_LOCAL) || state != FILE_AFTER_SYMBOL_SEEN))
        cache->file_name = current_file->name;
    }
  }
  if (!cache->function) return nullptr;
  if (file_name) *file_name = cache->file_name;
  if (function) *function = cache->function->name;
  return cache->function;
}

bool elf_nearest_line_ex(quib* file, const char* alt_name, quib_symbol** symbols, quib_section* section,
                         uint64_t offset, const char** file_name, const char** function, uint32_t* line,
                         uint32_t* discriminator) {
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  if (discriminator) *discriminator = 0;
  if (!has_elf_data(file)) return false;
  elf_file_data* data = elf_data(file);
  // DWARF 2-5 is tried first, with its state kept in the file's ELF data. Any nonzero answer,
  // including a name found only in the symbol table, ends the search.
  if (dwarf2_nearest_line(file, alt_name, symbols, nullptr, section, offset, file_name, function, line, discriminator,
                          dwarf_debug_sections, &data->dwarf2_info))
    return true;
  if (dwarf1_nearest_line(file, symbols, section, offset, file_name, function, line)) {
    // DWARF 1 gave no function, so the symbol table supplies one. A null file-name pointer is
    // passed when DWARF 1 already set a file name, so that name is not overwritten.
    if (!*function) dwarf2_line_by_symbols(file, symbols, section, offset, *file_name ? nullptr : file_name, function);
    return true;
  }
  bool found = false;
  // The stabs reader's false return ends the search. found says whether .stab held the address,
  // and its answer counts only with a function or a line.
  if (!quib_stabs_nearest_line(file, symbols, section, offset, &found, file_name, function, line, &data->stabs_info))
    return false;
  if (found && (*function || *line)) return true;
  if (!symbols) return false;
  if (!dwarf2_line_by_symbols(file, symbols, section, offset, file_name, function)) return false;
  *line = 0;
  return true;
}

bool elf_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset, const char** file_name,
                      const char** function, uint32_t* line, uint32_t* discriminator) {
  return elf_nearest_line_ex(file, nullptr, symbols, section, offset, file_name, function, line, discriminator);
}

bool elf_line_of_symbol(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name,
                        uint32_t* line) {
  *file_name = nullptr;
  *line = 0;
  if (!has_elf_data(file)) return false;
  return dwarf2_line_of_symbol(file, symbols, symbol, file_name, line, dwarf_debug_sections,
                               &elf_data(file)->dwarf2_info) != 0;
}

bool elf_inliner_info(quib* file, const char** file_name, const char** function, uint32_t* line) {
  if (!has_elf_data(file)) return false;
  return dwarf2_inliner_info(file_name, function, line, &elf_data(file)->dwarf2_info);
}

// Each reader's state is freed and its pointer cleared. The function memo lives in the file's
// pool, so it is only forgotten, not freed.
void elf_release_line_info(quib* file) {
  if (!file->format_data) return;
  elf_file_data* data = elf_data(file);
  quib_stabs_info_free(file, &data->stabs_info);
  dwarf1_release(file, &data->dwarf1_info);
  dwarf2_release(file, &data->dwarf2_info);
  data->stabs_info = nullptr;
  data->dwarf1_info = nullptr;
  data->dwarf2_info = nullptr;
  data->function_cache = nullptr;
}
