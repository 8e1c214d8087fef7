// Fuzzes the SFrame decoder.  Whatever decodes is read through every accessor,
// fed through the encoder the way the linker merges sections, and the result
// decoded again: it must decode and hold the same FDEs and FREs, sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sframe/sframe.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

struct fde_copy {
  int32_t start;
  uint32_t size;
  uint8_t info, rep;
  std::vector<sframe_frame_row_entry> fres;
};

bool same_fre(const sframe_frame_row_entry& a, const sframe_frame_row_entry& b) {
  return a.fre_start_addr == b.fre_start_addr && a.fre_info == b.fre_info &&
         memcmp(a.fre_offsets, b.fre_offsets, sizeof a.fre_offsets) == 0;
}

// The FDEs of d with the FREs the decoder can produce.  An FDE needs at least
// two bytes per FRE, which bounds how many FRE indexes are worth asking for.
std::vector<fde_copy> read_all(const sframe_decoder_ctx* d) {
  std::vector<fde_copy> out;
  for (uint32_t i = 0; i < sframe_decoder_fde_count(d); i++) {
    fde_copy f;
    uint32_t num_fres;
    if (sframe_decoder_fde_at(d, i, &num_fres, &f.size, &f.start, &f.info, &f.rep) != 0) continue;
    uint32_t limit = std::min<uint64_t>(num_fres, d->sfd_fre_nbytes / 2 + 1);
    for (uint32_t k = 0; k < limit; k++) {
      sframe_frame_row_entry fre;
      if (sframe_decoder_fre_at(d, i, k, &fre) != 0) continue;
      int err;
      for (unsigned n = 0; n < 4; n++) sframe_fre_offset_at(&fre, n, &err);
      sframe_fre_ra_offset(d, &fre, &err);
      sframe_fre_fp_offset(d, &fre, &err);
      f.fres.push_back(fre);
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int err = 0;
  sframe_decoder_ctx* d = sframe_decode(data, size, &err);
  if (!d) {
    if (err < 2000 || err > 2011) __builtin_trap();
    return 0;
  }
  sframe_buffer_header_size(data, size);
  std::vector<fde_copy> fdes = read_all(d);
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    int32_t address;
    memcpy(&address, data + i, 4);
    sframe_frame_row_entry fre;
    sframe_find_fre(d, address, &fre);
    if (!fdes.empty())
      sframe_find_fre(d, static_cast<int32_t>(static_cast<uint32_t>(fdes[i % fdes.size()].start) + (data[i] & 0x3fu)),
                      &fre);
  }

  if (sframe_decoder_version(d) == SFRAME_VERSION_2) {
    sframe_encoder_ctx* e =
        sframe_encoder_create(2, d->sfd_header.sfh_flags, sframe_decoder_abi_arch(d), sframe_decoder_fixed_fp_offset(d),
                              sframe_decoder_fixed_ra_offset(d), &err);
    if (!e) __builtin_trap();
    std::vector<fde_copy> kept;
    for (const fde_copy& f : fdes) {
      // FDEs of an unknown FRE type cannot be written; the decoder gives no FREs for them.
      if (sframe_encoder_append_fde_rep(e, f.start, f.size, f.info, f.rep) != 0) {
        if ((f.info & 0xf) <= 2 || !f.fres.empty()) __builtin_trap();
        continue;
      }
      for (const sframe_frame_row_entry& fre : f.fres)
        if (sframe_encoder_append_fre(e, sframe_encoder_fde_count(e) - 1, &fre) != 0) __builtin_trap();
      kept.push_back(f);
    }
    size_t out_size = 0;
    const uint8_t* out = sframe_encoder_serialize(e, &out_size, &err);
    if (!out) __builtin_trap();
    sframe_decoder_ctx* again = sframe_decode(out, out_size, &err);
    if (!again) __builtin_trap();
    std::stable_sort(kept.begin(), kept.end(), [](const fde_copy& a, const fde_copy& b) { return a.start < b.start; });
    std::vector<fde_copy> back = read_all(again);
    if (back.size() != kept.size()) __builtin_trap();
    for (size_t i = 0; i < kept.size(); i++) {
      const fde_copy& a = kept[i];
      const fde_copy& b = back[i];
      if (a.start != b.start || a.size != b.size || a.info != b.info || a.rep != b.rep) __builtin_trap();
      if (a.fres.size() != b.fres.size()) __builtin_trap();
      for (size_t k = 0; k < a.fres.size(); k++)
        if (!same_fre(a.fres[k], b.fres[k])) __builtin_trap();
    }
    if (!(again->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED)) __builtin_trap();
    sframe_decoder_release(&again);
    sframe_encoder_release(&e);
  }
  sframe_decoder_release(&d);
  return 0;
}
