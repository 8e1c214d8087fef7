// Serializing a writable CTF dict: laying out the symbol-type sections
// (padded in symbol order or indexed by name), variables and types in one
// buffer, building the string table through the registered name refs, and
// reopening the bytes under the same dict handle; then writing the bytes out,
// compressed above a threshold and optionally in the other byte order.
#include "dorvel/ctf-impl.h"

#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

// Type ids are stored in the hashes as pointer-sized values, and this turns one back into an id; a
// missing entry (null) yields id 0.
static inline ctf_id_t id_of(void* value) { return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(value)); }

// These are the symbol type codes compared against each reported symbol's st_type to decide which
// table it belongs to.
constexpr uint32_t STT_OBJECT_TYPE = 1;
constexpr uint32_t STT_FUNC_TYPE = 2;

// FUNCTIONS selects the function table instead of the object table, UNINDEXED marks padded
// emission, and INDEXED makes the sizing count every entry without consulting the linker.
enum : int { EMIT_FUNCTIONS = 0x1, EMIT_UNINDEXED = 0x2, EMIT_INDEXED = 0x4 };

namespace {
// filter drops entries the linker did not report, sort orders the collected names, force_indexed
// rules out the padded layout, and flags go into the header as they are. symsrc is the dict whose
// reported symbols drive filtering and padding, and is null when those are not used.
struct emit_settings {
  bool filter;
  bool sort;
  bool force_indexed;
  uint8_t flags;
  ctf_dict* symsrc;
};

// count and unpadded cover the entries that will be written, at 4 bytes each. max is the highest
// symbol index reached, or the entry count when forced. pad is 4 bytes for each reported symbol up
// to max that has no entry. index is the size of a name index over the entries.
struct table_sizes {
  uint32_t count = 0;
  uint32_t max = 0;
  uint64_t unpadded = 0;
  uint64_t pad = 0;
  uint64_t index = 0;
};
}  // namespace

// Null-safe, so a missing parent dict simply counts as having no reported symbols.
static bool has_reported(const ctf_dict* d) { return d && d->ctf_linker_syms_by_name; }

static ctf_link_symbol* reported(ctf_dict* src, const char* name) {
  return static_cast<ctf_link_symbol*>(ctf_dynhash_get(src->ctf_linker_syms_by_name, name));
}

// ---------------------------------------------------------------- sizing

static int symtypetab_sizes(ctf_dict* dict, ctf_dict* symsrc, ctf_dynhash* table, int flags, table_sizes* out) {
  *out = table_sizes{};
  // Forced sizing counts every table entry and needs no reported symbols, so the whole linker pass
  // below is skipped.
  bool force = (flags & EMIT_INDEXED) != 0;
  uint32_t want_type = (flags & EMIT_FUNCTIONS) ? STT_FUNC_TYPE : STT_OBJECT_TYPE;
  // The set of reported symbols of the wanted type. Each one matched by a table entry is dropped
  // in the second loop, so whatever remains afterwards needs a pad word.
  ctf_dynhash* linker = nullptr;
  if (!force) {
    // Without reported symbols nothing can be matched, so all sizes stay zero and the section is
    // empty.
    if (!has_reported(symsrc)) return 0;
    linker = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, nullptr);
    if (!linker) return ctf_set_errno(dict, CTF_SYS_EAGAIN);
    ctf_iterator* it = nullptr;
    void *key, *value;
    int rc;
    while ((rc = ctf_dynhash_step(symsrc->ctf_linker_syms_by_name, &it, &key, &value)) == 0) {
      auto* sym = static_cast<ctf_link_symbol*>(value);
      // A reported symbol must not already have its name index set; if one does, the check fails
      // and serialization stops.
      if (!ctf_check(dict, !sym->st_nameidx_set)) {
        ctf_iterator_free(it);
        ctf_dynhash_free(linker);
        return -1;
      }
      if (sym->st_type != want_type || ctf_symbol_skippable(sym)) continue;
      if (ctf_dynhash_put(linker, key, value) != 0) {
        ctf_iterator_free(it);
        ctf_dynhash_free(linker);
        return ctf_set_errno(dict, CTF_SYS_EAGAIN);
      }
    }
    if (rc != CTF_ERR_NEXT_END) {
      ctf_record_diagnostic(dict, 0, rc, "iterating over linker-known symbols during serialization");
      ctf_dynhash_free(linker);
      return ctf_set_errno(dict, rc);
    }
  }

  // Names to remove are collected here and dropped only after the loop, so the table is not
  // changed while it is being stepped.
  std::vector<const char*> doomed;
  ctf_iterator* it = nullptr;
  void *key, *value;
  int rc;
  while ((rc = ctf_dynhash_step(table, &it, &key, &value)) == 0) {
    const char* name = static_cast<const char*>(key);
    // With every entry counted, max simply equals the count, since an indexed section has no pads
    // and needs no highest symbol index.
    if (force) {
      out->unpadded += 4;
      out->count++;
      out->max++;
      continue;
    }
    // An entry the linker never reported is removed from the table itself, so later emission never
    // sees it.
    ctf_link_symbol* sym = reported(symsrc, name);
    if (!sym) {
      doomed.push_back(name);
      continue;
    }
    if (ctf_symbol_skippable(sym)) continue;
    // A symbol of the wrong kind is reported with a diagnostic and removed from the table, just
    // like an unreported one.
    if (sym->st_type != want_type) {
      ctf_record_diagnostic(dict, 1, 0,
                            (flags & EMIT_FUNCTIONS)
                                ? "symbol %s (%x) added to CTF as a function but is of type %x.  The symbol type "
                                  "lookup tables are probably corrupted"
                                : "symbol %s (%x) added to CTF as a data object but is of type %x.  The symbol type "
                                  "lookup tables are probably corrupted",
                            name, sym->st_symidx, sym->st_type);
      doomed.push_back(name);
      continue;
    }
    // Example: entries at symbol indexes 3 and 10, with objects 1 to 12 reported. Here count is 2,
    // unpadded is 8 and max is 10. Symbols 1, 2 and 4 to 9 remain, giving 8 pads and a pad of 32,
    // while 11 and 12 lie beyond max and are not counted.
    ctf_dynhash_drop(linker, name);
    out->unpadded += 4;
    out->count++;
    if (sym->st_symidx > out->max) out->max = sym->st_symidx;
  }
  if (rc != CTF_ERR_NEXT_END) {
    ctf_record_diagnostic(dict, 0, rc, "iterating over CTF symtypetab during serialization");
    ctf_dynhash_free(linker);
    return ctf_set_errno(dict, rc);
  }
  // Dropping happens only after the iteration ended cleanly; the error return above leaves the
  // table unchanged.
  for (const char* name : doomed) ctf_dynhash_drop(table, name);
  out->index = 4 * uint64_t{out->count};
  if (!force) {
    uint64_t left = 0;
    it = nullptr;
    // Only remaining symbols up to max matter, because emit_padded stops after the symbol whose
    // index equals max.
    while ((rc = ctf_dynhash_step(linker, &it, &key, &value)) == 0)
      if (static_cast<ctf_link_symbol*>(value)->st_symidx <= out->max) left++;
    if (rc != CTF_ERR_NEXT_END) {
      ctf_record_diagnostic(dict, 0, rc, "iterating over linker-known symbols during CTF serialization");
      ctf_dynhash_free(linker);
      return ctf_set_errno(dict, rc);
    }
    out->pad = 4 * left;
  }
  ctf_dynhash_free(linker);
  return 0;
}

