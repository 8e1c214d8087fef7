// The link hash table's life (init, the generic table's create and free, the
// entry constructors), plain and wrapped lookups, the walk, the undefined list
// and the file an entry's state points at.  Symbol resolution on top of it is
// in linker-resolve.cpp.
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"

namespace {

constexpr char wrap_prefix[] = "__wrap_";
constexpr char real_prefix[] = "__real_";
constexpr size_t wrap_prefix_length = sizeof wrap_prefix - 1;
constexpr size_t real_prefix_length = sizeof real_prefix - 1;

// Looks the bare name up without creating or copying it, so a name absent from the wrap set gets
// null and adds nothing to the wrap table.
bool in_wrap_set(quib_link_context* link, const char* name) {
  return quib_hash_table_lookup(link->wrap_table, name, false, false) != nullptr;
}

// The prefix character a wrapped name may carry (the vector's leading
// character or the context's wrap character), or NUL.
char name_prefix(quib* input, quib_link_context* link, const char* name) {
  // An empty name yields NUL, so callers strip nothing. With a null input or one without a vector,
  // only the context's wrap character counts as a prefix.
  char c = name[0];
  if (c == '\0') return '\0';
  if (input && input->target && c == static_cast<char>(input->target->leading_char)) return c;
  if (c == link->wrap_char) return c;
  return '\0';
}

// prefix + middle + rest in a heap buffer; null on failure.
char* joined_name(char prefix, const char* middle, const char* rest) {
  // The size covers the optional prefix, both parts and the terminator. Prefix '_', middle
  // "__wrap_" and rest "foo" take 1 + 7 + 3 + 1 = 12 bytes. Copying r + 1 bytes of rest brings its
  // NUL along.
  size_t m = strlen(middle), r = strlen(rest);
  char* buffer = static_cast<char*>(quib_heap_alloc((prefix ? 1 : 0) + m + r + 1));
  if (!buffer) return nullptr;
  char* p = buffer;
  if (prefix) *p++ = prefix;
  memcpy(p, middle, m);
  memcpy(p + m, rest, r + 1);
  return buffer;
}

// Steps through INDIRECT and WARNING entries until it reaches an entry in any other state. A null
// entry, or a chain that ends in null, gives null.
quib_link_sym* followed(quib_link_sym* entry) {
  while (entry && (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING)) entry = entry->link_target;
  return entry;
}

// Carries the caller's typed callback, look-ahead and data through the hash table's void* walk
// interface.
struct walk_closure {
  bool (*function)(quib_link_sym* entry, void* data);
  void* data;
  quib_hash_walk_ahead ahead;
};

// Hands the caller's look-ahead its own data rather than the closure.
void ahead_one(const quib_hash_entry* far, const quib_hash_entry* near, void* data) {
  auto* closure = static_cast<walk_closure*>(data);
  closure->ahead(far, near, closure->data);
}

// A WARNING entry is replaced by its target, one step only, so an INDIRECT entry still reaches the
// callback as it is. The callback's result goes straight back to the hash walk.
bool walk_one(quib_hash_entry* e, void* data) {
  auto* closure = static_cast<walk_closure*>(data);
  auto* entry = static_cast<quib_link_sym*>(e);
  if (entry->state == QUIB_LINK_WARNING) entry = entry->link_target;
  return closure->function(entry, closure->data);
}

}  // namespace

// ---- table life ----

bool _quib_link_table_init(quib_link_table* table, quib* output, quib_hash_constructor constructor,
                           uint32_t entry_size) {
  // The output gets linker_output and link_table only after the hash table is made. A failed init
  // therefore leaves the output as it was. release_fn defaults to the plain free.
  quib_assert(!output->linker_output && !output->link_table);
  table->table_kind = QUIB_LINK_TABLE_GENERIC;
  table->undefined_head = nullptr;
  table->undefined_tail = nullptr;
  table->commons_made = 0;
  if (!quib_hash_table_init_default(&table->table, constructor, entry_size)) return false;
  table->release_fn = _quib_generic_link_table_free;
  output->linker_output = 1;
  output->link_table = table;
  return true;
}

