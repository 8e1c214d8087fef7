// Test helper: writes SFrame sections byte by byte in either byte order from a
// plain description, without the encoder, so that decoder and encoder can be
// checked against bytes made another way.  Also feeds a description through
// the encoder.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "sframe/sframe.h"

namespace sframe_test {

struct fre_plan {
  uint32_t start;
  uint8_t info;
  std::vector<int32_t> offsets;  // stored at the width info gives
};

struct fde_plan {
  int32_t start;
  uint32_t size;
  uint8_t info;
  uint8_t rep;
  std::vector<fre_plan> fres;
};

struct section_plan {
  uint8_t version = 2;
  uint8_t flags = 0;
  uint8_t abi = 2;
  int8_t fixed_fp = 0;
  int8_t fixed_ra = 0;
  uint8_t aux_len = 0;
  std::vector<fde_plan> fdes;
};

inline uint8_t fre_info(unsigned count, unsigned width_code, unsigned base = 0, bool mangled = false) {
  return static_cast<uint8_t>(base | count << 1 | width_code << 5 | (mangled ? 0x80 : 0));
}

struct byte_writer {
  bool big;
  std::vector<uint8_t> out;
  void put(uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; i++) {
      unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
};

inline unsigned addr_width(uint8_t func_info) {
  unsigned t = func_info & 0xf;
  return t == 0 ? 1 : t == 1 ? 2 : 4;
}

inline unsigned offset_width(uint8_t info) { return 1u << ((info >> 5) & 3); }

// The section for plan, counts and offsets filled in.  The FREs are laid out
// in the order of plan's FDEs; the FDE array follows fde_order (indexes into
// plan's FDEs) when one is given.
inline std::vector<uint8_t> build(const section_plan& s, bool big, const std::vector<size_t>& fde_order = {}) {
  byte_writer fre_bytes{big, {}};
  std::vector<uint32_t> first(s.fdes.size());
  uint32_t num_fres = 0;
  for (size_t i = 0; i < s.fdes.size(); i++) {
    first[i] = static_cast<uint32_t>(fre_bytes.out.size());
    for (const fre_plan& r : s.fdes[i].fres) {
      fre_bytes.put(r.start, addr_width(s.fdes[i].info));
      fre_bytes.put(r.info, 1);
      for (int32_t o : r.offsets) fre_bytes.put(static_cast<uint32_t>(o), offset_width(r.info));
      num_fres++;
    }
  }
  byte_writer w{big, {}};
  w.put(0xdee2, 2);
  w.put(s.version, 1);
  w.put(s.flags, 1);
  w.put(s.abi, 1);
  w.put(static_cast<uint8_t>(s.fixed_fp), 1);
  w.put(static_cast<uint8_t>(s.fixed_ra), 1);
  w.put(s.aux_len, 1);
  w.put(s.fdes.size(), 4);
  w.put(num_fres, 4);
  w.put(fre_bytes.out.size(), 4);
  w.put(0, 4);
  w.put(20 * s.fdes.size(), 4);
  for (unsigned i = 0; i < s.aux_len; i++) w.put(0xa0 + i, 1);
  for (size_t n = 0; n < s.fdes.size(); n++) {
    size_t i = fde_order.empty() ? n : fde_order[n];
    const fde_plan& f = s.fdes[i];
    w.put(static_cast<uint32_t>(f.start), 4);
    w.put(f.size, 4);
    w.put(first[i], 4);
    w.put(f.fres.size(), 4);
    w.put(f.info, 1);
    w.put(f.rep, 1);
    w.put(0, 2);
  }
  w.out.insert(w.out.end(), fre_bytes.out.begin(), fre_bytes.out.end());
  return w.out;
}

// The record an FRE of plan decodes to on this host.
inline sframe_frame_row_entry fre_record(const fre_plan& r) {
  sframe_frame_row_entry e{};
  e.fre_start_addr = r.start;
  e.fre_info = r.info;
  unsigned w = offset_width(r.info);
  for (size_t k = 0; k < r.offsets.size(); k++) {
    uint32_t v = static_cast<uint32_t>(r.offsets[k]);
    if (w == 1) {
      uint8_t b = static_cast<uint8_t>(v);
      memcpy(e.fre_offsets + k, &b, 1);
    } else if (w == 2) {
      uint16_t h = static_cast<uint16_t>(v);
      memcpy(e.fre_offsets + 2 * k, &h, 2);
    } else {
      memcpy(e.fre_offsets + 4 * k, &v, 4);
    }
  }
  return e;
}

// Feeds plan through a new encoder; null when any step fails.
inline sframe_encoder_ctx* encode(const section_plan& s) {
  int err = 0;
  sframe_encoder_ctx* e = sframe_encoder_create(s.version, s.flags, s.abi, s.fixed_fp, s.fixed_ra, &err);
  if (!e) return nullptr;
  for (const fde_plan& f : s.fdes) {
    uint32_t n = sframe_encoder_fde_count(e);
    bool ok = sframe_encoder_append_fde_rep(e, f.start, f.size, f.info, f.rep) == 0;
    for (const fre_plan& r : f.fres) {
      sframe_frame_row_entry rec = fre_record(r);
      ok = ok && sframe_encoder_append_fre(e, n, &rec) == 0;
    }
    if (!ok) {
      sframe_encoder_release(&e);
      return nullptr;
    }
  }
  return e;
}

}  // namespace sframe_test
