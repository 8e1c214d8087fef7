// Pieces the SFrame decoder and encoder share: header and FDE records to and
// from bytes, the byte-order conversion of a section's FDEs and FREs, the
// SFRAME_DEBUG switch, allocation and the small format helpers.
#include <cstdio>
#include <cstdlib>

#include "sframe/sframe-internal.h"

// Header layout: a 16-bit magic at 0, single bytes at 2 to 7, then five 32-bit fields at 8, 12,
// 16, 20 and 24, all loaded in host order; the two fixed offsets are signed bytes.
void sframe_header_read(const uint8_t* p, sframe_header* h) {
  h->sfh_magic = sframe_load16(p);
  h->sfh_version = p[2];
  h->sfh_flags = p[3];
  h->sfh_abi_arch = p[4];
  h->sfh_cfa_fixed_fp_offset = static_cast<int8_t>(p[5]);
  h->sfh_cfa_fixed_ra_offset = static_cast<int8_t>(p[6]);
  h->sfh_auxhdr_len = p[7];
  h->sfh_num_fdes = sframe_load32(p + 8);
  h->sfh_num_fres = sframe_load32(p + 12);
  h->sfh_fre_len = sframe_load32(p + 16);
  h->sfh_fdeoff = sframe_load32(p + 20);
  h->sfh_freoff = sframe_load32(p + 24);
}

// Exact inverse of sframe_header_read, so a read followed by a write reproduces the same bytes.
void sframe_header_write(uint8_t* p, const sframe_header& h) {
  sframe_store16(p, h.sfh_magic);
  p[2] = h.sfh_version;
  p[3] = h.sfh_flags;
  p[4] = h.sfh_abi_arch;
  p[5] = static_cast<uint8_t>(h.sfh_cfa_fixed_fp_offset);
  p[6] = static_cast<uint8_t>(h.sfh_cfa_fixed_ra_offset);
  p[7] = h.sfh_auxhdr_len;
  sframe_store32(p + 8, h.sfh_num_fdes);
  sframe_store32(p + 12, h.sfh_num_fres);
  sframe_store32(p + 16, h.sfh_fre_len);
  sframe_store32(p + 20, h.sfh_fdeoff);
  sframe_store32(p + 24, h.sfh_freoff);
}

// The single-byte fields need no swapping.
void sframe_header_swap(uint8_t* p) {
  // Swaps the magic and then each 32-bit word from offset 8 up to SFRAME_HEADER_SIZE, in place.
  sframe_swap16_at(p);
  for (unsigned off = 8; off < SFRAME_HEADER_SIZE; off += 4) sframe_swap32_at(p + off);
}

// FDE layout: four 32-bit words at 0, 4, 8 and 12, the info and repetition-size bytes at 16 and
// 17, and a 16-bit padding field at 18; the start address is signed.
void sframe_fde_read(const uint8_t* p, sframe_func_desc_entry* fde) {
  fde->sfde_func_start_address = static_cast<int32_t>(sframe_load32(p));
  fde->sfde_func_size = sframe_load32(p + 4);
  fde->sfde_func_start_fre_off = sframe_load32(p + 8);
  fde->sfde_func_num_fres = sframe_load32(p + 12);
  fde->sfde_func_info = p[16];
  fde->sfde_func_rep_size = p[17];
  fde->sfde_func_padding = sframe_load16(p + 18);
}

void sframe_fde_write(uint8_t* p, const sframe_func_desc_entry& fde) {
  sframe_store32(p, static_cast<uint32_t>(fde.sfde_func_start_address));
  sframe_store32(p + 4, fde.sfde_func_size);
  sframe_store32(p + 8, fde.sfde_func_start_fre_off);
  sframe_store32(p + 12, fde.sfde_func_num_fres);
  p[16] = fde.sfde_func_info;
  p[17] = fde.sfde_func_rep_size;
  sframe_store16(p + 18, fde.sfde_func_padding);
}

