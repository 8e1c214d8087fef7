// Editing parsed .eh_frame sections once the layout is known: FDEs of
// discarded code go, each kept FDE's CIE is kept once or merged with an equal
// CIE of any input, entries get their output offsets, and offsets inside the
// edited sections are mapped for relocations and symbols.  The discard pass
// calls the .eh_frame step here for every input of the output .eh_frame.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-relocs.h"
#include "support/hashtab.h"

namespace {

// Cap on the ".eh_frame_hdr" encoding warnings for a link. The first 10 get the full message and
// the 11th gets the "dropped" note. After that the counter stops at 11 and nothing more is
// printed.
constexpr uint32_t MAX_ENCODING_WARNINGS = 10;

bool is_elf_file(const quib* f) { return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format_data; }

// A non-CIE entry of exactly 4 bytes counts as the section's terminator. It has no CIE and is
// handled only by the keep rule in the edit loop and by the layout.
bool is_terminator(const eh_frame_entry_info* e) { return !e->is_cie && e->size == 4; }

// Bytes an entry grows by in the output. For example, a CIE with both add flags at 1 grows by 2 *
// (1 + 1) = 4, while an FDE grows only by its add_augmentation_size.
uint32_t added_bytes(const eh_frame_entry_info* e) {
  if (e->is_cie) return 2 * (e->add_augmentation_size + e->add_fde_encoding);
  return e->add_augmentation_size;
}

uint32_t address_size(quib* file, quib_section* section) {
  return elf_backend_eh_frame_address_size(elf_backend_of(file), file, section);
}

// ---- CIE hashing ----

uint32_t cie_hash(const eh_frame_cie_record* c) {
  // Mixes every field that cie_table_equal compares except local_personality, so equal records
  // hash equal. It must run after output_section and the personality fields are filled, as
  // choose_cie does.
  uint32_t h = 0;
  auto mix = [&h](const void* p, size_t n) { h = mix_hash_bytes(p, n, h); };
  mix(&c->length, sizeof c->length);
  mix(&c->version, 1);
  mix(c->augmentation, strlen(c->augmentation) + 1);
  mix(&c->code_align, 8);
  mix(&c->data_align, 8);
  mix(&c->ra_column, 8);
  mix(&c->augmentation_size, 8);
  mix(&c->personality_global, sizeof c->personality_global);
  mix(&c->personality_file, sizeof c->personality_file);
  mix(&c->personality_local, 8);
  mix(&c->output_section, sizeof c->output_section);
  mix(&c->per_encoding, 1);
  mix(&c->lsda_encoding, 1);
  mix(&c->fde_encoding, 1);
  mix(&c->initial_insn_length, 1);
  uint32_t n = c->initial_insn_length;
  // Only the kept instruction bytes are hashed, which matches the equality test's refusal of
  // longer streams.
  if (n > sizeof c->initial_instructions) n = sizeof c->initial_instructions;
  mix(c->initial_instructions, n);
  return h;
}

// The table reuses the hash stored in the record, so rec->hash must be set before any lookup or
// insert.
uint32_t cie_table_hash(const void* e) { return static_cast<const eh_frame_cie_record*>(e)->hash; }

// A stored record whose instruction stream exceeds the kept bytes, or whose augmentation is "eh",
// never compares equal. Such a CIE stays its own representative.
int cie_table_equal(const void* stored, const void* wanted) {
  const auto* a = static_cast<const eh_frame_cie_record*>(stored);
  const auto* b = static_cast<const eh_frame_cie_record*>(wanted);
  // Instruction streams longer than the kept bytes are never merged.
  if (a->initial_insn_length > sizeof a->initial_instructions) return 0;
  return a->length == b->length && a->hash == b->hash && a->version == b->version &&
         a->local_personality == b->local_personality && strcmp(a->augmentation, b->augmentation) == 0 &&
         strcmp(a->augmentation, "eh") != 0 && a->code_align == b->code_align && a->data_align == b->data_align &&
         a->ra_column == b->ra_column && a->augmentation_size == b->augmentation_size &&
         a->personality_global == b->personality_global && a->personality_file == b->personality_file &&
         a->personality_local == b->personality_local && a->output_section == b->output_section &&
         a->per_encoding == b->per_encoding && a->lsda_encoding == b->lsda_encoding &&
         a->fde_encoding == b->fde_encoding && a->initial_insn_length == b->initial_insn_length &&
         memcmp(a->initial_instructions, b->initial_instructions, a->initial_insn_length) == 0;
}

// Releases the stored copies when the table is destroyed.
void free_record(void* e) { free(e); }

// Resolves the personality of a CIE record to a symbol; false when the CIE must stay unmerged.
bool resolve_personality(quib* file, quib_link_context* link, eh_frame_entry_info* cie, eh_frame_cie_record* rec,
                         elf_reloc_cookie* cookie) {
  // Without a personality there is nothing to resolve, and the CIE may still be merged.
  if (rec->per_encoding == DW_EH_PE_omit) return true;
  // personality_reloc indexes the cookie's relocation array. With no relocations, or an index past
  // the end, the CIE stays unmerged.
  if (!cookie->relocs || rec->personality_reloc >= static_cast<uint64_t>(cookie->reloc_end - cookie->relocs))
    return false;
  const elf_irela* r = cookie->relocs + rec->personality_reloc;
  // The symbol index is r_info shifted right by symbol_shift. For example, a shift of 8 turns
  // r_info 0x1203 into index 0x12.
  uint64_t index = r->r_info >> cookie->symbol_shift;
  bool global = index >= cookie->local_count || !cookie->local_symbols ||
                elf_st_bind(cookie->local_symbols[index].st_info) != STB_LOCAL;
  if (global) {
    const elf_ishdr& symtab = elf_data(file)->symtab_hdr;
    // Symbol count of the file's symbol table, guarding against a zero entry size.
    uint64_t total = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
    if (!cookie->global_symbols || index < cookie->global_offset || index >= total) return false;
    // global_symbols starts at global_offset. Indirect and warning entries are followed to the
    // symbol they stand for.
    quib_link_sym* e = cookie->global_symbols[index - cookie->global_offset];
    while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING)) e = e->link_target;
    if (!e) return false;
    // Storing the final link symbol lets CIEs of different files with the same global personality
    // compare equal.
    rec->personality_global = e;
    rec->local_personality = elf_link_symbol_references_local(static_cast<elf_link_sym*>(e), link, false);
  } else {
    // A local personality is identified by file id and symbol index, and its section must have an
    // output section.
    quib_section* s = elf_section_from_index(file, cookie->local_symbols[index].st_shndx);
    if (!s || !s->output_section) return false;
    rec->local_personality = 1;
    rec->personality_file = file->id;
    rec->personality_local = index;
  }
  const elf_backend_hooks* bed = elf_backend_of(file);
  // A local, absptr-encoded personality (for example, per_encoding 0x00 gives 0x00 & 0x70 ==
  // absptr) in a PIC link is marked to become relative when the back end allows it.
  if (rec->local_personality && (rec->per_encoding & 0x70) == DW_EH_PE_absptr && quib_link_pic(link) &&
      elf_backend_eh_frame_relative_ok(bed, file, link, nullptr))
    cie->make_per_relative = 1;
  return true;
}