// ---------------------------------------------------------------- emission

namespace {
struct emitter {
  ctf_dict* dict;
  const emit_settings* s;
  ctf_dynhash* table;  // this table's name -> type
  ctf_dynhash* other;  // the other table's
  int flags;
};
}  // namespace

// Whether a reported symbol passes the filters of this table.
static bool symbol_passes(const emitter& e, const ctf_link_symbol* sym) {
  uint32_t want = (e.flags & EMIT_FUNCTIONS) ? STT_FUNC_TYPE : STT_OBJECT_TYPE;
  if (sym->st_type != want || ctf_symbol_skippable(sym)) return false;
  return !ctf_dynhash_get(e.other, sym->st_name ? sym->st_name : "");
}

// Walks the linker's by-index array from 0 to ctf_dynsymmax and writes one word per symbol that
// passes the filters. The word is the symbol's type id, or 0 when this table has no entry for it,
// which is how pads arise.
static int emit_padded(const emitter& e, unsigned char* out, uint64_t size, uint32_t stop) {
  ctf_dict* src = e.s->symsrc;
  uint32_t count = src->ctf_dynsymmax + 1;
  ctf_debug_printf("Emitting table of size %i, outmax %u, %u symtypetab entries, flags %i\n", static_cast<int>(size),
                   stop, count, e.flags);
  // A zero-sized section writes nothing, even when the loop below would find passing symbols.
  if (size == 0) return 0;
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; i++) {
    ctf_link_symbol* sym = src->ctf_linker_syms_by_index[i];
    if (!sym || !symbol_passes(e, sym)) continue;
    // Each word is bounds-checked against the size computed by symtypetab_sizes, so any mismatch
    // fails here rather than writing past the section.
    if (!ctf_check(e.dict, at + 4 <= size)) return -1;
    ctf_put_u32(out + at, id_of(ctf_dynhash_get(e.table, sym->st_name)));
    at += 4;
    // The walk stops once the highest sized index has been written, matching the pad count, which
    // only covered symbols up to max.
    if (sym->st_symidx == stop) break;
  }
  return 0;
}

