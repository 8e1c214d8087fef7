// Opening CTF dictionaries: header validation, inflating, byte-order and
// version 1 conversion, indexing types by ID and name, mapping ELF symbols to
// their symbol-type entries; plus reference counting, closing, parent import,
// data models and the small accessors of ctf_dict.
#include "dorvel/ctf-dedup.h"
#include "dorvel/ctf-impl.h"

#include <zlib.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------- version rows

static uint32_t kind_v1(uint32_t info) { return ctf_info_kind_v1(info); }
// These wrappers give the bit-field accessors of each format version the function-pointer form the
// version rows below hold; version 1 has its own accessors.
static uint32_t root_v1(uint32_t info) { return ctf_info_is_root_v1(info); }
static uint32_t vlen_v1(uint32_t info) { return ctf_info_vlen_v1(info); }
static uint32_t kind_v2(uint32_t info) { return ctf_info_kind(info); }
static uint32_t root_v2(uint32_t info) { return ctf_info_is_root(info); }
static uint32_t vlen_v2(uint32_t info) { return ctf_info_vlen(info); }

// A negative byte count means the kind is not one the size function knows; it is reported on the
// dict and set as its error, and still returned so the caller sees it and stops.
static int64_t checked_vlen(ctf_dict* dict, int64_t bytes, uint32_t kind) {
  if (bytes < 0) {
    ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "detected invalid CTF kind: %x", kind);
    ctf_set_errno(dict, CTF_ERR_CORRUPT);
  }
  return bytes;
}
static int64_t vbytes_v1(ctf_dict* dict, uint32_t kind, uint64_t size, uint32_t vlen) {
  return checked_vlen(dict, ctf_vlen_bytes_v1(kind, size, vlen), kind);
}
static int64_t vbytes_v2(ctf_dict* dict, uint32_t kind, uint64_t size, uint32_t vlen) {
  return checked_vlen(dict, ctf_vlen_bytes_v2(kind, size, vlen), kind);
}

// Version 1 records are read by their own record reader and sized by their own rules.
constexpr ctf_version_ops version_row_v1 = {.kind = kind_v1,
                                            .is_root = root_v1,
                                            .vlen = vlen_v1,
                                            .size_and_length = ctf_read_type_record_v1,
                                            .vlen_bytes = vbytes_v1};
// This row serves versions 2, 3 and 4 in the table below, so records of those versions are read
// the same way.
constexpr ctf_version_ops version_row_v2 = {.kind = kind_v2,
                                            .is_root = root_v2,
                                            .vlen = vlen_v2,
                                            .size_and_length = ctf_read_type_record,
                                            .vlen_bytes = vbytes_v2};
// By format version; version 0 does not exist.
const ctf_version_ops ctf_version_table[CTF_VERSION + 1] = {
    {}, version_row_v1, version_row_v2, version_row_v2, version_row_v2};

// The list ends at the row with a null name, where ctf_set_data_model stops; bufopen picks row 1
// for 64-bit symbol entries and row 0 otherwise.
const ctf_data_model ctf_data_models[] = {
    {"ILP32", CTF_MODEL_ILP32, 4, 1, 2, 4, 4},
    {"LP64", CTF_MODEL_LP64, 8, 1, 2, 4, 8},
    {nullptr, 0, 0, 0, 0, 0, 0},
};

// ---------------------------------------------------------------- small pieces

void ctf_name_tables_init(ctf_dict* dict) {
  // Rows 0 to 3 keep the order struct, union, enum, other, matching ctf_readonly_name_counts and
  // ctf_readonly_names_make; each row pairs a tag with its length.
  dict->ctf_name_lookups[0] = {"struct", 6, &dict->ctf_struct_names};
  dict->ctf_name_lookups[1] = {"union", 5, &dict->ctf_union_names};
  dict->ctf_name_lookups[2] = {"enum", 4, &dict->ctf_enum_names};
  // The empty prefix matches names without a tag; the null row after it ends the list.
  dict->ctf_name_lookups[3] = {"", 0, &dict->ctf_other_names};
  dict->ctf_name_lookups[4] = {nullptr, 0, nullptr};
}

// Repoints every view into the body at a new base, keeping buf's distance from base; for an
// in-place dict buf stays header-size bytes past base.
void ctf_set_base(ctf_dict* dict, const ctf_header_t* h, const unsigned char* base) {
  // buf is moved before base is replaced, because its offset is taken from the old pair.
  dict->ctf_buf = base + (dict->ctf_buf - dict->ctf_base);
  dict->ctf_base = base;
  dict->ctf_vars = dict->ctf_buf + h->cth_varoff;
  // The variable section runs from varoff to typeoff, an order header_fault has checked, so the
  // difference divided by the entry size counts its entries.
  dict->ctf_var_count = (h->cth_typeoff - h->cth_varoff) / CTF_VARENT_SIZE;
  dict->ctf_int_strtab = {reinterpret_cast<const char*>(dict->ctf_buf) + h->cth_stroff, h->cth_strlen};
  // A zero offset means no name; the field then keeps whatever value it already had.
  if (h->cth_parent_label) dict->ctf_parent_label = ctf_name_raw(dict, h->cth_parent_label);
  if (h->cth_parent_name) dict->ctf_parent_name = ctf_name_raw(dict, h->cth_parent_name);
  if (h->cth_cu_name) dict->ctf_cu_name = ctf_name_raw(dict, h->cth_cu_name);
  if (dict->ctf_cu_name) ctf_debug_printf("ctf_set_base: CU name %s\n", dict->ctf_cu_name);
  if (dict->ctf_parent_name)
    ctf_debug_printf("ctf_set_base: parent name %s (label %s)\n", dict->ctf_parent_name,
                     dict->ctf_parent_label ? dict->ctf_parent_label : "<NULL>");
}

// ---------------------------------------------------------------- header checks

enum header_fault_kind { HEADER_OK, HEADER_BOUNDS, HEADER_ORDER, HEADER_ALIGN, HEADER_OBJIDX, HEADER_FUNCIDX };

// The first fault of a header, with the two section lengths an index-length
// fault reports (the data section's first).
static header_fault_kind header_fault(const ctf_header_t* h, uint64_t body_size, uint32_t* a, uint32_t* b) {
  // Every section start must lie within the body, whose size is stroff plus strlen.
  const uint32_t first[] = {h->cth_labeloff, h->cth_objoff, h->cth_funcoff, h->cth_objidxoff, h->cth_funcidxoff};
  for (uint32_t off : first)
    if (off > body_size) return HEADER_BOUNDS;
  if (h->cth_typeoff > body_size || h->cth_stroff > body_size) return HEADER_BOUNDS;
  // Sections must follow one another: label, object, function, object index, function index,
  // variable, type, string; equal offsets mean an empty section.
  if (h->cth_labeloff > h->cth_objoff || h->cth_objoff > h->cth_funcoff || h->cth_funcoff > h->cth_typeoff ||
      h->cth_funcoff > h->cth_objidxoff || h->cth_objidxoff > h->cth_funcidxoff || h->cth_funcidxoff > h->cth_varoff ||
      h->cth_varoff > h->cth_typeoff || h->cth_typeoff > h->cth_stroff)
    return HEADER_ORDER;
  // Label, variable and type offsets must be multiples of 4; for the other four only bit 1 is
  // tested, so an offset of 6 fails.
  if ((h->cth_labeloff & 3) || (h->cth_varoff & 3) || (h->cth_typeoff & 3) || (h->cth_objoff & 2) ||
      (h->cth_funcoff & 2) || (h->cth_objidxoff & 2) || (h->cth_funcidxoff & 2))
    return HEADER_ALIGN;
  *a = h->cth_funcoff - h->cth_objoff;
  *b = h->cth_funcidxoff - h->cth_objidxoff;
  // a is the object section's length and b its index's; the index must be empty or as long, so 64
  // bytes of objects allow 0 or 64 bytes of index.
  if (*b != 0 && *b != *a) return HEADER_OBJIDX;
  *a = h->cth_objidxoff - h->cth_funcoff;
  *b = h->cth_varoff - h->cth_funcidxoff;
  // The function index is held to the same rule only when CTF_F_NEWFUNCINFO is set; the function
  // section runs from funcoff to objidxoff.
  if ((h->cth_flags & CTF_F_NEWFUNCINFO) && *b != 0 && *b != *a) return HEADER_FUNCIDX;
  return HEADER_OK;
}

