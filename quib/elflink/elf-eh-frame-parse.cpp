// Parsing .eh_frame input sections into entry records: every length, string,
// LEB128 number and call-frame instruction is checked against the bytes of its
// entry, and a section that fails any check stays unparsed (copied as it is,
// and the .eh_frame_hdr table is given up).  Also the small readers shared with
// editing and writing.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/byteorder.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-gc.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

// A file without a target is read as not big-endian.
bool big_endian(const quib* file) { return file->target && file->target->data_order == QUIB_ENDIAN_BIG; }

// The state of one section's parse.
struct parser {
  quib* file;
  quib_link_context* link;
  quib_section* section;
  elf_reloc_cookie* cookie;
  // Malloc'd copy of the contents; offsets from it equal section offsets, and only offsets outlive
  // the parse.
  const uint8_t* base;
  uint64_t size;
  uint32_t address_size;
  bool pic_relative;  // position-independent output whose back end allows relative FDE pointers
  bool linker_made;   // a linker-made section without relocations
  eh_frame_section_info* info;
};

// Reads a 4-byte field in the input's byte order; callers check first that four bytes remain.
uint32_t read32(const parser& p, const uint8_t* at) {
  return static_cast<uint32_t>(quib_get_bits(at, 32, big_endian(p.file)));
}

// Relocations before the entry's start belong to earlier entries (or to
// removed padding) and are passed over.
void skip_relocs_before(parser& p, uint64_t offset) {
  elf_reloc_cookie* c = p.cookie;
  while (c->reloc < c->reloc_end && c->reloc->r_offset < offset) c->reloc++;
}

// The relocation exactly at place, or null.  A relocation between the cursor
// and place sits on a field that must not be relocated: *bad is set.  Null
// relocations (what a relocatable link leaves of removed entries) are passed over.
const elf_irela* reloc_at(parser& p, uint64_t place, bool* bad) {
  elf_reloc_cookie* c = p.cookie;
  elf_link_cookie_skip_null_relocs(c, place);
  if (c->reloc >= c->reloc_end) return nullptr;
  // A relocation still behind place sits inside an earlier field of this entry, e.g. the cursor on
  // 0x18 while place is 0x20, so the entry is rejected through *bad.
  if (c->reloc->r_offset < place) {
    *bad = true;
    return nullptr;
  }
  // A relocation beyond place stays under the cursor for a later field.
  if (c->reloc->r_offset != place) return nullptr;
  const elf_irela* r = c->reloc;
  c->reloc++;
  return r;
}

// The section a relocation of an FDE's initial location refers to.
quib_section* reloc_section(parser& p, const elf_irela* r) {
  elf_reloc_cookie* c = p.cookie;
  uint64_t index = r->r_info >> c->symbol_shift;
  const elf_backend_hooks* bed = elf_backend_of(p.file);
  elf_irela copy = *r;
  // Indices at or past local_count, or local symbols not bound STB_LOCAL, are looked up among the
  // globals, whose array starts at global_offset.
  bool global =
      index >= c->local_count || !c->local_symbols || elf_st_bind(c->local_symbols[index].st_info) != STB_LOCAL;
  if (global) {
    if (!c->global_symbols || index < c->global_offset) return nullptr;
    const elf_ishdr& symtab = elf_data(p.file)->symtab_hdr;
    // Bounds the index by the symbol table's entry count; a zero entry size gives zero entries, so
    // every global lookup then fails.
    uint64_t total = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
    if (index >= total) return nullptr;
    quib_link_sym* e = c->global_symbols[index - c->global_offset];
    while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING)) e = e->link_target;
    if (!e) return nullptr;
    auto* entry = static_cast<elf_link_sym*>(e);
    // The back end's GC mark hook maps the relocation and symbol to the section it refers to; it
    // receives a copy of the relocation.
    return elf_backend_gc_mark_hook(bed)(p.section, p.link, &copy, entry, nullptr);
  }
  elf_isym* sym = &c->local_symbols[index];
  return elf_backend_gc_mark_hook(bed)(p.section, p.link, &copy, nullptr, sym);
}

