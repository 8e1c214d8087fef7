// Reading and writing CTF headers, sizing type records and their
// variable-length data in both record forms, and converting a dict body
// between the host byte order and the other one.
#include "dorvel/ctf-impl.h"

// Fields come from fixed byte offsets in host order. In the version 4 layout each word follows the
// one before it by 4 bytes from byte 12 on, so cth_strlen at 48 ends at byte 52.
void ctf_header_read(const void* bytes, uint8_t version, ctf_header_t* out) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  out->cth_magic = ctf_get_u16(b);
  out->cth_version = b[2];
  out->cth_flags = b[3];
  out->cth_parent_label = ctf_get_u32(b + 4);
  out->cth_parent_name = ctf_get_u32(b + 8);
  if (version >= CTF_VERSION_4) {
    out->cth_cu_name = ctf_get_u32(b + 12);
    out->cth_labeloff = ctf_get_u32(b + 16);
    out->cth_objoff = ctf_get_u32(b + 20);
    out->cth_funcoff = ctf_get_u32(b + 24);
    out->cth_objidxoff = ctf_get_u32(b + 28);
    out->cth_funcidxoff = ctf_get_u32(b + 32);
    out->cth_varoff = ctf_get_u32(b + 36);
    out->cth_typeoff = ctf_get_u32(b + 40);
    out->cth_stroff = ctf_get_u32(b + 44);
    out->cth_strlen = ctf_get_u32(b + 48);
    return;
  }
  // The older header has no CU name and no index sections: both index
  // sections become empty at the variable section.
  out->cth_cu_name = 0;
  // The older layout lacks cth_cu_name and the two index offsets, so each later field sits 4 bytes
  // earlier than in version 4, or 12 bytes earlier from cth_typeoff on.
  out->cth_labeloff = ctf_get_u32(b + 12);
  out->cth_objoff = ctf_get_u32(b + 16);
  out->cth_funcoff = ctf_get_u32(b + 20);
  out->cth_varoff = ctf_get_u32(b + 24);
  // With both index offsets equal to cth_varoff, the sections from cth_objidxoff to cth_funcidxoff
  // and from cth_funcidxoff to cth_varoff are zero bytes long.
  out->cth_objidxoff = out->cth_varoff;
  out->cth_funcidxoff = out->cth_varoff;
  out->cth_typeoff = ctf_get_u32(b + 28);
  out->cth_stroff = ctf_get_u32(b + 32);
  out->cth_strlen = ctf_get_u32(b + 36);
}

// Always writes the version 4 field order, whatever cth_version holds: twelve words from byte 4,
// the last at 4 + 4 × 11 = 48.
void ctf_header_write(const ctf_header_t* h, void* bytes) {
  uint8_t* b = static_cast<uint8_t*>(bytes);
  ctf_put_u16(b, h->cth_magic);
  b[2] = h->cth_version;
  b[3] = h->cth_flags;
  const uint32_t words[] = {h->cth_parent_label, h->cth_parent_name, h->cth_cu_name,   h->cth_labeloff,
                            h->cth_objoff,       h->cth_funcoff,     h->cth_objidxoff, h->cth_funcidxoff,
                            h->cth_varoff,       h->cth_typeoff,     h->cth_stroff,    h->cth_strlen};
  for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) ctf_put_u32(b + 4 + 4 * i, words[i]);
}

void ctf_flip_header(ctf_header_t* h) {
  // The version and flags fields are single bytes and need no swap.
  h->cth_magic = __builtin_bswap16(h->cth_magic);
  uint32_t* words[] = {&h->cth_parent_label, &h->cth_parent_name, &h->cth_cu_name,   &h->cth_labeloff,
                       &h->cth_objoff,       &h->cth_funcoff,     &h->cth_objidxoff, &h->cth_funcidxoff,
                       &h->cth_varoff,       &h->cth_typeoff,     &h->cth_stroff,    &h->cth_strlen};
  for (uint32_t* w : words) *w = __builtin_bswap32(*w);
}

