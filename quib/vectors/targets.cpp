// The target registry: the ordered vectors recognition and lookup consider,
// the default vector, lookup by exact name and by configuration triplet, the
// vector a file is to use, listing and searching, and flavour names.
#include <cstdlib>
#include <cstring>

#include "quib/archive/archive.h"
#include "quib/core/quib.h"
#include "quib/elf/elf-read.h"
#include "support/wildcard.h"

// Vectors in the order recognition and lookup try them, ended by a null entry that every registry
// loop stops at; the static_assert below ties the vector count to QUIB_TARGET_REGISTRY_LENGTH,
// with the extra element being that null.
const quib_target* const quib_target_registry[] = {
    &quib_elf32_sparc_vec,
    &quib_elf32_little_vec,
    &quib_elf32_big_vec,
    &quib_srec_vec,
    &quib_symbolsrec_vec,
    &quib_verilog_vec,
    &quib_tekhex_vec,
    &quib_binary_vec,
    &quib_ihex_vec,
    &quib_plugin_vec,
    nullptr,
};
static_assert(sizeof quib_target_registry / sizeof quib_target_registry[0] == QUIB_TARGET_REGISTRY_LENGTH + 1);

// Patterns are tried top to bottom and only the first match counts; an entry with a null vector
// takes the vector of the next entry below it that has one, so a name matching "sparc-*-linux-*"
// resolves to quib_elf32_sparc_vec.
const quib_triplet quib_triplet_table[] = {
    {"sparc-*-linux-*", nullptr},
    {"sparcv*-*-linux-*", &quib_elf32_sparc_vec},
    {"sparc*-*-*", &quib_elf32_sparc_vec},
};
static_assert(sizeof quib_triplet_table / sizeof quib_triplet_table[0] == QUIB_TRIPLET_COUNT);

namespace {

// Serves as the first test of the stub recogniser, so _quib_recogniser_may_accept answers false
// for it whatever the head holds.
bool refuses_every_file(const quib_target*, std::span<const uint8_t>) { return false; }

// The recognisers whose refusals the leading bytes of a file can show, with
// their first tests; any other recogniser is always run.
struct first_test {
  quib_cleanup (*recogniser)(quib*);
  bool (*may_accept)(const quib_target* target, std::span<const uint8_t> head);
};
constexpr first_test first_tests[] = {
    {_quib_stub_wrong_format, refuses_every_file},
    {_quib_archive_check_format, _quib_archive_may_accept},
    {elf32_recognise_object, elf32_object_may_accept},
    {elf32_recognise_core, elf32_core_may_accept},
};

}  // namespace

// Looks the recogniser up by function pointer; a recogniser with no entry in first_tests gets
// true, because its leading bytes cannot rule it out.
bool _quib_recogniser_may_accept(quib_cleanup (*recogniser)(quib*), const quib_target* target,
                                 std::span<const uint8_t> head) {
  for (const first_test& t : first_tests)
    if (t.recogniser == recogniser) return t.may_accept(target, head);
  return true;
}

// Every lookup, listing and search walks this registry; it may point somewhere other than
// quib_target_registry until _quib_targets_reset puts it back.
const quib_target* const* _quib_registry = quib_target_registry;

const quib_target* quib_default_target = &quib_elf32_sparc_vec;

// Restores both the registry and the default vector to their startup values.
void _quib_targets_reset() {
  _quib_registry = quib_target_registry;
  quib_default_target = &quib_elf32_sparc_vec;
}

// Position of target in the current registry by pointer identity, or -1 when absent; if a vector
// appears twice, the first position wins.
int32_t _quib_target_registry_index(const quib_target* target) {
  for (int32_t i = 0; _quib_registry[i]; i++)
    if (_quib_registry[i] == target) return i;
  return -1;
}

// Exact vector names are tried before any triplet pattern, so a name that fits both is resolved as
// a vector name.
const quib_target* _quib_target_by_name(const char* name) {
  for (uint32_t i = 0; _quib_registry[i]; i++)
    if (strcmp(_quib_registry[i]->name, name) == 0) return _quib_registry[i];
  for (uint32_t i = 0; i < QUIB_TRIPLET_COUNT; i++) {
    // wildcard_match gives 0 on a match; any other result moves on to the next pattern.
    if (wildcard_match(quib_triplet_table[i].pattern, name, 0) != 0) continue;
    for (uint32_t j = i; j < QUIB_TRIPLET_COUNT; j++)
      if (quib_triplet_table[j].vector) return quib_triplet_table[j].vector;
    // If neither the matching pattern nor any entry after it has a vector, the search stops here
    // and the error path is taken.
    break;
  }
  // Reached for an unknown name; QUIB_ERR_INVALID_TARGET is recorded.
  quib_set_error(QUIB_ERR_INVALID_TARGET);
  return nullptr;
}

