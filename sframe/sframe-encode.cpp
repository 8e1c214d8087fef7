// SFrame encoder: collects FDEs and, right after each, its FREs, then writes
// one version 2 section with the FDEs sorted by start address, in the byte
// order the ABI code asks for.  The ELF linker feeds it every input section's
// surviving entries and writes the result as the output's ".sframe".
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sframe/sframe-internal.h"

static void sframe_set_error(int* err, int code) {
  if (err) *err = code;
}

constexpr uint32_t SFRAME_TABLE_STEP = 64;

// Makes room for one more entry.  A failed growth releases the table, so the
// caller's entries so far are gone.
template <typename T>
static bool sframe_table_reserve(sframe_table<T>& t) {
  if (t.count < t.capacity) return true;
  if (t.capacity <= UINT32_MAX - SFRAME_TABLE_STEP) {
    uint32_t capacity = t.capacity + SFRAME_TABLE_STEP;
    void* grown = sframe_realloc(t.entries, static_cast<size_t>(capacity) * sizeof(T));
    if (grown) {
      t.entries = static_cast<T*>(grown);
      t.capacity = capacity;
      return true;
    }
  }
  free(t.entries);
  t = sframe_table<T>{0, 0, nullptr};
  return false;
}

sframe_encoder_ctx* sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi_arch, int8_t fixed_fp_offset,
                                          int8_t fixed_ra_offset, int* err) {
  if (version != SFRAME_VERSION_2) {
    sframe_set_error(err, SFRAME_ERR_VERSION_INVAL);
    return nullptr;
  }
  auto* ctx = static_cast<sframe_encoder_ctx*>(sframe_calloc(1, sizeof(sframe_encoder_ctx)));
  if (!ctx) {
    sframe_set_error(err, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  sframe_header& h = ctx->sfe_header;
  h.sfh_magic = SFRAME_MAGIC;
  h.sfh_version = version;
  h.sfh_flags = flags;
  h.sfh_abi_arch = abi_arch;
  h.sfh_cfa_fixed_fp_offset = fixed_fp_offset;
  h.sfh_cfa_fixed_ra_offset = fixed_ra_offset;
  sframe_set_error(err, 0);
  return ctx;
}

void sframe_encoder_release(sframe_encoder_ctx** ctx) {
  if (!ctx || !*ctx) return;
  free((*ctx)->sfe_funcdesc.entries);
  free((*ctx)->sfe_fres.entries);
  free((*ctx)->sfe_data);
  free(*ctx);
  *ctx = nullptr;
}

uint8_t sframe_encoder_abi_arch(const sframe_encoder_ctx* ctx) { return ctx ? ctx->sfe_header.sfh_abi_arch : 0; }
uint8_t sframe_encoder_version(const sframe_encoder_ctx* ctx) { return ctx ? ctx->sfe_header.sfh_version : 0; }
uint32_t sframe_encoder_fde_count(const sframe_encoder_ctx* ctx) { return ctx ? ctx->sfe_funcdesc.count : 0; }

int sframe_encoder_fde_at(const sframe_encoder_ctx* ctx, uint32_t n, uint32_t* num_fres, int32_t* func_start,
                          uint32_t* func_size, uint8_t* func_info) {
  if (!ctx || !num_fres || !func_start || !func_size || !func_info || n >= ctx->sfe_funcdesc.count) return -1;
  const sframe_func_desc_entry& fde = ctx->sfe_funcdesc.entries[n];
  *num_fres = fde.sfde_func_num_fres;
  *func_start = fde.sfde_func_start_address;
  *func_size = fde.sfde_func_size;
  *func_info = fde.sfde_func_info;
  return 0;
}

int sframe_encoder_append_fde_rep(sframe_encoder_ctx* ctx, int32_t func_start, uint32_t func_size, uint8_t func_info,
                                  uint8_t rep_size) {
  if (!ctx || ctx->sfe_header.sfh_version != SFRAME_VERSION_2) return -1;
  // Without a known FRE type the FREs could not be written.
  if (sframe_fre_addr_width(sframe_func_fre_type(func_info)) == 0) return -1;
  if (!sframe_table_reserve(ctx->sfe_funcdesc)) {
    ctx->sfe_lost_entries = true;
    return -1;
  }
  sframe_func_desc_entry& fde = ctx->sfe_funcdesc.entries[ctx->sfe_funcdesc.count++];
  fde = sframe_func_desc_entry{};
  fde.sfde_func_start_address = func_start;
  fde.sfde_func_size = func_size;
  fde.sfde_func_start_fre_off = ctx->sfe_fre_nbytes;
  fde.sfde_func_num_fres = 0;
  fde.sfde_func_info = func_info;
  fde.sfde_func_rep_size = rep_size;
  ctx->sfe_header.sfh_num_fdes++;
  return 0;
}

int sframe_encoder_append_fde(sframe_encoder_ctx* ctx, int32_t func_start, uint32_t func_size, uint8_t func_info) {
  return sframe_encoder_append_fde_rep(ctx, func_start, func_size, func_info, 0);
}

int sframe_encoder_append_fre(sframe_encoder_ctx* ctx, uint32_t fde_n, const sframe_frame_row_entry* fre) {
  if (!ctx || !fre || !sframe_info_valid(fre->fre_info)) return -1;
  // FREs are written FDE by FDE in the order appended, so only the newest FDE
  // can take one.
  if (ctx->sfe_funcdesc.count == 0 || fde_n != ctx->sfe_funcdesc.count - 1) return -1;
  sframe_func_desc_entry& fde = ctx->sfe_funcdesc.entries[fde_n];
  unsigned addr_width = sframe_fre_addr_width(sframe_func_fre_type(fde.sfde_func_info));
  uint32_t start = fre->fre_start_addr;
  if (fde.sfde_func_size == 0 ? start != 0 : start >= fde.sfde_func_size) return -1;
  // A start address too wide for the FDE's FRE type would be cut short.
  if (addr_width < 4 && start >> (8 * addr_width) != 0) return -1;
  uint32_t fre_size = sframe_fre_size(fre->fre_info, addr_width);
  if (ctx->sfe_fre_nbytes > UINT32_MAX - fre_size) return -1;
  if (!sframe_table_reserve(ctx->sfe_fres)) {
    ctx->sfe_fre_nbytes = 0;
    ctx->sfe_lost_entries = true;
    return -1;
  }
  sframe_frame_row_entry& e = ctx->sfe_fres.entries[ctx->sfe_fres.count++];
  e = sframe_frame_row_entry{};
  e.fre_start_addr = start;
  e.fre_info = fre->fre_info;
  memcpy(e.fre_offsets, fre->fre_offsets, fre_size - addr_width - 1);
  ctx->sfe_header.sfh_num_fres++;
  ctx->sfe_fre_nbytes += fre_size;
  fde.sfde_func_num_fres++;
  return 0;
}

// Writes the FREs after the FDE array, FDE by FDE in the order appended.
// False when the tables do not add up to what the header announces.
static bool sframe_encoder_write_fres(const sframe_encoder_ctx* ctx, uint8_t* buf, size_t size, uint64_t fre_start) {
  uint64_t pos = fre_start;
  uint32_t next = 0;
  const sframe_table<sframe_frame_row_entry>& fres = ctx->sfe_fres;
  for (uint32_t i = 0; i < ctx->sfe_funcdesc.count; i++) {
    const sframe_func_desc_entry& fde = ctx->sfe_funcdesc.entries[i];
    unsigned addr_width = sframe_fre_addr_width(sframe_func_fre_type(fde.sfde_func_info));
    if (pos - fre_start != fde.sfde_func_start_fre_off) return false;
    for (uint32_t j = 0; j < fde.sfde_func_num_fres; j++) {
      if (next >= fres.count) return false;
      const sframe_frame_row_entry& fre = fres.entries[next++];
      uint32_t fre_size = sframe_fre_size(fre.fre_info, addr_width);
      if (pos + fre_size > size) return false;
      uint8_t* p = buf + pos;
      if (addr_width == 1)
        p[0] = static_cast<uint8_t>(fre.fre_start_addr);
      else if (addr_width == 2)
        sframe_store16(p, static_cast<uint16_t>(fre.fre_start_addr));
      else
        sframe_store32(p, fre.fre_start_addr);
      p[addr_width] = fre.fre_info;
      memcpy(p + addr_width + 1, fre.fre_offsets, fre_size - addr_width - 1);
      sframe_debug_offset_size(fre.fre_info);
      pos += fre_size;
    }
  }
  return pos - fre_start == ctx->sfe_header.sfh_fre_len && next == ctx->sfe_header.sfh_num_fres && next == fres.count &&
         pos == size;
}

// A copy of the FDE table sorted by signed start address, FDEs with equal
// starts in the order appended; null when memory runs out.  A bottom-up merge
// sort over one allocation, so that exhaustion stays a result.
static sframe_func_desc_entry* sframe_sorted_fdes(const sframe_table<sframe_func_desc_entry>& t) {
  size_t n = t.count;
  auto* space = static_cast<sframe_func_desc_entry*>(sframe_malloc(2 * n * sizeof(sframe_func_desc_entry)));
  if (!space) return nullptr;
  sframe_func_desc_entry* from = space;
  sframe_func_desc_entry* to = space + n;
  memcpy(from, t.entries, n * sizeof(sframe_func_desc_entry));
  for (size_t run = 1; run < n; run *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * run) {
      size_t mid = std::min(lo + run, n), hi = std::min(lo + 2 * run, n);
      size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi)
        to[out++] = from[b].sfde_func_start_address < from[a].sfde_func_start_address ? from[b++] : from[a++];
      while (a < mid) to[out++] = from[a++];
      while (b < hi) to[out++] = from[b++];
    }
    std::swap(from, to);
  }
  // The result must start the allocation so that the caller can free it.
  if (from != space) memcpy(space, from, n * sizeof(sframe_func_desc_entry));
  return space;
}