// Header faults are reported on the global queue: there is no dict to speak of yet.
static void report_header_fault(header_fault_kind fault, uint32_t a, uint32_t b) {
  switch (fault) {
    case HEADER_BOUNDS:
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT, "header offset exceeds CTF size");
      break;
    case HEADER_ORDER:
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT, "overlapping CTF sections");
      break;
    case HEADER_ALIGN:
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT, "CTF sections not properly aligned");
      break;
    case HEADER_OBJIDX:
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT,
                            "Object index section is neither empty nor the same length as the object section: "
                            "%u versus %u bytes",
                            a, b);
      break;
    case HEADER_FUNCIDX:
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT,
                            "Function index section is neither empty nor the same length as the function section: "
                            "%u versus %u bytes",
                            a, b);
      break;
    case HEADER_OK:
      break;
  }
}

// ---------------------------------------------------------------- version 1

static bool kind_has_size(uint32_t kind) {
  // Kinds whose record field holds a size; all other kinds hold a type ID there, which
  // size_v1_record copies unchanged.
  switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
    case CTF_K_ARRAY:
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_ENUM:
      return true;
    default:
      return false;
  }
}

// One version 1 record, sized in both forms.
struct v1_record {
  // The record as read in version 1 form, with its info word split into kind, root flag and vlen
  // below.
  ctf_type_record old_rec;
  uint32_t kind, root, vlen;
  uint64_t new_size;    // size or zero-extended type
  uint32_t new_length;  // 12 or 20
  // Bytes of variable data after the record in the old and new forms; they differ for arrays,
  // functions and structs or unions, which widen_v1_data rewrites.
  int64_t old_vbytes, new_vbytes;
};

// Reads one version 1 record of at most avail bytes and works out its version 2 length and data
// size; returns CTF_ERR_CORRUPT when the record or its data does not fit in avail.
static int size_v1_record(ctf_dict* dict, const uint8_t* p, uint64_t avail, v1_record* r) {
  const ctf_version_ops& v1 = ctf_version_table[CTF_VERSION_1];
  if (!v1.size_and_length(p, avail, &r->old_rec)) return CTF_ERR_CORRUPT;
  r->kind = v1.kind(r->old_rec.info);
  r->root = v1.is_root(r->old_rec.info);
  r->vlen = v1.vlen(r->old_rec.info);
  if (kind_has_size(r->kind)) {
    // A size with its top bit set is refused.
    if (static_cast<int64_t>(r->old_rec.size) < 0) return CTF_ERR_CORRUPT;
    r->new_size = r->old_rec.size;
    // Sizes up to 0xfffffffe fit the short record; a larger one, such as 0x100000000, takes the
    // long record, which upgrade_types_v1 writes with CTF_LSIZE_SENT in the size word and the size
    // in the next two words.
    r->new_length = r->new_size > 0xfffffffeu ? CTF_TYPE_SIZE : CTF_STYPE_SIZE;
  } else {
    r->new_size = r->old_rec.size_or_type;
    r->new_length = CTF_STYPE_SIZE;
  }
  r->old_vbytes = v1.vlen_bytes(dict, r->kind, r->old_rec.size, r->vlen);
  if (r->old_vbytes < 0) return CTF_ERR_CORRUPT;
  // The variable data must fit in what remains after the record itself.
  if (static_cast<uint64_t>(r->old_vbytes) > avail - r->old_rec.record_length) return CTF_ERR_CORRUPT;
  // The new data size follows the new size, since the member form of a struct or union depends on
  // its size in version 2.
  r->new_vbytes = ctf_vlen_bytes_v2(r->kind, r->new_size, r->vlen);
  return 0;
}

// Writes one record's variable data in version 2 form; out must point into zeroed memory, since
// padding is never written.
static void widen_v1_data(const v1_record& r, const uint8_t* in, uint8_t* out) {
  switch (r.kind) {
    case CTF_K_ARRAY:
      // The two 16-bit type IDs of an array widen to 32 bits; the 32-bit element count moves to
      // offset 8.
      ctf_put_u32(out, ctf_get_u16(in));
      ctf_put_u32(out + 4, ctf_get_u16(in + 2));
      ctf_put_u32(out + 8, ctf_get_u32(in + 4));
      break;
    case CTF_K_FUNCTION:
      // Each 16-bit argument type becomes a 32-bit word, e.g. 3 arguments go from 6 to 12 bytes.
      for (uint32_t i = 0; i < r.vlen; i++) ctf_put_u32(out + 4 * i, ctf_get_u16(in + 2 * i));
      break;  // the pad word stays zero
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      // Version 1 and version 2 have separate long-member thresholds, so a struct may change
      // member form; new_vbytes was sized for the form chosen here.
      bool old_long = r.old_rec.size >= CTF_LSTRUCT_THRESH_V1;
      bool new_long = r.new_size >= CTF_LSTRUCT_THRESH;
      for (uint32_t i = 0; i < r.vlen; i++) {
        uint32_t name = ctf_get_u32(in);
        uint32_t type = ctf_get_u16(in + 4);
        // A version 1 long member holds its offset as two 32-bit words, high word first.
        uint64_t offset =
            old_long ? (static_cast<uint64_t>(ctf_get_u32(in + 8)) << 32 | ctf_get_u32(in + 12)) : ctf_get_u16(in + 6);
        in += old_long ? CTF_LMEMBER_SIZE_V1 : CTF_MEMBER_SIZE_V1;
        ctf_put_u32(out, name);
        // A version 2 long member splits the offset around the type: high word, type, low word; a
        // short member puts the offset before the type.
        if (new_long) {
          ctf_put_u32(out + 4, static_cast<uint32_t>(offset >> 32));
          ctf_put_u32(out + 8, type);
          ctf_put_u32(out + 12, static_cast<uint32_t>(offset));
          out += CTF_LMEMBER_SIZE;
        } else {
          ctf_put_u32(out + 4, static_cast<uint32_t>(offset));
          ctf_put_u32(out + 8, type);
          out += CTF_MEMBER_SIZE;
        }
      }
      break;
    }
    default:
      // Other kinds keep their data layout and are copied as they are.
      memcpy(out, in, static_cast<size_t>(r.old_vbytes));
      break;
  }
}

