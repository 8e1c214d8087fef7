// The on-disk CTF dictionary: magic, versions, header flags, header layouts,
// type-record packing and the sizes of the variable-length data.  Every field
// is read and written through the host-order load/store helpers below; a dict
// of the other byte order is first converted by ctf_flip_header/ctf_flip_body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ctf_dict;

constexpr uint16_t CTF_MAGIC = 0xdff2;
constexpr uint16_t CTF_MAGIC_FOREIGN = 0xf2df;

constexpr uint8_t CTF_VERSION_1 = 1;
constexpr uint8_t CTF_VERSION_2 = 2;
constexpr uint8_t CTF_VERSION_3 = 3;
constexpr uint8_t CTF_VERSION_4 = 4;
constexpr uint8_t CTF_VERSION = CTF_VERSION_4;  // the version written

// Header flags.
constexpr uint8_t CTF_F_COMPRESS = 0x1;
constexpr uint8_t CTF_F_NEWFUNCINFO = 0x2;
constexpr uint8_t CTF_F_IDXSORTED = 0x4;
constexpr uint8_t CTF_F_DYNSTR = 0x8;
constexpr uint8_t CTF_F_MAX = 0xf;  // anything above is refused

constexpr uint32_t CTF_PREAMBLE_SIZE = 4;
constexpr uint32_t CTF_HEADER_SIZE = 52;     // version 4
constexpr uint32_t CTF_HEADER_V3_SIZE = 40;  // versions 1 to 3

// Largest type ID that belongs to a parent.
constexpr uint32_t CTF_MAX_PTYPE = 0x7fffffff;
constexpr uint32_t CTF_MAX_PTYPE_V1 = 0x7fff;  // versions 1 and 2

// Name references: bit 31 selects the external string table.
constexpr uint32_t CTF_NAME_EXTERNAL = 0x80000000u;
inline bool ctf_name_is_external(uint32_t ref) { return (ref & CTF_NAME_EXTERNAL) != 0; }
inline uint32_t ctf_name_offset(uint32_t ref) { return ref & 0x7fffffffu; }

enum ctf_kind : uint32_t {
  CTF_K_UNKNOWN = 0,
  CTF_K_INTEGER = 1,
  CTF_K_FLOAT = 2,
  CTF_K_POINTER = 3,
  CTF_K_ARRAY = 4,
  CTF_K_FUNCTION = 5,
  CTF_K_STRUCT = 6,
  CTF_K_UNION = 7,
  CTF_K_ENUM = 8,
  CTF_K_FORWARD = 9,
  CTF_K_TYPEDEF = 10,
  CTF_K_VOLATILE = 11,
  CTF_K_CONST = 12,
  CTF_K_RESTRICT = 13,
  CTF_K_SLICE = 14,
  CTF_K_MAX = 14,
};

// Type record sizes; the size word 0xffffffff (0xffff in version 1) escapes to
// a 64-bit size held in two further u32 words, high first.
constexpr uint32_t CTF_LSIZE_SENT = 0xffffffffu;
constexpr uint32_t CTF_LSIZE_SENT_V1 = 0xffffu;
constexpr uint32_t CTF_STYPE_SIZE = 12;
constexpr uint32_t CTF_TYPE_SIZE = 20;
constexpr uint32_t CTF_STYPE_SIZE_V1 = 8;
constexpr uint32_t CTF_TYPE_SIZE_V1 = 16;

// Members switch to the 16-byte long form from this struct size on.
constexpr uint64_t CTF_LSTRUCT_THRESH = 0x20000000;
constexpr uint64_t CTF_LSTRUCT_THRESH_V1 = 8192;

constexpr uint32_t CTF_MEMBER_SIZE = 12;
constexpr uint32_t CTF_LMEMBER_SIZE = 16;
constexpr uint32_t CTF_MEMBER_SIZE_V1 = 8;
constexpr uint32_t CTF_LMEMBER_SIZE_V1 = 16;
constexpr uint32_t CTF_ARRAY_SIZE = 12;
constexpr uint32_t CTF_ARRAY_SIZE_V1 = 8;
constexpr uint32_t CTF_ENUM_SIZE = 8;
constexpr uint32_t CTF_SLICE_SIZE = 8;
constexpr uint32_t CTF_LABEL_SIZE = 8;
constexpr uint32_t CTF_VARENT_SIZE = 8;

