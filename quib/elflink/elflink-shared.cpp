// Shared objects in an ELF link: reading a library's .dynamic section into the
// table's needed and run-path lists, its needed name, the save and roll-back
// of the table around an as-needed library, the decision that a library is
// really needed, DT_NEEDED entries of the output and versioned references.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "support/pool.h"

namespace {

constexpr uint64_t df_1_pie = 0x08000000;

bool is_elf_object(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format == QUIB_FORMAT_OBJECT &&
         elf_data(file);
}

bool fail_with(quib_error code) {
  quib_set_error(code);
  return false;
}

// A string of the string table a .dynamic section links to; null (with an
// error code) when the value is no offset into it.  The code is cleared first:
// a table that would not load may fail without a code of its own, and the one
// left from an older failure must not stand for it.
const char* dynamic_string(quib* file, uint32_t strtab, uint64_t value) {
  if (value > UINT32_MAX) return fail_with(QUIB_ERR_BAD_VALUE), nullptr;
  quib_set_error(QUIB_ERR_NONE);
  const char* s = elf_string_from_section(file, strtab, static_cast<uint32_t>(value));
  if (!s && quib_error_code() == QUIB_ERR_NONE) quib_set_error(QUIB_ERR_BAD_VALUE);
  return s;
}

// The .dynamic section of a file as its entries, with the index of the string
// table it links to.  An absent, empty or contentless section gives true and
// no entries.
struct dynamic_view {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint32_t strtab = 0;
  ~dynamic_view() { free(bytes); }

  bool read(quib* file) {
    quib_section* s = quib_section_by_name(file, ".dynamic");
    if (!s || s->size == 0 || !(s->flags & QUIB_SEC_HAS_CONTENTS)) return true;
    if (!quib_section_malloc_contents(file, s, &bytes)) return false;
    size = s->size;
    elf_file_data* d = elf_data(file);
    int32_t index = elf_section_data(s)->own_index;
    if (index <= 0 || static_cast<uint32_t>(index) >= d->shdr_count) return fail_with(QUIB_ERR_BAD_VALUE);
    strtab = d->shdrs[index]->sh_link;
    return true;
  }
  uint64_t count(quib* file) const { return size / elf_backend_of(file)->class_table->dyn_size; }
  elf_idyn entry(quib* file, uint64_t i) const {
    const elf_class_table* ct = elf_backend_of(file)->class_table;
    elf_idyn e{};
    ct->dyn_in(file, bytes + i * ct->dyn_size, &e);
    return e;
  }
};

elf_needed_entry* new_entry(quib_link_table* table, const char* name, quib* owner, bool copy) {
  auto* e = static_cast<elf_needed_entry*>(quib_hash_table_alloc(&table->table, sizeof(elf_needed_entry)));
  if (!e) return nullptr;
  if (copy) {
    size_t n = strlen(name) + 1;
    auto* text = static_cast<char*>(quib_hash_table_alloc(&table->table, n));
    if (!text) return nullptr;
    memcpy(text, name, n);
    name = text;
  }
  *e = {nullptr, name, owner};
  return e;
}

// Appends to a list through its tail slot.
void append(elf_needed_entry**& tail, elf_needed_entry* e) {
  *tail = e;
  tail = &e->next;
}
elf_needed_entry** tail_of(elf_needed_entry** head) {
  while (*head) head = &(*head)->next;
  return head;
}

// Allocated sections of a library lying wholly inside its PT_GNU_RELRO
// segment (the last one) become read-only.
void mark_relro_sections(quib* input) {
  elf_file_data* d = elf_data(input);
  if (!d->phdrs) return;
  for (uint32_t i = d->ehdr.e_phnum; i-- > 0;) {
    const elf_iphdr& p = d->phdrs[i];
    if (p.p_type != PT_GNU_RELRO) continue;
    for (quib_section* s = input->first_section; s; s = s->next) {
      if (!(s->flags & QUIB_SEC_ALLOC) || s->vma < p.p_vaddr) continue;
      uint64_t start = s->vma - p.p_vaddr;
      if (start <= p.p_memsz && s->size <= p.p_memsz - start) s->flags |= QUIB_SEC_READONLY;
    }
    return;
  }
}

bool notice_as_needed(quib* input, quib_link_context* link, uint32_t kind) {
  const elf_backend_hooks* bed = elf_backend_of(input);
  if (bed && bed->notice_as_needed) return bed->notice_as_needed(input, link, kind);
  return elf_link_notice_as_needed(input, link, kind);
}

// Whether a library of this needed name is needed by a library that is itself
// needed, looking only at the needed entries before stop.
bool needed_by_needed_library(elf_link_table* table, const char* name, const elf_needed_entry* stop) {
  for (const elf_needed_entry* n = table->needed; n && n != stop; n = n->next) {
    if (!n->name || strcmp(n->name, name) != 0) continue;
    if (!n->owner || !(elf_link_get_dyn_lib_class(n->owner) & ELF_DYN_LIB_AS_NEEDED)) return true;
    const char* owner_name = elf_link_get_needed_name(n->owner);
    if (owner_name && needed_by_needed_library(table, owner_name, n)) return true;
  }
  return false;
}

// The global part of a file's dynamic symbol table: first index and count.
void dynamic_globals(quib* file, uint64_t* first, uint64_t* count) {
  elf_file_data* d = elf_data(file);
  const elf_ishdr* hdr = d->dynsym_index ? &d->dynsym_hdr : &d->symtab_hdr;
  uint64_t total = hdr->sh_size / elf_backend_of(file)->class_table->sym_size;
  uint64_t start = d->symtab_unordered ? 0 : hdr->sh_info;
  *first = start;
  *count = start < total ? total - start : 0;
}

}  // namespace