// Two passes over the type section: the first checks and sizes every record to find the total
// growth, the second writes the converted records into a new body with the strings moved by that
// growth.
static int upgrade_types_v1(ctf_dict* dict, ctf_header_t* h) {
  const uint8_t* types = dict->ctf_buf + h->cth_typeoff;
  const uint8_t* end = dict->ctf_buf + h->cth_stroff;
  // A record with a large size that fits 32 bits shrinks, so the growth may
  // be negative.
  int64_t growth = 0;
  for (const uint8_t* p = types; p < end;) {
    v1_record r;
    int rc = size_v1_record(dict, p, static_cast<uint64_t>(end - p), &r);
    if (rc) return rc;
    // A record grows by the difference in header length and by the difference in data size; a
    // function of three arguments adds 6 bytes of argument words alone.
    growth += int64_t{r.new_length} - int64_t{r.old_rec.record_length};
    growth += r.new_vbytes - r.old_vbytes;
    p += r.old_rec.record_length + static_cast<uint64_t>(r.old_vbytes);
  }
  // The moved strings must still end within 32-bit offsets, as the header stores them.
  if (int64_t{h->cth_stroff} + growth + int64_t{h->cth_strlen} > int64_t{0xffffffff}) return CTF_ERR_CORRUPT;

  uint64_t new_size = static_cast<uint64_t>(static_cast<int64_t>(dict->ctf_body_size) + growth);
  // calloc leaves every padding byte zero for widen_v1_data; a zero size still allocates one byte.
  uint8_t* out = static_cast<uint8_t*>(calloc(1, new_size ? new_size : 1));
  if (!out) return CTF_ERR_ZALLOC;
  // Everything before the types (labels, objects, functions, indexes, variables) is copied
  // unchanged; only the types and strings change place.
  memcpy(out, dict->ctf_buf, h->cth_typeoff);
  memcpy(out + (h->cth_stroff + growth), dict->ctf_buf + h->cth_stroff, h->cth_strlen);
  uint8_t* q = out + h->cth_typeoff;
  for (const uint8_t* p = types; p < end;) {
    v1_record r;
    // The result is not checked again: these are the records the first pass already accepted.
    size_v1_record(dict, p, static_cast<uint64_t>(end - p), &r);
    ctf_put_u32(q, r.old_rec.name);
    // The info word is rebuilt in version 2 encoding from the parts read in version 1 form.
    ctf_put_u32(q + 4, ctf_type_info(r.kind, r.root, r.vlen));
    if (r.new_length == CTF_TYPE_SIZE) {
      ctf_put_u32(q + 8, CTF_LSIZE_SENT);
      ctf_put_u32(q + 12, static_cast<uint32_t>(r.new_size >> 32));
      ctf_put_u32(q + 16, static_cast<uint32_t>(r.new_size));
    } else {
      ctf_put_u32(q + 8, static_cast<uint32_t>(r.new_size));
    }
    widen_v1_data(r, p + r.old_rec.record_length, q + r.new_length);
    p += r.old_rec.record_length + static_cast<uint64_t>(r.old_vbytes);
    q += r.new_length + static_cast<uint64_t>(r.new_vbytes);
  }

  // Only the string offset moves; every section before the types keeps its offset.
  h->cth_stroff = static_cast<uint32_t>(h->cth_stroff + growth);
  dict->ctf_body_size = new_size;
  // The previous owned buffer, such as an inflated body, is replaced; borrowed bytes were never
  // owned and are not freed.
  free(dict->ctf_owned_buf);
  dict->ctf_owned_buf = out;
  // The new buffer holds the body without a header, so base and buf must both be set to it before
  // ctf_set_base measures their distance.
  dict->ctf_base = dict->ctf_buf = out;
  ctf_set_base(dict, h, out);
  // From here the dict reads as version 2, so every later walk uses the version 2 row.
  dict->ctf_format_version = CTF_VERSION_2;
  h->cth_version = CTF_VERSION_2;
  dict->ctf_version_row = &ctf_version_table[CTF_VERSION_2];
  return 0;
}

// ---------------------------------------------------------------- types

// Counts and checks every record of the type section; on success *count holds
// the records and kinds[] the count per kind (forwards once more for their tag).
static int count_types(ctf_dict* dict, const ctf_header_t* h, uint32_t* count, uint32_t kinds[CTF_K_MAX + 1]) {
  // A record or its data running past the string offset is reported as an overrun; a negative data
  // size (an unknown kind, per checked_vlen) fails without that message.
  const ctf_version_ops* ops = dict->ctf_version_row;
  const uint8_t* p = dict->ctf_buf + h->cth_typeoff;
  const uint8_t* end = dict->ctf_buf + h->cth_stroff;
  uint32_t n = 0;
  while (p < end) {
    ctf_type_record r;
    uint64_t avail = static_cast<uint64_t>(end - p);
    if (!ops->size_and_length(p, avail, &r)) goto overrun;
    {
      uint32_t kind = ops->kind(r.info);
      int64_t vbytes = ops->vlen_bytes(dict, kind, r.size, ops->vlen(r.info));
      if (vbytes < 0) return CTF_ERR_CORRUPT;
      if (static_cast<uint64_t>(vbytes) > avail - r.record_length) goto overrun;
      kinds[kind]++;
      // A forward is counted a second time under the kind it forwards, so that kind's name table
      // is sized for it too.
      if (kind == CTF_K_FORWARD && r.size_or_type <= CTF_K_MAX) kinds[r.size_or_type]++;
      n++;
      p += r.record_length + static_cast<uint64_t>(vbytes);
    }
  }
  *count = n;
  return 0;
overrun:
  ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "CTF type record runs past the end of the type section");
  return CTF_ERR_CORRUPT;
}

static bool name_present(ctf_dict* dict, ctf_name_table* table, uint32_t name) {
  // A name that resolves to no string is never present.
  const char* s = ctf_name_raw(dict, name);
  return s && ctf_name_table_get(table, dict, s) != 0;
}

// The name table a record's name goes into, if any: root types by kind,
// forwards by the kind they forward, base types even when not root (the first
// of a name), pointers, functions, typedefs and qualifiers when root.
static ctf_name_table* name_table_of(ctf_dict* dict, uint32_t kind, bool root, const ctf_type_record& r) {
  switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      // A base type goes in when it is root, or when it is the first of its name, so a non-root
      // base type is found by name if nothing else claims it.
      if (root || !name_present(dict, dict->ctf_other_names.ctn_readonly, r.name))
        return dict->ctf_other_names.ctn_readonly;
      return nullptr;
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_ENUM:
      return root ? ctf_names_of_kind(dict, kind)->ctn_readonly : nullptr;
    case CTF_K_FORWARD: {
      // A root forward goes into the table of the kind it forwards and never replaces a name
      // already there.
      ctf_name_table* table = ctf_names_of_kind(dict, r.size_or_type)->ctn_readonly;
      return root && !name_present(dict, table, r.name) ? table : nullptr;
    }
    case CTF_K_POINTER:
    case CTF_K_FUNCTION:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return root ? dict->ctf_other_names.ctn_readonly : nullptr;
    default:
      return nullptr;
  }
}

// Whether a record's name goes into a name table; base types always ask, as
// the table above would put the first of an unresolvable name.
static bool name_is_tabled(uint32_t kind, bool root) {
  // Arrays and slices are never checked; base types always are, since name_table_of may put even a
  // non-root one.
  switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      return true;
    case CTF_K_ARRAY:
    case CTF_K_SLICE:
      return false;
    default:
      return root;
  }
}