// Info word packing, versions 2 to 4: kind 26-31, root 25, vlen 0-23.
constexpr uint32_t CTF_MAX_VLEN = 0xffffff;
inline uint32_t ctf_info_kind(uint32_t info) { return info >> 26; }
inline uint32_t ctf_info_is_root(uint32_t info) { return (info >> 25) & 1; }
inline uint32_t ctf_info_vlen(uint32_t info) { return info & CTF_MAX_VLEN; }
inline uint32_t ctf_type_info(uint32_t kind, uint32_t root, uint32_t vlen) {
  return kind << 26 | (root ? 1u : 0u) << 25 | (vlen & CTF_MAX_VLEN);
}
// Version 1 (16-bit info): kind 11-15, root 10, vlen 0-9.
constexpr uint32_t CTF_MAX_VLEN_V1 = 0x3ff;
inline uint32_t ctf_info_kind_v1(uint32_t info) { return (info & 0xf800) >> 11; }
inline uint32_t ctf_info_is_root_v1(uint32_t info) { return (info >> 10) & 1; }
inline uint32_t ctf_info_vlen_v1(uint32_t info) { return info & CTF_MAX_VLEN_V1; }

// Integer and float encoding word: format flags 24-31, bit offset 16-23, width 0-15.
inline uint32_t ctf_int_encoding(uint32_t data) { return data >> 24; }
inline uint32_t ctf_int_offset(uint32_t data) { return (data >> 16) & 0xff; }
inline uint32_t ctf_int_bits(uint32_t data) { return data & 0xffff; }
inline uint32_t ctf_int_data(uint32_t encoding, uint32_t offset, uint32_t bits) {
  return encoding << 24 | (offset & 0xff) << 16 | (bits & 0xffff);
}

// Host-order loads and stores at unaligned addresses; the body of an opened
// dict is always in host order.
inline uint32_t ctf_get_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t ctf_get_u16(const void* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void ctf_put_u32(void* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void ctf_put_u16(void* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void ctf_swap_u32_at(void* p) { ctf_put_u32(p, __builtin_bswap32(ctf_get_u32(p))); }
inline void ctf_swap_u16_at(void* p) { ctf_put_u16(p, __builtin_bswap16(ctf_get_u16(p))); }

// The header in the version 4 layout, as a host record.
struct ctf_header_t {
  uint16_t cth_magic;
  uint8_t cth_version;
  uint8_t cth_flags;
  uint32_t cth_parent_label;
  uint32_t cth_parent_name;
  uint32_t cth_cu_name;
  uint32_t cth_labeloff;
  uint32_t cth_objoff;
  uint32_t cth_funcoff;
  uint32_t cth_objidxoff;
  uint32_t cth_funcidxoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strlen;
};

// Reads a header of the given version (40 bytes for 1 to 3, widened to the
// version 4 layout; 52 bytes for 4) in host order; the caller has checked
// that enough bytes are there.
void ctf_header_read(const void* bytes, uint8_t version, ctf_header_t* out);
// Writes the 52-byte version 4 layout in host order.
void ctf_header_write(const ctf_header_t* header, void* bytes);
// Byte-swaps every field of a header record (the magic included).
void ctf_flip_header(ctf_header_t* header);

// The length of a kind's variable-length data in the 32-bit form (versions 2
// to 4), or -1 for a kind above CTF_K_MAX.
int64_t ctf_vlen_bytes_v2(uint32_t kind, uint64_t size, uint32_t vlen);
// The same for the 16-bit form of version 1.
int64_t ctf_vlen_bytes_v1(uint32_t kind, uint64_t size, uint32_t vlen);

// A decoded type record header in the 32-bit form.
struct ctf_type_record {
  uint32_t name;
  uint32_t info;
  uint32_t size_or_type;   // the raw size word
  uint64_t size;           // the size, large form resolved
  uint32_t record_length;  // 12 or 20
};
// Decodes the record at p with avail bytes left in the type section; false when
// the record does not fit.
bool ctf_read_type_record(const uint8_t* p, uint64_t avail, ctf_type_record* out);
// The same for a version 1 record (8 or 16 bytes).
bool ctf_read_type_record_v1(const uint8_t* p, uint64_t avail, ctf_type_record* out);

// Converts a body described by a host-order header between the host order and
// the other one.  to_foreign false: the body is foreign and becomes host order;
// true: the reverse (the body is read before swapping).  Returns 0 or 1007,
// queueing a diagnostic on dict (the global queue when null).
int ctf_flip_body(ctf_dict* dict, const ctf_header_t* header, uint8_t* body, uint64_t body_size, bool to_foreign);