// Kinds with no variable-length data answer 0, and a kind outside the switch answers -1.
int64_t ctf_vlen_bytes_v2(uint32_t kind, uint64_t size, uint32_t vlen) {
  uint64_t n = vlen;
  switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_POINTER:
    case CTF_K_FORWARD:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return 0;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      return 4;
    case CTF_K_ARRAY:
      return CTF_ARRAY_SIZE;
    case CTF_K_FUNCTION:
      // One 4-byte entry per argument, rounded up to an even count: vlen 3 gives 4 × 4 = 16 bytes.
      return static_cast<int64_t>(4 * (n + (n & 1)));
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      // Members take the 12-byte form for a struct smaller than CTF_LSTRUCT_THRESH and the 16-byte
      // form otherwise, so 10 members of a small struct take 120 bytes.
      return static_cast<int64_t>(n * (size < CTF_LSTRUCT_THRESH ? CTF_MEMBER_SIZE : CTF_LMEMBER_SIZE));
    case CTF_K_ENUM:
      return static_cast<int64_t>(n * CTF_ENUM_SIZE);
    case CTF_K_SLICE:
      return CTF_SLICE_SIZE;
    default:
      return -1;
  }
}

// Only arrays, functions, structs and unions differ in version 1; every other kind falls through
// to the version 2 sizes.
int64_t ctf_vlen_bytes_v1(uint32_t kind, uint64_t size, uint32_t vlen) {
  uint64_t n = vlen;
  switch (kind) {
    case CTF_K_ARRAY:
      return CTF_ARRAY_SIZE_V1;
    case CTF_K_FUNCTION:
      // Entries are 2 bytes each, rounded up to an even count: vlen 3 gives 8 bytes.
      return static_cast<int64_t>(2 * (n + (n & 1)));
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      return static_cast<int64_t>(n * (size < CTF_LSTRUCT_THRESH_V1 ? CTF_MEMBER_SIZE_V1 : CTF_LMEMBER_SIZE_V1));
    default:
      return ctf_vlen_bytes_v2(kind, size, vlen);
  }
}

// A record is 12 bytes unless its size word is the sentinel; then it is 20, and the 64-bit size
// comes from the words at 12 and 16. A false answer can leave out partly filled.
bool ctf_read_type_record(const uint8_t* p, uint64_t avail, ctf_type_record* out) {
  if (avail < CTF_STYPE_SIZE) return false;
  out->name = ctf_get_u32(p);
  out->info = ctf_get_u32(p + 4);
  out->size_or_type = ctf_get_u32(p + 8);
  if (out->size_or_type != CTF_LSIZE_SENT) {
    out->size = out->size_or_type;
    out->record_length = CTF_STYPE_SIZE;
    return true;
  }
  if (avail < CTF_TYPE_SIZE) return false;
  out->size = static_cast<uint64_t>(ctf_get_u32(p + 12)) << 32 | ctf_get_u32(p + 16);
  out->record_length = CTF_TYPE_SIZE;
  return true;
}

// The info and size words are 16-bit here, at bytes 4 and 6; the sentinel 0xffff makes a 16-byte
// record whose size is in the words at 8 and 12.
bool ctf_read_type_record_v1(const uint8_t* p, uint64_t avail, ctf_type_record* out) {
  if (avail < CTF_STYPE_SIZE_V1) return false;
  out->name = ctf_get_u32(p);
  out->info = ctf_get_u16(p + 4);
  out->size_or_type = ctf_get_u16(p + 6);
  if (out->size_or_type != CTF_LSIZE_SENT_V1) {
    out->size = out->size_or_type;
    out->record_length = CTF_STYPE_SIZE_V1;
    return true;
  }
  if (avail < CTF_TYPE_SIZE_V1) return false;
  out->size = static_cast<uint64_t>(ctf_get_u32(p + 8)) << 32 | ctf_get_u32(p + 12);
  out->record_length = CTF_TYPE_SIZE_V1;
  return true;
}

// ---------------------------------------------------------------- byte order

static void swap_words(uint8_t* p, uint64_t words) {
  for (uint64_t i = 0; i < words; i++) ctf_swap_u32_at(p + 4 * i);
}

// Swaps a section of u32 values; one shorter than a word is left alone.
static void swap_section(uint8_t* body, uint32_t start, uint32_t end) {
  // A range whose end is not after its start swaps nothing.
  if (end > start) swap_words(body + start, (end - start) / 4);
}