int ctf_readonly_names_make(ctf_dict* dict) {
  // The tables are built once, on first need, and only for a read-only dict whose types are
  // indexed.
  if (dict->ctf_readonly_names_made || (dict->ctf_flags & CTF_DICT_RDWR) || !dict->ctf_type_offsets) return 0;
  const uint32_t* counts = dict->ctf_readonly_name_counts;
  ctf_names* names[] = {&dict->ctf_struct_names, &dict->ctf_union_names, &dict->ctf_enum_names, &dict->ctf_other_names};
  for (int i = 0; i < 4; i++) {
    // Each table is sized by the count init_types gathered; one left by an earlier failed call is
    // reused.
    if (!names[i]->ctn_readonly)
      names[i]->ctn_readonly = ctf_name_table_create(counts[i], ctf_elem_hash_string, ctf_elem_eq_string);
    if (!names[i]->ctn_readonly) return CTF_SYS_ENOMEM;
  }
  const ctf_version_ops* ops = dict->ctf_version_row;
  const ctf_header_t* h = dict->ctf_header;
  bool child = (dict->ctf_flags & CTF_DICT_CHILD) != 0;
  uint32_t boundary = dict->ctf_max_parent_type;
  for (uint32_t n = 1; n <= dict->ctf_type_count; n++) {
    const uint8_t* p = dict->ctf_buf + dict->ctf_type_offsets[n];
    ctf_type_record r;
    // The result is not checked: opening already read this record.
    ops->size_and_length(p, h->cth_stroff - dict->ctf_type_offsets[n], &r);  // checked at opening
    // A child's IDs carry the bit above the boundary, which is used as a mask: with a boundary of
    // 0x7fff, index 5 would be 0x8005.
    ctf_id_t id = child ? (n | (boundary + 1)) : n;
    if (ctf_name_table* table = name_table_of(dict, ops->kind(r.info), ops->is_root(r.info) != 0, r))
      if (int err = ctf_name_table_put(table, dict, id, r.name)) return err;
  }
  // Set only when every name went in, so a failed call leaves the tables to be completed by a
  // later one.
  dict->ctf_readonly_names_made = true;
  return 0;
}

static int init_types(ctf_dict* dict, ctf_header_t* h) {
  // Version 1 bodies are upgraded first, so everything below sees only version 2 records.
  if (dict->ctf_format_version == CTF_VERSION_1) {
    int rc = upgrade_types_v1(dict, h);
    if (rc) return rc;
  }
  // A dict is a child when its header names a parent.
  bool child = h->cth_parent_name != 0;
  uint32_t kinds[CTF_K_MAX + 1] = {};
  uint32_t count = 0;
  int rc = count_types(dict, h, &count, kinds);
  if (rc) return rc;
  dict->ctf_type_count = count;
  if (child) {
    ctf_debug_printf("CTF dict %p is a child\n", static_cast<void*>(dict));
    dict->ctf_flags |= CTF_DICT_CHILD;
  } else {
    ctf_debug_printf("CTF dict %p is a parent\n", static_cast<void*>(dict));
  }

  // The last count covers the kinds name_table_of sends to the table without a tag; forwards were
  // already counted under their target kinds.
  uint32_t others = kinds[CTF_K_UNKNOWN] + kinds[CTF_K_INTEGER] + kinds[CTF_K_FLOAT] + kinds[CTF_K_FUNCTION] +
                    kinds[CTF_K_TYPEDEF] + kinds[CTF_K_POINTER] + kinds[CTF_K_VOLATILE] + kinds[CTF_K_CONST] +
                    kinds[CTF_K_RESTRICT];
  uint32_t* counts = dict->ctf_readonly_name_counts;
  counts[0] = kinds[CTF_K_STRUCT];
  counts[1] = kinds[CTF_K_UNION];
  counts[2] = kinds[CTF_K_ENUM];
  counts[3] = others;
  // Index 0 is unused because type indexes start at 1, hence count plus one entries.
  dict->ctf_type_offsets = static_cast<uint32_t*>(calloc(size_t{count} + 1, sizeof(uint32_t)));
  // The pointer table maps a type's index to the index of a pointer to it; when several pointers
  // target one type, the last one read is kept.
  dict->ctf_pointer_table = static_cast<uint32_t*>(calloc(size_t{count} + 1, sizeof(uint32_t)));
  dict->ctf_pointer_table_len = uint64_t{count} + 1;
  if (!dict->ctf_type_offsets || !dict->ctf_pointer_table) return CTF_SYS_ENOMEM;

  // The names are checked here as the name tables would check them; the
  // tables themselves wait for a lookup.
  const ctf_version_ops* ops = dict->ctf_version_row;
  const uint8_t* p = dict->ctf_buf + h->cth_typeoff;
  const uint8_t* end = dict->ctf_buf + h->cth_stroff;
  uint32_t boundary = dict->ctf_max_parent_type;
  uint32_t long_structs = 0, long_unions = 0;
  for (uint32_t n = 1; n <= count; n++) {
    ctf_type_record r;
    // The result is not checked: count_types accepted every one of these records.
    ops->size_and_length(p, static_cast<uint64_t>(end - p), &r);  // checked by the count
    uint32_t kind = ops->kind(r.info);
    bool root = ops->is_root(r.info) != 0;
    if (kind > CTF_K_MAX) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "init_types(): unhandled CTF kind: %x", kind);
      return CTF_ERR_CORRUPT;
    }
    if (name_is_tabled(kind, root))
      if (int err = ctf_name_table_check(dict, r.name)) return err;
    if (kind == CTF_K_STRUCT && r.size >= CTF_LSTRUCT_THRESH) long_structs++;
    if (kind == CTF_K_UNION && r.size >= CTF_LSTRUCT_THRESH) long_unions++;
    if (kind == CTF_K_POINTER) {
      ctf_id_t ref = r.size_or_type;
      // Only pointers to types of this dict's own side of the boundary.
      if ((ref > boundary) == child) {
        uint32_t index = ref & boundary;
        // A target beyond the last type is not recorded.
        if (index <= count) dict->ctf_pointer_table[index] = n;
      }
    }
    // Offsets are relative to ctf_buf, the start of the body.
    dict->ctf_type_offsets[n] = static_cast<uint32_t>(p - dict->ctf_buf);
    int64_t vbytes = ops->vlen_bytes(dict, kind, r.size, ops->vlen(r.info));
    p += r.record_length + static_cast<uint64_t>(vbytes);
  }

  ctf_debug_printf("%lu total types processed\n", static_cast<unsigned long>(count));
  // Without debugging the name tables wait for the first lookup.
  if (!ctf_debug_enabled()) return 0;
  // Debugging shows what the tables hold: they are made at once.
  if (int err = ctf_readonly_names_make(dict)) return err;
  ctf_debug_printf("%u enum names hashed\n",
                   static_cast<unsigned>(ctf_name_table_count(dict->ctf_enum_names.ctn_readonly)));
  ctf_debug_printf("%u struct names hashed (%d long)\n",
                   static_cast<unsigned>(ctf_name_table_count(dict->ctf_struct_names.ctn_readonly)),
                   static_cast<int>(long_structs));
  ctf_debug_printf("%u union names hashed (%d long)\n",
                   static_cast<unsigned>(ctf_name_table_count(dict->ctf_union_names.ctn_readonly)),
                   static_cast<int>(long_unions));
  ctf_debug_printf("%u base type names hashed\n",
                   static_cast<unsigned>(ctf_name_table_count(dict->ctf_other_names.ctn_readonly)));
  return 0;
}

// ---------------------------------------------------------------- reference chains