// Skips the call-frame instructions of [*cursor, end); *last_end is where the
// last instruction other than DW_CFA_nop ended.  set_locs collects operand
// offsets from entry_base + 8 when wanted.
bool skip_instructions(const uint8_t** cursor, const uint8_t* end, uint32_t width, const uint8_t** last_end,
                       bool in_cie, const uint8_t* entry_base, std::vector<uint32_t>* set_locs) {
  const uint8_t* q = *cursor;
  *last_end = q;
  while (q < end) {
    uint8_t op = *q;
    // Opcode 0x01 carries an encoded address: a CIE holding it is rejected, and in an FDE its
    // operand's offset from entry start + 8 is recorded, e.g. opcode at byte 30 gives 23.
    if (op == 0x01) {
      if (in_cie) return false;
      if (set_locs) set_locs->push_back(static_cast<uint32_t>(q + 1 - (entry_base + 8)));
    }
    // Width 0, as passed for CIEs, also makes opcode 0x01 fail inside elf_eh_skip_cfa_insn.
    if (!elf_eh_skip_cfa_insn(&q, end, width)) return false;
    // Trailing nops are padding: they do not move *last_end, so the entry's size leaves them out.
    if (op != 0x00) *last_end = q;
  }
  *cursor = q;
  return true;
}