// ---- the table's state around an as-needed library ----

struct elf_as_needed_save {
  std::vector<quib_hash_entry*> bucket_copy;  // as many as the table had buckets
  uint32_t count;
  bool frozen;
  quib_link_sym* undefined_head;
  quib_link_sym* undefined_tail;
  uint64_t dynsym_count;
  void* mark;  // in the table's pool: what is allocated after it is released on roll-back
  elf_strtab_snapshot* dynstr;
  // The saved records (entries, wrapped entries of warnings, their extra and
  // common records) and their bytes, one after another.
  struct record {
    void* at;
    uint32_t size;
    bool is_entry;
  };
  std::vector<record> records;
  std::vector<uint8_t> bytes;

  void keep(void* at, uint32_t n, bool is_entry) {
    records.push_back({at, n, is_entry});
    const auto* p = static_cast<const uint8_t*>(at);
    bytes.insert(bytes.end(), p, p + n);
  }
  void keep_entry(quib_link_sym* e, uint32_t entry_size) {
    for (int depth = 0; e && depth < 2; depth++) {
      keep(e, entry_size, true);
      if (elf_link_sym_extra* extra = static_cast<elf_link_sym*>(e)->extra)
        keep(extra, sizeof(elf_link_sym_extra), false);
      if (e->state == QUIB_LINK_COMMON && e->common_info) keep(e->common_info, sizeof(quib_link_common_info), false);
      // A warning entry stands in the buckets for the entry it wraps.
      if (e->state != QUIB_LINK_WARNING) break;
      e = e->link_target;
    }
  }
};

bool elf_link_as_needed_save(quib* input, quib_link_context* link, elf_as_needed_save** save) {
  *save = nullptr;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  quib_hash_table& hash = table->table;
  auto* s = new elf_as_needed_save{};
  s->bucket_copy.assign(hash.buckets, hash.buckets + hash.size);
  s->count = hash.count;
  s->frozen = hash.frozen;
  s->undefined_head = table->undefined_head;
  s->undefined_tail = table->undefined_tail;
  s->dynsym_count = table->dynsym_count;
  s->records.reserve(hash.count + 8);
  s->bytes.reserve(uint64_t{hash.count} * hash.entry_size);
  for (uint32_t b = 0; b < hash.size; b++)
    for (quib_hash_entry* e = hash.buckets[b]; e; e = e->next)
      s->keep_entry(static_cast<quib_link_sym*>(e), hash.entry_size);
  if (table->dynstr) {
    s->dynstr = elf_strtab_save(table->dynstr);
    if (!s->dynstr) {
      delete s;
      return fail_with(QUIB_ERR_NO_MEMORY);
    }
  }
  s->mark = quib_hash_table_alloc(&hash, 1);
  if (!s->mark) {
    elf_link_as_needed_discard(s);
    return fail_with(QUIB_ERR_NO_MEMORY);
  }
  *save = s;
  return notice_as_needed(input, link, 0);
}