// A null name falls back to the VETHRATARGET environment variable; a missing variable or the name
// "default" selects quib_default_target and marks the file as defaulted.
const quib_target* quib_target_for_file(const char* name, quib* file) {
  if (!name) name = getenv("VETHRATARGET");
  if (name && strcmp(name, "default") != 0) {
    // The defaulted mark is cleared even when the lookup then fails, while file->target is
    // replaced only on success.
    if (file) file->target_defaulted = 0;
    const quib_target* found = _quib_target_by_name(name);
    if (found && file) file->target = found;
    return found;
  }
  if (file) {
    file->target_defaulted = 1;
    file->target = quib_default_target;
  }
  return quib_default_target;
}

bool quib_target_default_set(const char* name) {
  // Naming the current default returns true at once, without a lookup that could record an error.
  if (strcmp(quib_default_target->name, name) == 0) return true;
  const quib_target* found = _quib_target_by_name(name);
  if (!found) return false;
  quib_default_target = found;
  return true;
}

// Each list entry holds one or more names separated by ':'; the inner loop tries the entry's start
// and each place just after a colon, and a match must run to the entry's end. On success *found
// gets the whole entry, not the matching part.
bool _quib_arch_name_in_list(const char* name, const char* const* list, const char** found) {
  size_t len = strlen(name);
  for (; *list; list++) {
    const char* entry = *list;
    for (const char* at = entry; at; at = strchr(at, ':')) {
      if (*at == ':') at++;
      if (strncmp(at, name, len) == 0 && at[len] == 0) {
        *found = entry;
        return true;
      }
    }
  }
  return false;
}

const quib_target* quib_target_info(const char* name, quib* file, bool* big_endian, int* leading_char,
                                    const char** arch_name) {
  // Outputs are set to false, -1 and null first so they stay defined when the lookup fails.
  if (big_endian) *big_endian = false;
  if (leading_char) *leading_char = -1;
  if (arch_name) *arch_name = nullptr;
  const quib_target* t = quib_target_for_file(name, file);
  if (!t) return nullptr;
  if (big_endian) *big_endian = t->data_order == QUIB_ENDIAN_BIG;
  if (leading_char) *leading_char = t->leading_char;
  if (!arch_name) return t;
  // The list is released with free below, so this function owns it once obtained.
  const char** list = quib_arch_printable_names();
  if (!list) return t;
  const char* dash = strchr(t->name, '-');
  if (!dash) {
    _quib_arch_name_in_list(t->name, list, arch_name);
  } else {
    // The longest '-'-ended leading part of what follows the first '-' that names an architecture.
    char copy[64];
    // The suffix is cut to 63 characters to fit the buffer; for "elf32-sparc-linux" the loop tries
    // "sparc-linux", then "sparc", and gives up when no '-' is left.
    size_t n = strlen(dash + 1);
    if (n > sizeof copy - 1) n = sizeof copy - 1;
    memcpy(copy, dash + 1, n);
    copy[n] = 0;
    while (!_quib_arch_name_in_list(copy, list, arch_name)) {
      char* last = strrchr(copy, '-');
      if (!last) break;
      *last = 0;
    }
  }
  free(list);
  return t;
}

const char** quib_target_names() {
  // One slot per registry entry plus the null terminator, so n stays in bounds even when nothing
  // is skipped; the caller owns the array.
  auto* names = static_cast<const char**>(quib_heap_alloc((QUIB_TARGET_REGISTRY_LENGTH + 1) * sizeof(char*)));
  if (!names) return nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; _quib_registry[i]; i++) {
    // A vector repeating the first entry is listed only at the first place.
    if (i > 0 && _quib_registry[i] == _quib_registry[0]) continue;
    names[n++] = _quib_registry[i]->name;
  }
  names[n] = nullptr;
  return names;
}

// Returns the first vector in registry order for which predicate returns nonzero, or null; data is
// handed to every call as given.
const quib_target* quib_target_search(int (*predicate)(const quib_target* vector, void* data), void* data) {
  for (uint32_t i = 0; _quib_registry[i]; i++)
    if (predicate(_quib_registry[i], data)) return _quib_registry[i];
  return nullptr;
}

const char* quib_flavour_name(uint32_t flavour) {
  static const char* const names[] = {
      "unknown file format",
      "a.out",
      "COFF",
      "ECOFF",
      "XCOFF",
      "ELF",
      "Tekhex",
      "Srec",
      "Verilog",
      "Ihex",
      "SOM",
      "MSDOS",
      "Evax",
      "mmo",
      "MACH_O",
      "PEF",
      "PEF_XLIB",
      "SYM",
  };
  // A flavour past the end of the table aborts instead of returning a name, so a new flavour needs
  // its row at its own index here.
  if (flavour >= sizeof names / sizeof names[0]) quib_abort("quib_flavour_name");
  return names[flavour];
}