// The CIE a kept FDE ends up using.
eh_frame_entry_info* choose_cie(quib* file, quib_link_context* link, quib_section* section, eh_frame_entry_info* cie,
                                elf_reloc_cookie* cookie, eh_frame_hdr_info* hdr) {
  // Runs once per kept FDE. The first call for a CIE keeps or merges it, and later calls return
  // the cached outcome through removed, merged and merged_with.
  if (!cie->removed) return cie;
  if (cie->merged) return cie->merged_with;
  // The CIE is unmarked before any lookup, so each early return below leaves it kept in this
  // section and unmerged.
  cie->removed = 0;
  cie->kept_in = section;
  eh_frame_cie_record* rec = cie->record;
  if (!rec) return cie;
  if (!resolve_personality(file, link, cie, rec, cookie)) return cie;
  // Setting the output section before hashing keeps CIEs bound for different output sections from
  // merging.
  rec->output_section = section->output_section;
  rec->hash = cie_hash(rec);
  if (!hdr->cies) {
    // The table hangs off the link-wide hdr, so CIEs of different input files can merge.
    hdr->cies = open_hashtab_create_unchecked(1, cie_table_hash, cie_table_equal, free_record);
    if (!hdr->cies) return cie;
  }
  void** slot = open_hashtab_find_slot_hashed(hdr->cies, rec, rec->hash, OPEN_HASHTAB_INSERT);
  if (!slot) return cie;
  // The first CIE with this content is kept, and a copy of its record goes into the table. The
  // parse records are dropped after the edit, which is why a copy is stored.
  if (*slot == OPEN_HASHTAB_EMPTY || *slot == OPEN_HASHTAB_DELETED) {
    auto* copy = static_cast<eh_frame_cie_record*>(quib_heap_alloc(sizeof(eh_frame_cie_record)));
    if (!copy) return cie;
    *copy = *rec;
    copy->cie_inf = cie;
    *slot = copy;
    return cie;
  }
  // A later equal CIE is removed and redirected to the kept one. The kept CIE inherits
  // make_lsda_relative, because the merged CIE's FDEs now use it.
  auto* found = static_cast<eh_frame_cie_record*>(*slot);
  eh_frame_entry_info* kept = found->cie_inf;
  cie->removed = 1;
  cie->merged = 1;
  cie->merged_with = kept;
  kept->make_lsda_relative |= cie->make_lsda_relative;
  return kept;
}