void elf_link_as_needed_discard(elf_as_needed_save* save) {
  if (!save) return;
  elf_strtab_snapshot_free(save->dynstr);
  delete save;
}

namespace {

// Puts the table back as it was when the save was taken; entries keep the
// dynamic-reference mark they have now.
void restore(quib* input, elf_link_table* table, elf_as_needed_save* s) {
  elf_file_data* d = elf_data(input);
  uint64_t first = 0, count = 0;
  dynamic_globals(input, &first, &count);
  (void)first;
  if (d->link_symbols && count) memset(static_cast<void*>(d->link_symbols), 0, count * sizeof(elf_link_sym*));

  quib_hash_table& hash = table->table;
  quib_hash_table_restore_buckets(&hash, s->bucket_copy);
  hash.count = s->count;
  hash.frozen = s->frozen;
  const uint8_t* p = s->bytes.data();
  for (const elf_as_needed_save::record& r : s->records) {
    if (r.is_entry) {
      auto* e = static_cast<quib_link_sym*>(r.at);
      uint8_t dynamic_ref = e->ref_by_dynamic;
      memcpy(r.at, p, r.size);
      e->ref_by_dynamic = dynamic_ref;
    } else {
      memcpy(r.at, p, r.size);
    }
    p += r.size;
  }
  table->undefined_head = s->undefined_head;
  table->undefined_tail = s->undefined_tail;
  table->dynsym_count = s->dynsym_count;
  if (table->dynstr) elf_strtab_restore(table->dynstr, s->dynstr);
}

}  // namespace

bool elf_link_as_needed_decide(quib* input, quib_link_context* link, elf_link_sym* entry, const char* name,
                               quib* old_input, bool dynsym, bool* add_needed) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  uint32_t cls = elf_link_get_dyn_lib_class(input);
  const char* needed_name = elf_link_get_needed_name(input);
  bool needed = (dynsym && entry->obj_ref_strong) ||
                (elf_link_input_is_lto(old_input) && entry->ir_ref_strong && !link->lto_symbols_read) ||
                (entry->dyn_ref_strong && (cls & ELF_DYN_LIB_AS_NEEDED) && needed_name &&
                 !needed_by_needed_library(table, needed_name, nullptr));
  if (!needed) return true;
  quib_link_map_message(link, "%!", needed_name ? needed_name : "", old_input, name);
  if (old_input && (cls & ELF_DYN_LIB_NO_NEEDED))
    return _quib_fail(QUIB_ERR_MISSING_DSO, "%pB: undefined reference to symbol '%s'", old_input, name);
  elf_link_set_dyn_lib_class(input, cls & ~ELF_DYN_LIB_AS_NEEDED);
  if (!elf_link_create_dynamic_sections(input, link)) return false;
  *add_needed = true;
  return true;
}

bool elf_link_as_needed_finish(quib* input, quib_link_context* link, elf_as_needed_save* save, bool add_needed,
                               bool* rolled_back) {
  *rolled_back = false;
  if (!save) return true;
  if (add_needed) {
    elf_link_as_needed_discard(save);
    return notice_as_needed(input, link, 2);
  }
  elf_link_table* table = elf_link_table_of(link);
  if (!table) {
    elf_link_as_needed_discard(save);
    return quib_link_table_missing();
  }
  restore(input, table, save);
  *rolled_back = true;
  bool ok = notice_as_needed(input, link, 1);
  object_pool_free_to(table->table.pool, save->mark);
  elf_link_as_needed_discard(save);
  return ok;
}

bool elf_link_notice_as_needed(quib* input, quib_link_context* link, uint32_t kind) {
  return quib_link_symbol_notice(link, nullptr, nullptr, input, nullptr, kind, 0);
}

// ---- reading a shared input ----