quib_link_table* _quib_generic_link_table_create(quib* output) {
  // Zeroed allocation leaves merge_groups null and thread_pointer_align 0, which marks the thread
  // pointer as not yet measured.
  auto* table = static_cast<quib_generic_link_table*>(quib_heap_zalloc(sizeof(quib_generic_link_table)));
  if (!table) return nullptr;
  if (!_quib_link_table_init(table, output, _quib_generic_link_sym_new, sizeof(quib_generic_link_sym))) {
    free(table);
    return nullptr;
  }
  // Replaces the plain free that init installed, so that closing the output also frees the merge
  // groups.
  table->release_fn = _quib_generic_link_table_release;
  return table;
}

void _quib_generic_link_table_release(quib* output) {
  // Merge groups are freed only while the output still owns a table. The generic free then asserts
  // and clears the output's fields.
  if (output->linker_output && output->link_table) {
    auto* table = static_cast<quib_generic_link_table*>(output->link_table);
    _quib_merge_sections_free(table->merge_groups);
    table->merge_groups = nullptr;
  }
  _quib_generic_link_table_free(output);
}

void _quib_generic_link_table_free(quib* output) {
  quib_assert(output->linker_output && output->link_table);
  // Without the assert, a table is freed only when linker_output is set. The output's two fields
  // are cleared in every case.
  quib_link_table* table = output->linker_output ? output->link_table : nullptr;
  if (table) {
    quib_hash_table_release(&table->table);
    free(table);
  }
  output->linker_output = 0;
  output->link_table = nullptr;
}

void _quib_link_table_release(quib* output) {
  // Does nothing when the output has no table. A table without its own release operation gets the
  // generic free.
  if (!output->linker_output || !output->link_table) return;
  quib_link_table* table = output->link_table;
  (table->release_fn ? table->release_fn : _quib_generic_link_table_free)(output);
}

quib_hash_entry* _quib_link_sym_init(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  // Allocates only the base size when the caller passes no storage. Extending constructors
  // allocate their larger size first and pass it in.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_link_sym)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, name);
  if (!entry) return nullptr;
  // Saving the hash fields, value-initializing the quib_link_sym part and restoring them zeroes
  // every link field: state, flags, both unions and undefined_next. The name and hash that the
  // base init set are kept.
  auto* sym = static_cast<quib_link_sym*>(entry);
  // NEW, no flags, not referenced, both unions clear.
  quib_hash_entry base = *sym;
  *sym = quib_link_sym{};
  static_cast<quib_hash_entry&>(*sym) = base;
  return entry;
}

quib_hash_entry* _quib_generic_link_sym_new(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  // Storage is allocated at the generic size here, so _quib_link_sym_init allocates nothing. Its
  // reset covers only the quib_link_sym part, which is why the two extra fields are set
  // afterwards.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_generic_link_sym)));
  if (!entry) return nullptr;
  entry = _quib_link_sym_init(entry, table, name);
  if (!entry) return nullptr;
  auto* sym = static_cast<quib_generic_link_sym*>(entry);
  sym->written = false;
  sym->output_symbol = nullptr;
  return entry;
}

// ---- lookups ----

quib_link_sym* quib_link_table_lookup(quib_link_table* table, const char* name, bool create, bool copy, bool follow) {
  // A null table or name gives null. create and copy pass straight to the hash table, and follow
  // resolves indirect and warning chains.
  if (!table || !name) return nullptr;
  auto* entry = static_cast<quib_link_sym*>(quib_hash_table_lookup(&table->table, name, create, copy));
  return follow ? followed(entry) : entry;
}

quib_link_sym* quib_link_table_lookup_keyed(quib_link_table* table, const char* name, const quib_hash_key& key,
                                            bool create, bool copy, bool follow) {
  if (!table || !name) return nullptr;
  // Same as the plain lookup, but reuses the caller's precomputed key instead of hashing the name
  // again.
  auto* entry = static_cast<quib_link_sym*>(quib_hash_table_lookup_keyed(&table->table, name, key, create, copy));
  return follow ? followed(entry) : entry;
}