// Whether another .eh_frame input follows the section in its output section.
bool eh_frame_follows(const quib_section* section) {
  // Looks only at the inputs after this one in the output's list, matching them by name.
  for (const quib_section* s = section->input_next; s; s = s->input_next)
    if (strcmp(s->name, ".eh_frame") == 0) return true;
  return false;
}

// The entry holding offset (entries are in offset order), or null.
eh_frame_entry_info* containing_entry(eh_frame_section_info* info, uint64_t offset) {
  // Upper-bound binary search, then one step back. With entry offsets 0, 24, 48, offset 30 ends
  // with lo = 2 and picks the entry at 24. An offset below the first entry gives null.
  uint32_t lo = 0, hi = info->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (info->entries[mid].offset <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? nullptr : &info->entries[lo - 1];
}

}  // namespace

// Skips type-0 relocations at or before place, where the type is the bits below symbol_shift. With
// a shift of 8 the mask is 0xff.
void elf_link_cookie_skip_null_relocs(elf_reloc_cookie* cookie, uint64_t place) {
  uint64_t type_mask = (uint64_t{1} << cookie->symbol_shift) - 1;
  while (cookie->reloc < cookie->reloc_end && cookie->reloc->r_offset <= place &&
         (cookie->reloc->r_info & type_mask) == 0)
    cookie->reloc++;
}

