// Symbol versions: the file and in-memory forms of version definitions and
// requirements with their swaps, the loader that reads .gnu.version_d and
// .gnu.version_r (or their dynamic-segment bytes) into the per-file tables,
// and the two hash functions of .hash and .gnu.hash.
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/elf/elf-read.h"

namespace {

// Reads go through the target's header accessors, so byte order follows the file's target.
uint16_t get16(quib* file, const uint8_t* p) { return static_cast<uint16_t>(file->target->header_get_u16(p)); }
uint32_t get32(quib* file, const uint8_t* p) { return static_cast<uint32_t>(file->target->header_get_u32(p)); }

}  // namespace

// File layout: 16-bit version, flags, ndx and cnt at offsets 0, 2, 4 and 6, then 32-bit hash, aux
// and next at 8, 12 and 16.
void elf_swap_in_verdef(quib* file, const uint8_t* src, elf_iverdef* dst) {
  dst->vd_version = get16(file, src);
  dst->vd_flags = get16(file, src + 2);
  dst->vd_ndx = get16(file, src + 4);
  dst->vd_cnt = get16(file, src + 6);
  dst->vd_hash = get32(file, src + 8);
  dst->vd_aux = get32(file, src + 12);
  dst->vd_next = get32(file, src + 16);
}

void elf_swap_out_verdef(quib* file, const elf_iverdef* src, uint8_t* dst) {
  const quib_target* t = file->target;
  t->header_put_16(src->vd_version, dst);
  t->header_put_16(src->vd_flags, dst + 2);
  t->header_put_16(src->vd_ndx, dst + 4);
  t->header_put_16(src->vd_cnt, dst + 6);
  t->header_put_32(src->vd_hash, dst + 8);
  t->header_put_32(src->vd_aux, dst + 12);
  t->header_put_32(src->vd_next, dst + 16);
}

// Two 32-bit words: name offset at 0, next at 4.
void elf_swap_in_verdaux(quib* file, const uint8_t* src, elf_iverdaux* dst) {
  dst->vda_name = get32(file, src);
  dst->vda_next = get32(file, src + 4);
}

void elf_swap_out_verdaux(quib* file, const elf_iverdaux* src, uint8_t* dst) {
  file->target->header_put_32(src->vda_name, dst);
  file->target->header_put_32(src->vda_next, dst + 4);
}

// 16-bit version and cnt at 0 and 2, then 32-bit file, aux and next at 4, 8 and 12.
void elf_swap_in_verneed(quib* file, const uint8_t* src, elf_iverneed* dst) {
  dst->vn_version = get16(file, src);
  dst->vn_cnt = get16(file, src + 2);
  dst->vn_file = get32(file, src + 4);
  dst->vn_aux = get32(file, src + 8);
  dst->vn_next = get32(file, src + 12);
}

void elf_swap_out_verneed(quib* file, const elf_iverneed* src, uint8_t* dst) {
  const quib_target* t = file->target;
  t->header_put_16(src->vn_version, dst);
  t->header_put_16(src->vn_cnt, dst + 2);
  t->header_put_32(src->vn_file, dst + 4);
  t->header_put_32(src->vn_aux, dst + 8);
  t->header_put_32(src->vn_next, dst + 12);
}

// 32-bit hash at 0, 16-bit flags and other at 4 and 6, 32-bit name and next at 8 and 12.
void elf_swap_in_vernaux(quib* file, const uint8_t* src, elf_ivernaux* dst) {
  dst->vna_hash = get32(file, src);
  dst->vna_flags = get16(file, src + 4);
  dst->vna_other = get16(file, src + 6);
  dst->vna_name = get32(file, src + 8);
  dst->vna_next = get32(file, src + 12);
}

void elf_swap_out_vernaux(quib* file, const elf_ivernaux* src, uint8_t* dst) {
  const quib_target* t = file->target;
  t->header_put_32(src->vna_hash, dst);
  t->header_put_16(src->vna_flags, dst + 4);
  t->header_put_16(src->vna_other, dst + 6);
  t->header_put_32(src->vna_name, dst + 8);
  t->header_put_32(src->vna_next, dst + 12);
}