quib_link_sym* quib_wrapped_link_table_lookup(quib* input, quib_link_context* link, const char* name, bool create,
                                              bool copy, bool follow) {
  // Without a wrap set, names go through unchanged. The plain lookup also handles a null name in
  // that case.
  if (!link->wrap_table) return quib_link_table_lookup(link->link_table, name, create, copy, follow);
  if (!name) return nullptr;
  // The prefix is stripped before the wrap set is checked and restored when the name is rebuilt.
  // With leading char '_' and "malloc" wrapped, "_malloc" becomes "___wrap_malloc", and
  // "___real_malloc" becomes "_malloc".
  char prefix = name_prefix(input, link, name);
  const char* bare = prefix ? name + 1 : name;
  const char* middle;
  const char* rest;
  bool real;
  if (in_wrap_set(link, bare)) {
    middle = wrap_prefix;
    rest = bare;
    real = false;
  } else if (strncmp(bare, real_prefix, real_prefix_length) == 0 && in_wrap_set(link, bare + real_prefix_length)) {
    middle = "";
    rest = bare + real_prefix_length;
    real = true;
  } else {
    return quib_link_table_lookup(link->link_table, name, create, copy, follow);
  }
  if (!link->link_table) return nullptr;
  char* buffer = joined_name(prefix, middle, rest);
  if (!buffer) return nullptr;
  // copy is forced to true because the buffer is freed right after the lookup, and a created entry
  // must not keep pointing at it.
  quib_link_sym* entry = quib_link_table_lookup(link->link_table, buffer, create, true, follow);
  free(buffer);
  // Marks the entry found through "__real_X" (the entry for X) so later code can tell it was
  // reached that way.
  if (real && entry) entry->real_lookup = 1;
  return entry;
}

// The inverse of the wrapped lookup. An entry named "__wrap_X", with X wrapped, maps to the
// existing entry for X, or to null when X is not in the table. The lookup neither creates nor
// follows. Every other entry comes back unchanged. Null also means the name buffer could not be
// allocated.
quib_link_sym* quib_unwrap_link_sym(quib_link_context* link, quib* input, quib_link_sym* entry) {
  if (!entry || !link->wrap_table) return entry;
  const char* name = entry->string;
  char prefix = name_prefix(input, link, name);
  const char* bare = prefix ? name + 1 : name;
  if (strncmp(bare, wrap_prefix, wrap_prefix_length) != 0 || !in_wrap_set(link, bare + wrap_prefix_length))
    return entry;
  char* buffer = joined_name(prefix, "", bare + wrap_prefix_length);
  if (!buffer) return nullptr;
  quib_link_sym* unwrapped = quib_link_table_lookup(link->link_table, buffer, false, false, false);
  free(buffer);
  return unwrapped;
}

// ---- walking and the undefined list ----

void quib_link_table_walk(quib_link_table* table, bool (*function)(quib_link_sym* entry, void* data), void* data) {
  walk_closure closure{function, data, nullptr};
  quib_hash_table_walk(&table->table, walk_one, &closure);
}

void quib_link_table_walk_ahead(quib_link_table* table, bool (*function)(quib_link_sym* entry, void* data),
                                quib_hash_walk_ahead ahead, void* data) {
  walk_closure closure{function, data, ahead};
  quib_hash_table_walk_ahead(&table->table, walk_one, ahead_one, &closure);
}

// far is the entry the walk will reach later, and near is unused. Only defined entries that have a
// section are touched. Prefetching changes timing, never results.
void quib_link_fetch_defined_section(const quib_hash_entry* far, const quib_hash_entry*, void*) {
  if (!far) return;
  const auto* entry = static_cast<const quib_link_sym*>(far);
  if (!quib_link_sym_defined(entry) || !entry->section) return;
  __builtin_prefetch(&entry->section->output_section);
  __builtin_prefetch(&entry->section->flags);
}

void quib_link_add_undef(quib_link_table* table, quib_link_sym* entry) {
  quib_assert(entry->undefined_next == nullptr);
  // The tail's next stays null. _quib_link_sym_referenced tells the tail from an unreferenced
  // entry by comparing it with undefined_tail.
  entry->undefined_next = nullptr;
  if (table->undefined_tail)
    table->undefined_tail->undefined_next = entry;
  else
    table->undefined_head = entry;
  table->undefined_tail = entry;
}

