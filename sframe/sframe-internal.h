// Internals shared by the SFrame decoder and encoder: host-order loads and
// stores, byte swapping, fre_info and func_info fields, the C run-time
// allocation wrappers, the debug switch and the byte-order conversion of a
// whole section.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sframe/sframe.h"

// Loads and stores in host byte order at unaligned positions.
inline uint16_t sframe_load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t sframe_load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void sframe_store16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void sframe_store32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void sframe_swap16_at(uint8_t* p) { sframe_store16(p, __builtin_bswap16(sframe_load16(p))); }
inline void sframe_swap32_at(uint8_t* p) { sframe_store32(p, __builtin_bswap32(sframe_load32(p))); }

// True when a section of this ABI is stored in the other byte order than the host's.
inline bool sframe_abi_foreign(uint8_t abi_arch) {
  constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return (abi_arch == SFRAME_ABI_BIG_ENDIAN) != host_big;
}

// func_info: bits 0-3 FRE type, bit 4 FDE type.
inline uint8_t sframe_func_fre_type(uint8_t info) { return info & 0xf; }
inline uint8_t sframe_func_fde_type(uint8_t info) { return (info >> 4) & 0x1; }
// Start-address width of an FRE type; 0 for a type that does not exist.
inline unsigned sframe_fre_addr_width(uint8_t fre_type) {
  switch (fre_type) {
    case SFRAME_FRE_TYPE_ADDR1:
      return 1;
    case SFRAME_FRE_TYPE_ADDR2:
      return 2;
    case SFRAME_FRE_TYPE_ADDR4:
      return 4;
    default:
      return 0;
  }
}

// fre_info: bit 0 CFA base register, bits 1-4 offset count, bits 5-6 offset
// width, bit 7 mangled return address.
inline unsigned sframe_info_offset_count(uint8_t info) { return (info >> 1) & 0xf; }
inline unsigned sframe_info_offset_code(uint8_t info) { return (info >> 5) & 0x3; }
inline unsigned sframe_info_offset_width(uint8_t info) { return 1u << sframe_info_offset_code(info); }
inline bool sframe_info_valid(uint8_t info) {
  return sframe_info_offset_code(info) != 3 && sframe_info_offset_count(info) <= SFRAME_FRE_MAX_OFFSETS;
}
// Bytes of a valid FRE with this info and start-address width.
inline uint32_t sframe_fre_size(uint8_t info, unsigned addr_width) {
  return addr_width + 1 + sframe_info_offset_count(info) * sframe_info_offset_width(info);
}

inline bool sframe_header_valid(const sframe_header& h) {
  return h.sfh_magic == SFRAME_MAGIC && (h.sfh_version == SFRAME_VERSION_1 || h.sfh_version == SFRAME_VERSION_2) &&
         h.sfh_flags <= SFRAME_F_ALL && h.sfh_freoff >= h.sfh_fdeoff;
}

// Header and FDE records to and from host-order bytes.
void sframe_header_read(const uint8_t* p, sframe_header* h);
void sframe_header_write(uint8_t* p, const sframe_header& h);
void sframe_header_swap(uint8_t* p);
void sframe_fde_read(const uint8_t* p, sframe_func_desc_entry* fde);
void sframe_fde_write(uint8_t* p, const sframe_func_desc_entry& fde);

// Converts the FDEs and FREs of a section whose header h (host order)
// describes buf: from foreign to host order, or with to_foreign from host to
// foreign order.  The header bytes themselves are left alone.  False when the
// header is invalid, an FDE or FRE lies outside the buffer, an FRE is invalid,
// or the entries visited do not account for the whole buffer.
bool sframe_convert_order(uint8_t* buf, size_t size, const sframe_header& h, bool to_foreign);

// The SFRAME_DEBUG switch, read by the first decode; the reset makes the
// next decode read it again (for tests that run in one process).
bool sframe_debug_enabled();
void sframe_debug_read_environment();
void sframe_debug_reset();
void sframe_debug_offset_size(uint8_t fre_info);

// C run-time allocation.  Tests can make the n-th following allocation fail
// by setting sframe_alloc_fail_countdown to n (0 leaves allocation alone).
extern unsigned sframe_alloc_fail_countdown;
void* sframe_malloc(size_t size);
void* sframe_calloc(size_t count, size_t size);
void* sframe_realloc(void* p, size_t size);