// A dict whose references loop without passing the end of a chain (a
// pointer to itself, a typedef of a typedef of itself), or make a chain of
// more references than the deduplicator follows, cannot be linked: the
// linker's openers refuse it, once, instead of failing every walk over it.
// References to the parent's types end the chain here; the parent has its
// own.  (A dict without a parent name reads as a parent; one opened through
// the library alone may still become a child by import.)
static int check_reference_chains(ctf_dict* dict) {
  // Finds the longest chain of references from each type with a depth-first walk kept on an
  // explicit stack, refusing the dict on a loop or a chain over CTF_MAX_REFERENCE_CHAIN
  // references.
  uint32_t count = dict->ctf_type_count;
  bool child = (dict->ctf_flags & CTF_DICT_CHILD) != 0;
  // The lookups below may set the dict's error; it is restored before returning, so a passing
  // check leaves the error unchanged.
  int saved_error = dict->ctf_error;
  // Types that references do not go through.
  std::vector<uint8_t> ends(size_t{count} + 1, 0);
  for (uint32_t n = 1; n <= count; n++) {
    ctf_dict* owner = dict;
    ctf_type_view v;
    // A type whose record cannot be read is not marked as an end; its reference list below is
    // simply empty.
    if (!ctf_type_record_of(&owner, ctf_index_to_type(dict, n), &v)) continue;
    ends[n] = ctf_chain_end(v, v.ctv_name ? ctf_name_raw(dict, v.ctv_name) : nullptr);
  }
  // The indexes of this dict's own types that a type's chains go on to.
  std::vector<uint32_t> refs;
  std::vector<ctf_id_t> args;
  auto follow = [&](ctf_id_t ref) {
    // Only references to this dict's own side are followed, and never into a type that ends chains
    // or lies beyond the last index.
    if (ref != 0 && ctf_type_isparent(dict, ref) != child) {
      uint32_t index = ctf_type_to_index(dict, ref);
      if (index <= count && !ends[index]) refs.push_back(index);
    }
    // Returns true for every reference, so ctf_dedup_record_refs keeps going.
    return true;
  };
  auto push_refs = [&](uint32_t n) {
    ctf_dict* owner = dict;
    ctf_type_view v;
    if (!ctf_type_record_of(&owner, ctf_index_to_type(dict, n), &v)) return;
    // Besides the references ctf_dedup_record_refs reports, each member type of a struct or union
    // is followed; a member that cannot be read ends that list.
    ctf_dedup_record_refs(dict, v, args, follow);
    if (v.ctv_kind == CTF_K_STRUCT || v.ctv_kind == CTF_K_UNION)
      for (uint32_t i = 0; i < v.ctv_vlen; i++) {
        ctf_member_rec m;
        if (!ctf_struct_member_at(dict, &v, i, &m)) break;
        follow(m.type);
      }
  };
  // longest[n]: the number of types on the longest chain from type n (one
  // more than its references), once known; on_path while its chains are
  // being followed.
  constexpr uint32_t on_path = 0xffffffffu;
  std::vector<uint32_t> longest(size_t{count} + 1, 0);
  struct frame {
    // begin is the size of refs before this type's references were pushed; next and end bound
    // those not yet visited; longest is the most found among them so far.
    uint32_t type, begin, next, end, longest;
  };
  std::vector<frame> path;
  auto enter = [&](uint32_t n) {
    // on_path marks a type whose chains are being walked, so reaching it again means a loop.
    longest[n] = on_path;
    // Frames keep indexes into refs, not pointers, because refs grows as deeper types are entered.
    auto from = static_cast<uint32_t>(refs.size());
    push_refs(n);
    path.push_back({n, from, from, static_cast<uint32_t>(refs.size()), 0});
  };
  auto refuse = [&](uint32_t n, const char* what) {
    dict->ctf_error = saved_error;
    // The diagnostic goes to the global queue and names the type by its ID, with the limit.
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_CORRUPT, what, static_cast<unsigned long>(ctf_index_to_type(dict, n)),
                          static_cast<unsigned>(CTF_MAX_REFERENCE_CHAIN));
    return CTF_ERR_CORRUPT;
  };
  const char* too_long = "type 0x%lx starts a chain of type references longer than %u";
  for (uint32_t start = 1; start <= count; start++) {
    if (longest[start]) continue;
    enter(start);
    while (!path.empty()) {
      // f is fetched again on every pass, because enter may reallocate path.
      frame& f = path.back();
      if (f.next < f.end) {
        uint32_t r = refs[f.next++];
        if (longest[r] == on_path) return refuse(r, "type 0x%lx refers back to itself through the types it references");
        if (longest[r]) {
          f.longest = std::max(f.longest, longest[r]);
        } else {
          // The path's types reach r through as many references.
          if (path.size() > CTF_MAX_REFERENCE_CHAIN) return refuse(start, too_long);
          enter(r);
        }
        continue;
      }
      // A type whose references are all ends has length 1, a pointer to it 2; the count of
      // references is one less than the length.
      uint32_t length = f.longest + 1;
      if (length - 1 > CTF_MAX_REFERENCE_CHAIN) return refuse(f.type, too_long);
      longest[f.type] = length;
      // This frame's references are dropped and refs returns to what its parent frame saw.
      refs.resize(f.begin);
      path.pop_back();
      // The parent's longest chain runs through this type if it is the longest so far.
      if (!path.empty()) path.back().longest = std::max(path.back().longest, length);
    }
  }
  dict->ctf_error = saved_error;
  return 0;
}

int ctf_check_reference_chains(ctf_dict* dict) {
  // Writable dicts and dicts without a type index pass unchecked; the guard turns an out-of-memory
  // failure in the vectors into CTF_SYS_ENOMEM.
  if ((dict->ctf_flags & CTF_DICT_RDWR) || !dict->ctf_type_offsets) return 0;
  return ctf_out_of_memory_guard([&] { return check_reference_chains(dict); }, [] { return CTF_SYS_ENOMEM; });
}

// ---------------------------------------------------------------- symbols

constexpr uint32_t STT_OBJECT_TYPE = 1;
constexpr uint32_t STT_FUNC_TYPE = 2;
constexpr uint32_t SHN_UNDEF_INDEX = 0;
constexpr uint32_t SHN_ABS_INDEX = 0xfff1;

bool ctf_symbol_skippable(const ctf_link_symbol* sym) {
  const ctf_link_symbol& s = *sym;
  // A name whose final offset is still pending is never skipped.
  if (s.st_nameidx_set) return false;
  // Symbols without a name, with an empty name or in no section are skipped, as are the _START_
  // and _END_ markers and absolute objects at value 0.
  if (!s.st_name || !*s.st_name || s.st_shndx == SHN_UNDEF_INDEX) return true;
  if (strcmp(s.st_name, "_START_") == 0 || strcmp(s.st_name, "_END_") == 0) return true;
  return s.st_type == STT_OBJECT_TYPE && s.st_shndx == SHN_ABS_INDEX && s.st_value == 0;
}

// The index sections name their symbols, so they serve with or without a
// symbol table.
static void set_index_sections(ctf_dict* dict, const ctf_header_t* h) {
  // An index section exists only when nonempty, that is, when its start lies before the next
  // section's.
  dict->ctf_obj_index = h->cth_objidxoff < h->cth_funcidxoff ? dict->ctf_buf + h->cth_objidxoff : nullptr;
  dict->ctf_func_index = h->cth_funcidxoff < h->cth_varoff ? dict->ctf_buf + h->cth_funcidxoff : nullptr;
}