void elf_swap_in_versym(quib* file, const uint8_t* src, uint16_t* dst) { *dst = get16(file, src); }
void elf_swap_out_versym(quib* file, uint16_t src, uint8_t* dst) { file->target->header_put_16(src, dst); }

// Each byte shifts the hash left 4 and adds; a set top nibble is folded into bits 4 to 7 and then
// cleared, so results stay below 2^28. "a" hashes to 0x61.
uint32_t elf_sysv_hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    h = (h << 4) + *p;
    uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// h = h * 33 + byte from 5381, wrapping modulo 2^32: "a" gives 177670.
uint32_t elf_djb_hash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) h = h * 33 + *p;
  return h;
}

// ---- loading the version tables ----

namespace {

// Owns data only when heap is set; bytes taken from the dynamic segment are borrowed and never
// freed here.
struct version_bytes {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t count = 0;
  bool heap = false;
  ~version_bytes() {
    if (heap) free(data);
  }
};

// The raw bytes of a version section, or of the dynamic-segment copy.
bool load_version_bytes(quib* file, const elf_ishdr* hdr, uint8_t* dt_bytes, uint64_t dt_count, uint64_t record,
                        version_bytes* out) {
  // Dynamic-segment bytes carry no size of their own; size is derived as count times the record
  // size.
  if (dt_bytes) {
    out->data = dt_bytes;
    out->count = dt_count;
    out->size = dt_count * record;
    return true;
  }
  // Section bytes are read into a heap copy; sh_info supplies the record count.
  out->data = elf_read_heap(file, hdr->sh_offset, hdr->sh_size);
  if (!out->data) return false;
  out->heap = true;
  out->size = hdr->sh_size;
  out->count = hdr->sh_info;
  return true;
}

// A version or file name: from the dynamic strings of a file read without
// section headers, else from the string section the version section links to.
bool version_name(quib* file, const elf_ishdr* hdr, bool dt, uint32_t offset, const char** name) {
  elf_file_data* d = elf_data(file);
  if (dt) {
    // Without section headers, the offset must lie inside the dynamic string table.
    if (offset >= d->dt_strsz) return false;
    *name = d->dt_strtab + offset;
    return true;
  }
  if (!hdr) return false;
  // Offset 0 is the empty name and needs no string section lookup.
  if (offset == 0) {
    *name = "";
    return true;
  }
  *name = elf_string_from_section(file, hdr->sh_link, offset);
  return *name != nullptr;
}

// Reports the message as a bad-value error; callers use its result as their false.
bool invalid(quib* file, const char* message) { return _quib_fail(QUIB_ERR_BAD_VALUE, message, file); }

// Returns the largest vna_other seen, which sizes the definitions table. *ok is set only once
// every record has been read.
uint32_t load_requirements(quib* file, bool* ok) {
  elf_file_data* d = elf_data(file);
  const char* message = "%pB: .gnu.version_r invalid entry";
  bool dt = !d->verneed_index && d->dt_verneed;
  const elf_ishdr* hdr = d->verneed_index ? &d->verneed_hdr : nullptr;
  uint32_t max_other = 0;
  *ok = false;
  // sh_info may not claim more records than the section can hold.
  if (hdr && hdr->sh_info > hdr->sh_size / ELF_VERNEED_SIZE) {
    invalid(file, message);
    return 0;
  }
  version_bytes bytes;
  if (!load_version_bytes(file, hdr, dt ? d->dt_verneed : nullptr, d->dt_verneed_count, ELF_VERNEED_SIZE, &bytes))
    return 0;
  // A count of 0 fails without a message; an oversized one is reported.
  if (bytes.count == 0 || bytes.count > bytes.size / ELF_VERNEED_SIZE) {
    if (bytes.count) invalid(file, message);
    return 0;
  }
  auto* table = static_cast<elf_iverneed*>(quib_pool_zalloc(file, bytes.count * sizeof(elf_iverneed)));
  if (!table) return 0;
  // The checks above guarantee size is at least one record, so end cannot underflow. Every offset
  // is checked against it before a 16-byte record is read there.
  uint64_t end = bytes.size - ELF_VERNEED_SIZE;  // the last place a 16-byte record may start
  uint64_t at = 0;
  uint64_t i = 0;
  for (; i < bytes.count; i++) {
    elf_iverneed* need = &table[i];
    elf_swap_in_verneed(file, bytes.data + at, need);
    need->owner = file;
    if (!version_name(file, hdr, dt, need->vn_file, &need->file_name)) return invalid(file, message), 0;
    if (need->vn_cnt) {
      auto* aux = static_cast<elf_ivernaux*>(quib_pool_zalloc(file, uint64_t{need->vn_cnt} * sizeof(elf_ivernaux)));
      if (!aux) return 0;
      need->aux = aux;
      if (need->vn_aux > end - at) return invalid(file, message), 0;
      uint64_t aux_at = at + need->vn_aux;
      for (uint32_t j = 0; j < need->vn_cnt; j++) {
        elf_ivernaux* a = &aux[j];
        elf_swap_in_vernaux(file, bytes.data + aux_at, a);
        if (!version_name(file, hdr, dt, a->vna_name, &a->name)) return invalid(file, message), 0;
        if (a->vna_other > max_other) max_other = a->vna_other;
        a->next = nullptr;
        // A zero vna_next ends the chain early, trimming vn_cnt to the entries actually read.
        if (a->vna_next == 0) {
          need->vn_cnt = static_cast<uint16_t>(j + 1);
          break;
        }
        // next links array neighbours only, so the last entry's next stays null even when vna_next
        // is nonzero.
        if (j + 1 < need->vn_cnt) a->next = &aux[j + 1];
        if (a->vna_next > end - aux_at) return invalid(file, message), 0;
        aux_at += a->vna_next;
      }
    }
    need->next = nullptr;
    // i is bumped so that it counts the record just read; a loop that runs out leaves i equal to
    // bytes.count.
    if (need->vn_next == 0) {
      i++;
      break;
    }
    if (i + 1 < bytes.count) need->next = &table[i + 1];
    if (need->vn_next > end - at) return invalid(file, message), 0;
    at += need->vn_next;
  }
  // The table is published only after the whole walk succeeds.
  d->verrefs = table;
  d->verref_count = static_cast<uint32_t>(i);
  *ok = true;
  return max_other;
}

// Two passes: the first finds the largest version index to size a table indexed by vd_ndx - 1, and
// the second fills it. With add_base an extra index past both that and max_other is reserved:
// largest 3 with max_other 5 gives 6, max_other 2 gives 4.
bool load_definitions(quib* file, bool add_base, uint32_t max_other) {
  elf_file_data* d = elf_data(file);
  const char* message = "%pB: .gnu.version_d invalid entry";
  bool dt = !d->verdef_index && d->dt_verdef;
  const elf_ishdr* hdr = d->verdef_index ? &d->verdef_hdr : nullptr;
  version_bytes bytes;
  uint32_t largest = 0;
  uint32_t free_index = 0;
  bool have_defs = hdr || dt;
  if (have_defs) {
    if (hdr && hdr->sh_size < ELF_VERDEF_SIZE) return invalid(file, message);
    if (!load_version_bytes(file, hdr, dt ? d->dt_verdef : nullptr, d->dt_verdef_count, ELF_VERDEF_SIZE, &bytes))
      return false;
    if (bytes.size < ELF_VERDEF_SIZE) return invalid(file, message);
    // First pass: the largest index.
    uint64_t at = 0;
    for (uint64_t i = 0; i < bytes.count; i++) {
      elf_iverdef def{};
      elf_swap_in_verdef(file, bytes.data + at, &def);
      // Index 0 is rejected, since slots are addressed by index - 1.
      uint32_t index = def.vd_ndx & ELF_VERSYM_VERSION;
      if (index == 0) return invalid(file, message);
      if (index > largest) largest = index;
      if (def.vd_next == 0) break;
      // Each vd_next must leave a full record inside the bytes. The second pass walks the same
      // offsets and so does not check them again.
      if (def.vd_next > bytes.size - at - ELF_VERDEF_SIZE || bytes.size - at - def.vd_next < ELF_VERDEF_SIZE)
        return invalid(file, message);
      at += def.vd_next;
    }
    if (add_base) {
      if (max_other > largest) {
        largest = free_index = max_other + 1;
      } else {
        free_index = largest + 1;
        largest = free_index;
      }
    }
  } else {
    if (max_other == UINT32_MAX) return false;
    // With no definitions the base version takes index 3 or above: max_other 0 gives 3, 7 gives 8;
    // UINT32_MAX is refused before + 1 wraps.
    free_index = max_other + 1 < 3 ? 3 : max_other + 1;
    largest = free_index;
  }
  // Reached with 0 when there are no records and no base version.
  if (largest == 0) return false;
  auto* table = static_cast<elf_iverdef*>(quib_pool_zalloc(file, uint64_t{largest} * sizeof(elf_iverdef)));
  if (!table) return false;
  d->verdefs = table;
  d->verdef_count = largest;
  if (have_defs) {
    uint64_t at = 0;
    for (uint64_t i = 0; i < bytes.count; i++) {
      elf_iverdef def{};
      elf_swap_in_verdef(file, bytes.data + at, &def);
      uint32_t index = def.vd_ndx & ELF_VERSYM_VERSION;
      if (index == 0 || index > largest) return invalid(file, message);
      // Slots are chosen by index, so a repeated index overwrites the earlier one and indexes
      // never defined stay zeroed.
      elf_iverdef* slot = &table[index - 1];
      *slot = def;
      slot->owner = file;
      if (def.vd_cnt) {
        auto* aux = static_cast<elf_iverdaux*>(quib_pool_zalloc(file, uint64_t{def.vd_cnt} * sizeof(elf_iverdaux)));
        if (!aux) return false;
        slot->aux = aux;
        if (def.vd_aux > bytes.size - at || bytes.size - at - def.vd_aux < ELF_VERDAUX_SIZE)
          return invalid(file, message);
        uint64_t aux_at = at + def.vd_aux;
        for (uint32_t j = 0; j < def.vd_cnt; j++) {
          elf_iverdaux* a = &aux[j];
          elf_swap_in_verdaux(file, bytes.data + aux_at, a);
          if (!version_name(file, hdr, dt, a->vda_name, &a->name)) return invalid(file, message);
          a->next = nullptr;
          if (a->vda_next == 0) {
            slot->vd_cnt = static_cast<uint16_t>(j + 1);
            break;
          }
          if (j + 1 < def.vd_cnt) a->next = &aux[j + 1];
          if (a->vda_next > bytes.size - aux_at || bytes.size - aux_at - a->vda_next < ELF_VERDAUX_SIZE)
            return invalid(file, message);
          aux_at += a->vda_next;
        }
        // The definition's name is its first aux entry.
        slot->node_name = aux[0].name;
      }
      slot->next = nullptr;
      if (def.vd_next == 0) break;
      // next points at table[index], the slot of index + 1, so the chain follows index order
      // rather than file order.
      if (index < largest) slot->next = &table[index];
      at += def.vd_next;
    }
  }
  if (add_base) {
    // The base version the linker adds for a dynamic object's needed name.
    const char* needed = file->format_data ? elf_data(file)->recorded_name : nullptr;
    if (!needed) return false;
    // free_index was reserved above every index read, so the base slot is otherwise unused.
    elf_iverdef* base = &table[free_index - 1];
    base->vd_version = 1;
    base->vd_flags = 0;
    base->vd_ndx = static_cast<uint16_t>(free_index);
    base->vd_cnt = 1;
    base->owner = file;
    base->node_name = needed;
    auto* aux = static_cast<elf_iverdaux*>(quib_pool_zalloc(file, sizeof(elf_iverdaux)));
    if (!aux) return false;
    aux->name = needed;
    base->aux = aux;
  }
  return true;
}

}  // namespace

// Requirements load first because their largest vna_other sizes the definitions table. On failure
// the affected list is reset to empty, so print_versions will try to load it again.
bool elf_load_version_info(quib* file, bool add_base_version) {
  elf_file_data* d = elf_data(file);
  uint32_t max_other = 0;
  if (d->verneed_index || d->dt_verneed) {
    bool ok;
    max_other = load_requirements(file, &ok);
    if (!ok) {
      d->verrefs = nullptr;
      d->verref_count = 0;
      return false;
    }
  }
  if (d->verdef_index || d->dt_verdef || add_base_version) {
    if (!load_definitions(file, add_base_version, max_other)) {
      d->verdefs = nullptr;
      d->verdef_count = 0;
      return false;
    }
  }
  return true;
}