// Walks the type section one record at a time. info and the size word must be read in host order
// to find the kind and length, so the order of reading and swapping depends on the direction.
// Answers 0, or CTF_ERR_CORRUPT after queueing a diagnostic.
static int flip_types(ctf_dict* dict, uint8_t* p, uint8_t* end, bool to_foreign) {
  while (p < end) {
    uint64_t avail = static_cast<uint64_t>(end - p);
    if (avail < CTF_STYPE_SIZE) goto overrun;
    {
      // Reading to host order, the fixed words are swapped first; writing,
      // they are read first.
      if (!to_foreign) swap_words(p, 3);
      uint32_t info = ctf_get_u32(p + 4);
      uint32_t size_word = ctf_get_u32(p + 8);
      if (to_foreign) swap_words(p, 3);
      uint64_t size = size_word;
      uint32_t record_length = CTF_STYPE_SIZE;
      if (size_word == CTF_LSIZE_SENT) {
        if (avail < CTF_TYPE_SIZE) goto overrun;
        if (!to_foreign) swap_words(p + 12, 2);
        size = static_cast<uint64_t>(ctf_get_u32(p + 12)) << 32 | ctf_get_u32(p + 16);
        if (to_foreign) swap_words(p + 12, 2);
        record_length = CTF_TYPE_SIZE;
      }
      uint32_t kind = ctf_info_kind(info);
      uint32_t vlen = ctf_info_vlen(info);
      // Refusing unknown kinds here means the -1 of ctf_vlen_bytes_v2 never reaches the unsigned
      // cast below.
      if (kind > CTF_K_MAX) {
        ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "unhandled CTF kind in endianness conversion: %x", kind);
        return CTF_ERR_CORRUPT;
      }
      int64_t vbytes = ctf_vlen_bytes_v2(kind, size, vlen);
      // avail is at least record_length at this point, so the subtraction cannot wrap.
      if (static_cast<uint64_t>(vbytes) > avail - record_length) goto overrun;
      uint8_t* data = p + record_length;
      switch (kind) {
        case CTF_K_INTEGER:
        case CTF_K_FLOAT:
          swap_words(data, 1);
          break;
        case CTF_K_ARRAY:
          swap_words(data, 3);
          break;
        case CTF_K_FUNCTION:
          swap_words(data, vlen);  // the padding word stays as it is
          break;
        case CTF_K_STRUCT:
        case CTF_K_UNION:
          // Each member is 3 words in the short form and 4 in the long one, matching its 12 or 16
          // bytes.
          swap_words(data, static_cast<uint64_t>(vlen) * (size < CTF_LSTRUCT_THRESH ? 3 : 4));
          break;
        case CTF_K_ENUM:
          swap_words(data, static_cast<uint64_t>(vlen) * 2);
          break;
        case CTF_K_SLICE:
          // A slice holds one u32 and then two u16 fields, each swapped at its own width.
          swap_words(data, 1);
          ctf_swap_u16_at(data + 4);
          ctf_swap_u16_at(data + 6);
          break;
        default:
          break;
      }
      p += record_length + static_cast<uint64_t>(vbytes);
    }
  }
  return 0;
overrun:
  ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "CTF type record runs past the end of the type section");
  return CTF_ERR_CORRUPT;
}

// The offsets must rise in order and stay inside the body. Each section before the type section is
// then swapped as whole u32 words, the type section is walked record by record, and the string
// section, which is made of single bytes, is left untouched.
int ctf_flip_body(ctf_dict* dict, const ctf_header_t* h, uint8_t* body, uint64_t body_size, bool to_foreign) {
  // The opener has checked the header; a caller that has not gets no write
  // outside the body.
  const uint32_t bounds[] = {h->cth_labeloff,   h->cth_objoff, h->cth_funcoff, h->cth_objidxoff,
                             h->cth_funcidxoff, h->cth_varoff, h->cth_typeoff, h->cth_stroff};
  for (size_t i = 0; i < sizeof bounds / sizeof bounds[0]; i++)
    if (bounds[i] > body_size || (i > 0 && bounds[i] < bounds[i - 1])) return CTF_ERR_CORRUPT;

  swap_section(body, h->cth_labeloff, h->cth_objoff);
  swap_section(body, h->cth_objoff, h->cth_funcoff);
  swap_section(body, h->cth_funcoff, h->cth_objidxoff);
  swap_section(body, h->cth_objidxoff, h->cth_funcidxoff);
  swap_section(body, h->cth_funcidxoff, h->cth_varoff);
  swap_section(body, h->cth_varoff, h->cth_typeoff);
  return flip_types(dict, body + h->cth_typeoff, body + h->cth_stroff, to_foreign);
}