// The CIE record of entry index cie_slot, parsed from [start, end).
bool parse_cie(parser& p, eh_frame_entry_info* ent, eh_frame_cie_record* cie, const uint8_t* start,
               const uint8_t* end) {
  // After the 4-byte length and 4-byte zero id comes the version byte at offset 8.
  const uint8_t* q = start + 8;
  if (q >= end) return false;
  cie->version = *q++;
  if (cie->version != 1 && cie->version != 3 && cie->version != 4) return false;
  const uint8_t* string = q;
  size_t length = 0;
  while (q < end && *q) q++, length++;
  // A string running off the entry, or longer than the record's buffer less one for the
  // terminator, rejects the CIE.
  if (q >= end || length > sizeof cie->augmentation - 1) return false;
  memcpy(cie->augmentation, string, length);
  cie->augmentation[length] = '\0';
  q++;
  // Counted with its terminator: "zR" gives 3.
  ent->aug_string_length = static_cast<uint32_t>(length + 1);
  const uint8_t* string_end = q;
  const char* aug = cie->augmentation;
  // A leading "eh" is followed by one address-sized word, stepped over; the remaining characters
  // are read after it.
  if (aug[0] == 'e' && aug[1] == 'h') {
    if (static_cast<uint64_t>(end - q) < p.address_size) return false;
    q += p.address_size;
    aug += 2;
  }
  if (cie->version == 4) {
    // Version 4 adds an address size, which must equal the parser's, and a segment selector size,
    // which must be zero.
    if (end - q < 2 || q[0] != p.address_size || q[1] != 0) return false;
    q += 2;
  }
  if (!elf_eh_read_uleb(&q, end, &cie->code_align) || !elf_eh_read_sleb(&q, end, &cie->data_align)) return false;
  // Version 1 stores the return-address column as one byte, later versions as ULEB128.
  if (cie->version == 1) {
    if (q >= end) return false;
    cie->ra_column = *q++;
  } else if (!elf_eh_read_uleb(&q, end, &cie->ra_column)) {
    return false;
  }
  const uint8_t* insns = nullptr;
  // Defaults hold when the augmentation has no 'L', 'R' or 'P': no LSDA, absolute FDE pointers, no
  // personality.
  ent->lsda_encoding = DW_EH_PE_omit;
  ent->fde_encoding = DW_EH_PE_absptr;
  cie->per_encoding = DW_EH_PE_omit;
  cie->lsda_encoding = DW_EH_PE_omit;
  cie->fde_encoding = DW_EH_PE_absptr;
  // The 'z' length fixes where the instructions start even if data after the known characters is
  // not read; e.g. length 3 puts them 3 bytes past the length.
  if (*aug == 'z') {
    if (!elf_eh_read_uleb(&q, end, &cie->augmentation_size)) return false;
    if (cie->augmentation_size > static_cast<uint64_t>(end - q)) return false;
    insns = q + cie->augmentation_size;
    aug++;
  }
  bool bad = false;
  for (; *aug; aug++) {
    switch (*aug) {
      case 'L':
        if (q >= end) return false;
        cie->lsda_encoding = ent->lsda_encoding = *q++;
        // An encoding with no known size (size 0) rejects the CIE; the same holds for 'R' and 'P'.
        if (elf_eh_encoded_size(cie->lsda_encoding, p.address_size) == 0) return false;
        break;
      case 'R':
        if (q >= end) return false;
        cie->fde_encoding = ent->fde_encoding = *q++;
        if (elf_eh_encoded_size(cie->fde_encoding, p.address_size) == 0) return false;
        break;
      case 'P': {
        if (q >= end) return false;
        cie->per_encoding = *q++;
        uint32_t width = elf_eh_encoded_size(cie->per_encoding, p.address_size);
        if (width == 0) return false;
        // An aligned personality is rounded up by its section offset, e.g. offset 21 with width 8
        // becomes 24.
        if ((cie->per_encoding & 0x70) == DW_EH_PE_aligned) {
          uint64_t at = static_cast<uint64_t>(q - p.base);
          at = (at + width - 1) & ~uint64_t{width - 1};
          if (at > static_cast<uint64_t>(end - p.base)) return false;
          q = p.base + at;
          // per_aligned8 later keeps an FDE encoding from being added to this CIE, since added
          // bytes would move the aligned field.
          if (width == 8) ent->per_aligned8 = 1;
        }
        if (static_cast<uint64_t>(end - q) < width) return false;
        ent->personality_offset = static_cast<uint32_t>(q - (start + 8));
        const elf_irela* r = reloc_at(p, static_cast<uint64_t>(q - p.base), &bad);
        // The personality pointer must have a relocation exactly at its field, or the CIE is
        // rejected.
        if (!r) return false;
        // Stored as an index into the cookie's relocation array, not as a pointer.
        cie->personality_reloc = static_cast<uint64_t>(r - p.cookie->relocs);
        // A pc-relative personality is marked so the writer corrects it by the distance its field
        // moves.
        if ((cie->per_encoding & 0x70) == DW_EH_PE_pcrel) ent->per_encoding_relative = 1;
        q += width;
        break;
      }
      // 'S' and 'B' carry no augmentation data.
      case 'S':
      case 'B':
        break;
      default:
        return false;
    }
  }
  if (bad) return false;
  if (insns) {
    // The characters read must not run past the 'z' length; any bytes left before it are skipped.
    if (q > insns) return false;
    q = insns;
  }
  // Spans everything between the augmentation string's terminator and the instructions, including
  // any "eh" word and the alignment fields.
  ent->aug_data_length = static_cast<uint32_t>(q - string_end);

  // For position-independent output, absolute FDE pointers are marked to become pc-relative:
  // directly when the CIE already has 'R', otherwise by adding an 'R' (and a 'z' when the string
  // is empty) where room allows.
  if (p.pic_relative) {
    if ((ent->fde_encoding & 0x70) == DW_EH_PE_absptr) {
      bool has_r = strchr(cie->augmentation, 'R') != nullptr;
      // The added characters go right after a leading 'z', whose one-byte
      // augmentation length must stay one byte.
      bool room = cie->augmentation[0] == '\0' || (cie->augmentation[0] == 'z' && cie->augmentation_size < 126);
      if (has_r) {
        ent->make_relative = 1;
      } else if (!ent->per_aligned8 && (cie->per_encoding & 0x70) != DW_EH_PE_aligned && room) {
        ent->add_fde_encoding = 1;
        if (cie->augmentation[0] == '\0') ent->add_augmentation_size = 1;
        ent->make_relative = 1;
      }
    }
    // Only a candidate: the CIE's make_lsda_relative is set once one of its FDEs has a relocated
    // LSDA.
    if ((cie->lsda_encoding & 0x70) == DW_EH_PE_absptr && cie->lsda_encoding != DW_EH_PE_omit)
      cie->can_make_lsda_relative = 1;
  }
  const uint8_t* last = nullptr;
  const uint8_t* insn_start = q;
  if (!skip_instructions(&q, end, 0, &last, true, start, nullptr)) return false;
  // Runs from the length field to the end of the last non-nop instruction, so trailing padding is
  // dropped.
  ent->size = static_cast<uint32_t>(last - start);
  uint64_t insn_length = static_cast<uint64_t>(last - insn_start);
  cie->length = ent->size - 4;
  // Only as many instruction bytes as the buffer holds are kept for comparing CIEs.
  cie->initial_insn_length = static_cast<uint8_t>(
      insn_length > sizeof cie->initial_instructions ? sizeof cie->initial_instructions : insn_length);
  // Instruction streams longer than the kept bytes never compare equal.
  if (insn_length > sizeof cie->initial_instructions) cie->initial_insn_length = 0xff;
  memcpy(cie->initial_instructions, insn_start,
         insn_length < sizeof cie->initial_instructions ? insn_length : sizeof cie->initial_instructions);
  cie->lsda_encoding = ent->lsda_encoding;
  cie->fde_encoding = ent->fde_encoding;
  // Links the record back to its entry.
  cie->cie_inf = ent;
  return true;
}

