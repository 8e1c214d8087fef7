// The SPARC link hash table: making and freeing it with its per-link
// parameters, its entries with their TLS kind and reference flags, and the
// table of local STT_GNU_IFUNC symbols that live outside the hash table.
#include <cstdlib>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/sparc/elfxx-sparc.h"
#include "support/hashtab.h"
#include "support/pool.h"

namespace {

// The slot count the local IFUNC hash table is created with.
constexpr uint32_t LOCAL_IFUNC_SLOTS = 1024;

// Reverses the four bytes of x, e.g. 0x11223344 becomes 0x44332211.
uint32_t byte_reversed(uint32_t x) { return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24); }

// The key of a local IFUNC entry: the file id in symtab_index, the local
// symbol index in its extra record's dynstr_offset.
uint32_t local_ifunc_hash(uint32_t file_id, uint32_t index) {
  // The low two bytes of file_id, reversed, fill the top half, its high half is folded into the
  // bottom, and the symbol index is mixed in; e.g. file_id 0x102 and index 5 give 0x02010000 ^ 0 ^
  // 5 = 0x02010005.
  return (byte_reversed(file_id) & 0xffff0000u) ^ (file_id >> 16) ^ index;
}

// Hashes a stored entry exactly as sparc_find_local_ifunc hashes its stack key, so a lookup by
// file id and symbol index lands on the entry inserted for that pair.
uint32_t hash_local_ifunc(const void* element) {
  auto* e = static_cast<const sparc_link_sym*>(element);
  return local_ifunc_hash(static_cast<uint32_t>(e->symtab_index), elf_link_extra(e).dynstr_offset);
}

// Two entries match only when both the file id and the local symbol index agree.
int equal_local_ifunc(const void* stored, const void* wanted) {
  auto* a = static_cast<const sparc_link_sym*>(stored);
  auto* b = static_cast<const sparc_link_sym*>(wanted);
  return a->symtab_index == b->symtab_index && elf_link_extra(a).dynstr_offset == elf_link_extra(b).dynstr_offset;
}

// What the table owns beside its ELF part.
void release_local_ifuncs(sparc_link_table* table) {
  // The hash table holds pointers into the pool and was made with no element destructor, so it is
  // destroyed first and the pool then frees every entry at once; both fields are cleared
  // afterwards.
  if (table->local_ifuncs) open_hashtab_destroy(table->local_ifuncs);
  table->local_ifuncs = nullptr;
  object_pool_free_all(table->local_ifunc_pool);
  table->local_ifunc_pool = nullptr;
}

}  // namespace

// Returns null, after reporting the caller's file and line, when the link has no ELF table or one
// of another kind; callers must check the result before use.
sparc_link_table* sparc_table_of(quib_link_context* link, const char* file, int line) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table || table->table_id != ELF_TABLE_ID_SPARC) return quib_link_table_missing(file, line), nullptr;
  return static_cast<sparc_link_table*>(table);
}

// Writes through the output target's 32-bit store, so the word takes the output's byte order.
void sparc_store_word32(quib* output, uint64_t value, uint8_t* place) { output->target->data_put_32(value, place); }

// Packs an ELF32 r_info; the record argument is not read.
uint64_t sparc_make_r_info32(const elf_irela*, uint64_t symbol, uint32_t type) {
  return elf32_make_r_info(symbol, type);
}

// ELF32 keeps the symbol index above the low 8 type bits, e.g. r_info 0x51a gives symbol 5.
uint64_t sparc_get_r_symndx32(uint64_t r_info) { return r_info >> 8; }

// Allocates a SPARC-sized entry when the hash code passes none, lets the ELF layer fill the base,
// then starts the SPARC fields as unknown TLS kind, no references and no GOT needs.
quib_hash_entry* sparc_new_link_sym(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(sparc_link_sym)));
  if (!entry) return nullptr;
  entry = elf_link_new_sym(entry, table, name);
  if (!entry) return nullptr;
  auto* sym = static_cast<sparc_link_sym*>(entry);
  sym->tls_kind = SPARC_TLS_UNKNOWN;
  sym->ref_flags = 0;
  sym->needs = {};
  return entry;
}

