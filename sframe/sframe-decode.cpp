// SFrame decoder: validates a section, brings a foreign-order one into host
// order, keeps copies of its header, FDEs and FRE bytes, and answers for FDEs
// and FREs by index or by address.  The section may come from any input, so
// every count and offset is checked against the bytes actually there.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sframe/sframe-internal.h"

// err may be null, in which case the code is dropped.
static void sframe_set_error(int* err, int code) {
  if (err) *err = code;
}

// Frees whatever ctx holds so far (null is allowed), records code and returns null, so each
// failure path is a single return.
static sframe_decoder_ctx* sframe_decode_fail(sframe_decoder_ctx* ctx, int* err, int code) {
  sframe_decoder_release(&ctx);
  sframe_set_error(err, code);
  return nullptr;
}

sframe_decoder_ctx* sframe_decode(const uint8_t* buf, size_t size, int* err) {
  sframe_debug_read_environment();
  if (!buf || size == 0) return sframe_decode_fail(nullptr, err, SFRAME_ERR_INVAL);
  if (size < SFRAME_HEADER_SIZE) return sframe_decode_fail(nullptr, err, SFRAME_ERR_BUF_INVAL);
  uint16_t magic = sframe_load16(buf);
  if (sframe_debug_enabled()) fprintf(stderr, "sframe_decode: magic=0x%x version=%u flags=%u\n", magic, buf[2], buf[3]);
  // A section written in the other byte order shows its magic with the bytes swapped when loaded
  // in host order; any other value is rejected.
  bool foreign = magic == __builtin_bswap16(SFRAME_MAGIC);
  if (magic != SFRAME_MAGIC && !foreign) return sframe_decode_fail(nullptr, err, SFRAME_ERR_BUF_INVAL);

  auto* ctx = static_cast<sframe_decoder_ctx*>(sframe_calloc(1, sizeof(sframe_decoder_ctx)));
  if (!ctx) return sframe_decode_fail(nullptr, err, SFRAME_ERR_NOMEM);
  const uint8_t* src = buf;
  // A foreign section is copied and converted in the copy, leaving the caller's buffer unwritten;
  // the header is swapped first because sframe_convert_order needs it in host order.
  if (foreign) {
    ctx->sfd_buf = static_cast<uint8_t*>(sframe_malloc(size));
    if (!ctx->sfd_buf) return sframe_decode_fail(ctx, err, SFRAME_ERR_NOMEM);
    memcpy(ctx->sfd_buf, buf, size);
    sframe_header_swap(ctx->sfd_buf);
    sframe_header swapped;
    sframe_header_read(ctx->sfd_buf, &swapped);
    if (!sframe_convert_order(ctx->sfd_buf, size, swapped, false))
      return sframe_decode_fail(ctx, err, SFRAME_ERR_BUF_INVAL);
    src = ctx->sfd_buf;
  }

  // From here src is in host order in both cases.
  sframe_header& h = ctx->sfd_header;
  sframe_header_read(src, &h);
  if (!sframe_header_valid(h)) return sframe_decode_fail(ctx, err, SFRAME_ERR_BUF_INVAL);

  // The FDE array follows the headers and the FRE bytes follow the FDEs.
  uint64_t headers = SFRAME_HEADER_SIZE + h.sfh_auxhdr_len;
  uint64_t fde_bytes = static_cast<uint64_t>(h.sfh_num_fdes) * SFRAME_FDE_SIZE;
  if (sframe_debug_enabled()) fprintf(stderr, "%" PRIu64 " total fidx size\n", fde_bytes);
  if (sframe_debug_enabled()) fprintf(stderr, "%u total fre bytes\n", h.sfh_fre_len);
  // The sums are 64-bit, so large counts cannot wrap past this check.
  if (headers + fde_bytes + h.sfh_fre_len > size) return sframe_decode_fail(ctx, err, SFRAME_ERR_BUF_INVAL);
  if (h.sfh_num_fdes > 0) {
    ctx->sfd_funcdesc =
        static_cast<sframe_func_desc_entry*>(sframe_calloc(h.sfh_num_fdes, sizeof(sframe_func_desc_entry)));
    if (!ctx->sfd_funcdesc) return sframe_decode_fail(ctx, err, SFRAME_ERR_NOMEM);
    // FDEs are unpacked into structs, so later lookups never read src.
    for (uint32_t i = 0; i < h.sfh_num_fdes; i++)
      sframe_fde_read(src + headers + static_cast<uint64_t>(i) * SFRAME_FDE_SIZE, &ctx->sfd_funcdesc[i]);
  }
  if (h.sfh_fre_len > 0) {
    ctx->sfd_fres = static_cast<uint8_t*>(sframe_malloc(h.sfh_fre_len));
    if (!ctx->sfd_fres) return sframe_decode_fail(ctx, err, SFRAME_ERR_NOMEM);
    // The decoder keeps its own copy of the FRE bytes, so its later answers do not read buf.
    memcpy(ctx->sfd_fres, src + headers + fde_bytes, h.sfh_fre_len);
    ctx->sfd_fre_nbytes = h.sfh_fre_len;
  }
  // err gets 0 on success.
  sframe_set_error(err, 0);
  return ctx;
}