bool elf_link_read_shared_dynamic(quib* input, quib_link_context* link, bool* add_needed, bool* already_loaded) {
  *already_loaded = false;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  // The file's own fault, which the caller reports with the code.
  if (!is_elf_object(input)) return fail_with(QUIB_ERR_WRONG_FORMAT);
  elf_file_data* d = elf_data(input);
  uint32_t cls = elf_link_get_dyn_lib_class(input);
  *add_needed = !(cls & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_FOR_OTHER_LIBRARY | ELF_DYN_LIB_NO_NEEDED));

  const char* soname = nullptr;
  const char* audit = nullptr;
  {
    dynamic_view dynamic;
    if (!dynamic.read(input)) return false;
    elf_needed_entry* runpaths = nullptr;
    elf_needed_entry* rpaths = nullptr;
    elf_needed_entry** runpath_tail = &runpaths;
    elf_needed_entry** rpath_tail = &rpaths;
    elf_needed_entry** needed_tail = nullptr;  // found on the first DT_NEEDED
    uint64_t count = dynamic.count(input);
    for (uint64_t i = 0; i < count; i++) {
      elf_idyn e = dynamic.entry(input, i);
      switch (e.d_tag) {
        case DT_SONAME:
          if (!(soname = dynamic_string(input, dynamic.strtab, e.d_val))) return false;
          break;
        case DT_NEEDED:
        case DT_RUNPATH:
        case DT_RPATH: {
          if (e.d_tag == DT_RPATH && runpaths) break;
          const char* s = dynamic_string(input, dynamic.strtab, e.d_val);
          if (!s) return false;
          elf_needed_entry* n = new_entry(table, s, input, e.d_tag == DT_NEEDED);
          if (!n) return false;
          if (e.d_tag == DT_NEEDED) {
            if (!needed_tail) needed_tail = tail_of(&table->needed);
            append(needed_tail, n);
          } else {
            append(e.d_tag == DT_RUNPATH ? runpath_tail : rpath_tail, n);
          }
          break;
        }
        case DT_AUDIT:
          if (!(audit = dynamic_string(input, dynamic.strtab, e.d_val))) return false;
          break;
        case DT_FLAGS_1:
          d->input_is_pie = (e.d_val & df_1_pie) != 0;
          break;
        default:
          break;
      }
    }
    if (runpaths || rpaths) *tail_of(&table->runpath) = runpaths ? runpaths : rpaths;
  }

  mark_relro_sections(input);
  quib_section_list_clear(input);

  if (soname && *soname)
    d->recorded_name = soname;
  else if (!d->recorded_name || !*d->recorded_name)
    d->recorded_name = input->name;

  for (elf_loaded_entry* l = table->loaded; l; l = l->next) {
    const char* other = elf_link_get_needed_name(l->input);
    if (other && d->recorded_name && strcmp(other, d->recorded_name) == 0) {
      *already_loaded = true;
      return true;
    }
  }
  if (audit) {
    size_t n = strlen(audit) + 1;
    auto* copy = static_cast<char*>(quib_pool_alloc(input, n));
    if (!copy) return false;
    memcpy(copy, audit, n);
    d->audit_names = copy;
  }
  return true;
}

// ---- the front end's operations on shared inputs ----

int elf_link_add_needed_tag(quib* input, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), -1;
  // Every shared input read into the link has a needed name (its DT_SONAME,
  // else its file name): one without was never read as a shared input.
  const char* name = elf_link_get_needed_name(input);
  if (!name) return quib_invariant_failed(), -1;
  if (!elf_link_create_dynstr(input, link)) return -1;
  int64_t index = elf_strtab_add(table->dynstr, name, false);
  if (index < 0) return -1;
  if (elf_strtab_refcount(table->dynstr, index) > 1) {
    // Already recorded: the reference just taken is not needed.
    quib_section* dynamic = table->dynobj ? table->sections.dynamic : nullptr;
    if (dynamic && dynamic->contents) {
      const elf_class_table* ct = elf_backend_of(link->output)->class_table;
      for (uint64_t at = 0; at + ct->dyn_size <= dynamic->size; at += ct->dyn_size) {
        elf_idyn e{};
        ct->dyn_in(link->output, dynamic->contents + at, &e);
        if (e.d_tag == DT_NEEDED && e.d_val == static_cast<uint64_t>(index)) {
          elf_strtab_delref(table->dynstr, index);
          return 1;
        }
      }
    }
  }
  if (!elf_link_create_dynamic_sections(input, link)) return -1;
  if (!elf_link_add_dynamic_entry(link, DT_NEEDED, static_cast<uint64_t>(index))) return -1;
  return 0;
}