bool parse_fde(parser& p, eh_frame_entry_info* ent, eh_frame_entry_info* cie_ent, const eh_frame_cie_record* cie,
               const uint8_t* start, const uint8_t* end, std::vector<uint32_t>& set_locs) {
  // The FDE copies its CIE's encodings and relative flags, so the writer reads them off the FDE
  // alone.
  ent->cie = cie_ent;
  ent->fde_encoding = cie_ent->fde_encoding;
  ent->lsda_encoding = cie_ent->lsda_encoding;
  ent->make_relative = cie_ent->make_relative;
  ent->add_augmentation_size = cie_ent->add_augmentation_size;
  uint32_t width = elf_eh_encoded_size(ent->fde_encoding, p.address_size);
  if (width == 0) return false;
  const uint8_t* q = start + 8;
  // Initial location and address range, each of the encoding's width, must fit after the CIE
  // pointer.
  if (static_cast<uint64_t>(end - q) < 2 * uint64_t{width}) return false;
  bool bad = false;
  uint64_t at = static_cast<uint64_t>(q - p.base);
  // Linker-made sections without relocations have no relocation to check; any other FDE needs one
  // exactly at its initial location.
  if (!p.linker_made) {
    const elf_irela* r = reloc_at(p, at, &bad);
    if (!r) return false;
    quib_section* code = reloc_section(p, r);
    // An FDE whose code section is a non-standard section of the same file is pushed on the front
    // of that section's eh_frame_entries list, which elf_eh_frame_parse unlinks again if the parse
    // fails.
    if (code && code->owner == p.file && !quib_is_std_section(code) && elf_section_data(code)) {
      elf_section_info_extra* extra = elf_section_extra_for(code);
      ent->next_for_section = extra->eh_frame_entries;
      extra->eh_frame_entries = ent;
    }
  }
  uint64_t range = elf_eh_read_encoded(p.file, q + width, width, false);
  bool range_reloc = reloc_at(p, at + width, &bad) != nullptr;
  if (bad) return false;
  // A zero range with no relocation on it covers no code: the FDE is noted in the map and its cie
  // cleared, which elf_eh_frame_write tests before rewriting it.
  if (range == 0 && !range_reloc) {
    quib_link_map_message(p.link, "discarding zero address range FDE in %pB(%pA).\n", p.file, p.section);
    ent->cie = nullptr;
  }
  q += 2 * width;
  const uint8_t* insns = nullptr;
  // The FDE has an augmentation length only when its CIE's string starts with 'z'.
  if (cie->augmentation[0] == 'z') {
    uint64_t length;
    if (!elf_eh_read_uleb(&q, end, &length) || length > static_cast<uint64_t>(end - q)) return false;
    insns = q + length;
  }
  if (ent->lsda_encoding != DW_EH_PE_omit) {
    uint64_t lsda = static_cast<uint64_t>(q - (start + 8));
    // The LSDA offset from entry start + 8 is kept in one byte; with 4-byte pointers and a
    // one-byte length it is 9.
    if (lsda > 0xff) return false;
    ent->lsda_offset = static_cast<uint8_t>(lsda);
    uint32_t lsda_width = elf_eh_encoded_size(ent->lsda_encoding, p.address_size);
    if (static_cast<uint64_t>(end - q) < lsda_width) return false;
    // The flag lands on the CIE entry, so a relocated LSDA in one FDE makes the LSDA pointers of
    // all its FDEs relative.
    if (cie->can_make_lsda_relative && reloc_at(p, static_cast<uint64_t>(q - p.base), &bad))
      cie_ent->make_lsda_relative = 1;
    if (bad) return false;
  }
  if (insns) q = insns;
  set_locs.clear();
  // Operand offsets are only needed when the writer will adjust them: pc-relative pointers that
  // move, or pointers made relative.
  bool want_set_locs = (ent->fde_encoding & 0x70) == DW_EH_PE_pcrel || ent->make_relative;
  const uint8_t* last = nullptr;
  if (!skip_instructions(&q, end, width, &last, false, start, want_set_locs ? &set_locs : nullptr)) return false;
  ent->size = static_cast<uint32_t>(last - start);
  // Size never drops below the fixed header, 16 bytes with 4-byte pointers.
  if (ent->size < 8 + 2 * width) ent->size = 8 + 2 * width;
  if (!set_locs.empty()) {
    // Stored in the file's pool as a count followed by the offsets, e.g. two operands give {2,
    // off1, off2}.
    auto* array = static_cast<uint32_t*>(quib_pool_alloc(p.file, (set_locs.size() + 1) * sizeof(uint32_t)));
    if (!array) return false;
    array[0] = static_cast<uint32_t>(set_locs.size());
    memcpy(array + 1, set_locs.data(), set_locs.size() * sizeof(uint32_t));
    ent->set_loc = array;
  }
  return true;
}