// Frees the context and nulls the caller's pointer; a null argument or an already released context
// does nothing.
void sframe_decoder_release(sframe_decoder_ctx** ctx) {
  if (!ctx || !*ctx) return;
  free((*ctx)->sfd_funcdesc);
  free((*ctx)->sfd_fres);
  free((*ctx)->sfd_buf);
  free(*ctx);
  *ctx = nullptr;
}

// This accessor and the ones below return 0 for a null context.
uint32_t sframe_decoder_header_size(const sframe_decoder_ctx* ctx) {
  return ctx ? SFRAME_HEADER_SIZE + ctx->sfd_header.sfh_auxhdr_len : 0;
}
uint8_t sframe_decoder_abi_arch(const sframe_decoder_ctx* ctx) { return ctx ? ctx->sfd_header.sfh_abi_arch : 0; }
uint8_t sframe_decoder_version(const sframe_decoder_ctx* ctx) { return ctx ? ctx->sfd_header.sfh_version : 0; }
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder_ctx* ctx) {
  return ctx ? ctx->sfd_header.sfh_cfa_fixed_fp_offset : 0;
}
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder_ctx* ctx) {
  return ctx ? ctx->sfd_header.sfh_cfa_fixed_ra_offset : 0;
}
uint32_t sframe_decoder_fde_count(const sframe_decoder_ctx* ctx) { return ctx ? ctx->sfd_header.sfh_num_fdes : 0; }

// FDE n of any version, or null.
static const sframe_func_desc_entry* sframe_decoder_fde(const sframe_decoder_ctx* ctx, uint32_t n) {
  // Also null when decoding made no FDE array, which happens when the count is 0.
  if (!ctx || !ctx->sfd_funcdesc || n >= ctx->sfd_header.sfh_num_fdes) return nullptr;
  return &ctx->sfd_funcdesc[n];
}

// Fills every output for FDE n and returns 0; returns -1 for a null output, a bad index or a
// version 1 section, leaving the outputs unset.
int sframe_decoder_fde_at(const sframe_decoder_ctx* ctx, uint32_t n, uint32_t* num_fres, uint32_t* func_size,
                          int32_t* func_start, uint8_t* func_info, uint8_t* rep_size) {
  if (!num_fres || !func_size || !func_start || !func_info || !rep_size) return -1;
  const sframe_func_desc_entry* fde = sframe_decoder_fde(ctx, n);
  // Version 1 FDEs carry no repetition size; they are not handed out.
  if (!fde || ctx->sfd_header.sfh_version == SFRAME_VERSION_1) return -1;
  *num_fres = fde->sfde_func_num_fres;
  *func_size = fde->sfde_func_size;
  *func_start = fde->sfde_func_start_address;
  *func_info = fde->sfde_func_info;
  *rep_size = fde->sfde_func_rep_size;
  return 0;
}

// Decodes the FRE at pos of the FRE bytes; false when it is invalid or does
// not fit.  *fre_size receives its size in bytes.
static bool sframe_decode_fre(const sframe_decoder_ctx* ctx, uint64_t pos, unsigned addr_width,
                              sframe_frame_row_entry* fre, uint32_t* fre_size) {
  // pos and end are offsets into the decoder's copy of the FRE bytes, not into the section.
  uint64_t end = ctx->sfd_fre_nbytes;
  if (pos + addr_width + 1 > end) return false;
  const uint8_t* p = ctx->sfd_fres + pos;
  uint8_t info = p[addr_width];
  if (!sframe_info_valid(info)) return false;
  // The size covers the start address, the info byte and all offsets the info byte announces.
  uint32_t size = sframe_fre_size(info, addr_width);
  if (pos + size > end) return false;
  memset(fre, 0, sizeof *fre);
  // Start addresses are already in host order after decoding.
  if (addr_width == 1)
    fre->fre_start_addr = p[0];
  else if (addr_width == 2)
    fre->fre_start_addr = sframe_load16(p);
  else
    fre->fre_start_addr = sframe_load32(p);
  fre->fre_info = info;
  // Only the offsets present are copied; the rest of fre_offsets stays zeroed by the memset.
  memcpy(fre->fre_offsets, p + addr_width + 1, size - addr_width - 1);
  sframe_debug_offset_size(info);
  *fre_size = size;
  return true;
}