bool elf_link_read_needed_entries(quib* file, elf_needed_entry** list) {
  *list = nullptr;
  if (!is_elf_object(file)) return true;
  dynamic_view dynamic;
  if (!dynamic.read(file)) return false;
  uint64_t count = dynamic.count(file);
  for (uint64_t i = 0; i < count; i++) {
    elf_idyn e = dynamic.entry(file, i);
    if (e.d_tag == DT_NULL) break;
    if (e.d_tag != DT_NEEDED) continue;
    const char* name = dynamic_string(file, dynamic.strtab, e.d_val);
    if (!name) return false;
    auto* n = static_cast<elf_needed_entry*>(quib_pool_alloc(file, sizeof(elf_needed_entry)));
    if (!n) return false;
    *n = {*list, name, file};
    *list = n;
  }
  return true;
}

bool elf_link_check_versioned_symbol(quib_link_context* link, const elf_backend_hooks*, elf_link_sym* entry) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !entry) return false;
  while (entry->state == QUIB_LINK_INDIRECT) entry = static_cast<elf_link_sym*>(entry->link_target);
  quib* owner;
  switch (entry->state) {
    case QUIB_LINK_UNDEFINED:
    case QUIB_LINK_UNDEFWEAK:
      owner = entry->ref_file;
      if (!elf_link_input_is_dynamic(owner) || !(elf_link_get_dyn_lib_class(owner) & ELF_DYN_LIB_FOR_OTHER_LIBRARY))
        return false;
      break;
    case QUIB_LINK_DEFINED:
    case QUIB_LINK_DEFWEAK:
      owner = entry->section ? entry->section->owner : nullptr;
      break;
    case QUIB_LINK_COMMON:
      owner = entry->common_info && entry->common_info->section ? entry->common_info->section->owner : nullptr;
      break;
    default:
      return quib_invariant_failed();
  }

  for (elf_loaded_entry* l = table->loaded; l; l = l->next) {
    quib* lib = l->input;
    if (lib == owner || !is_elf_object(lib)) continue;
    elf_file_data* d = elf_data(lib);
    if (!d->versym_index) continue;
    uint64_t first = 0, count = 0;
    dynamic_globals(lib, &first, &count);
    if (count == 0) continue;
    const elf_ishdr* hdr = d->dynsym_index ? &d->dynsym_hdr : &d->symtab_hdr;
    elf_isym* syms = quib_elf_get_elf_syms(lib, hdr, count, first, nullptr, nullptr, nullptr);
    if (!syms) return false;
    uint8_t* versym = elf_read_heap(lib, d->versym_hdr.sh_offset, d->versym_hdr.sh_size);
    if (!versym) {
      if (!d->dt_symbol_count) free(syms);
      return false;
    }
    uint64_t versym_count = d->versym_hdr.sh_size / 2;
    bool found = false;
    bool ok = true;
    for (uint64_t i = 0; i < count && !found; i++) {
      const elf_isym& sym = syms[i];
      if (elf_st_bind(sym.st_info) == STB_LOCAL || sym.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_string_from_section(lib, hdr->sh_link, sym.st_name);
      if (!name) {
        ok = false;
        break;
      }
      if (strcmp(name, entry->string) != 0) continue;
      if (first + i >= versym_count) continue;
      uint16_t version = 0;
      elf_swap_in_versym(lib, versym + (first + i) * 2, &version);
      // A visible version would have defined the symbol when the library was added.
      if (!(version & ELF_VERSYM_HIDDEN) && !(entry->obj_def && entry->forced_local))
        quib_abort("elf_link_check_versioned_symbol");
      uint16_t index = version & ELF_VERSYM_VERSION;
      if (index == 1 || index == 2) found = true;
    }
    free(versym);
    if (!d->dt_symbol_count) free(syms);
    if (!ok) return false;
    if (found) return true;
  }
  return false;
}