// With index false this writes type ids in the order of names; with index true it writes name
// refs, which become string offsets once the table is built. Both passes walk the same names with
// the same skips, so the i-th id and the i-th name describe the same symbol.
static int emit_indexed(const emitter& e, unsigned char* out, uint64_t size, const std::vector<const char*>& names,
                        bool index) {
  if (index) {
    ctf_debug_printf("Emitting index of size %i, %u entries reported by linker, flags %i\n", static_cast<int>(size),
                     static_cast<unsigned>(names.size()), e.flags);
    // An index section must never be emitted by an emitter that was switched to padded mode.
    if (!ctf_check(e.dict, !(e.flags & EMIT_UNINDEXED))) return -1;
  }
  uint64_t at = 0;
  for (const char* name : names) {
    if (e.s->filter) {
      ctf_link_symbol* sym = reported(e.s->symsrc, name);
      if (!sym) {
        // In index mode an unreported name fails the check; in data mode it is just skipped.
        if (index && !ctf_check(e.dict, sym)) return -1;
        continue;
      }
      if (!symbol_passes(e, sym)) continue;
    }
    void* value;
    const void* key;
    // In the unfiltered case names holds both tables' names, so names missing from this table are
    // skipped here.
    if (!ctf_dynhash_get_entry(e.table, name, &key, &value)) continue;
    if (!ctf_check(e.dict, at + 4 <= size)) return -1;
    uint32_t* location = reinterpret_cast<uint32_t*>(out + at);
    if (index) {
      // A zero return from the ref means failure only for a nonempty name; an empty name is
      // allowed to keep a zero word.
      if (ctf_atom_add_ref(e.dict, name, location) == 0 && *name) return -1;
    } else {
      ctf_put_u32(location, id_of(value));
    }
    at += 4;
  }
  return 0;
}

