// Adding ELF inputs to the ELF link hash table: the merge rules that decide
// between an incoming global symbol and the entry it meets, the add-symbols
// operation of the ELF vectors for objects and shared objects, and the
// symbol-map driven selection of archive members.
#pragma once
#include <cstdint>

#include "quib/core/quib.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct elf_isym;

// ---- merge rules ----
// An incoming global symbol of an ELF input, as the merge rules see it.
struct elf_merge_input {
  quib* input;
  const char* name;
  elf_isym* symbol;
  quib_section* section;
  uint64_t value;
  bool default_version;                // another spelling of a name@@VER definition: no multiple-definition check
  const quib_hash_key* key = nullptr;  // name's hashes when the caller has them
};

// What the merge rules decided.
struct elf_merge_outcome {
  elf_link_sym* entry;    // the entry the name resolves to
  quib_section* section;  // the section and value the generic add goes on with
  uint64_t value;
  quib* old_input;  // the file of what the entry held
  bool old_weak;
  uint32_t old_alignment;  // a common's alignment power; left as it was without one
  bool skip;               // the symbol is not added
  quib* override;          // the file the generic add is to name instead
  bool type_change_ok;     // set when the rules allow it; left as it was otherwise
  bool size_change_ok;
  bool matched;  // the version names agree
};

// Compares an incoming global symbol with what the table holds.
bool elf_link_merge_symbol(quib_link_context* link, const elf_merge_input& in, elf_merge_outcome* out);
// Merges st_other into the entry: the stricter visibility of an object wins.
void elf_link_merge_symbol_visibility(quib* input, elf_link_sym* entry, uint8_t st_other, quib_section* section,
                                      bool definition, bool dynamic);
// After the generic add of a definition name@@VER: makes name and name@VER
// refer to it.  *dynsym may become true.
bool elf_link_add_default_version(quib* input, quib_link_context* link, elf_link_sym* entry, const char* name,
                                  elf_isym* symbol, quib_section* section, uint64_t value, bool* dynsym);

// ---- adding an input ----
bool elf_link_add_object_symbols(quib* input, quib_link_context* link);
// The order of the weak-alias search: value, section id, size, type, name.
int elf_link_weakdef_compare(const elf_link_sym* a, const elf_link_sym* b);

// ---- archives ----
bool elf_link_add_archive_symbols(quib* archive, quib_link_context* link);
// The lookup of archive-map names: the name, else for name@@VER the spellings
// name@VER and name.  elf_link_lookup_error() when a spelling cannot be made.
quib_link_sym* elf_link_archive_symbol_lookup(quib* archive, quib_link_context* link, const char* name);
quib_link_sym* elf_link_lookup_error();

// ---- shared inputs: the .dynamic section, needed names, as-needed libraries ----
// The dynamic-library class of a shared input (elf_link_get_dyn_lib_class).
enum : uint32_t {
  ELF_DYN_LIB_AS_NEEDED = 1,          // kept only when it satisfies a reference
  ELF_DYN_LIB_FOR_OTHER_LIBRARY = 2,  // loaded because another library needs it
  ELF_DYN_LIB_NO_ADD_NEEDED = 4,      // its own DT_NEEDED entries are not followed
  ELF_DYN_LIB_NO_NEEDED = 8,          // no DT_NEEDED entry may be written for it
};
// Reads the .dynamic section of a shared input and its lists and names, and
// empties its section list.  *already_loaded: a library of the same needed
// name is in the link; *add_needed: it is recorded in DT_NEEDED at once.
bool elf_link_read_shared_dynamic(quib* input, quib_link_context* link, bool* add_needed, bool* already_loaded);
// The table state taken before an as-needed library adds its symbols.
struct elf_as_needed_save;
bool elf_link_as_needed_save(quib* input, quib_link_context* link, elf_as_needed_save** save);
// Whether this definition makes a not-yet-needed library needed (*add_needed).
bool elf_link_as_needed_decide(quib* input, quib_link_context* link, elf_link_sym* entry, const char* name,
                               quib* old_input, bool dynsym, bool* add_needed);
// Rolls an unneeded library back or releases the save; *rolled_back when undone.
bool elf_link_as_needed_finish(quib* input, quib_link_context* link, elf_as_needed_save* save, bool add_needed,
                               bool* rolled_back);
// Releases a save that adding gave up on (null does nothing).
void elf_link_as_needed_discard(elf_as_needed_save* save);
// The default of the back end's notice_as_needed hook: tells the client that a
// library is being added as needed (kind 0), was not needed (1) or was (2).
bool elf_link_notice_as_needed(quib* input, quib_link_context* link, uint32_t kind);

// ---- what the front end asks about shared inputs ----
// Records the library's needed name in a DT_NEEDED entry of the output:
// 0 added, 1 already there, -1 failure.
int elf_link_add_needed_tag(quib* input, quib_link_context* link);
// The DT_NEEDED names of a file's .dynamic section, last first; an empty list
// for a file that is not ELF or has no .dynamic contents.
bool elf_link_read_needed_entries(quib* file, elf_needed_entry** list);
// Whether a loaded library other than the referencing one defines the
// undefined entry's name under its base or first version.
bool elf_link_check_versioned_symbol(quib_link_context* link, const elf_backend_hooks* bed, elf_link_sym* entry);

// ---- dynamic sections ----
bool elf_link_create_dynamic_sections(quib* input, quib_link_context* link);

// ---- small facts the adding code shares ----
// A shared object among the inputs.
inline bool elf_link_input_is_dynamic(const quib* file) { return file && (file->flags & QUIB_F_DYNAMIC); }
// An input a link-time-optimisation plugin claimed.
inline bool elf_link_input_is_lto(const quib* file) { return file && file->plugin_state == 1; }
// The entry with indirect and warning entries followed.
inline elf_link_sym* elf_link_followed(elf_link_sym* entry) {
  quib_link_sym* e = entry;
  while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING)) e = e->link_target;
  return static_cast<elf_link_sym*>(e);
}
// The back end's function-type test; STT_FUNC and STT_GNU_IFUNC without one.
inline bool elf_link_is_function_type(const elf_backend_hooks* bed, uint32_t type) {
  if (bed && bed->is_function_type) return bed->is_function_type(type);
  return type == STT_FUNC || type == ELF_STT_GNU_IFUNC;
}