static int init_symtab(ctf_dict* dict, const ctf_header_t* h, const ctf_section_view* sym) {
  // The names found by earlier lookups came from the table as read before.
  ctf_dynhash_free(dict->ctf_symbol_names);
  dict->ctf_symbol_names = nullptr;
  dict->ctf_symbol_names_scanned = 0;
  set_index_sections(dict, h);
  bool obj_index = dict->ctf_obj_index != nullptr;
  bool func_index = dict->ctf_func_index != nullptr;
  // With both index sections present, symbols are matched through the indexes and the translation
  // table is left as it is.
  if (obj_index && func_index) return 0;
  if (sym->cts_entsize != CTF_ELF32_SYM_SIZE && sym->cts_entsize != CTF_ELF64_SYM_SIZE) return CTF_ERR_SYMTAB_ENTSIZE;

  uint32_t objtoff = h->cth_objoff;
  uint32_t functoff = h->cth_funcoff;
  const uint8_t* data = static_cast<const uint8_t*>(sym->cts_data);
  // Each object symbol that is not skipped takes the next 4-byte slot of the object section, in
  // symbol-table order; functions do likewise in the function section, but only with
  // CTF_F_NEWFUNCINFO set.
  for (uint32_t n = 0; n < dict->ctf_symbol_count; n++) {
    ctf_link_symbol s{};
    const uint8_t* entry = data + uint64_t{n} * sym->cts_entsize;
    if (sym->cts_entsize == CTF_ELF32_SYM_SIZE)
      ctf_elf32_to_link_symbol(dict, &s, entry, n);
    else
      ctf_elf64_to_link_symbol(dict, &s, entry, n);
    // A symbol without a slot keeps 0xffffffff; once objtoff reaches funcoff, later objects also
    // get none.
    dict->ctf_symbol_xlate[n] = 0xffffffffu;
    if (ctf_symbol_skippable(&s)) continue;
    if (s.st_type == STT_OBJECT_TYPE && !obj_index && objtoff < h->cth_funcoff) {
      dict->ctf_symbol_xlate[n] = objtoff;
      objtoff += 4;
    } else if (s.st_type == STT_FUNC_TYPE && !func_index && (h->cth_flags & CTF_F_NEWFUNCINFO) &&
               functoff < h->cth_objidxoff) {
      dict->ctf_symbol_xlate[n] = functoff;
      functoff += 4;
    }
  }
  ctf_debug_printf("loaded %lu symtab entries\n", static_cast<unsigned long>(dict->ctf_symbol_count));
  return 0;
}

// The entry readers depend on the symbols' byte order, so a change rebuilds the translation, but
// only once a symbol table and its translation exist.
void ctf_set_symbol_byte_order(ctf_dict* dict, int little_endian) {
  int flag = little_endian ? 1 : 0;
  bool changed = flag != dict->ctf_symbols_little_endian;
  dict->ctf_symbols_little_endian = flag;
  if (changed && dict->ctf_symbol_xlate && dict->ctf_symtab.cts_data && dict->ctf_header)
    init_symtab(dict, dict->ctf_header, &dict->ctf_symtab);
}

// ---------------------------------------------------------------- release

static void free_view_name(ctf_section_view* view) {
  free(const_cast<char*>(view->cts_name));
  view->cts_name = nullptr;
}

static void free_names(ctf_names* names) {
  ctf_name_table_free(names->ctn_readonly);
  ctf_dynhash_free(names->ctn_writable);
  names->ctn_readonly = nullptr;
  names->ctn_writable = nullptr;
}

static void dict_release(ctf_dict* dict) {
  // A zero count makes any ctf_dict_close reached during release do nothing, so the dict cannot be
  // released twice.
  dict->ctf_ref_count = 0;  // closes reached from here do nothing
  free(dict->ctf_cu_name_owned);
  free(dict->ctf_parent_name_owned);
  // The parent is closed only when this child holds a reference to it.
  if (dict->ctf_parent_dict && !dict->ctf_parent_unref) ctf_dict_close(dict->ctf_parent_dict);
  ctf_link_state_free(dict);
  ctf_dynamic_state_free(dict);
  free_names(&dict->ctf_struct_names);
  free_names(&dict->ctf_union_names);
  free_names(&dict->ctf_enum_names);
  free_names(&dict->ctf_other_names);
  ctf_dynhash_free(dict->ctf_symbol_names);
  ctf_strtab_fini(dict);
  free_view_name(&dict->ctf_data_view);
  free_view_name(&dict->ctf_symtab);
  free_view_name(&dict->ctf_strtab_view);
  // The whole-file bytes handed over by ctf_open_descriptor are owned and freed here.
  free(dict->ctf_file_data);
  free(dict->ctf_owned_buf);
  ctf_dynhash_free(dict->ctf_ext_strings);
  ctf_free_diagnostics(&dict->ctf_diagnostics);
  free(dict->ctf_symbol_xlate);
  free(dict->ctf_type_offsets);
  free(dict->ctf_pointer_table);
  free(dict->ctf_parent_pointer_table);
  free(dict->ctf_header);
  free(dict);
}

// Each close drops one reference; the one that finds a count of 1 releases the dict, and a count
// of 0 (a release in progress) does nothing.
void ctf_dict_close(ctf_dict* dict) {
  if (!dict) return;
  ctf_debug_printf("ctf_dict_close(%p) refcnt=%u\n", static_cast<void*>(dict), dict->ctf_ref_count);
  if (dict->ctf_ref_count > 1) {
    dict->ctf_ref_count--;
    return;
  }
  if (dict->ctf_ref_count == 1) dict_release(dict);
}

void ctf_dict_ref(ctf_dict* dict) { dict->ctf_ref_count++; }

// ---------------------------------------------------------------- opening

static char* copy_name(const char* name) { return strdup(name ? name : ""); }

// The most a compressed body may inflate: max_inflation times its compressed
// size, or max_inflated_floor bytes when that is more.
constexpr uint64_t max_inflation = 64;
constexpr uint64_t max_inflated_floor = uint64_t{4} << 20;

// A failure once the dict exists: its diagnostics go to the global queue so
// that a caller without a dict still sees them.
static ctf_dict* open_fail(ctf_dict* dict, int* error_out, int code) {
  // The dict's diagnostics move to the global queue before it is released, and the count is set to
  // 1 for the release.
  ctf_move_diagnostics_to_global(dict);
  dict->ctf_ref_count = 1;
  dict_release(dict);
  return static_cast<ctf_dict*>(ctf_set_open_error(error_out, code));
}