// Decides which FDEs and CIEs stay, then lays out the kept entries. Returns whether the section's
// layout changed, and returns false for a section with no parse data, no hdr info, or an earlier
// edit.
bool elf_eh_frame_edit(quib* file, quib_link_context* link, quib_section* section, elf_eh_deleted_fn deleted,
                       elf_reloc_cookie* cookie) {
  eh_frame_section_info* info = elf_eh_frame_section_info(section);
  eh_frame_hdr_info* hdr = elf_eh_frame_hdr_info(link);
  if (!info || !hdr || info->edited) return false;
  const elf_backend_hooks* bed = elf_backend_of(file);
  // A linker-created section with no relocations is judged by its bytes. The FDE is kept when the
  // encoded value after its initial location (at offset + 8 + width) lies inside the section and
  // is non-zero.
  bool linker_made = (section->flags & QUIB_SEC_LINKER_CREATED) && section->reloc_count == 0;
  uint32_t width_of_address = address_size(file, section);
  bool pic = quib_link_pic(link);
  bool follows = eh_frame_follows(section);

  for (uint32_t i = 0; i < info->count; i++) {
    eh_frame_entry_info* ent = &info->entries[i];
    if (is_terminator(ent)) {
      // A terminator is kept only when no later .eh_frame input follows, so only the last input
      // keeps its own.
      if (!follows) ent->removed = 0;
      continue;
    }
    // CIEs are decided through their FDEs in choose_cie. An FDE without a CIE is left as the parse
    // marked it.
    if (ent->is_cie || !ent->cie) continue;
    bool keep;
    if (linker_made) {
      uint32_t width = elf_eh_encoded_size(ent->fde_encoding, width_of_address);
      keep = section->contents && uint64_t{ent->offset} + 8 + 2 * width <= section->size &&
             elf_eh_read_encoded(file, section->contents + ent->offset + 8 + width, width, false) != 0;
    } else {
      // Repositions the cookie at the FDE's first relocation. Once null relocations are skipped,
      // the next one must sit at the initial location (offset + 8), and that one is passed to
      // deleted.
      cookie->reloc = cookie->relocs + ent->reloc_index;
      elf_link_cookie_skip_null_relocs(cookie, uint64_t{ent->offset} + 8);
      bool in_step = cookie->reloc < cookie->reloc_end && cookie->reloc->r_offset == uint64_t{ent->offset} + 8;
      quib_assert(in_step);
      keep = in_step && !deleted(uint64_t{ent->offset} + 8, cookie);
    }
    if (!keep) continue;
    // In a PIC link, an aligned encoding or an absptr encoding that will not be made relative
    // cannot go into the lookup table. The table is then turned off for the whole link.
    if (pic && ((ent->fde_encoding & 0x70) == DW_EH_PE_aligned ||
                ((ent->fde_encoding & 0x70) == DW_EH_PE_absptr && !ent->make_relative))) {
      hdr->table = false;
      if (link->eh_frame_hdr) {
        if (hdr->encoding_warnings < MAX_ENCODING_WARNINGS)
          _quib_report("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", file, section);
        else if (hdr->encoding_warnings == MAX_ENCODING_WARNINGS)
          _quib_report("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
        if (hdr->encoding_warnings <= MAX_ENCODING_WARNINGS) hdr->encoding_warnings++;
      }
    }
    // Each kept FDE counts toward the header's FDE total.
    ent->removed = 0;
    hdr->fde_count++;
    ent->cie = choose_cie(file, link, section, ent->cie, cookie, hdr);
  }
  // The parse records served the merge; the table keeps its own copies.
  for (uint32_t i = 0; i < info->count; i++) info->entries[i].record = nullptr;
  info->cies = nullptr;

  bool changed = false;
  uint64_t offset = 0;
  // Lays out the kept entries. Removed ones take no space. Alignment is 4, 8 for a CIE with
  // per_aligned8, or the FDE's encoded width when wider. For example, an FDE with 8-byte encoding
  // reached at offset 20 goes to 24.
  for (uint32_t i = 0; i < info->count; i++) {
    eh_frame_entry_info* ent = &info->entries[i];
    if (ent->removed) {
      changed = true;
      continue;
    }
    uint64_t align = 4;
    if (ent->is_cie && ent->per_aligned8) align = 8;
    if (!ent->is_cie && !is_terminator(ent)) {
      uint32_t width = elf_eh_encoded_size(ent->fde_encoding, width_of_address);
      if (width > align) align = width;
    }
    offset = (offset + align - 1) & ~(align - 1);
    ent->new_offset = static_cast<uint32_t>(offset);
    if (ent->new_offset != ent->offset) changed = true;
    offset += ent->size + added_bytes(ent);
  }
  // The new size is rounded to 4. raw_size keeps the input size so that later offsets past the old
  // end can still be mapped.
  uint64_t new_size = (offset + 3) & ~uint64_t{3};
  if (new_size != section->size) changed = true;
  section->raw_size = section->size;
  section->size = new_size;
  info->edited = true;
  (void)bed;
  return changed;
}

// Gives the delta to add to an input offset inside an edited section. A removed, merged CIE maps
// to its kept twin's output position, possibly in another section. Other removed entries map to
// the next kept entry, or to the section's end.
int64_t elf_eh_offset_adjust(quib_section* section, uint64_t offset) {
  eh_frame_section_info* info = elf_eh_frame_section_info(section);
  if (!info || !info->edited) return 0;
  eh_frame_entry_info* ent = containing_entry(info, offset);
  if (!ent) return 0;
  int64_t at = static_cast<int64_t>(offset);
  if (ent->removed) {
    if (ent->is_cie && ent->merged && ent->merged_with && ent->merged_with->kept_in) {
      const eh_frame_entry_info* m = ent->merged_with;
      return static_cast<int64_t>(m->kept_in->output_offset + m->new_offset) -
             static_cast<int64_t>(ent->offset + section->output_offset);
    }
    for (const eh_frame_entry_info* e = ent + 1; e < info->entries + info->count; e++)
      if (!e->removed) return static_cast<int64_t>(e->new_offset) - at;
    return static_cast<int64_t>(section->size) - at;
  }
  int64_t delta = static_cast<int64_t>(ent->new_offset) - static_cast<int64_t>(ent->offset);
  uint64_t rel = offset - ent->offset;
  if (ent->is_cie) {
    int64_t k = ent->add_augmentation_size + ent->add_fde_encoding;
    if (k) {
      // A CIE's growth lands in two places. With aug_string_length 2, offsets from rel 10 on (rel
      // + 1 >= 11) shift by k. Offsets past the augmentation data shift by k again.
      if (rel + 1 >= 9 + uint64_t{ent->aug_string_length}) delta += k;
      if (rel >= 9 + uint64_t{ent->aug_string_length} + ent->aug_data_length) delta += k;
    }
  } else if (ent->add_augmentation_size) {
    uint32_t width = elf_eh_encoded_size(ent->fde_encoding, address_size(section->owner, section));
    // An FDE with an added augmentation-size byte shifts the offsets beyond both 8 + 2 * width and
    // 12. With width 4, that means every rel above 16 moves by 1.
    if (rel > 8 + 2 * uint64_t{width} && rel > 12) delta += 1;
  }
  return delta;
}

// Moves each defined symbol in a parsed .eh_frame section by the offset delta. It always returns
// true so that the walk goes on.
bool elf_eh_adjust_symbol_value(quib_link_sym* entry, void*) {
  if (entry->state != QUIB_LINK_DEFINED && entry->state != QUIB_LINK_DEFWEAK) return true;
  quib_section* s = entry->section;
  if (!s || quib_is_std_section(s) || !elf_eh_frame_section_info(s)) return true;
  entry->value = static_cast<uint64_t>(static_cast<int64_t>(entry->value) + elf_eh_offset_adjust(s, entry->value));
  return true;
}

// Maps an input offset to its new place. It returns -1 inside removed entries and -2 at the values
// flagged to become relative: the personality, the initial location, the LSDA, and set_loc
// positions.
int64_t elf_eh_frame_output_offset(quib*, quib_link_context*, quib_section* section, uint64_t offset) {
  eh_frame_section_info* info = elf_eh_frame_section_info(section);
  if (!info || !info->edited) return static_cast<int64_t>(offset);
  // Offsets past the original end keep their distance from the new end.
  if (offset >= section->raw_size) return static_cast<int64_t>(offset - section->raw_size + section->size);
  eh_frame_entry_info* ent = containing_entry(info, offset);
  if (!ent) {
    quib_assert(false);
    return static_cast<int64_t>(offset);
  }
  if (ent->removed) return -1;
  uint64_t rel = offset - ent->offset;
  if (ent->is_cie) {
    if (ent->make_per_relative && rel == 8 + uint64_t{ent->personality_offset}) return -2;
  } else if (!is_terminator(ent)) {
    if (ent->make_relative && rel == 8) return -2;
    if (ent->cie && ent->cie->make_lsda_relative && ent->lsda_encoding != DW_EH_PE_omit &&
        rel == 8 + uint64_t{ent->lsda_offset})
      return -2;
    if (ent->make_relative && ent->set_loc)
      for (uint32_t i = 1; i <= ent->set_loc[0]; i++)
        if (rel == 8 + uint64_t{ent->set_loc[i]}) return -2;
  }
  // Any other offset keeps its place within the entry, moved to the entry's new offset plus its
  // added bytes.
  return static_cast<int64_t>(rel + ent->new_offset + added_bytes(ent));
}

int elf_eh_frame_discard_info(quib* output, quib_link_context* link) {
  // Returns -1 when a relocation cookie cannot be set up, 1 when some input's size changed, and 0
  // otherwise. With eh_frame_hdr set to 2, nothing is done.
  if (link->eh_frame_hdr == 2) return 0;
  elf_link_table* table = elf_link_table_of(link);
  quib_section* out = table ? table->output_sections.eh_frame : nullptr;
  if (!out) return 0;
  int result = 0;
  bool edited = false;
  std::vector<quib_section*> inputs;
  // Every input is collected, including the skipped ones, because the trailing pass below needs
  // them all.
  for (quib_section* s = quib_section_extra_of(out).input_head; s; s = s->input_next) {
    inputs.push_back(s);
    if (s->size == 0 || !is_elf_file(s->owner) || s->output_section != out) continue;
    elf_reloc_cookie cookie{};
    if (!elf_link_cookie_init(&cookie, link, s)) return -1;
    uint64_t before = s->size;
    elf_eh_frame_parse(s->owner, link, s, &cookie);
    if (elf_eh_frame_edit(s->owner, link, s, elf_link_reloc_in_discarded_cb, &cookie)) {
      edited = true;
      if (s->size != before) result = 1;
    }
    elf_link_cookie_free(&cookie, s);
  }
  // Trailing inputs left empty go; padding is added only before the last one with entries.
  size_t i = inputs.size();
  // Walks back over trailing inputs of at most 4 bytes and excludes the empty ones. Afterwards,
  // inputs[i - 1] is the last input with entries.
  while (i > 0 && inputs[i - 1]->size <= 4) {
    quib_section* s = inputs[--i];
    if (s->size == 0) s->flags |= QUIB_SEC_EXCLUDE;
  }
  if (i > 0) {
    // Alignment in octets. With align_power 3 and one octet per byte, a 52-byte input before the
    // last one is padded to 56.
    uint64_t align = (uint64_t{1} << out->align_power) * quib_file_octets_per_byte(output, out);
    for (size_t k = i - 1; k-- > 0;) {
      quib_section* s = inputs[k];
      quib_assert(s->size != 4);
      // An unparsed section is copied as it is: it has no bytes to pad with.
      if (!elf_eh_frame_section_info(s)) continue;
      uint64_t rounded = align > 1 ? (s->size + align - 1) & ~(align - 1) : s->size;
      if (rounded != s->size) {
        s->size = rounded;
        result = 1;
        edited = true;
      }
    }
  }
  // Symbols are adjusted once, after every input is edited, because the delta depends on the final
  // layout.
  if (edited && link->link_table) quib_link_table_walk(link->link_table, elf_eh_adjust_symbol_value, nullptr);
  return result;
}