// Swaps in place the multi-byte fields of the FDEs and FREs of a section whose header h is already
// in host order; to_foreign tells which order buf is in now. It returns false on an invalid
// header, on any record running past size, or when the records do not account for exactly
// sfh_num_fres FREs and every byte after the headers.
bool sframe_convert_order(uint8_t* buf, size_t size, const sframe_header& h, bool to_foreign) {
  if (!sframe_header_valid(h)) return false;
  uint64_t headers = SFRAME_HEADER_SIZE + h.sfh_auxhdr_len;
  if (headers > size) return false;
  // Everything after the headers must be visited exactly once; stopping as
  // soon as the total is passed also bounds the work on hostile counts.
  uint64_t budget = size - headers;
  uint64_t visited = 0;
  uint64_t fres_visited = 0;
  // Both offsets in the header count from the end of the auxiliary header.
  uint64_t fde_base = headers + h.sfh_fdeoff;
  uint64_t fre_base = headers + h.sfh_freoff;
  for (uint32_t i = 0; i < h.sfh_num_fdes; i++) {
    uint64_t at = fde_base + static_cast<uint64_t>(i) * SFRAME_FDE_SIZE;
    if (at + SFRAME_FDE_SIZE > size) return false;
    visited += SFRAME_FDE_SIZE;
    if (visited > budget) return false;
    uint8_t* fde = buf + at;
    // The first-FRE offset and FRE count must be read in host order: before
    // swapping when going out, after when coming in.
    uint32_t fre_off = 0, num_fres = 0;
    if (to_foreign) {
      fre_off = sframe_load32(fde + 8);
      num_fres = sframe_load32(fde + 12);
    }
    // Only the four 32-bit words are swapped here; bytes 16 and 17 are single bytes.
    for (unsigned off = 0; off < 16; off += 4) sframe_swap32_at(fde + off);
    if (!to_foreign) {
      fre_off = sframe_load32(fde + 8);
      num_fres = sframe_load32(fde + 12);
    }
    // An FDE with no FREs adds nothing beyond its own bytes.
    if (num_fres == 0) continue;
    unsigned addr_width = sframe_fre_addr_width(sframe_func_fre_type(fde[16]));
    // An unknown FRE type gives width 0 and fails the whole conversion.
    if (addr_width == 0) return false;
    uint64_t pos = fre_base + fre_off;
    for (uint32_t j = 0; j < num_fres; j++) {
      // The info byte follows the start address and must be readable first, since the FRE size
      // depends on it.
      if (pos + addr_width + 1 > size) return false;
      uint8_t info = buf[pos + addr_width];
      if (!sframe_info_valid(info)) return false;
      uint32_t fre_size = sframe_fre_size(info, addr_width);
      if (pos + fre_size > size) return false;
      visited += fre_size;
      if (visited > budget) return false;
      fres_visited++;
      // A 1-byte start address needs no swap.
      if (addr_width == 2)
        sframe_swap16_at(buf + pos);
      else if (addr_width == 4)
        sframe_swap32_at(buf + pos);
      unsigned width = sframe_info_offset_width(info);
      uint8_t* offsets = buf + pos + addr_width + 1;
      for (unsigned k = 0; k < sframe_info_offset_count(info); k++) {
        if (width == 2)
          sframe_swap16_at(offsets + k * width);
        else if (width == 4)
          sframe_swap32_at(offsets + k * width);
      }
      sframe_debug_offset_size(info);
      pos += fre_size;
    }
  }
  // Example: with 72 bytes after the headers and FDEs taking 40, the FREs must total exactly 32
  // bytes and number sfh_num_fres, otherwise the result is false.
  return fres_visited == h.sfh_num_fres && visited == budget;
}

// Debug switch: -1 until the first decode has looked at the environment.
static int sframe_debug_state = -1;

void sframe_debug_read_environment() {
  // Looks at the environment only once; later calls keep the first answer until
  // sframe_debug_reset.
  if (sframe_debug_state < 0) sframe_debug_state = getenv("SFRAME_DEBUG") != nullptr;
}

void sframe_debug_reset() { sframe_debug_state = -1; }

// The unread state -1 counts as off.
bool sframe_debug_enabled() { return sframe_debug_state > 0; }

void sframe_debug_offset_size(uint8_t fre_info) {
  if (sframe_debug_enabled()) fprintf(stderr, "offset_size =  %u\n", sframe_info_offset_width(fre_info));
}

// Test hook: 0 disables it; set to n, the nth allocation from now fails and later ones succeed, so
// 3 lets two allocations through and fails the third.
unsigned sframe_alloc_fail_countdown = 0;

// True when a test asked for this allocation to fail.
static bool sframe_alloc_should_fail() {
  if (sframe_alloc_fail_countdown == 0) return false;
  return --sframe_alloc_fail_countdown == 0;
}

void* sframe_malloc(size_t size) { return sframe_alloc_should_fail() ? nullptr : malloc(size); }
void* sframe_calloc(size_t count, size_t size) { return sframe_alloc_should_fail() ? nullptr : calloc(count, size); }
void* sframe_realloc(void* p, size_t size) { return sframe_alloc_should_fail() ? nullptr : realloc(p, size); }

// Puts the FRE type in the low four bits and the FDE type from bit 4 up; fre_type 1 with fde_type
// 1 gives 0x11.
uint8_t sframe_make_func_info(uint8_t fre_type, uint8_t fde_type) {
  return static_cast<uint8_t>(fre_type | fde_type << 4);
}

// Maps function size to FRE start-address width: 0xff gives ADDR1, 0x100 and 0xffff give ADDR2,
// and 0x10000 gives ADDR4.
uint8_t sframe_fre_type_for_range(uint32_t func_size) {
  if (func_size < 0x100) return SFRAME_FRE_TYPE_ADDR1;
  if (func_size <= 0xffff) return SFRAME_FRE_TYPE_ADDR2;
  return SFRAME_FRE_TYPE_ADDR4;
}

// Byte 7 is the auxiliary header length; the result is 0 for a null buffer or one shorter than the
// fixed header.
uint32_t sframe_buffer_header_size(const uint8_t* buf, size_t size) {
  if (!buf || size < SFRAME_HEADER_SIZE) return 0;
  return SFRAME_HEADER_SIZE + buf[7];
}

// Always returns SFRAME_ERR_INVAL.
int sframe_no_support() { return SFRAME_ERR_INVAL; }