// Opens a dict; a shell (for the writable dict's own use) is left with its
// header, strings and body in place and nothing indexed, for the caller to
// complete with its dynamic state.
static ctf_dict* bufopen(const ctf_section_view* ctfsect, const ctf_section_view* symsect,
                         const ctf_section_view* strsect, ctf_dynhash* ext_strings, bool shell, int* error_out,
                         int symbols_little_endian = 1) {
  ctf_debug_init();
  if (!ctfsect) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_EINVAL));
  if (symsect) {
    // A symbol table needs a string table, either a section or an external set of strings.
    if (!strsect && !ext_strings) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_EINVAL));
    if (symsect->cts_entsize != CTF_ELF32_SYM_SIZE && symsect->cts_entsize != CTF_ELF64_SYM_SIZE)
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_SYMTAB_ENTSIZE));
    if (!symsect->cts_data) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_SYMTAB_BUF));
  }
  if (strsect && !strsect->cts_data) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_STRTAB_BUF));
  // At least the preamble must be present, since its magic, version and flags are read next.
  if (!ctfsect->cts_data || ctfsect->cts_size < CTF_PREAMBLE_SIZE)
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_CTF_BUF));

  const uint8_t* bytes = static_cast<const uint8_t*>(ctfsect->cts_data);
  uint16_t magic = ctf_get_u16(bytes);
  uint8_t version = bytes[2];
  uint8_t flags = bytes[3];
  ctf_debug_printf("ctf_bufopen: magic=0x%x version=%u\n", magic, version);
  bool foreign = false;
  uint32_t header_size;
  if (magic == CTF_MAGIC) {
    // Native magic allows versions 1 to CTF_VERSION, though versions 1 and 2 cannot be opened with
    // a symbol table; only version 4 has the full header size.
    if (version == 0 || version > CTF_VERSION)
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_CTF_VERSION));
    if ((version == CTF_VERSION_1 || version == CTF_VERSION_2) && symsect) {
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_NOT_SUPPORTED, "ctf_bufopen: CTF version %d symsect not supported",
                            version);
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NOT_SUPPORTED));
    }
    header_size = version == CTF_VERSION_4 ? CTF_HEADER_SIZE : CTF_HEADER_V3_SIZE;
  } else if (magic == CTF_MAGIC_FOREIGN) {
    // Byte-swapped dicts are accepted only in version 4.
    if (version != CTF_VERSION_4) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_CTF_VERSION));
    foreign = true;
    header_size = CTF_HEADER_SIZE;
  } else {
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_CTF_BUF));
  }
  if (flags > CTF_F_MAX) {
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FLAGS, "ctf_bufopen: invalid header flags: %x", flags);
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_FLAGS));
  }
  if (ctfsect->cts_size < header_size) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_CTF_BUF));

  // calloc starts every pointer that dict_release frees as null, so open_fail can release a dict
  // at any stage.
  ctf_dict* dict = static_cast<ctf_dict*>(calloc(1, sizeof(ctf_dict)));
  if (!dict) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM));
  if (shell) dict->ctf_flags = CTF_DICT_RDWR;
  ctf_header_t* h = static_cast<ctf_header_t*>(malloc(sizeof(ctf_header_t)));
  if (!h) {
    free(dict);
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM));
  }
  dict->ctf_header = h;
  ctf_header_read(bytes, version, h);
  if (foreign) ctf_flip_header(h);
  // The flags are kept as opened, before the compression flag is cleared below.
  dict->ctf_open_flags = h->cth_flags;
  dict->ctf_body_size = uint64_t{h->cth_stroff} + h->cth_strlen;
  ctf_debug_printf("ctf_bufopen: uncompressed size=%lu\n", static_cast<unsigned long>(dict->ctf_body_size));

  uint32_t a = 0, b = 0;
  // HEADER_OK is zero, so any other result is a fault.
  if (header_fault_kind fault = header_fault(h, dict->ctf_body_size, &a, &b)) {
    report_header_fault(fault, a, b);
    return open_fail(dict, error_out, CTF_ERR_CORRUPT);
  }

  uint64_t body_size = dict->ctf_body_size;
  if (h->cth_flags & CTF_F_COMPRESS) {
    // Type information compresses a few times over, never by the thousand
    // that deflate allows for runs of one byte: a body that claims more than
    // max_inflation times its compressed bytes (past a floor that small dicts
    // never reach) is refused before anything is allocated or inflated.
    uint64_t in_size = ctfsect->cts_size - header_size;
    // For example, 100,000 compressed bytes claiming 10,000,000 are refused, since 10,000,000 / 64
    // is 156,250.
    if (body_size > max_inflated_floor && body_size / max_inflation > in_size) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT,
                            "%lu byte long compressed CTF dictionary claims to inflate to %lu bytes",
                            static_cast<unsigned long>(in_size), static_cast<unsigned long>(body_size));
      return open_fail(dict, error_out, CTF_ERR_CORRUPT);
    }
    uint64_t room = body_size;
    unsigned char* out = static_cast<unsigned char*>(malloc(room ? room : 1));
    if (!out) return open_fail(dict, error_out, CTF_ERR_ZALLOC);
    dict->ctf_owned_buf = out;
    // The header now describes the inflated body, which is no longer compressed.
    h->cth_flags &= static_cast<uint8_t>(~CTF_F_COMPRESS);
    uLongf got = static_cast<uLongf>(room);
    // The buffer holds exactly the claimed size, so a body that inflates to more makes uncompress
    // fail rather than overflow it.
    int rc = uncompress(out, &got, bytes + header_size, static_cast<uLong>(in_size));
    if (rc != Z_OK) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_DECOMPRESS, "zlib inflate err: %s", zError(rc));
      return open_fail(dict, error_out, CTF_ERR_DECOMPRESS);
    }
    if (got != body_size) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "zlib inflate short: got %lu of %lu bytes",
                            static_cast<unsigned long>(got), static_cast<unsigned long>(body_size));
      return open_fail(dict, error_out, CTF_ERR_CORRUPT);
    }
    // The inflated body has no header in front, so base and buf both point at its start.
    dict->ctf_base = dict->ctf_buf = out;
  } else {
    // Uncompressed, the header and body together must fit in the section.
    if (ctfsect->cts_size < header_size + body_size) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "%lu byte long CTF dictionary overruns %lu byte long CTF section",
                            static_cast<unsigned long>(header_size + body_size),
                            static_cast<unsigned long>(ctfsect->cts_size));
      return open_fail(dict, error_out, CTF_ERR_CORRUPT);
    }
    if (foreign) {
      // A byte-swapped body is copied so it can be flipped in place; a native one is used where it
      // lies, with buf just past the header.
      unsigned char* out = static_cast<unsigned char*>(malloc(body_size ? body_size : 1));
      if (!out) return open_fail(dict, error_out, CTF_ERR_ZALLOC);
      memcpy(out, bytes + header_size, body_size);
      dict->ctf_owned_buf = out;
      dict->ctf_base = dict->ctf_buf = out;
    } else {
      dict->ctf_base = bytes;
      dict->ctf_buf = bytes + header_size;
    }
  }

  dict->ctf_format_version = h->cth_version;
  // For version 1 this row is replaced once upgrade_types_v1 has converted the types.
  dict->ctf_version_row = &ctf_version_table[h->cth_version];
  if (ctf_strtab_init(dict) != 0) return open_fail(dict, error_out, CTF_SYS_ENOMEM);

  // The parent-type boundary is lowered for versions 1 and 2 only after the shell return below, so
  // a shell always keeps CTF_MAX_PTYPE.
  dict->ctf_max_parent_type = CTF_MAX_PTYPE;
  dict->ctf_data_view = *ctfsect;
  // Each stored view gets its own copy of its name, freed by free_view_name on release.
  dict->ctf_data_view.cts_name = copy_name(ctfsect->cts_name);
  bool names_ok = dict->ctf_data_view.cts_name != nullptr;
  if (symsect) {
    dict->ctf_symtab = *symsect;
    dict->ctf_symtab.cts_name = copy_name(symsect->cts_name);
    names_ok = names_ok && dict->ctf_symtab.cts_name;
    if (strsect) {
      dict->ctf_strtab_view = *strsect;
      dict->ctf_strtab_view.cts_name = copy_name(strsect->cts_name);
      names_ok = names_ok && dict->ctf_strtab_view.cts_name;
    }
  }
  // The external string table is set from strsect even without a symbol table, though its view and
  // name are kept only with one.
  if (strsect) dict->ctf_ext_strtab = {static_cast<const char*>(strsect->cts_data), strsect->cts_size};
  dict->ctf_ext_strings = ext_strings;
  if (!names_ok) return open_fail(dict, error_out, CTF_SYS_ENOMEM);

  if (foreign) {
    int rc = ctf_flip_body(dict, h, dict->ctf_owned_buf, body_size, false);
    if (rc) return open_fail(dict, error_out, rc);
  }
  ctf_set_base(dict, h, dict->ctf_base);

  // A shell returns here with header, strings and body in place and no types, symbols or name
  // tables set up.
  if (shell) {
    dict->ctf_ref_count = 1;
    return dict;
  }
  if (dict->ctf_format_version <= CTF_VERSION_2) dict->ctf_max_parent_type = CTF_MAX_PTYPE_V1;
  if (int rc = init_types(dict, h)) return open_fail(dict, error_out, rc);
  dict->ctf_symbols_little_endian = symbols_little_endian ? 1 : 0;
  if (symsect) {
    // The symbol count is the section size over the entry size, e.g. 2400 bytes of 24-byte entries
    // make 100 symbols.
    dict->ctf_symbol_count = static_cast<uint32_t>(symsect->cts_size / symsect->cts_entsize);
    dict->ctf_symbol_xlate =
        static_cast<uint32_t*>(malloc(size_t{dict->ctf_symbol_count ? dict->ctf_symbol_count : 1} * 4));
    if (!dict->ctf_symbol_xlate) return open_fail(dict, error_out, CTF_SYS_ENOMEM);
    if (int rc = init_symtab(dict, h, symsect)) return open_fail(dict, error_out, rc);
  } else {
    set_index_sections(dict, h);
  }
  ctf_name_tables_init(dict);
  // Without a symbol table, or with 32-bit entries, the dict gets the first data model.
  dict->ctf_model = &ctf_data_models[symsect && symsect->cts_entsize == CTF_ELF64_SYM_SIZE ? 1 : 0];
  dict->ctf_ref_count = 1;
  return dict;
}