// Walks the FREs of an FDE in order.  next() answers false at the end or on
// the first FRE that cannot be decoded (failed is then set).
struct sframe_fre_walk {
  const sframe_decoder_ctx* ctx;
  const sframe_func_desc_entry* fde;
  unsigned addr_width;
  uint64_t pos;
  uint32_t index;
  bool failed;

  // pos starts at the FDE's first-FRE offset; an unknown FRE type makes the walk fail before its
  // first FRE.
  sframe_fre_walk(const sframe_decoder_ctx* c, const sframe_func_desc_entry* f)
      : ctx(c),
        fde(f),
        addr_width(sframe_fre_addr_width(sframe_func_fre_type(f->sfde_func_info))),
        pos(f->sfde_func_start_fre_off),
        index(0),
        failed(addr_width == 0) {}

  bool next(sframe_frame_row_entry* fre) {
    // Once failed, the walk stays failed.
    if (failed || index >= fde->sfde_func_num_fres) return false;
    uint32_t size;
    if (!sframe_decode_fre(ctx, pos, addr_width, fre, &size)) {
      failed = true;
      return false;
    }
    pos += size;
    index++;
    return true;
  }
};

// An FRE must start inside its function (a function of size 0 allows only 0).
static bool sframe_fre_start_in_function(uint32_t start, uint32_t func_size) {
  return func_size == 0 ? start == 0 : start < func_size;
}

// Returns FRE k of FDE n in *fre and 0; returns -1 on any decoding error or when the FRE's start
// lies outside the function.
int sframe_decoder_fre_at(const sframe_decoder_ctx* ctx, uint32_t fde_n, uint32_t fre_k, sframe_frame_row_entry* fre) {
  const sframe_func_desc_entry* fde = sframe_decoder_fde(ctx, fde_n);
  if (!fde || !fre || fre_k >= fde->sfde_func_num_fres) return -1;
  sframe_fre_walk walk(ctx, fde);
  // A cursor from an earlier call on the same FDE, at or before k, lets the walk resume there, so
  // reading FREs 0, 1, 2 in turn decodes each only once.
  if (ctx->sfd_cursor_valid && ctx->sfd_cursor_fde == fde_n && ctx->sfd_cursor_index <= fre_k) {
    walk.index = ctx->sfd_cursor_index;
    walk.pos = ctx->sfd_cursor_pos;
  }
  sframe_frame_row_entry cur;
  // After FRE k is decoded the index is k + 1, which is what gets stored, so a following call for
  // k + 1 decodes just one FRE.
  while (walk.index <= fre_k)
    if (!walk.next(&cur)) return -1;
  // The cursor is saved before the range check, so it advances even when -1 is returned for a
  // start outside the function.
  ctx->sfd_cursor_valid = true;
  ctx->sfd_cursor_fde = fde_n;
  ctx->sfd_cursor_index = walk.index;
  ctx->sfd_cursor_pos = walk.pos;
  if (!sframe_fre_start_in_function(cur.fre_start_addr, fde->sfde_func_size)) return -1;
  *fre = cur;
  return 0;
}