static int compare_strings(const void* a, const void* b, void*) {
  return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Appends to names and sorts only the newly appended range. Example: objects {b, a} and then
// functions {d, c} give [a, b, c, d], each table sorted on its own.
static bool collect_names(ctf_dynhash* map, std::vector<const char*>* names, bool sort) {
  size_t first = names->size();
  ctf_iterator* it = nullptr;
  void *key, *value;
  int rc;
  while ((rc = ctf_dynhash_step(map, &it, &key, &value)) == 0) names->push_back(static_cast<const char*>(key));
  if (rc != CTF_ERR_NEXT_END) return false;
  if (sort)
    ctf_qsort_with_context(names->data() + first, names->size() - first, sizeof(const char*), compare_strings, nullptr);
  return true;
}

// ---------------------------------------------------------------- types

static uint64_t written_vlen_bytes(const ctf_dtdef* dtd, uint64_t size) {
  uint32_t kind = ctf_info_kind(dtd->dtd_info);
  uint32_t vlen = ctf_info_vlen(dtd->dtd_info);
  // Kinds without trailing data, and unknown ones, write none.
  int64_t bytes = ctf_vlen_bytes_v2(kind, size, vlen);
  return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

// Whether the record is written in the 20-byte form.
static bool written_long(const ctf_dtdef* dtd) {
  // Only records holding the size sentinel can be long. A struct or union whose real size fits in
  // 0xfffffffe is still written short, with the size cast into the size word (see emit_types).
  if (dtd->dtd_size_or_type != CTF_LSIZE_SENT) return false;
  uint32_t kind = ctf_info_kind(dtd->dtd_info);
  return !((kind == CTF_K_STRUCT || kind == CTF_K_UNION) && ctf_dtd_size(dtd) <= 0xfffffffeu);
}

// Each name word of a record in the new body takes a ref; the dynamic
// record's own word is given the final offset from it once the string table
// is built (take_final_names).
static bool ref_name(ctf_dict* dict, uint32_t* own, uint32_t* written, uint32_t name) {
  // A zero name writes zero both to the new body and to the record's own word, and registers no
  // ref.
  if (name == 0) {
    ctf_put_u32(written, 0);
    ctf_put_u32(own, 0);
    return true;
  }
  // When no ref can be taken, this still succeeds for a name that is unresolvable or empty, which
  // keeps a zero word.
  if (ctf_atom_add_ref_to_name(dict, name, written, own) != 0) return true;
  const char* s = ctf_name_raw(dict, name);
  return !s || !*s;
}

// The bytes a record's head and each of its members or enumerators take in
// the new body.
static size_t head_bytes(const ctf_dtdef* dtd) { return written_long(dtd) ? CTF_TYPE_SIZE : CTF_STYPE_SIZE; }
// Structs and unions at or above CTF_LSTRUCT_THRESH get long members in the new body; smaller ones
// get short members.
static size_t entry_bytes(const ctf_dtdef* dtd, uint64_t size) {
  uint32_t kind = ctf_info_kind(dtd->dtd_info);
  if (kind == CTF_K_ENUM) return CTF_ENUM_SIZE;
  return size >= CTF_LSTRUCT_THRESH ? CTF_LMEMBER_SIZE : CTF_MEMBER_SIZE;
}

// Writes the records in dynamic-list order. take_final_names walks the same list with the same
// head and entry sizes, so the two must stay in step.
static int emit_types(ctf_dict* dict, unsigned char* out) {
  unsigned char* p = out;
  for (ctf_dtdef* dtd = ctf_list_first<ctf_dtdef>(&dict->ctf_dyn_type_list); dtd; dtd = ctf_list_next(dtd)) {
    uint32_t kind = ctf_info_kind(dtd->dtd_info);
    uint32_t vlen = ctf_info_vlen(dtd->dtd_info);
    uint64_t size = ctf_dtd_size(dtd);
    // The dynamic record's own name follows the final table too.
    if (!ref_name(dict, &dtd->dtd_name, reinterpret_cast<uint32_t*>(p), dtd->dtd_name)) return -1;
    ctf_put_u32(p + 4, dtd->dtd_info);
    if (written_long(dtd)) {
      ctf_put_u32(p + 8, CTF_LSIZE_SENT);
      ctf_put_u32(p + 12, dtd->dtd_lsize_hi);
      ctf_put_u32(p + 16, dtd->dtd_lsize_lo);
    } else {
      // Example: a struct of size 100 stored with the sentinel is written short, with 100 in the
      // size word.
      ctf_put_u32(p + 8, dtd->dtd_size_or_type == CTF_LSIZE_SENT ? static_cast<uint32_t>(size) : dtd->dtd_size_or_type);
    }
    p += head_bytes(dtd);
    uint64_t vbytes = written_vlen_bytes(dtd, size);
    switch (kind) {
      case CTF_K_STRUCT:
      case CTF_K_UNION: {
        bool long_members = entry_bytes(dtd, size) == CTF_LMEMBER_SIZE;
        for (uint32_t i = 0; i < vlen; i++) {
          // Dynamic members are always stored in the long layout, so the stride here is
          // CTF_LMEMBER_SIZE whatever form is written.
          unsigned char* m = dtd->dtd_vlen + CTF_LMEMBER_SIZE * size_t{i};
          uint32_t name = ctf_get_u32(m);
          if (!ref_name(dict, reinterpret_cast<uint32_t*>(m), reinterpret_cast<uint32_t*>(p), name)) return -1;
          if (long_members) {
            // The long form copies the 12 bytes that follow the name as they are.
            memcpy(p + 4, m + 4, 12);
            p += CTF_LMEMBER_SIZE;
          } else {
            // The short form takes the stored words at offsets 12 and 8, in that order, after the
            // name.
            ctf_put_u32(p + 4, ctf_get_u32(m + 12));
            ctf_put_u32(p + 8, ctf_get_u32(m + 8));
            p += CTF_MEMBER_SIZE;
          }
        }
        break;
      }
      case CTF_K_ENUM:
        for (uint32_t i = 0; i < vlen; i++) {
          unsigned char* e = dtd->dtd_vlen + CTF_ENUM_SIZE * size_t{i};
          uint32_t name = ctf_get_u32(e);
          if (!ref_name(dict, reinterpret_cast<uint32_t*>(e), reinterpret_cast<uint32_t*>(p), name)) return -1;
          ctf_put_u32(p + 4, ctf_get_u32(e + 4));
          p += CTF_ENUM_SIZE;
        }
        break;
      default:
        if (vbytes) {
          // Other kinds copy their trailing bytes as they are, after checking them against the
          // record's allocation.
          if (!ctf_check(dict, vbytes <= dtd->dtd_vlen_alloc)) return -1;
          memcpy(p, dtd->dtd_vlen, vbytes);
          p += vbytes;
        }
        break;
    }
  }
  return 0;
}

// Once the string table is built, each dynamic record's name words take the
// final offsets their words in the new body received (emit_types' layout).
static void take_final_names(ctf_dict* dict, const unsigned char* out) {
  const unsigned char* p = out;
  for (ctf_dtdef* dtd = ctf_list_first<ctf_dtdef>(&dict->ctf_dyn_type_list); dtd; dtd = ctf_list_next(dtd)) {
    uint32_t kind = ctf_info_kind(dtd->dtd_info);
    uint64_t size = ctf_dtd_size(dtd);
    // The ref wrote the final string offset into the name word of the new body; the dynamic record
    // takes that same value.
    ctf_put_u32(&dtd->dtd_name, ctf_get_u32(p));
    p += head_bytes(dtd);
    if (kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM) {
      // The dynamic entries use their stored stride (own), while the new body uses the written
      // stride (entry); both advance together.
      size_t own = kind == CTF_K_ENUM ? CTF_ENUM_SIZE : CTF_LMEMBER_SIZE;
      size_t entry = entry_bytes(dtd, size);
      for (uint32_t i = 0; i < ctf_info_vlen(dtd->dtd_info); i++, p += entry)
        ctf_put_u32(dtd->dtd_vlen + own * size_t{i}, ctf_get_u32(p));
    } else {
      p += written_vlen_bytes(dtd, size);
    }
  }
}

namespace {
// Variable names are resolved against the table that was just built, because the variable words
// already hold its offsets.
struct var_sort {
  ctf_dict* dict;
  const ctf_strs* strtab;
};
}  // namespace

static int ctf_compare_var_names(const void* a, const void* b, void* context) {
  auto* s = static_cast<var_sort*>(context);
  const char* na = ctf_name_raw_in(s->dict, ctf_get_u32(a), s->strtab);
  const char* nb = ctf_name_raw_in(s->dict, ctf_get_u32(b), s->strtab);
  return strcmp(na ? na : "", nb ? nb : "");
}

// ---------------------------------------------------------------- reopening

// The old record keeps its identity: only what is derived from the bytes is
// exchanged with the reopened record, which then goes with the old body.
static void take_reopened(ctf_dict* dict, ctf_dict* fresh, unsigned char* buffer) {
  // Swaps by plain copies, so both records end up with each other's values for every field listed.
  auto swap = [](auto& a, auto& b) {
    auto t = a;
    a = b;
    b = t;
  };
  swap(dict->ctf_header, fresh->ctf_header);
  swap(dict->ctf_open_flags, fresh->ctf_open_flags);
  swap(dict->ctf_data_view, fresh->ctf_data_view);
  swap(dict->ctf_int_strtab, fresh->ctf_int_strtab);
  swap(dict->ctf_vars, fresh->ctf_vars);
  swap(dict->ctf_var_count, fresh->ctf_var_count);
  swap(dict->ctf_format_version, fresh->ctf_format_version);
  swap(dict->ctf_version_row, fresh->ctf_version_row);
  swap(dict->ctf_body_size, fresh->ctf_body_size);
  swap(dict->ctf_base, fresh->ctf_base);
  swap(dict->ctf_buf, fresh->ctf_buf);
  // fresh takes the old owned buffer, so closing it releases the old body, while the dict takes
  // the new buffer.
  fresh->ctf_owned_buf = dict->ctf_owned_buf;
  dict->ctf_owned_buf = buffer;
  // Names set through the setters are owned copies; the others now come from
  // the new body.
  if (!dict->ctf_parent_name_owned) dict->ctf_parent_name = fresh->ctf_parent_name;
  if (!dict->ctf_cu_name_owned) dict->ctf_cu_name = fresh->ctf_cu_name;
  dict->ctf_parent_label = fresh->ctf_parent_label;
  // Index orders are dropped here, since they were derived from the old body.
  free(dict->ctf_obj_index_order);
  free(dict->ctf_func_index_order);
  dict->ctf_obj_index_order = dict->ctf_func_index_order = nullptr;
  fresh->ctf_parent_dict = nullptr;
  ctf_dict_close(fresh);
}

// ---------------------------------------------------------------- serializing

static int serialize_fail(ctf_dict* dict, unsigned char* buffer, int code) {
  // Refs pointing into the buffer are purged before it is freed. A code of 0 means the errno was
  // already set by the failing step.
  ctf_atom_purge_refs(dict);
  free(buffer);
  if (code) ctf_set_errno(dict, code);
  return -1;
}

int ctf_dict_serialize(ctf_dict* dict) {
  // A read-only dict cannot be serialized. A clean dict returns 0 without rebuilding anything.
  if (!(dict->ctf_flags & CTF_DICT_RDWR)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  if (!(dict->ctf_flags & CTF_DICT_DIRTY)) return 0;
  // No string refs may be outstanding before new ones are taken into the buffer.
  if (!ctf_check(dict, dict->ctf_str_num_refs == 0)) return -1;

  emit_settings s{};
  bool linking = (dict->ctf_flags & CTF_DICT_LINKING) != 0;
  bool no_filter = (dict->ctf_link_flags & CTF_LINK_FLAG_NO_FILTER_REPORTED_SYMS) != 0;
  // Filtered linking takes its reported symbols from this dict, or from the parent when only the
  // parent has any.
  if (linking && !no_filter) {
    s = {true, true, false, 0x0e, dict};
    if (!has_reported(dict) && has_reported(dict->ctf_parent_dict)) s.symsrc = dict->ctf_parent_dict;
  } else if (linking) {
    // Unfiltered linking and ordinary writing both force indexed sections; only the latter sorts
    // the names.
    s = {false, false, true, 0x0a, nullptr};
  } else {
    s = {false, true, true, 0x0a, nullptr};
  }

  ctf_header_t h{};
  h.cth_magic = CTF_MAGIC;
  h.cth_version = CTF_VERSION;
  h.cth_flags = s.flags;

  int force = s.force_indexed ? EMIT_INDEXED : 0;
  table_sizes objt, func;
  if (symtypetab_sizes(dict, s.symsrc, dict->ctf_obj_types, force, &objt) < 0 ||
      symtypetab_sizes(dict, s.symsrc, dict->ctf_func_types, force | EMIT_FUNCTIONS, &func) < 0)
    return -1;
  ctf_debug_printf("Object symtypetab: %i objects, max %i, unpadded size %i, %i bytes of pads, index size %i\n",
                   static_cast<int>(objt.count), static_cast<int>(objt.max), static_cast<int>(objt.unpadded),
                   static_cast<int>(objt.pad), static_cast<int>(objt.index));
  ctf_debug_printf("Function symtypetab: %i functions, max %i, unpadded size %i, %i bytes of pads, index size %i\n",
                   static_cast<int>(func.count), static_cast<int>(func.max), static_cast<int>(func.unpadded),
                   static_cast<int>(func.pad), static_cast<int>(func.index));
  uint64_t objt_size = objt.unpadded, func_size = func.unpadded;
  uint64_t objidx_size = objt.index, funcidx_size = func.index;
  // The padded layout is chosen when pads make up less than 75% of it. Example: unpadded 40 and
  // pad 8 gives 8 < 36, so a 48-byte padded section with no index. Unpadded 8 and pad 32 gives 32
  // >= 30, so the section stays indexed.
  if (!s.force_indexed) {
    if (double(objt.pad) < 0.75 * double(objt.unpadded + objt.pad)) {
      objt_size = objt.unpadded + objt.pad;
      objidx_size = 0;
    }
    if (double(func.pad) < 0.75 * double(func.unpadded + func.pad)) {
      func_size = func.unpadded + func.pad;
      funcidx_size = 0;
    }
  }

  // A variable is removed when it is reported and a symtypetab holds the same type id under its
  // name; the object table is tried first.
  if (s.filter && has_reported(s.symsrc)) {
    ctf_dvdef* dvd = ctf_list_first<ctf_dvdef>(&dict->ctf_dyn_var_list);
    while (dvd) {
      // next is read before the node is deleted from the list.
      ctf_dvdef* next = ctf_list_next(dvd);
      void* value = ctf_dynhash_get(dict->ctf_obj_types, dvd->dvd_name);
      if (!value) value = ctf_dynhash_get(dict->ctf_func_types, dvd->dvd_name);
      if (value && reported(s.symsrc, dvd->dvd_name) && id_of(value) == dvd->dvd_type) {
        ctf_list_delete(&dict->ctf_dyn_var_list, dvd);
        ctf_dynhash_drop(dict->ctf_dyn_vars, dvd->dvd_name);
      }
      dvd = next;
    }
  }

  uint64_t nvars = 0;
  for (ctf_dvdef* dvd = ctf_list_first<ctf_dvdef>(&dict->ctf_dyn_var_list); dvd; dvd = ctf_list_next(dvd)) nvars++;
  uint64_t type_size = 0;
  // The name words the records will write: each record's and its members'
  // or enumerators'.
  size_t type_names = 0;
  for (ctf_dtdef* dtd = ctf_list_first<ctf_dtdef>(&dict->ctf_dyn_type_list); dtd; dtd = ctf_list_next(dtd)) {
    type_size += (written_long(dtd) ? CTF_TYPE_SIZE : CTF_STYPE_SIZE) + written_vlen_bytes(dtd, ctf_dtd_size(dtd));
    uint32_t kind = ctf_info_kind(dtd->dtd_info);
    bool entries = kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM;
    type_names += 1 + (entries ? ctf_info_vlen(dtd->dtd_info) : 0);
  }

  // The body is laid out as object data, function data, object index, function index, variables,
  // types, and then strings. The label section is empty, so it shares offset 0 with the object
  // data.
  uint64_t off = 0;
  h.cth_labeloff = 0;
  h.cth_objoff = 0;
  h.cth_funcoff = static_cast<uint32_t>(off += objt_size);
  h.cth_objidxoff = static_cast<uint32_t>(off += func_size);
  h.cth_funcidxoff = static_cast<uint32_t>(off += objidx_size);
  h.cth_varoff = static_cast<uint32_t>(off += funcidx_size);
  h.cth_typeoff = static_cast<uint32_t>(off += nvars * CTF_VARENT_SIZE);
  h.cth_stroff = static_cast<uint32_t>(off += type_size);
  // Every offset must fit the 32-bit header fields, so larger bodies are refused with
  // CTF_ERR_DICT_FULL.
  if (off > 0xffffffffu) return ctf_set_errno(dict, CTF_ERR_DICT_FULL);
  uint64_t buf_size = CTF_HEADER_SIZE + off;
  // Room after the body for the string table, so that it is not copied there.
  size_t str_room = ctf_strtab_room(dict);
  unsigned char* buf = static_cast<unsigned char*>(malloc(buf_size + str_room));
  if (!buf) return ctf_set_errno(dict, CTF_SYS_EAGAIN);
  // Running out of memory in a container on the way unwinds past the
  // failures below: the buffer and the refs into it go then as they go there.
  struct unwinding_cleanup {
    ctf_dict* dict;
    unsigned char*& buf;
    ~unwinding_cleanup() {
      if (!std::uncaught_exceptions() || !buf) return;
      ctf_atom_purge_refs(dict);
      free(buf);
    }
  } cleanup{dict, buf};
  // Zeroing the buffer makes every unwritten word, such as a pad, read as 0.
  memset(buf, 0, buf_size);
  unsigned char* body = buf + CTF_HEADER_SIZE;

  // The header is written before the string table exists; its name words at offsets 8 and 12
  // receive refs, and the string length is patched in at offset 48 later.
  ctf_header_write(&h, buf);
  // Each name word of the records gets a ref (its word in the new body),
  // every variable one, the header two.
  ctf_atom_reserve_refs(dict, type_names + nvars + 2);
  // The parent name is referenced only for child dicts; as elsewhere, an empty name may keep a
  // zero word.
  if ((dict->ctf_flags & CTF_DICT_CHILD) && dict->ctf_parent_name &&
      ctf_atom_add_ref(dict, dict->ctf_parent_name, reinterpret_cast<uint32_t*>(buf + 8)) == 0 &&
      *dict->ctf_parent_name)
    return serialize_fail(dict, buf, 0);
  if (dict->ctf_cu_name && ctf_atom_add_ref(dict, dict->ctf_cu_name, reinterpret_cast<uint32_t*>(buf + 12)) == 0 &&
      *dict->ctf_cu_name)
    return serialize_fail(dict, buf, 0);

  std::vector<const char*> names;
  // Names are needed only if some section is indexed. When filtering, they are the reported names
  // sorted together; otherwise they are both tables' names, concatenated.
  if (objidx_size || funcidx_size || s.force_indexed) {
    bool ok;
    if (s.filter) {
      ok = collect_names(s.symsrc->ctf_linker_syms_by_name, &names, true);
    } else {
      ok = collect_names(dict->ctf_obj_types, &names, s.sort) && collect_names(dict->ctf_func_types, &names, s.sort);
    }
    if (!ok) {
      ctf_record_diagnostic(dict, 0, CTF_SYS_EAGAIN, "error serializing symtypetabs");
      return serialize_fail(dict, buf, CTF_SYS_EAGAIN);
    }
  }

  // Each emitter names the other table, so that a symbol with entries in both is left out of both.
  emitter eo{dict, &s, dict->ctf_obj_types, dict->ctf_func_types, s.force_indexed ? EMIT_INDEXED : 0};
  emitter ef{dict, &s, dict->ctf_func_types, dict->ctf_obj_types,
             EMIT_FUNCTIONS | (s.force_indexed ? EMIT_INDEXED : 0)};
  int rc;
  // Padded emission needs a by-index array; otherwise the data section is written in names order,
  // even when no index section was sized.
  if (objidx_size == 0 && s.symsrc && s.symsrc->ctf_linker_syms_by_index) {
    ctf_debug_printf("Emitting unindexed objt symtypetab\n");
    eo.flags |= EMIT_UNINDEXED;
    rc = emit_padded(eo, body + h.cth_objoff, objt_size, objt.max);
  } else {
    ctf_debug_printf("Emitting indexed objt symtypetab\n");
    rc = emit_indexed(eo, body + h.cth_objoff, objt_size, names, false);
  }
  if (rc < 0) return serialize_fail(dict, buf, 0);
  if (funcidx_size == 0 && s.symsrc && s.symsrc->ctf_linker_syms_by_index) {
    ctf_debug_printf("Emitting unindexed func symtypetab\n");
    ef.flags |= EMIT_UNINDEXED;
    rc = emit_padded(ef, body + h.cth_funcoff, func_size, func.max);
  } else {
    ctf_debug_printf("Emitting indexed func symtypetab\n");
    rc = emit_indexed(ef, body + h.cth_funcoff, func_size, names, false);
  }
  if (rc < 0) return serialize_fail(dict, buf, 0);
  // Index sections are written only when sized, using the same names as the data sections so their
  // entries line up.
  if (objidx_size && emit_indexed(eo, body + h.cth_objidxoff, objidx_size, names, true) < 0)
    return serialize_fail(dict, buf, 0);
  if (funcidx_size && emit_indexed(ef, body + h.cth_funcidxoff, funcidx_size, names, true) < 0)
    return serialize_fail(dict, buf, 0);

  // Each variable gets a name ref and its type id; the words are sorted once the offsets are
  // final.
  unsigned char* v = body + h.cth_varoff;
  for (ctf_dvdef* dvd = ctf_list_first<ctf_dvdef>(&dict->ctf_dyn_var_list); dvd; dvd = ctf_list_next(dvd)) {
    if (ctf_atom_add_ref(dict, dvd->dvd_name, reinterpret_cast<uint32_t*>(v)) == 0 && *dvd->dvd_name)
      return serialize_fail(dict, buf, 0);
    ctf_put_u32(v + 4, dvd->dvd_type);
    v += CTF_VARENT_SIZE;
  }
  if (emit_types(dict, body + h.cth_typeoff) < 0) return serialize_fail(dict, buf, 0);
  // Every ref must be resolvable before the table is built.
  if (!ctf_check(dict, dict->ctf_str_num_pending == 0)) return serialize_fail(dict, buf, 0);

  // The table is built in its place after the body, in the room taken for it.
  ctf_strs_writable strtab = ctf_strtab_build(dict, reinterpret_cast<char*>(buf + buf_size), str_room);
  if (!strtab.cts_strs) return serialize_fail(dict, buf, CTF_SYS_EAGAIN);
  bool in_place = strtab.cts_strs == reinterpret_cast<char*>(buf + buf_size);
  // This must follow the build, since only then do the new body's name words hold final offsets.
  take_final_names(dict, body + h.cth_typeoff);
  ctf_strs table{strtab.cts_strs, strtab.cts_len};
  var_sort vs{dict, &table};
  // Sorting must wait until after the build, because ctf_compare_var_names reads the resolved
  // offsets held in the variable words.
  ctf_qsort_with_context(body + h.cth_varoff, nvars, CTF_VARENT_SIZE, ctf_compare_var_names, &vs);

  // What the table did not need is given back (in place: the buffer shrinks).
  unsigned char* grown = static_cast<unsigned char*>(ctf_realloc_unreferenced(dict, buf, buf_size + strtab.cts_len));
  if (!grown) {
    if (!in_place) free(strtab.cts_strs);
    return serialize_fail(dict, buf, CTF_SYS_EAGAIN);
  }
  buf = grown;
  if (!in_place) {
    memcpy(buf + buf_size, strtab.cts_strs, strtab.cts_len);
    free(strtab.cts_strs);
  }
  h.cth_strlen = static_cast<uint32_t>(strtab.cts_len);
  // The string length is patched into the header written earlier, at byte 48.
  ctf_put_u32(buf + 48, h.cth_strlen);

  int err = 0;
  // The new bytes are reopened as a separate dict, whose derived state is then swapped into this
  // one.
  ctf_dict* fresh = ctf_bufopen_shell(buf, buf_size + strtab.cts_len, &err);
  if (!fresh) return serialize_fail(dict, buf, err);
  take_reopened(dict, fresh, buf);
  buf = nullptr;  // the dict's now

  // Clearing the dirty flag makes a second call return early until the dict changes again.
  dict->ctf_flags &= ~CTF_DICT_DIRTY;
  dict->ctf_snapshot_at_update = dict->ctf_snapshot_count;
  dict->ctf_snapshot_count++;
  dict->ctf_discard_point = dict->ctf_type_count;
  return 0;
}

// ---------------------------------------------------------------- writing

unsigned char* ctf_write_mem(ctf_dict* dict, size_t* size_out, size_t threshold) {
  // Only the presence of the variable matters, not its value.
  bool foreign = getenv("DORVEL_WRITE_FOREIGN_ENDIAN") != nullptr;
  if (ctf_dict_serialize(dict) < 0) return nullptr;
  uint64_t body_size = dict->ctf_body_size;
  // Threshold 0 always compresses and ctf_write_uncompressed_fd passes SIZE_MAX; the output buffer
  // is sized for zlib's worst case.
  bool compressed = body_size >= threshold;
  uint64_t room = compressed ? compressBound(static_cast<uLong>(body_size)) : body_size;
  uint64_t total = CTF_HEADER_SIZE + room;
  unsigned char* out = static_cast<unsigned char*>(malloc(total));
  if (!out) {
    ctf_record_diagnostic(dict, 0, CTF_SYS_ENOMEM, "ctf_write_mem: cannot allocate %li bytes",
                          static_cast<long>(total));
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return nullptr;
  }
  // A local copy of the header is adjusted, so the dict's own header flags stay unchanged.
  ctf_header_t h = *dict->ctf_header;
  if (compressed)
    h.cth_flags |= CTF_F_COMPRESS;
  else
    h.cth_flags &= static_cast<uint8_t>(~CTF_F_COMPRESS);

  const unsigned char* body = dict->ctf_buf;
  unsigned char* copy = nullptr;
  // Byte swapping works on a copy, leaving the dict's body in native order. The body is flipped
  // using the native header, and only then is the local header flipped.
  if (foreign) {
    // At least one byte is allocated, so an empty body still gets a buffer.
    copy = static_cast<unsigned char*>(malloc(body_size ? body_size : 1));
    if (!copy) {
      ctf_record_diagnostic(dict, 0, CTF_SYS_ENOMEM, "ctf_write_mem: cannot allocate %li bytes",
                            static_cast<long>(body_size));
      free(out);
      ctf_set_errno(dict, CTF_SYS_ENOMEM);
      return nullptr;
    }
    memcpy(copy, body, body_size);
    if (int rc = ctf_flip_body(dict, dict->ctf_header, copy, body_size, true)) {
      free(copy);
      free(out);
      ctf_set_errno(dict, rc);
      return nullptr;
    }
    body = copy;
    ctf_flip_header(&h);
  }
  ctf_header_write(&h, out);

  uint64_t appended = body_size;
  if (!compressed) {
    memcpy(out + CTF_HEADER_SIZE, body, body_size);
  } else {
    uLongf len = static_cast<uLongf>(room);
    int rc = compress(out + CTF_HEADER_SIZE, &len, body, static_cast<uLong>(body_size));
    if (rc != Z_OK) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_COMPRESS, "zlib deflate err: %s", zError(rc));
      free(copy);
      free(out);
      ctf_set_errno(dict, CTF_ERR_COMPRESS);
      return nullptr;
    }
    // The returned size is the header plus the compressed length, not the room that was allocated.
    appended = len;
  }
  free(copy);
  *size_out = CTF_HEADER_SIZE + appended;
  return out;
}

// Short writes are continued and EINTR is retried; a write of 0 bytes is reported as
// CTF_SYS_EAGAIN.
static int write_fd(ctf_dict* dict, int fd, size_t threshold) {
  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(dict, &size, threshold);
  if (!bytes) return -1;
  size_t done = 0;
  int rc = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ctf_set_errno(dict, n < 0 ? errno : CTF_SYS_EAGAIN);
      ctf_record_diagnostic(dict, 0, ctf_last_error(dict), "ctf_compress_write: error writing");
      rc = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  free(bytes);
  return rc;
}

int ctf_compress_write(ctf_dict* dict, int fd) { return write_fd(dict, fd, 0); }
int ctf_write_uncompressed_fd(ctf_dict* dict, int fd) { return write_fd(dict, fd, static_cast<size_t>(-1)); }

// Writes the dict's current header and body as they stand, without calling ctf_dict_serialize, and
// leaves compression to gzip.
int ctf_gz_write(ctf_dict* dict, gzFile_s* file) {
  unsigned char header[CTF_HEADER_SIZE];
  ctf_header_write(dict->ctf_header, header);
  const unsigned char* parts[2] = {header, dict->ctf_buf};
  uint64_t sizes[2] = {CTF_HEADER_SIZE, dict->ctf_body_size};
  for (int i = 0; i < 2; i++) {
    const unsigned char* p = parts[i];
    uint64_t left = sizes[i];
    while (left) {
      // Chunks are capped at 1 GiB so that each length fits gzwrite's unsigned parameter.
      unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
      int n = gzwrite(file, p, chunk);
      if (n <= 0) return ctf_set_errno(dict, errno ? errno : CTF_SYS_EAGAIN);
      p += n;
      left -= static_cast<uint64_t>(n);
    }
  }
  return 0;
}