// Counts entries and CIEs; false on a malformed length.
bool count_entries(const parser& p, uint32_t* entries, uint32_t* cies) {
  uint64_t at = 0;
  *entries = *cies = 0;
  while (at < p.size) {
    // Fewer than four bytes left cannot hold a length.
    if (p.size - at < 4) return false;
    uint32_t length = read32(p, p.base + at);
    // 0xffffffff introduces the 64-bit DWARF format, which is refused.
    if (length == 0xffffffff) return false;
    ++*entries;
    // A zero length is a terminator that ends the count; parse_entries checks the bytes after it.
    if (length == 0) return true;
    // The length counts the bytes after itself: it must cover at least the id and stay inside the
    // section.
    if (length < 4 || length > p.size - at - 4) return false;
    if (read32(p, p.base + at + 4) == 0) ++*cies;
    at += 4 + uint64_t{length};
  }
  return true;
}

bool parse_entries(parser& p) {
  uint32_t entry_count, cie_count;
  if (!count_entries(p, &entry_count, &cie_count)) return false;
  eh_frame_section_info* info = p.info;
  info->entries = static_cast<eh_frame_entry_info*>(
      quib_pool_zalloc(p.file, (entry_count ? entry_count : 1) * sizeof(eh_frame_entry_info)));
  if (!info->entries) return false;
  info->count = entry_count;
  bool keep_records = p.link->output_kind != QUIB_OUTPUT_RELOCATABLE;
  if (keep_records && cie_count) {
    // From the file's pool: a section parsed early (for --gc-sections) that no
    // edit reaches, its output discarded, keeps them until the file closes.
    info->cies = static_cast<eh_frame_cie_record*>(quib_pool_zalloc(p.file, cie_count * sizeof(eh_frame_cie_record)));
    if (!info->cies) return false;
  }
  // A scratch record serves relocatable links, which keep none.
  eh_frame_cie_record scratch{};
  std::vector<uint32_t> set_locs;
  uint64_t at = 0;
  uint32_t cies_seen = 0;
  for (uint32_t i = 0; i < entry_count; i++) {
    eh_frame_entry_info* ent = &info->entries[i];
    const uint8_t* start = p.base + at;
    uint32_t length = read32(p, start);
    ent->offset = static_cast<uint32_t>(at);
    ent->removed = 1;
    skip_relocs_before(p, at);
    // Remembers the cursor at the entry's start, so a CIE can be reparsed from its own relocations
    // later.
    ent->reloc_index = static_cast<uint32_t>(p.cookie->reloc - p.cookie->relocs);
    if (length == 0) {
      // A terminator is accepted only if every later word is zero and the bytes from it to the end
      // are a multiple of four, e.g. 12 bytes with two zero words after it.
      ent->size = 4;
      for (uint64_t k = at + 4; k + 4 <= p.size; k += 4)
        if (read32(p, p.base + k) != 0) return false;
      if ((p.size - at) % 4 != 0) return false;
      break;
    }
    const uint8_t* end = start + 4 + length;
    uint32_t id = read32(p, start + 4);
    if (id == 0) {
      ent->is_cie = 1;
      // CIE records fill info->cies in section order; at the end cies_seen equals the count from
      // count_entries.
      eh_frame_cie_record* cie = keep_records ? &info->cies[cies_seen] : &scratch;
      if (!keep_records) scratch = eh_frame_cie_record{};
      cies_seen++;
      if (!parse_cie(p, ent, cie, start, end)) return false;
      if (keep_records) ent->record = cie;
    } else {
      // The CIE pointer counts back from its own field to an earlier CIE of this section.
      uint64_t field = at + 4;
      // A pointer reaching before offset 0 rejects the section; e.g. an FDE at 0x40 with id 0x2c
      // points at 0x44 - 0x2c = 0x18.
      if (id > field) return false;
      uint64_t cie_offset = field - id;
      eh_frame_entry_info* cie_ent = nullptr;
      // Entries are in offset order: binary search among the ones parsed.
      uint32_t lo = 0, hi = i;
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (info->entries[mid].offset < cie_offset)
          lo = mid + 1;
        else
          hi = mid;
      }
      // Only an exact offset hit on a CIE counts; an id pointing into the middle of an entry or at
      // an FDE rejects the section.
      if (lo < i && info->entries[lo].offset == cie_offset && info->entries[lo].is_cie) cie_ent = &info->entries[lo];
      if (!cie_ent) return false;
      const eh_frame_cie_record* cie = cie_ent->record;
      if (!cie) {
        // Relocatable links keep no records: reparse the CIE into the scratch one.
        scratch = eh_frame_cie_record{};
        // The cursor is rewound to the CIE's first relocation so its personality relocation is
        // found again, then restored for the FDE; parsing a copy leaves the CIE entry's own fields
        // as they were.
        elf_reloc_cookie saved = *p.cookie;
        p.cookie->reloc = p.cookie->relocs + cie_ent->reloc_index;
        eh_frame_entry_info copy = *cie_ent;
        bool ok = parse_cie(p, &copy, &scratch, p.base + cie_ent->offset,
                            p.base + cie_ent->offset + 4 + read32(p, p.base + cie_ent->offset));
        *p.cookie = saved;
        if (!ok) return false;
        cie = &scratch;
      }
      if (!parse_fde(p, ent, cie_ent, cie, start, end, set_locs)) return false;
    }
    at += 4 + uint64_t{length};
  }
  // Entries after a terminator stay zeroed, so the CIE count comes from those actually parsed.
  info->cie_count = cies_seen;
  return true;
}

}  // namespace