// Finds the FRE covering address; returns -1 when the section is not marked sorted, no FDE covers
// the address, or the FDE's FREs cannot be decoded.
int sframe_find_fre(const sframe_decoder_ctx* ctx, int32_t address, sframe_frame_row_entry* fre) {
  if (!ctx || !fre || !ctx->sfd_funcdesc || ctx->sfd_header.sfh_num_fdes == 0) return -1;
  if (!(ctx->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED)) return -1;
  // The last FDE that starts at or before the address.
  uint32_t lo = 0, hi = ctx->sfd_header.sfh_num_fdes;
  // Upper-bound search: lo ends as the number of FDEs starting at or before address. With starts
  // 0x100, 0x200 and 0x300, address 0x250 leaves lo at 2 and picks the FDE at 0x200.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (ctx->sfd_funcdesc[mid].sfde_func_start_address <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The address lies below the first FDE.
  if (lo == 0) return -1;
  const sframe_func_desc_entry* fde = &ctx->sfd_funcdesc[lo - 1];
  int64_t rel = static_cast<int64_t>(address) - fde->sfde_func_start_address;
  // rel is 64-bit, so the subtraction cannot wrap; the FDE at 0x200 with address 0x250 gives rel
  // 0x50, which needs a function size above 0x50.
  if (rel >= fde->sfde_func_size) return -1;
  if (sframe_func_fde_type(fde->sfde_func_info) == SFRAME_FDE_TYPE_PCMASK) {
    if (fde->sfde_func_rep_size == 0) return -1;
    // A PC-mask FDE repeats its pattern; with repetition size 16, rel 0x50 becomes 0.
    rel %= fde->sfde_func_rep_size;
  }
  // An FRE covers up to the byte before the next FRE's start, the last one up
  // to the end of the function.
  sframe_fre_walk walk(ctx, fde);
  sframe_frame_row_entry cur, next;
  if (!walk.next(&cur)) return -1;
  for (;;) {
    bool more = walk.next(&next);
    // Tells a decoding failure apart from the plain end of the FREs.
    if (walk.failed) return -1;
    int64_t end = more ? static_cast<int64_t>(next.fre_start_addr) - 1 : static_cast<int64_t>(fde->sfde_func_size) - 1;
    // A rel below the first FRE's start matches no FRE, and the loop ends with -1 after the last
    // one.
    if (cur.fre_start_addr <= rel && rel <= end) {
      *fre = cur;
      return 0;
    }
    if (!more) return -1;
    cur = next;
  }
}

// Bit 0 of the info byte.
uint8_t sframe_fre_cfa_base(const sframe_frame_row_entry* fre) { return fre ? fre->fre_info & 0x1 : 0; }

// Bit 7 of the info byte.
bool sframe_fre_mangled_ra(const sframe_frame_row_entry* fre) { return fre && (fre->fre_info & 0x80) != 0; }

// Reads offset n as a signed value of the width the info byte gives; returns 0 with
// SFRAME_ERR_FRE_INVAL or SFRAME_ERR_FREOFFSET_NOPRESENT when the FRE or the index is bad.
int32_t sframe_fre_offset_at(const sframe_frame_row_entry* fre, unsigned n, int* err) {
  if (!fre || !sframe_info_valid(fre->fre_info)) {
    sframe_set_error(err, SFRAME_ERR_FRE_INVAL);
    return 0;
  }
  if (n >= sframe_info_offset_count(fre->fre_info)) {
    sframe_set_error(err, SFRAME_ERR_FREOFFSET_NOPRESENT);
    return 0;
  }
  sframe_set_error(err, 0);
  unsigned width = sframe_info_offset_width(fre->fre_info);
  const uint8_t* p = fre->fre_offsets + n * width;
  if (width == 1) return static_cast<int8_t>(p[0]);
  if (width == 2) return static_cast<int16_t>(sframe_load16(p));
  return static_cast<int32_t>(sframe_load32(p));
}

// The CFA offset is always stored first.
int32_t sframe_fre_cfa_offset(const sframe_frame_row_entry* fre, int* err) { return sframe_fre_offset_at(fre, 0, err); }

int32_t sframe_fre_ra_offset(const sframe_decoder_ctx* ctx, const sframe_frame_row_entry* fre, int* err) {
  if (!ctx) {
    sframe_set_error(err, SFRAME_ERR_INVAL);
    return 0;
  }
  // A nonzero fixed RA offset in the header replaces the per-FRE value, which the FRE then does
  // not store.
  if (ctx->sfd_header.sfh_cfa_fixed_ra_offset != 0) {
    sframe_set_error(err, 0);
    return ctx->sfd_header.sfh_cfa_fixed_ra_offset;
  }
  return sframe_fre_offset_at(fre, 1, err);
}

int32_t sframe_fre_fp_offset(const sframe_decoder_ctx* ctx, const sframe_frame_row_entry* fre, int* err) {
  if (!ctx) {
    sframe_set_error(err, SFRAME_ERR_INVAL);
    return 0;
  }
  // Likewise, a nonzero fixed FP offset in the header wins; otherwise the FP offset sits at index
  // 1 or 2, so with a fixed RA offset of -8 it is read from index 1.
  if (ctx->sfd_header.sfh_cfa_fixed_fp_offset != 0) {
    sframe_set_error(err, 0);
    return ctx->sfd_header.sfh_cfa_fixed_fp_offset;
  }
  // The FP offset follows the RA offset when the RA offset is stored.
  return sframe_fre_offset_at(fre, ctx->sfd_header.sfh_cfa_fixed_ra_offset != 0 ? 1 : 2, err);
}