// A dict read from bytes is indexed in full and stays read-only, writable or
// not: its types live in the buffer, not as the dynamic records that the
// adders extend, so they refuse with CTF_ERR_READ_ONLY.
ctf_dict* ctf_bufopen(const ctf_section_view* ctfsect, const ctf_section_view* symsect, const ctf_section_view* strsect,
                      ctf_dynhash* ext_strings, int writable, int* error_out) {
  (void)writable;
  // writable is ignored, as the comment above says: every dict opened here is read-only.
  return bufopen(ctfsect, symsect, strsect, ext_strings, false, error_out);
}

// The shell is flagged read-write and left unindexed, for the writable dict to complete.
ctf_dict* ctf_bufopen_shell(const void* ctf, size_t ctf_size, int* error_out) {
  ctf_section_view view{".ctf", ctf, ctf_size, 1};
  return bufopen(&view, nullptr, nullptr, nullptr, true, error_out);
}

ctf_dict* ctf_bufopen_sections(const ctf_section_view* ctf, const ctf_section_view* symbols,
                               const ctf_section_view* strings, int* error_out) {
  return ctf_bufopen(ctf, symbols, strings, nullptr, 0, error_out);
}

ctf_dict* ctf_bufopen_ordered(const ctf_section_view* ctf, const ctf_section_view* symbols,
                              const ctf_section_view* strings, int symbols_little_endian, int* error_out) {
  // Like ctf_bufopen, but passes the symbols' byte order on to bufopen instead of its
  // little-endian default.
  return bufopen(ctf, symbols, strings, nullptr, false, error_out, symbols_little_endian);
}

ctf_dict* ctf_open_raw_writable(const void* ctf, size_t ctf_size, const void* symbols, size_t symbols_size,
                                size_t symbol_entsize, const void* strings, size_t strings_size,
                                ctf_dynhash* external_strings, int writable, int* error_out) {
  // A null pointer leaves that section out; all three views carry the name ".ctf".
  ctf_section_view ctf_view{".ctf", ctf, ctf_size, 1};
  ctf_section_view sym_view{".ctf", symbols, symbols_size, symbol_entsize};
  ctf_section_view str_view{".ctf", strings, strings_size, 1};
  return ctf_bufopen(ctf ? &ctf_view : nullptr, symbols ? &sym_view : nullptr, strings ? &str_view : nullptr,
                     external_strings, writable, error_out);
}

ctf_dict* ctf_open_raw(const void* ctf, size_t ctf_size, const void* symbols, size_t symbols_size,
                       size_t symbol_entsize, const void* strings, size_t strings_size, int* error_out) {
  return ctf_open_raw_writable(ctf, ctf_size, symbols, symbols_size, symbol_entsize, strings, strings_size, nullptr, 0,
                               error_out);
}

// ---------------------------------------------------------------- parents

static int import_parent(ctf_dict* child, ctf_dict* parent, bool take_ref) {
  // A null child fails with -1 and no error set anywhere; the other refusals set the child's
  // error: importing itself, a parent already closed, or a parent of another data model.
  if (!child) return -1;
  if (child == parent) return ctf_set_errno(child, CTF_SYS_EINVAL);
  if (parent && parent->ctf_ref_count == 0) return ctf_set_errno(child, CTF_SYS_EINVAL);
  if (parent && ctf_get_data_model(parent) != ctf_get_data_model(child))
    return ctf_set_errno(child, CTF_ERR_DATA_MODEL);

  // The old parent's reference is dropped and its pointer table discarded before anything else, so
  // a null parent simply detaches.
  if (child->ctf_parent_dict && !child->ctf_parent_unref) ctf_dict_close(child->ctf_parent_dict);
  child->ctf_parent_dict = nullptr;
  free(child->ctf_parent_pointer_table);
  child->ctf_parent_pointer_table = nullptr;
  child->ctf_parent_pointer_table_len = 0;
  child->ctf_parent_pointer_table_types = 0;
  if (!parent) return 0;

  // A child without a parent name is given "PARENT".
  if (!child->ctf_parent_name && ctf_set_parent_name(child, "PARENT") < 0) return -1;
  child->ctf_flags |= CTF_DICT_CHILD;
  if (take_ref) parent->ctf_ref_count++;
  // parent_unref tells dict_release whether this child holds a reference it must drop.
  child->ctf_parent_unref = take_ref ? 0 : 1;
  child->ctf_parent_dict = parent;
  return 0;
}

int ctf_import_parent(ctf_dict* child, ctf_dict* parent) { return import_parent(child, parent, true); }
int ctf_import_parent_unref(ctf_dict* child, ctf_dict* parent) { return import_parent(child, parent, false); }

// ---------------------------------------------------------------- accessors

int ctf_set_data_model(ctf_dict* dict, int code) {
  // A linear search up to the row with a null name; an unknown code leaves the model unchanged and
  // sets CTF_SYS_EINVAL.
  for (const ctf_data_model* m = ctf_data_models; m->name; m++) {
    if (m->code == code) {
      dict->ctf_model = m;
      return 0;
    }
  }
  return ctf_set_errno(dict, CTF_SYS_EINVAL);
}

// 0 stands for no model, as for a shell that never had one set.
int ctf_get_data_model(const ctf_dict* dict) { return dict->ctf_model ? dict->ctf_model->code : 0; }

static int set_owned_name(ctf_dict* dict, char** owned, const char** field, const char* name) {
  // The new name is copied before the old one is freed, so a failed copy leaves the old name in
  // place; name must not be null, as strdup requires.
  char* copy = strdup(name);
  if (!copy) return ctf_set_errno(dict, CTF_SYS_ENOMEM);
  free(*owned);
  *owned = copy;
  *field = copy;
  return 0;
}

int ctf_set_parent_name(ctf_dict* dict, const char* name) {
  return set_owned_name(dict, &dict->ctf_parent_name_owned, &dict->ctf_parent_name, name);
}

int ctf_set_cu_name(ctf_dict* dict, const char* name) {
  return set_owned_name(dict, &dict->ctf_cu_name_owned, &dict->ctf_cu_name, name);
}

const char* ctf_get_cu_name(const ctf_dict* dict) { return dict->ctf_cu_name; }
const char* ctf_get_parent_name(const ctf_dict* dict) { return dict->ctf_parent_name; }
ctf_dict* ctf_get_parent(const ctf_dict* dict) { return dict->ctf_parent_dict; }
ctf_archive_handle* ctf_get_archive(const ctf_dict* dict) { return dict->ctf_archive_owner; }
// The views are returned by value, but their names and bytes remain owned by the dict or its
// caller and go away with them.
ctf_section_view ctf_get_data_section(const ctf_dict* dict) { return dict->ctf_data_view; }
ctf_section_view ctf_get_symbol_section(const ctf_dict* dict) { return dict->ctf_symtab; }
ctf_section_view ctf_get_string_section(const ctf_dict* dict) { return dict->ctf_strtab_view; }
void ctf_set_user_data(ctf_dict* dict, void* data) { dict->ctf_user_data = data; }
void* ctf_get_user_data(const ctf_dict* dict) { return dict->ctf_user_data; }