void quib_link_repair_undef_list(quib_link_table* table) {
  quib_link_sym* previous = nullptr;
  quib_link_sym* entry = table->undefined_head;
  while (entry) {
    // The tail's next is read as null, so the loop stops there. next is taken before the entry can
    // be unlinked.
    quib_link_sym* next = entry == table->undefined_tail ? nullptr : entry->undefined_next;
    // Entries whose state is back to NEW, or is UNDEFWEAK, are dropped. Their next becomes null
    // and they are no longer the tail, so they read as never referenced.
    if (entry->state == QUIB_LINK_NEW || entry->state == QUIB_LINK_UNDEFWEAK) {
      if (previous)
        previous->undefined_next = next;
      else
        table->undefined_head = next;
      // Removing the tail moves the tail back to the last kept entry, or to null when no entry was
      // kept.
      if (entry == table->undefined_tail) table->undefined_tail = previous;
      entry->undefined_next = nullptr;
    } else {
      previous = entry;
    }
    entry = next;
  }
}

bool _quib_link_sym_referenced(const quib_link_table* table, const quib_link_sym* entry) {
  return entry->undefined_next != nullptr || entry == table->undefined_tail;
}

quib* quib_link_sym_owner_file(const quib_link_sym* entry) {
  while (entry && entry->state == QUIB_LINK_WARNING) entry = entry->link_target;
  if (!entry) return nullptr;
  switch (entry->state) {
    case QUIB_LINK_UNDEFINED:
    case QUIB_LINK_UNDEFWEAK:
      return entry->ref_file;
    case QUIB_LINK_DEFINED:
    case QUIB_LINK_DEFWEAK:
      return entry->section ? entry->section->owner : nullptr;
    case QUIB_LINK_COMMON:
      return entry->common_info && entry->common_info->section ? entry->common_info->section->owner : nullptr;
    default:
      return nullptr;
  }
}

// ---- operations of the output's vector ----

int32_t quib_link_headers_size(quib* output, quib_link_context* link) {
  // Returns 0 when there is no output, no vector or no headers_size operation.
  return output && output->target && output->target->headers_size ? output->target->headers_size(output, link) : 0;
}

void quib_link_hide_symbol(quib* output, quib_link_context* link, quib_link_sym* entry) {
  if (output && output->target && output->target->hide_symbol) output->target->hide_symbol(output, link, entry);
}

void quib_link_copy_symbol_type(quib* output, quib_link_sym* to, quib_link_sym* from) {
  if (output && output->target && output->target->copy_link_symbol_type)
    output->target->copy_link_symbol_type(output, to, from);
}

bool quib_link_relax_section(quib* file, quib_section* section, quib_link_context* link, bool* again) {
  *again = false;
  if (!file || !file->target || !file->target->relax_section) return true;
  return file->target->relax_section(file, section, link, again);
}

bool quib_link_define_common(quib* output, quib_link_context* link, quib_link_sym* entry) {
  // Unlike the other slots, a missing define_common is an error: QUIB_ERR_INVALID_OPERATION is set
  // and false returned.
  if (!output || !output->target || !output->target->define_common) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return output->target->define_common(output, link, entry);
}

bool quib_link_section_flags_match(quib* output, quib_link_context* link, quib_flag_info* flags,
                                   quib_section* section) {
  // The vector's test is handed the link, flags and section but not the output.
  if (!output || !output->target || !output->target->section_flags_match) return true;
  return output->target->section_flags_match(link, flags, section);
}

bool quib_link_is_group_section(quib* file, const quib_section* section) {
  // A file without a vector or without the test has no group sections.
  return file && file->target && file->target->is_group_section && file->target->is_group_section(file, section);
}

bool quib_link_init_section_data(quib* input, quib_section* in_section, quib* output, quib_section* out_section,
                                 quib_link_context* link) {
  // Without both files and the output's operation there is nothing to copy, and this counts as
  // success.
  if (!input || !output || !output->target || !output->target->init_private_section_data) return true;
  return output->target->init_private_section_data(input, in_section, output, out_section, link);
}

void quib_link_just_symbols(quib* input, quib_section* section, quib_link_context* link) {
  if (input && input->target && input->target->link_just_symbols) input->target->link_just_symbols(section, link);
}
