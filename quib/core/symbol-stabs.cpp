// Source positions from .stab debugging sections: the stabs and their strings
// are read once per file (with the stab section's relocations applied), indexed
// by source file and function address, and each query bisects the index and
// scans the line stabs of one entry; the last answer is cached.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "quib/core/library.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/filenames.h"

namespace {

// Each stab is a fixed 12-byte record: a 4-byte string index at 0, the type byte at 4, a 2-byte
// desc at 6 and a 4-byte value at 8. Byte 5 is never read here. Setup trims the section size to a
// multiple of this, so a partial record at the end is never read.
constexpr uint64_t stab_bytes = 12;
// Field offsets within one stab.
constexpr uint64_t stab_string_at = 0, stab_type_at = 4, stab_desc_at = 6, stab_value_at = 8;

// Type codes compared with the byte at stab_type_at. Any stab whose type is not one of these falls
// to the default case of each switch and is skipped.
enum : uint8_t {
  N_UNDF = 0x00,  // header of a new string-table part; its value is the part's size
  N_FUN = 0x24,
  N_SLINE = 0x44,
  N_DSLINE = 0x46,
  N_BSLINE = 0x48,
  N_SO = 0x64,
  N_SOL = 0x84,
};

// Reads through the target's accessor, so values follow the file's byte order rather than the
// host's.
uint32_t get32(const quib* file, const uint8_t* p) { return static_cast<uint32_t>(file->target->data_get_u32(p)); }
uint32_t stab_string(const quib* file, const uint8_t* stab) { return get32(file, stab + stab_string_at); }
uint32_t stab_value(const quib* file, const uint8_t* stab) { return get32(file, stab + stab_value_at); }
// The line number is the 16-bit desc field, so no line above 65535 can be reported.
uint32_t stab_line(const quib* file, const uint8_t* stab) {
  return static_cast<uint32_t>(file->target->data_get_u16(stab + stab_desc_at));
}

// A name of the string-table part at base, or null when it falls outside.
const char* stab_name(const quib_stab_info* info, const char* base, uint32_t index) {
  // The offset is measured from the start of the whole strings buffer, so a part base plus an
  // index is checked against the full size. Example: a part at offset 100, index 20 and
  // string_size 110 give pos 120, so the result is null. Setup zeroes the last byte, so any
  // in-range name ends inside the buffer.
  uint64_t pos = static_cast<uint64_t>(base - info->strings) + index;
  return pos < info->string_size ? info->strings + pos : nullptr;
}

// Frees the three heap buffers and resets the pointers and count. A later lookup then sees a null
// index and reports nothing found. cached_entry is cleared because it points into the freed index.
// last_path is not freed because it lives in the file's pool.
void release_buffers(quib_stab_info* info) {
  free(info->index);
  free(info->strings);
  free(info->stabs);
  info->index = nullptr;
  info->strings = nullptr;
  info->stabs = nullptr;
  info->index_count = 0;
  info->cached_entry = nullptr;
}

// The only accepted shape is a full 32-bit word, unshifted and not PC-relative. apply_stab_relocs
// rejects every other howto.
bool plain_absolute_reloc(const reloc_howto* h) {
  return h->field_bytes == 4 && h->value_bits == 32 && h->right_shift == 0 && h->bit_position == 0 && !h->pc_rel &&
         h->field_mask == 0xffffffffu;
}

// Relocatable inputs hold section-relative stab values until relocated.
bool apply_stab_relocs(quib* file, quib_stab_info* info, quib_symbol** symbols) {
  // A negative bound is an error. Zero means the section has no relocations, so the stabs are used
  // as read. Otherwise the bound is the byte size of the array of reloc pointers.
  int64_t bound = quib_section_reloc_bound(file, info->stab_section);
  if (bound < 0) return false;
  if (bound == 0) return true;
  auto** relocs = static_cast<quib_reloc**>(quib_heap_alloc(static_cast<uint64_t>(bound)));
  if (!relocs) return false;
  int64_t count = quib_section_relocs_read(file, info->stab_section, relocs, symbols);
  bool ok = count >= 0;
  // The loop stops at the first rejected relocation because it checks ok.
  for (int64_t i = 0; ok && i < count; i++) {
    quib_reloc* r = relocs[i];
    const reloc_howto* h = r->howto;
    // A howto with an empty field mask changes no bits, so it is passed over.
    if (h && h->field_mask == 0) continue;
    quib_symbol* symbol = r->symbol_slot ? *r->symbol_slot : nullptr;
    // The 4-byte field must lie inside the trimmed stab data. The check is written as a
    // subtraction so that address + 4 cannot overflow.
    if (!h || !plain_absolute_reloc(h) || !symbol || r->address > info->stab_size || info->stab_size - r->address < 4) {
      ok = _quib_fail(QUIB_ERR_INVALID_OPERATION, "unsupported .stab relocation");
      break;
    }
    uint8_t* place = info->stabs + r->address;
    // The new word keeps the in-place bits selected by addend_mask and adds the relocation's
    // addend, the symbol value and the vma of the symbol's section. Example: word 0x10 with a full
    // mask, addend 0, and symbol value 0x20 in a section at vma 0x1000 give 0x1030.
    uint64_t word = (get32(file, place) & h->addend_mask) + static_cast<uint64_t>(r->addend) + symbol->value +
                    (symbol->section ? symbol->section->vma : 0);
    file->target->data_put_32(word, place);
  }
  // The pointer array is freed on both the success path and the failure path.
  free(relocs);
  return ok;
}

// One walk over the stabs serves both to count the index entries (out null)
// and to fill them, so the two cannot disagree.
int64_t walk_stabs(const quib* file, const quib_stab_info* info, quib_stab_index_entry* out, int64_t capacity) {
  // base is the string-table part in force, and part_size is the size announced by its N_UNDF
  // header.
  const uint8_t* end = info->stabs + info->stab_size;
  const char* base = info->strings;
  uint64_t part_size = 0;
  // pending holds a source-file unit that has no function yet. It becomes a file-only entry when
  // the next N_SO or the end of the data is reached, unless an N_FUN cancels it first.
  struct {
    bool active;
    uint64_t address;
    const uint8_t* stab;
    const char* base;
    const char* directory;
    const char* file_name;
  } pending{};
  // The directory and file name in force for function entries. N_SO resets both, and N_SOL changes
  // the file name.
  const char* directory = nullptr;
  const char* file_name = nullptr;
  int64_t n = 0;
  // emit always counts but writes only when out is given and has room. Each entry's sequence is
  // its emission order, so entries with equal addresses keep stab order after the sort.
  auto emit = [&](uint64_t address, const uint8_t* stab, const char* b, const char* dir, const char* name,
                  const char* function) {
    if (out && n < capacity)
      out[n] = quib_stab_index_entry{address, stab, b, dir, name, const_cast<char*>(function), static_cast<int32_t>(n)};
    n++;
  };
  for (const uint8_t* p = info->stabs; p < end; p += stab_bytes) {
    uint32_t strx = stab_string(file, p);
    switch (p[stab_type_at]) {
      // Advances base past the previous part by that part's size, then takes the new size.
      // Example: the first header leaves base at offset 0 (size still 0) and records 500, and the
      // next header moves base to offset 500. A move that would land outside the buffer leaves
      // base where it was.
      case N_UNDF: {
        uint64_t moved = static_cast<uint64_t>(base - info->strings) + part_size;
        if (moved < info->string_size) base = info->strings + moved;
        part_size = stab_value(file, p);
        break;
      }
      case N_SO:
        if (pending.active)
          emit(pending.address, pending.stab, pending.base, pending.directory, pending.file_name, nullptr);
        // A source-file stab without a name ends its unit.
        pending.active = strx != 0;
        if (!pending.active) break;
        pending.directory = nullptr;
        pending.file_name = stab_name(info, base, strx);
        // When the following whole stab is also N_SO, the current one is a directory, and the
        // following one, which is consumed here, names the file.
        if (end - p > static_cast<int64_t>(stab_bytes) && p[stab_bytes + stab_type_at] == N_SO) {
          // A directory followed by the file.
          p += stab_bytes;
          pending.directory = pending.file_name;
          pending.file_name = stab_name(info, base, stab_string(file, p));
        }
        // The entry points at the last N_SO it consumed, so the lookup scan starts just after it.
        pending.stab = p;
        pending.address = stab_value(file, p);
        pending.base = base;
        directory = pending.directory;
        file_name = pending.file_name;
        break;
      case N_SOL:
        file_name = stab_name(info, base, strx);
        break;
      // An unnamed N_FUN makes no entry. A named one makes a function entry and cancels the
      // pending unit, so a unit with functions gets no file-only entry.
      case N_FUN:
        if (strx == 0) break;
        emit(stab_value(file, p), p, base, directory, file_name, stab_name(info, base, strx));
        pending.active = false;
        break;
      default:
        break;
    }
  }
  // A unit still pending at the end of the stabs gets its file-only entry.
  if (pending.active) emit(pending.address, pending.stab, pending.base, pending.directory, pending.file_name, nullptr);
  return n;
}

// nothing means there are no usable stabs, and the caller reports success without a position.
// failed makes the caller return false.
enum class setup_result { ready, nothing, failed };

setup_result setup_stabs(quib* file, quib_stab_info* info, quib_symbol** symbols) {
  // The .stab and .stabstr pair is tried first. Both sections of a pair must exist before the
  // other pair is tried.
  quib_section* stab = quib_section_by_name(file, ".stab");
  quib_section* str = quib_section_by_name(file, ".stabstr");
  if (!stab || !str) {
    stab = quib_section_by_name(file, "$GDB_SYMBOLS$");
    str = quib_section_by_name(file, "$GDB_STRINGS$");
  }
  if (!stab || !str) return setup_result::nothing;
  uint64_t stab_size = quib_section_limit(file, stab);
  stab_size -= stab_size % stab_bytes;
  uint64_t string_size = quib_section_limit(file, str);
  // Sections that exist but are empty or have no contents count as a failure, not as having no
  // stabs.
  if (!(stab->flags & QUIB_SEC_HAS_CONTENTS) || !(str->flags & QUIB_SEC_HAS_CONTENTS) || stab_size == 0 ||
      string_size == 0)
    return setup_result::failed;
  // Stored before reading because apply_stab_relocs reads the relocations of info->stab_section.
  info->stab_section = stab;
  info->string_section = str;
  uint8_t* strings = nullptr;
  if (!quib_section_malloc_contents(file, stab, &info->stabs) || !info->stabs ||
      !quib_section_malloc_contents(file, str, &strings) || !strings) {
    free(strings);
    release_buffers(info);
    return setup_result::failed;
  }
  info->strings = reinterpret_cast<char*>(strings);
  info->stab_size = stab_size;
  info->string_size = string_size;
  // Forces a terminator at the very end so that no name can run past the buffer.
  info->strings[string_size - 1] = '\0';
  if (!apply_stab_relocs(file, info, symbols)) {
    release_buffers(info);
    return setup_result::failed;
  }
  // The first pass only counts. No entries means there are no stabs. A count at or above INT32_MAX
  // fails because sequence and index_count are int32_t and the sentinel needs one more sequence.
  int64_t count = walk_stabs(file, info, nullptr, 0);
  if (count == 0 || count >= INT32_MAX) {
    release_buffers(info);
    return count == 0 ? setup_result::nothing : setup_result::failed;
  }
  // One more place for the sentinel that bounds the last entry's scan.
  info->index = static_cast<quib_stab_index_entry*>(
      quib_heap_alloc(static_cast<uint64_t>(count + 1) * sizeof(quib_stab_index_entry)));
  if (!info->index) {
    release_buffers(info);
    return setup_result::failed;
  }
  walk_stabs(file, info, info->index, count);
  // Every real address is a 32-bit stab value, so the all-ones sentinel always sorts last. Its
  // stab pointer, the end of the data, bounds the last entry's scan, and its address bounds the
  // cache test.
  info->index[count] = quib_stab_index_entry{~uint64_t{0}, info->stabs + stab_size,    nullptr, nullptr, nullptr,
                                             nullptr,      static_cast<int32_t>(count)};
  qsort(info->index, static_cast<size_t>(count + 1), sizeof(quib_stab_index_entry), _quib_stab_index_compare);
  // index_count excludes the sentinel, so the bisection never selects it.
  info->index_count = static_cast<int32_t>(count);
  return setup_result::ready;
}

// Treats a name as absolute when it starts with a slash or backslash, or with a letter followed by
// a colon. name[1] is read only after name[0] proved to be a letter, so empty or one-character
// names are not overrun.
bool is_absolute_name(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return true;
  return isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// Directory and file name as one path in the file's pool; the last one serves
// again when it is the same composition.
const char* composed_path(quib* file, quib_stab_info* info, const char* directory, const char* name) {
  // The directory and name are joined with nothing between them; for example, "/src/" and "a.c"
  // give "/src/a.c". Reusing the last composition avoids a new pool string on each repeated query.
  size_t dl = strlen(directory);
  if (info->last_path && filename_compare_prefix(info->last_path, directory, dl) == 0 &&
      filename_compare(info->last_path + dl, name) == 0)
    return info->last_path;
  size_t nl = strlen(name);
  char* path = static_cast<char*>(quib_pool_alloc(file, dl + nl + 1));
  if (!path) return nullptr;
  memcpy(path, directory, dl);
  memcpy(path + dl, name, nl + 1);
  info->last_path = path;
  return path;
}

}  // namespace

// Orders entries by address and then by sequence. Sequences are distinct, so the order is total
// and the sort is deterministic.
int _quib_stab_index_compare(const void* a, const void* b) {
  const auto* x = static_cast<const quib_stab_index_entry*>(a);
  const auto* y = static_cast<const quib_stab_index_entry*>(b);
  if (x->address != y->address) return x->address < y->address ? -1 : 1;
  return (x->sequence > y->sequence) - (x->sequence < y->sequence);
}

bool quib_stabs_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset, bool* found,
                             const char** file_name, const char** function, uint32_t* line, quib_stab_info** info_io) {
  *found = false;
  *file_name = file->name;
  *function = nullptr;
  *line = 0;
  quib_stab_info* info = *info_io;
  // The info record is stored in *info_io before setup runs, so the setup outcome is kept. After a
  // failed or empty setup, later calls find a null index and return true with nothing found.
  if (!info) {
    info = static_cast<quib_stab_info*>(quib_pool_zalloc(file, sizeof(quib_stab_info)));
    if (!info) return false;
    *info_io = info;
    switch (setup_stabs(file, info, symbols)) {
      case setup_result::ready:
        break;
      case setup_result::nothing:
        return true;
      case setup_result::failed:
        return false;
    }
  }
  if (!info->index) return true;

  // Stab values are absolute after relocation, so the section offset is turned into an address.
  uint64_t target = offset + section->vma;
  quib_stab_index_entry* entry;
  const uint8_t* stab;
  const char* name;
  // A cache hit needs the target to lie at or after the last line used and before the next index
  // entry's start. The scan then resumes at the cached line stab with the file name that was then
  // in force.
  if (info->cached_entry && info->cached_address <= target && target < (info->cached_entry + 1)->address) {
    entry = info->cached_entry;
    stab = info->cached_stab;
    name = info->cached_file_name;
  } else {
    // The last entry that starts at or before the target.
    int32_t lo = 0, hi = info->index_count;
    // Finds the first entry whose address is above the target, so lo - 1 is the last one at or
    // below it. Example: with addresses 0x100, 0x200 and 0x300 and a target of 0x250, lo ends at 2
    // and entry 1 (0x200) is chosen.
    while (lo < hi) {
      int32_t mid = lo + (hi - lo) / 2;
      if (info->index[mid].address <= target)
        lo = mid + 1;
      else
        hi = mid;
    }
    // A target below every entry has no covering unit.
    if (lo == 0) return true;
    entry = &info->index[lo - 1];
    // The scan starts after the entry's own N_FUN or N_SO stab.
    stab = entry->stab + stab_bytes;
    name = entry->file_name;
  }

  bool saw_line = false, saw_function = false;
  // The next entry in address order bounds the scan; for the last real entry, the sentinel does.
  for (const uint8_t* stop = (entry + 1)->stab; stab < stop; stab += stab_bytes) {
    bool done = false;
    switch (stab[stab_type_at]) {
      case N_SOL:
        // A header-file switch at or before the target changes the file name and clears the line
        // taken so far.
        if (stab_value(file, stab) <= target) {
          name = stab_name(info, entry->strings, stab_string(file, stab));
          *line = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values count from the function's start inside a function.
        uint64_t address = uint64_t{stab_value(file, stab)} + (entry->function ? entry->address : 0);
        // The first line stab is taken even when it lies past the target; later ones are taken
        // only at or before it. Each taken line also refreshes the cache so that the next nearby
        // query can resume here.
        if (!saw_line || address <= target) {
          *line = stab_line(file, stab);
          info->cached_stab = stab;
          info->cached_address = address;
          info->cached_file_name = name;
          info->cached_entry = entry;
        }
        if (address > target) done = true;
        saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        // The first N_FUN or N_SO met is passed over. Any later one, or any one after a line, ends
        // the scan.
        if (saw_function || saw_line) done = true;
        saw_function = true;
        break;
      default:
        break;
    }
    if (done) break;
  }

  *found = true;
  // A relative name is joined to the entry's directory in the file's pool. A failed allocation
  // makes the whole lookup fail.
  if (name && entry->directory && !is_absolute_name(name)) {
    const char* path = composed_path(file, info, entry->directory, name);
    if (!path) return false;
    name = path;
  }
  *file_name = name;
  // Cuts the function string at its first colon inside the shared strings buffer. The cut
  // persists, so later queries see the shortened name.
  if (entry->function) {
    if (char* colon = strchr(entry->function, ':')) *colon = '\0';
  }
  *function = entry->function;
  return true;
}

// Frees only the buffers; the info record stays in the file's pool. A later lookup through it
// finds a null index and reports nothing found.
void quib_stabs_info_free(quib*, quib_stab_info** info) {
  if (info && *info) release_buffers(*info);
}