// ---- support routines ----

namespace {

// The library's bounded LEB128 reader, failing instead on an encoding that
// the end cuts off; the cursor then stays where it was.
bool read_leb(const uint8_t** cursor, const uint8_t* end, bool is_signed, uint64_t* value) {
  const uint8_t* q = *cursor;
  if (q >= end) return false;  // (a null end would read without bound)
  uint64_t v = quib_leb128_read(nullptr, &q, is_signed, end);
  // A last byte with its continuation bit still set means the reader stopped at end in the middle
  // of a number.
  if (q[-1] & 0x80) return false;
  *cursor = q;
  *value = v;
  return true;
}

}  // namespace

bool elf_eh_read_uleb(const uint8_t** cursor, const uint8_t* end, uint64_t* value) {
  return read_leb(cursor, end, false, value);
}

bool elf_eh_read_sleb(const uint8_t** cursor, const uint8_t* end, int64_t* value) {
  uint64_t v = 0;
  if (!read_leb(cursor, end, true, &v)) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

uint32_t elf_eh_encoded_size(uint8_t encoding, uint32_t address_size) {
  // Encodings whose application bits include both 0x40 and 0x20 are rejected; otherwise the low
  // three bits give the width, so signed forms share their unsigned width and ULEB/SLEB forms give
  // 0.
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case DW_EH_PE_udata2:
      return 2;
    case DW_EH_PE_udata4:
      return 4;
    case DW_EH_PE_udata8:
      return 8;
    case DW_EH_PE_absptr:
      return address_size;
    default:
      return 0;
  }
}