quib_link_table* sparc_new_link_table(quib* output) {
  auto* table = static_cast<sparc_link_table*>(quib_heap_zalloc(sizeof(sparc_link_table)));
  if (!table) return nullptr;
  *table = sparc_link_table{};
  table->tls_ldm_got.refcount = 0;
  // The hooks and sizes below are the 32-bit SPARC values; the GOT and PLT code reads words,
  // r_info and relocation types through them.
  table->store_word = sparc_store_word32;
  table->make_r_info = sparc_make_r_info32;
  table->get_r_symndx = sparc_get_r_symndx32;
  table->write_plt_entry = sparc_write_plt_entry32;
  table->interpreter = "/usr/lib/ld.so.1";
  table->word_align_power = 2;
  table->plt_header_size = 48;
  table->plt_entry_size = 12;
  table->bytes_per_word = 4;
  table->bytes_per_rela = 12;
  table->dtpoff_type = R_SPARC_TLS_DTPOFF32;
  table->dtpmod_type = R_SPARC_TLS_DTPMOD32;
  table->tpoff_type = R_SPARC_TLS_TPOFF32;
  const elf_backend_hooks* bed = elf_backend_of(output);
  // VxWorks targets use 32-byte PLT entries instead of 12, set before the ELF initialisation and
  // the layout call below.
  if (bed && bed->target_os == ELF_TARGET_OS_VXWORKS) table->plt_entry_size = 32;
  if (!elf_link_table_init(table, output, sparc_new_link_sym, sizeof(sparc_link_sym), ELF_TABLE_ID_SPARC)) {
    // Before initialisation succeeds nothing else refers to the table, so a plain free releases
    // it.
    free(table);
    return nullptr;
  }
  sparc_set_plt_layout(table, bed && bed->target_os == ELF_TARGET_OS_VXWORKS);
  table->local_ifuncs = open_hashtab_create_unchecked(LOCAL_IFUNC_SLOTS, hash_local_ifunc, equal_local_ifunc, nullptr);
  table->local_ifunc_pool = object_pool_create();
  // From here a failure goes through sparc_free_link_table, which releases the ELF part as well as
  // whichever of the hash table and pool was made.
  if (!table->local_ifuncs || !table->local_ifunc_pool) {
    sparc_free_link_table(output);
    return nullptr;
  }
  // The release hook is installed only once every part exists.
  table->release_fn = sparc_free_link_table;
  return table;
}

void sparc_free_link_table(quib* output) {
  // Only a linker output whose table is the ELF SPARC kind has local IFUNC storage to release; the
  // ELF part is freed in every case.
  quib_link_table* base = output->linker_output ? output->link_table : nullptr;
  if (base && base->table_kind == QUIB_LINK_TABLE_ELF &&
      static_cast<elf_link_table*>(base)->table_id == ELF_TABLE_ID_SPARC)
    release_local_ifuncs(static_cast<sparc_link_table*>(base));
  elf_link_table_free(output);
}

sparc_link_sym* sparc_find_local_ifunc(sparc_link_table* table, quib* file, uint64_t r_info, bool create) {
  // The key lives on the stack, with the file id in symtab_index and the local symbol index from
  // r_info in its extra record's dynstr_offset, matching hash_local_ifunc.
  sparc_link_sym key{};
  elf_link_sym_extra key_extra{};
  key.symtab_index = file->id;
  key.extra = &key_extra;
  key_extra.dynstr_offset = static_cast<uint32_t>(sparc_get_r_symndx32(r_info));
  uint32_t hash = local_ifunc_hash(static_cast<uint32_t>(key.symtab_index), key_extra.dynstr_offset);
  auto* found = static_cast<sparc_link_sym*>(open_hashtab_find_hashed(table->local_ifuncs, &key, hash));
  // Lookup-only callers get null when no entry exists.
  if (found || !create) return found;
  // New entries come zeroed from the pool, which owns them until release_local_ifuncs.
  auto* entry = static_cast<sparc_link_sym*>(object_pool_zalloc(table->local_ifunc_pool, sizeof(sparc_link_sym)));
  if (!entry) return nullptr;
  void** slot = open_hashtab_find_slot_hashed(table->local_ifuncs, &key, hash, OPEN_HASHTAB_INSERT);
  // Null when the table gives no slot to insert into.
  if (!slot) return nullptr;
  entry->symtab_index = key.symtab_index;
  elf_link_extra_for(table, entry)->dynstr_offset = key_extra.dynstr_offset;
  // With dynsym_index -1 the GOT writer uses symbol 0 in this entry's records; the GOT and PLT
  // offsets start as all ones.
  entry->dynsym_index = -1;
  entry->got.offset = ~uint64_t{0};
  entry->plt.offset = ~uint64_t{0};
  *slot = entry;
  return entry;
}

bool sparc_binds_locally(const quib_link_context* link, const sparc_link_sym* entry) {
  // A unique global never binds locally; otherwise a symbolic link, a start/stop symbol, or a
  // dynamic list that does not export the entry makes it bind locally.
  if (entry->unique_global) return false;
  return link->symbolic || entry->start_stop || (link->dynamic_list && !entry->make_dynamic);
}

bool sparc_undefweak_stays_local(quib_link_context* link, const sparc_link_sym* entry) {
  // An undefined weak stays local when non-default visibility hides it or when it resolves to
  // zero.
  return entry->state == QUIB_LINK_UNDEFWEAK &&
         (elf_visibility(entry->st_other) != ELF_VISIBILITY_DEFAULT || sparc_undefweak_resolves_to_zero(link, entry));
}

bool sparc_undefweak_resolves_to_zero(quib_link_context* link, const sparc_link_sym* entry) {
  // Only undefined weak symbols in executables can resolve to zero.
  if (!entry || entry->state != QUIB_LINK_UNDEFWEAK) return false;
  if (!quib_link_executable(link)) return false;
  sparc_link_table* table = sparc_table_of(link);
  // Any one condition suffices: the table has no interp, dynamic undefined weaks are off, code
  // references the symbol other than through the GOT, or no old GOT relocation references it; a
  // missing table skips only the first test.
  return (table && !table->interp) || link->dynamic_undefined_weak == 0 ||
         (entry->ref_flags & SPARC_REF_CODE_NON_GOT) || !(entry->ref_flags & SPARC_REF_OLD_GOT);
}