static const uint8_t* sframe_serialize_fail(sframe_encoder_ctx* ctx, int* err, int code) {
  free(ctx->sfe_data);
  ctx->sfe_data = nullptr;
  ctx->sfe_data_size = 0;
  *err = code;
  return nullptr;
}

const uint8_t* sframe_encoder_serialize(sframe_encoder_ctx* ctx, size_t* size, int* err) {
  if (size) *size = 0;
  if (!err) return nullptr;
  if (!ctx) {
    *err = SFRAME_ERR_INVAL;
    return nullptr;
  }
  // Entries dropped by a failed growth cannot be written.
  if (ctx->sfe_lost_entries || ctx->sfe_funcdesc.count != ctx->sfe_header.sfh_num_fdes)
    return sframe_serialize_fail(ctx, err, SFRAME_ERR_BUF_INVAL);

  sframe_header& h = ctx->sfe_header;
  uint64_t headers = SFRAME_HEADER_SIZE + h.sfh_auxhdr_len;
  uint64_t fde_bytes = static_cast<uint64_t>(h.sfh_num_fdes) * SFRAME_FDE_SIZE;
  uint64_t total = headers + fde_bytes + ctx->sfe_fre_nbytes;
  if (fde_bytes > UINT32_MAX || total > SIZE_MAX) return sframe_serialize_fail(ctx, err, SFRAME_ERR_BUF_INVAL);
  h.sfh_fre_len = ctx->sfe_fre_nbytes;
  h.sfh_fdeoff = 0;
  h.sfh_freoff = static_cast<uint32_t>(fde_bytes);

  free(ctx->sfe_data);
  ctx->sfe_data = nullptr;
  ctx->sfe_data_size = 0;
  auto* buf = static_cast<uint8_t*>(sframe_malloc(total));
  if (!buf) return sframe_serialize_fail(ctx, err, SFRAME_ERR_NOMEM);
  ctx->sfe_data = buf;
  memset(buf, 0, headers);
  if (!sframe_encoder_write_fres(ctx, buf, total, headers + fde_bytes))
    return sframe_serialize_fail(ctx, err, SFRAME_ERR_BUF_INVAL);

  // Sort a copy, so that the table keeps the order the FREs were appended in
  // and the encoder can take more entries or serialize again.
  if (h.sfh_num_fdes > 0) {
    auto* sorted = sframe_sorted_fdes(ctx->sfe_funcdesc);
    if (!sorted) return sframe_serialize_fail(ctx, err, SFRAME_ERR_NOMEM);
    for (uint32_t i = 0; i < h.sfh_num_fdes; i++)
      sframe_fde_write(buf + headers + static_cast<uint64_t>(i) * SFRAME_FDE_SIZE, sorted[i]);
    free(sorted);
  }
  h.sfh_flags |= SFRAME_F_FDE_SORTED;
  sframe_header_write(buf, h);

  if (sframe_abi_foreign(h.sfh_abi_arch)) {
    if (!sframe_convert_order(buf, total, h, true)) return sframe_serialize_fail(ctx, err, SFRAME_ERR_BUF_INVAL);
    sframe_header_swap(buf);
  }
  ctx->sfe_data_size = total;
  if (size) *size = total;
  *err = 0;
  return buf;
}