bool elf_eh_skip_cfa_insn(const uint8_t** cursor, const uint8_t* end, uint32_t encoded_ptr_width) {
  const uint8_t* q = *cursor;
  if (q >= end) return false;
  uint8_t op = *q++;
  // skip fails rather than step past end.
  auto skip = [&](uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(end - q)) return false;
    q += bytes;
    return true;
  };
  auto leb = [&]() {
    uint64_t ignored;
    return elf_eh_read_uleb(&q, end, &ignored);
  };
  // A ULEB length followed by that many bytes, as for expression operands.
  auto block = [&]() {
    uint64_t length;
    return elf_eh_read_uleb(&q, end, &length) && skip(length);
  };
  bool ok;
  // The high two bits select the primary opcodes, whose operand lies in the low six bits; only
  // offset adds a ULEB.
  switch (op & 0xc0) {
    case 0x40:  // advance_loc
    case 0xc0:  // restore
      ok = true;
      break;
    case 0x80:  // offset
      ok = leb();
      break;
    default:
      switch (op) {
        case 0x00:
        case 0x0a:
        case 0x0b:
        case 0x2d:
          ok = true;
          break;
        case 0x01:
          ok = encoded_ptr_width != 0 && skip(encoded_ptr_width);
          break;
        case 0x02:
          ok = skip(1);
          break;
        case 0x03:
          ok = skip(2);
          break;
        case 0x04:
          ok = skip(4);
          break;
        case 0x1d:
          ok = skip(8);
          break;
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x0d:
        case 0x0e:
        case 0x13:
        case 0x2e:
          ok = leb();
          break;
        case 0x05:
        case 0x09:
        case 0x0c:
        case 0x11:
        case 0x12:
        case 0x14:
        case 0x15:
        case 0x2f:
          ok = leb() && leb();
          break;
        case 0x0f:
          ok = block();
          break;
        case 0x10:
        case 0x16:
          ok = leb() && block();
          break;
        // Any other opcode fails, which rejects the whole entry and so its section.
        default:
          ok = false;
          break;
      }
  }
  // The cursor moves only when the whole instruction fits.
  if (ok) *cursor = q;
  return ok;
}

// Sign-extends 2- and 4-byte values when asked, e.g. 0xfffe read signed gives 0xfffffffffffffffe;
// 8-byte values need no extension.
uint64_t elf_eh_read_encoded(quib* file, const uint8_t* place, uint32_t width, bool is_signed) {
  bool big = big_endian(file);
  switch (width) {
    case 2: {
      uint64_t v = quib_get_bits(place, 16, big);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v))) : v;
    }
    case 4: {
      uint64_t v = quib_get_bits(place, 32, big);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) : v;
    }
    case 8:
      return quib_get_bits(place, 64, big);
    default:
      quib_assert(false);
      return 0;
  }
}

void elf_eh_write_encoded(quib* file, uint8_t* place, uint32_t width, uint64_t value) {
  if (width != 2 && width != 4 && width != 8) {
    quib_assert(false);
    return;
  }
  quib_put_bits(value, place, static_cast<int>(width * 8), big_endian(file));
}

uint32_t elf_eh_frame_address_size_default(quib* file, quib_section*) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  // 8 for ELFCLASS64 back ends, 4 otherwise, also when no back end is found.
  return bed && bed->class_table->elf_class == ELFCLASS64 ? 8 : 4;
}

bool elf_eh_frame_can_make_relative_default(quib*, quib_link_context*, quib_section*) { return true; }

// ---- parsing ----

void elf_eh_frame_parse(quib* file, quib_link_context* link, quib_section* section, elf_reloc_cookie* cookie) {
  // Empty sections, sections without contents, sections already given a sec_info_type and
  // discarded sections are left as they are.
  if (section->size == 0 || !(section->flags & QUIB_SEC_HAS_CONTENTS) || section->sec_info_type != QUIB_SEC_INFO_NONE ||
      (section->output_section && quib_is_abs_section(section->output_section)))
    return;
  eh_frame_hdr_info* hdr = elf_eh_frame_hdr_info(link);
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (!hdr || !bed || !elf_section_data(section)) return;

  parser p{};
  p.file = file;
  p.link = link;
  p.section = section;
  p.cookie = cookie;
  p.address_size = elf_backend_eh_frame_address_size(bed, file, section);
  p.linker_made = (section->flags & QUIB_SEC_LINKER_CREATED) && section->reloc_count == 0;
  // Relative pointers are considered only for position-independent output whose back end allows
  // them for this section.
  p.pic_relative = quib_link_pic(link) && elf_backend_eh_frame_relative_ok(bed, file, link, section);
  uint8_t* contents = nullptr;
  // Entry offsets are kept in 32 bits, so larger sections are left unparsed, as are those with no
  // address size.
  bool ok = section->size <= 0xffffffffu && p.address_size != 0;
  ok = ok && quib_section_malloc_contents(file, section, &contents);
  eh_frame_section_info* info = nullptr;
  if (ok) {
    info = static_cast<eh_frame_section_info*>(quib_pool_zalloc(file, sizeof(eh_frame_section_info)));
    ok = info != nullptr;
  }
  if (ok) {
    p.base = contents;
    p.size = section->size;
    p.info = info;
    // Rewinds the cursor to the first relocation before any checks.
    cookie->reloc = cookie->relocs;
    // Relocation offsets out of order would defeat the walk in step with the
    // entries; the section is then left as it is.
    for (elf_irela* r = cookie->relocs; ok && r && r + 1 < cookie->reloc_end; r++)
      if (r[1].r_offset < r[0].r_offset) ok = false;
    ok = ok && parse_entries(p);
  }
  // Freed on success and failure alike; the records keep offsets, never pointers into the copy.
  free(contents);
  if (ok) {
    // Success attaches the records and marks the section so later steps edit it as frame data.
    quib_section_extra_for(section)->merge_info.eh_frame = info;
    section->sec_info_type = QUIB_SEC_INFO_EH_FRAME;
    return;
  }
  // Undo what the parse hung on code sections, then leave the section as it is.
  if (info && info->entries) {
    eh_frame_entry_info* first = info->entries;
    eh_frame_entry_info* last = info->entries + info->count;
    for (quib_section* s = file->first_section; s; s = s->next) {
      // The section being parsed is passed over.
      elf_section_info* si = s == section ? nullptr : elf_section_data(s);
      if (!si || !si->extra) continue;
      eh_frame_entry_info** slot = &si->extra->eh_frame_entries;
      while (*slot) {
        eh_frame_entry_info* e = *slot;
        // Entries of this parse are recognised by address within its entry array; others stay
        // linked.
        if (e >= first && e < last)
          *slot = e->next_for_section;
        else
          slot = &e->next_for_section;
      }
    }
  }
  // cies lives in the file's pool, so it is only forgotten here, not freed.
  if (info) info->cies = nullptr;
  _quib_report("error in %pB(%pA); no .eh_frame_hdr table will be created", file, section);
  // One failed section gives up the .eh_frame_hdr table for the whole link.
  hdr->table = false;
}
