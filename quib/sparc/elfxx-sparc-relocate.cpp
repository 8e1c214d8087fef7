// Relocating one SPARC input section in a final link: each relocation's
// operands (symbol, GOT slot offset, PLT entry, TLS bases), the dynamic
// relocation it copies for the dynamic linker as the symbol's needs record
// says (written by the dynamic relocations' side), the TLS code rewrites the
// output kind allows, call relaxation, then the pure value of its
// computation written by the one field writer (elfxx-sparc.h).  The GOT's
// slots are the GOT's to write.
#include <cstring>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

constexpr uint32_t INSN_ADD_G7_O0_O0 = 0x9001c008;  // add %g7, %o0, %o0
constexpr uint32_t INSN_CLEAR_O0 = 0x90100000;      // or %g0, %g0, %o0
constexpr uint32_t INSN_ADD_TO_LOAD = 0xc0000000;
constexpr uint32_t INSN_ADD_TO_XOR = 0x80182000;
constexpr uint32_t INSN_BA = 0x10800000;
constexpr uint32_t INSN_BA_PT_XCC = 0x10680000;
constexpr uint32_t REG_G0 = 0, REG_O0 = 8, REG_O7 = 15;

uint32_t insn_rd(uint32_t insn) { return (insn >> 25) & 0x1f; }
uint32_t insn_rs1(uint32_t insn) { return (insn >> 14) & 0x1f; }
uint32_t with_rs1_g7(uint32_t insn) { return (insn & ~0x7c000u) | 0x1c000u; }

// Sections whose contents were dropped from the output.
bool is_discarded(const quib_section* s) {
  return s && !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section) &&
         s->sec_info_type != QUIB_SEC_INFO_MERGE && s->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

// Whether a GOTDATA sequence may take the symbol's offset from the GOT in
// place of a slot: the symbol binds here and lies within reach of the GOT.
bool gotdata_binds_here(quib_link_context* link, elf_link_sym* entry) {
  if (!elf_link_symbol_references_local(entry, link, false)) return false;
  return !(quib_link_pic(link) && entry &&
           (entry->state == QUIB_LINK_UNDEFINED || entry->state == QUIB_LINK_UNDEFWEAK));
}
bool within_got_reach(uint64_t address, uint64_t got_address) {
  int64_t d = static_cast<int64_t>(address - got_address);
  return d >= -(int64_t{1} << 32) && d < (int64_t{1} << 32);
}

// What follows the choice of a relocation's value; fail ends the section.
enum class next_step { done, plain, dyn, fail };

// The state of one section's relocation and of its current relocation; the
// operands of the current relocation's value are its own (sparc_value reads
// them in place).
struct relocator : sparc_operands {
  quib* output;
  quib_link_context* link;
  quib* input;
  quib_section* section;
  uint8_t* contents;
  elf_irela* relocs;
  uint32_t count;
  elf_isym* local_syms;
  quib_section** local_sections;
  sparc_link_table* htab;
  const elf_backend_hooks* bed;
  elf_file_data* elf;
  elf_got_plt* local_got;
  uint64_t got_base;               // GOT-relative values are slot offsets less this
  bool relocatable;                // the output is relocatable
  const sparc_link_sym* got_name;  // the entry of "_GLOBAL_OFFSET_TABLE_", once got_named() looked
  bool got_name_known;             // it up (the first relocation of a section that asks)
  uint64_t limit;                  // bytes of contents relocations may touch
  sparc_word_form form;            // how the input's words are read and checked
  // Of the section, the same for each of its relocations.
  uint64_t section_vma;  // the section's address in the output
  bool offsets_kept;     // its offsets are its output offsets
  bool relax_calls;      // calls may become branches
  bool unwrap_globals;   // debugging information names the wrapped symbols themselves
  // Of the input's symbol table.
  uint64_t first_global;
  uint64_t symbol_count;

  // The current relocation.
  uint32_t index;
  elf_irela* rel;
  uint32_t type;
  const reloc_howto* howto;
  const sparc_reloc_kind* kind;
  uint64_t symndx;
  sparc_link_sym* h;
  elf_isym* sym;
  quib_section* sec;
  bool unresolved;
  bool is_plt;
  // The record the relocation copies for the dynamic linker, when it copies one.
  elf_irela dynreloc;
  bool copies;

  bool in_contents(uint64_t offset, uint64_t size) const { return offset <= limit && limit - offset >= size; }
  uint32_t word(uint64_t offset) const { return static_cast<uint32_t>(input->target->data_get_u32(contents + offset)); }
  void put_word(uint64_t offset, uint32_t w) { input->target->data_put_32(w, contents + offset); }
  bool local_or_static() const { return !h || h->dynsym_index == -1; }
  void set_type(uint32_t t) {
    type = t;
    howto = sparc_howto_of(t);
    kind = &sparc_kind_of(t);
  }
  const sparc_link_sym* got_named() {
    if (!got_name_known) {
      got_name = static_cast<const sparc_link_sym*>(
          static_cast<elf_link_sym*>(quib_link_table_lookup(htab, "_GLOBAL_OFFSET_TABLE_", false, false, false)));
      got_name_known = true;
    }
    return got_name;
  }
  bool in_gotdata_reach() const { return gotdata_binds_here(link, h) && within_got_reach(s, got); }
  uint8_t tls_kind() const {
    if (h) return h->tls_kind;
    return local_got ? sparc_data(input)->local_tls_kinds[symndx] : uint8_t{SPARC_TLS_UNKNOWN};
  }
  // The one place the relocation pass asks for a GOT slot: the record of the
  // current symbol's (a global's, or a local's in the file's array), or of
  // the module pair of local-dynamic TLS.
  elf_got_plt* got_slot() const { return h ? &h->got : local_got ? &local_got[symndx] : nullptr; }
  elf_got_plt* module_slot() const { return &htab->tls_ldm_got; }
  void copy_for_dynamic_linker(const elf_irela& record) {
    dynreloc = record;
    copies = true;
  }
};

[[noreturn]] void internal_error() { quib_abort("_quib_sparc_elf_relocate_section"); }

// The name of the current relocation's symbol for messages: a global's name,
// a local's own name (a local IFUNC's entry has none), else its section's name.
const char* symbol_name(const relocator& r) {
  if (r.h && r.h->string) return r.h->string;
  const char* name = nullptr;
  if (r.sym && r.sym->st_name != 0) name = elf_string_from_section(r.input, r.elf->symtab_hdr.sh_link, r.sym->st_name);
  if (!name || !*name) name = r.sec ? r.sec->name : "";
  return name;
}

// A relocation that needs a GOT, PLT or TLS slot or a dynamic relocation the
// scan made none for (or one of another size): a damaged input (a section the
// scan does not see, a symbol changed under it, a scan that failed on it).
// It fails the section as a bad input.
void report_unresolvable(const relocator& r, const char* name) {
  _quib_report("%pB(%pA+%#llx): unresolvable %s relocation against symbol `%s'", r.input, r.section,
               static_cast<unsigned long long>(r.rel->r_offset), r.howto->name, name);
}
bool missing_slot(relocator& r, const char* name) {
  report_unresolvable(r, name);
  quib_set_error(QUIB_ERR_BAD_VALUE);
  return false;
}
bool missing_slot(relocator& r) { return missing_slot(r, symbol_name(r)); }

// ---- GOT slots ----

// G of a plain GOT slot: its offset from the GOT symbol (the GOT writes
// the slot).  False: the symbol has no slot.
bool got_entry(relocator& r) {
  quib_section* got = r.htab->sections.got;
  // No plain slot either where the scan made the symbol's a TLS one.
  if (!got || r.tls_kind() == SPARC_TLS_GD || r.tls_kind() == SPARC_TLS_IE) return missing_slot(r);
  elf_got_plt* slot = r.got_slot();
  if (!slot || slot->offset == ELF_NO_OFFSET) return missing_slot(r);
  // A dynamic symbol's slot is the dynamic linker's to fill.
  if (r.h && r.h->needs.got_resolved) r.unresolved = false;
  r.g = slot->offset - r.got_base;
  return true;
}

// G of a TLS slot (GD pair, IE word or the LDM pair).  False: there is no slot.
bool tls_slot(relocator& r, uint64_t off) {
  if (!r.htab->sections.got || !r.htab->sections.rel_got || off == ELF_NO_OFFSET) return missing_slot(r);
  r.g = off - r.got_base;
  return true;
}

next_step tls_got(relocator& r) {
  r.set_type(sparc_choose_tls_reloc(r.link, r.input, r.type, r.local_or_static()));
  if (r.type == R_SPARC_REV32) return next_step::plain;
  if (r.tls_kind() == SPARC_TLS_IE) {
    if (r.type == R_SPARC_TLS_GD_HI22) r.set_type(R_SPARC_TLS_IE_HI22);
    if (r.type == R_SPARC_TLS_GD_LO10) r.set_type(R_SPARC_TLS_IE_LO10);
  }
  if (r.type == R_SPARC_TLS_LE_HIX22) return next_step::plain;
  if (r.type == R_SPARC_TLS_LE_LOX10) {
    r.put_word(r.rel->r_offset, r.word(r.rel->r_offset) | INSN_ADD_TO_XOR);
    return next_step::plain;
  }
  // A plain slot (the scan refused the symbol as both kinds) holds no TLS words.
  if (r.tls_kind() == SPARC_TLS_NORMAL) return missing_slot(r), next_step::fail;
  elf_got_plt* slot = r.got_slot();
  if (!slot) return missing_slot(r), next_step::fail;
  uint64_t off = slot->offset;
  // A dynamic symbol (one a shared object defines, say) is resolved at run
  // time through the slot's dynamic relocation.
  if (r.h && r.h->needs.got_resolved) r.unresolved = false;
  return tls_slot(r, off) ? next_step::plain : next_step::fail;
}

// ---- calls through "__tls_get_addr" ----

next_step call_tls_get_addr(relocator& r) {
  auto* h =
      sparc_followed(static_cast<elf_link_sym*>(quib_link_table_lookup(r.htab, "__tls_get_addr", false, false, true)));
  // Only a damaged input calls it without naming it.
  if (!h) return missing_slot(r, "__tls_get_addr"), next_step::fail;
  r.set_type(R_SPARC_WPLT30);
  r.h = h;
  quib_section* plt = r.htab->sections.plt;
  if (plt && h->plt.offset != ELF_NO_OFFSET)
    r.s = quib_section_output_address(plt) + h->plt.offset;
  else if (quib_link_sym_defined(h) && h->section)
    r.s = quib_section_output_address(h->section) + h->value;
  r.unresolved = false;
  return next_step::plain;
}

// The initial-exec form of a general-dynamic call: the call becomes the load
// of the offset, the delay slot the add of the thread pointer.
next_step gd_call_to_ie(relocator& r) {
  uint64_t o = r.rel->r_offset;
  uint32_t i = r.index;
  if (i + 1 < r.count) {
    elf_irela& next = r.relocs[i + 1];
    uint32_t insn = r.word(o + 4);
    if ((next.r_info & 0xff) == R_SPARC_TLS_GD_ADD && next.r_offset == o + 4 && (next.r_info >> 8) == r.symndx &&
        insn_rd(insn) == REG_O0) {
      r.put_word(o, insn | INSN_ADD_TO_LOAD);
      r.put_word(o + 4, INSN_ADD_G7_O0_O0);
      r.index++;  // the add is done with the call
      return next_step::done;
    }
  }
  r.put_word(o, r.word(o + 4));
  r.put_word(o + 4, INSN_ADD_G7_O0_O0);
  // What relocated the delay slot now relocates the moved instruction.
  for (uint32_t j = i + 1; j < r.count; j++)
    if (r.relocs[j].r_offset == o + 4) r.relocs[j].r_offset = o;
  return next_step::done;
}

next_step tls_rewrite(relocator& r) {
  bool executable = quib_link_executable(r.link);
  uint64_t o = r.rel->r_offset;
  if (r.kind->calc == sparc_calc::tls_gd_add) {
    uint8_t kind = r.tls_kind();
    if (!executable && kind != SPARC_TLS_IE) return next_step::done;
    uint32_t insn = r.word(o);
    if (executable && r.local_or_static())
      insn = with_rs1_g7(insn);  // general dynamic to local exec
    else
      insn |= INSN_ADD_TO_LOAD;  // general dynamic to initial exec
    r.put_word(o, insn);
    return next_step::done;
  }
  // R_SPARC_TLS_GD_CALL
  if (executable && r.local_or_static()) {
    r.put_word(o, SPARC_INSN_NOP);
    return next_step::done;
  }
  if (executable || r.tls_kind() == SPARC_TLS_IE) return gd_call_to_ie(r);
  return call_tls_get_addr(r);
}

// ---- dynamic relocations ----

// Whether a copy of the relocation as that type can be left to the dynamic
// linker; a shared object refuses one it could not apply (code built
// without -fPIC), naming the relocation as the input has it.
bool may_leave_to_dynamic_linker(relocator& r, uint32_t type) {
  if (r.link->output_kind != QUIB_OUTPUT_SHARED || sparc_has_dynamic_form(type)) return true;
  const reloc_howto* howto = sparc_howto_of(static_cast<uint32_t>(r.rel->r_info & 0xff));
  return _quib_fail(QUIB_ERR_BAD_VALUE,
                    "%pB: relocation %s against `%s' can not be used when making a shared object; recompile with -fPIC",
                    r.input, howto ? howto->name : r.howto->name, symbol_name(r));
}

// Copies the relocation into the output for the dynamic linker when it must;
// plain when the field is patched after all.
bool dyn_step(relocator& r, next_step* next) {
  *next = next_step::plain;
  quib_link_context* link = r.link;
  bool pic = quib_link_pic(link);
  if (!(r.section->flags & QUIB_SEC_ALLOC)) return true;
  if (r.bed->target_os == ELF_TARGET_OS_VXWORKS && pic && r.section->output_section &&
      strcmp(r.section->output_section->name, ".tls_vars") == 0)
    return true;
  sparc_link_sym* h = r.h;
  // What the sizing decided for the symbol: a local symbol's absolute
  // relocations are copied in position-independent output.
  bool pc_rel = r.howto->pc_rel;
  if (h ? !(pc_rel ? h->needs.copy_pc_relative : h->needs.copy_absolute) : !pic || pc_rel) return true;
  bool names_symbol = h && (pc_rel ? h->needs.copy_names_pc_relative : h->needs.copy_names_absolute);

  // The scan counts every relocation that is copied; one it did not count
  // (a PLT64 against a local symbol, say) comes from a damaged input.
  quib_section* sreloc = elf_section_extra(r.section).dynamic_reloc_section;
  if (!sreloc) return missing_slot(r);
  uint64_t out = elf_section_output_offset(r.output, link, r.section, r.rel->r_offset);
  bool skip = out == ELF_NO_OFFSET || out == ELF_NO_OFFSET - 1;
  bool patch_too = out == ELF_NO_OFFSET - 1;
  uint64_t where = quib_section_output_address(r.section) + out;
  uint32_t t = r.type;
  switch (t) {
    case R_SPARC_16:
    case R_SPARC_UA16:
      t = (where & 1) ? R_SPARC_UA16 : R_SPARC_16;
      break;
    case R_SPARC_32:
    case R_SPARC_UA32:
      t = (where & 3) ? R_SPARC_UA32 : R_SPARC_32;
      break;
    case R_SPARC_64:
    case R_SPARC_UA64:
      t = (where & 7) ? R_SPARC_UA64 : R_SPARC_64;
      break;
    case R_SPARC_DISP8:
    case R_SPARC_DISP16:
    case R_SPARC_DISP32:
    case R_SPARC_DISP64:
      if (!names_symbol) skip = patch_too = true;
      break;
    default:
      break;
  }
  elf_irela record{};
  int64_t addend = r.rel->r_addend;
  if (!skip && !may_leave_to_dynamic_linker(r, t)) return false;
  if (skip) {
    // An all-zero record fills the slot the sizing counted.
  } else if (names_symbol) {
    record = {where, r.htab->make_r_info(nullptr, static_cast<uint64_t>(h->dynsym_index), t), addend};
  } else if (t == R_SPARC_32) {
    record = {where, r.htab->make_r_info(nullptr, 0, R_SPARC_RELATIVE), static_cast<int64_t>(r.s) + addend};
  } else {
    quib_section* s = r.is_plt ? r.htab->sections.plt : (h ? (quib_link_sym_defined(h) ? h->section : nullptr) : r.sec);
    uint64_t index = 0;
    if (!s || (!quib_is_abs_section(s) && !s->owner)) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    if (!quib_is_abs_section(s)) {
      quib_section* os = s->output_section;
      index = os && os->format_data ? static_cast<uint64_t>(elf_section_data(os)->dynamic_index) : 0;
      quib_section* text = r.htab->text_index_section;
      if (index == 0 && text && text->format_data) index = static_cast<uint64_t>(elf_section_data(text)->dynamic_index);
      if (index == 0) {
        quib_assert(false);
        return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: probably compiled without -fPIC?", r.input);
      }
    }
    record = {where, r.htab->make_r_info(nullptr, index, t), static_cast<int64_t>(r.s) + addend};
  }
  r.copy_for_dynamic_linker(record);
  *next = patch_too ? next_step::plain : next_step::done;
  return true;
}

// ---- STT_GNU_IFUNC symbols ----

// The value of a relocation against an IFUNC symbol defined here.  False
// fails the section; *next says how the relocation goes on.
bool ifunc_value(relocator& r, next_step* next) {
  *next = next_step::plain;
  sparc_link_sym* h = r.h;
  if (r.type == R_SPARC_GOTDATA_OP) {
    *next = next_step::done;
    return true;
  }
  if (r.type == R_SPARC_GOTDATA_OP_HIX22) r.set_type(R_SPARC_GOT22);
  if (r.type == R_SPARC_GOTDATA_OP_LOX10) r.set_type(R_SPARC_GOT10);
  if (!(r.section->flags & QUIB_SEC_ALLOC) || h->plt.offset == ELF_NO_OFFSET) {
    elf_section_info* info = elf_section_data(r.section);
    if (info && info->own_hdr.sh_type == SHT_NOTE) {
      *next = next_step::dyn;  // a plain function for the note
      return true;
    }
    if ((r.section->flags & QUIB_SEC_DEBUGGING) && !(r.section->flags & QUIB_SEC_ALLOC)) {
      *next = next_step::done;
      return true;
    }
    return missing_slot(r);
  }
  quib_section* plt = r.htab->sections.plt ? r.htab->sections.plt : r.htab->sections.iplt;
  if (!plt) return missing_slot(r);
  uint64_t plt_address = quib_section_output_address(plt) + h->plt.offset;
  bool pic = quib_link_pic(r.link);
  switch (r.type) {
    case R_SPARC_32:
    case R_SPARC_64:
      if (h->needs.ifunc_copy) {
        quib_section* sreloc = elf_section_extra(r.section).dynamic_reloc_section;
        uint64_t out = elf_section_output_offset(r.output, r.link, r.section, r.rel->r_offset);
        if (!sreloc || out >= ELF_NO_OFFSET - 1) return missing_slot(r);
        uint64_t where = quib_section_output_address(r.section) + out;
        if (!h->needs.ifunc_copy_names)
          r.copy_for_dynamic_linker(
              {where, r.htab->make_r_info(nullptr, 0, R_SPARC_IRELATIVE), static_cast<int64_t>(r.s) + r.rel->r_addend});
        else
          r.copy_for_dynamic_linker(
              {where, r.htab->make_r_info(nullptr, static_cast<uint64_t>(h->dynsym_index), r.type), r.rel->r_addend});
        *next = next_step::done;
        return true;
      }
      r.s = plt_address;
      break;
    case R_SPARC_HI22:
    case R_SPARC_LO10:
      // An absolute PLT address cannot be had in position-independent output.
      if (pic) return missing_slot(r);
      [[fallthrough]];
    case R_SPARC_WDISP30:
    case R_SPARC_WPLT30:
      r.s = plt_address;
      break;
    default:
      if (r.kind->calc == sparc_calc::got_offset) {
        elf_got_plt* slot = r.got_slot();
        if (!r.htab->sections.got || slot->offset == ELF_NO_OFFSET) return missing_slot(r);
        r.g = slot->offset - r.got_base;
        break;
      }
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't handled by %s",
                        r.input, r.howto->name, symbol_name(r), "_quib_sparc_elf_relocate_section");
  }
  r.unresolved = false;
  return true;
}

// ---- the relocation kinds ----

next_step dispatch(relocator& r) {
  bool executable = quib_link_executable(r.link);
  uint64_t o = r.rel->r_offset;
  switch (r.kind->calc) {
    case sparc_calc::absolute:
    case sparc_calc::pc_relative:
      return next_step::dyn;
    case sparc_calc::got_offset:
      return got_entry(r) ? next_step::plain : next_step::fail;
    case sparc_calc::got_data_op:
      if (r.in_gotdata_reach()) {
        r.set_type(r.type == R_SPARC_GOTDATA_OP_HIX22 ? R_SPARC_GOTDATA_HIX22 : R_SPARC_GOTDATA_LOX10);
      } else if (!got_entry(r)) {
        return next_step::fail;
      }
      return next_step::plain;
    case sparc_calc::pc_address:
      // The GOT's own address is final: no copy for the dynamic linker.
      if (r.h && r.h == r.got_named()) return next_step::plain;
      return next_step::dyn;
    case sparc_calc::plt_call:
      if (r.h && r.h->plt.offset != ELF_NO_OFFSET && r.htab->sections.plt) {
        r.s = quib_section_output_address(r.htab->sections.plt) + r.h->plt.offset;
        r.unresolved = false;
      }
      return next_step::plain;
    case sparc_calc::plt_data:
      if (r.h && r.h->plt.offset != ELF_NO_OFFSET && r.htab->sections.plt) {
        r.s = quib_section_output_address(r.htab->sections.plt) + r.h->plt.offset;
        r.unresolved = false;
        r.is_plt = true;
      }
      r.set_type(r.type == R_SPARC_PLT32 ? R_SPARC_32 : R_SPARC_64);
      return next_step::dyn;
    case sparc_calc::tls_gd:
    case sparc_calc::tls_ie:
      return tls_got(r);
    case sparc_calc::tls_ldm:
      if (executable) {
        r.put_word(o, SPARC_INSN_NOP);
        return next_step::done;
      }
      if (!tls_slot(r, r.module_slot()->offset)) return next_step::fail;
      return next_step::plain;
    case sparc_calc::tls_ldm_add:
      if (executable) r.put_word(o, SPARC_INSN_NOP);
      return next_step::done;
    case sparc_calc::tls_ldm_call:
      if (executable) {
        r.put_word(o, INSN_CLEAR_O0);
        return next_step::done;
      }
      return call_tls_get_addr(r);
    case sparc_calc::tls_gd_add:
    case sparc_calc::tls_gd_call:
      return tls_rewrite(r);
    case sparc_calc::tls_ldo:
      if (executable) r.set_type(r.type == R_SPARC_TLS_LDO_HIX22 ? R_SPARC_TLS_LE_HIX22 : R_SPARC_TLS_LE_LOX10);
      return next_step::plain;
    case sparc_calc::tls_ldo_add:
      if (executable) r.put_word(o, with_rs1_g7(r.word(o)));
      return next_step::done;
    case sparc_calc::tls_ie_load:
      if (executable && r.local_or_static()) {
        uint32_t insn = r.word(o);
        uint32_t rs2 = insn & 0x1f;
        r.put_word(o, rs2 == insn_rd(insn) ? SPARC_INSN_NOP : (insn & 0x3e00001f) | 0x80100000);
      }
      return next_step::done;
    case sparc_calc::tls_ie_add:
      return next_step::done;
    case sparc_calc::tls_le:
      if (executable) {
        return next_step::plain;
      } else {
        uint64_t out = elf_section_output_offset(r.output, r.link, r.section, o);
        elf_irela record{};
        if (out < ELF_NO_OFFSET - 1 && !may_leave_to_dynamic_linker(r, r.type)) return next_step::fail;
        if (out < ELF_NO_OFFSET - 1)
          record = {quib_section_output_address(r.section) + out, r.htab->make_r_info(nullptr, 0, r.type),
                    static_cast<int64_t>(r.s - r.dtp) + r.rel->r_addend};
        r.copy_for_dynamic_linker(record);
        return next_step::done;
      }
    case sparc_calc::got_data:
    case sparc_calc::tls_dtpoff:
    case sparc_calc::none:
    case sparc_calc::got_data_load:
    case sparc_calc::vtable_inherit:
    case sparc_calc::vtable_entry:
      return next_step::plain;
  }
  return next_step::plain;
}

// ---- patching ----

// A call followed by a restore or a write of %o7 becomes a branch when the
// target is within a branch's reach; true when it did.
bool relax_call(relocator& r, uint64_t value) {
  uint64_t o = r.rel->r_offset;
  if (!r.in_contents(o, 8)) return false;
  uint32_t x = r.word(o), y = r.word(o + 4);
  if ((x >> 30) != 1 || (y >> 30) != 2) return false;
  uint32_t op3 = (y >> 19) & 0x3f;
  bool immediate = y & 0x2000;
  if (!(op3 == 0x3d || (insn_rd(y) == REG_O7 && (op3 & 0x28) == 0))) return false;
  if (insn_rs1(y) == REG_O7 || (!immediate && (y & 0x1f) == REG_O7)) return false;
  int64_t d = static_cast<int64_t>(value);
  if ((d & 3) != 0 || d < -0x800000 || d > 0x7fffff) return false;
  int64_t w = d >> 2;
  uint32_t top = static_cast<uint32_t>(w >> 18) & 0xf;
  bool v9 = elf_data(r.output) && (elf_data(r.output)->ehdr.e_flags & EF_SPARC_32PLUS);
  if ((top == 0 || top == 0xf) && v9)
    x = INSN_BA_PT_XCC | (static_cast<uint32_t>(w) & 0x7ffff);
  else
    x = INSN_BA | (static_cast<uint32_t>(w) & 0x3fffff);
  r.put_word(o, x);
  // or %o7,%g0,rd; call; or rd,%g0,%o7: with no call, %o7 needs no restoring.
  if (o >= 4) {
    uint32_t before = r.word(o - 4);
    uint32_t reg = insn_rs1(y);
    if ((y & ~(0x1fu << 14)) == 0x9e100000 && (before & ~(0x1fu << 25)) == 0x8013c000 && reg == insn_rd(before) &&
        reg != REG_G0 && reg != REG_O7)
      r.put_word(o + 4, SPARC_INSN_NOP);
  }
  return true;
}

// Writes the current relocation's value into its row's field, or relaxes the
// call it patches.
quib_reloc_status patch(relocator& r, uint64_t x) {
  const sparc_reloc_kind& kind = *r.kind;
  if (r.relax_calls && kind.field == sparc_field::disp30 &&
      (kind.calc == sparc_calc::pc_relative || kind.calc == sparc_calc::plt_call) && relax_call(r, x))
    return QUIB_RS_OK;
  return sparc_write_field(r.input, r.form, r.howto, kind, r.contents + r.rel->r_offset, x, sparc_overflow::row);
}

// Reports an overflow through the link client unless it is one the link lets pass.
bool report_status(relocator& r, quib_reloc_status status, bool discarded_offset) {
  if (status == QUIB_RS_OK) return true;
  if (status != QUIB_RS_OVERFLOW) internal_error();
  if ((r.type == R_SPARC_32 || r.type == R_SPARC_DISP32 || r.type == R_SPARC_UA32) &&
      (((r.section->flags & QUIB_SEC_DEBUGGING) && strcmp(r.section->name, ".stab") == 0) || discarded_offset))
    return true;
  if (r.h && r.h->state == QUIB_LINK_UNDEFWEAK && r.howto->pc_rel) return true;
  const char* name = nullptr;
  if (!r.h) {
    if (r.sym->st_name != 0) {
      name = elf_string_from_section(r.input, r.elf->symtab_hdr.sh_link, r.sym->st_name);
      if (!name) return false;
    }
    if (!name || !*name) name = r.sec ? r.sec->name : "";
  }
  quib_link_reloc_overflow(r.link, r.h, name, r.howto->name, 0, r.input, r.section, r.rel->r_offset);
  return true;
}

// The symbol and value of the current relocation; false fails the section.
bool find_symbol(relocator& r) {
  uint64_t first_global = r.first_global;
  bool relocatable = r.relocatable;
  if (r.symndx < first_global) {
    r.sym = &r.local_syms[r.symndx];
    r.sec = r.local_sections[r.symndx];
    // Outside merged sections a local's value is its section's address plus its own.
    if (!r.sec)
      r.s = r.sym->st_value;
    else if (r.sec->sec_info_type != QUIB_SEC_INFO_MERGE)
      r.s = quib_section_output_address(r.sec) + r.sym->st_value;
    else
      r.s = elf_local_sym_reloc_value(r.output, r.sym, &r.sec, r.rel);
    if (!relocatable && elf_st_type(r.sym->st_info) == ELF_STT_GNU_IFUNC) {
      sparc_link_sym* h = sparc_find_local_ifunc(r.htab, r.input, r.rel->r_info, false);
      if (!h) return missing_slot(r);
      h->section = r.sec;
      h->value = r.sym->st_value;
      r.h = h;
    }
    return true;
  }
  elf_link_sym** hashes = r.elf->link_symbols;
  if (!hashes || r.symndx >= r.symbol_count) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  quib_link_sym* entry = hashes[r.symndx - first_global];
  if (entry && r.unwrap_globals) entry = quib_unwrap_link_sym(r.link, r.input, entry);
  sparc_link_sym* h = sparc_followed(static_cast<elf_link_sym*>(entry));
  if (!h) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  r.h = h;
  if (quib_link_sym_defined(h)) {
    r.sec = h->section;
    if (!r.sec || !r.sec->output_section) {
      r.unresolved = true;
      r.s = 0;
    } else {
      r.s = h->value + r.sec->output_offset + r.sec->output_section->vma;
    }
  } else if (h->state == QUIB_LINK_UNDEFWEAK) {
    r.s = 0;
  } else if (r.link->unresolved_in_objects == 1 && elf_visibility(h->st_other) == ELF_VISIBILITY_DEFAULT) {
    r.s = 0;
  } else if (!relocatable) {
    bool error = (r.link->unresolved_in_objects == 2 && !r.link->unresolved_as_warnings) ||
                 elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT;
    quib_link_undefined_reference(r.link, h->string, r.input, r.section, r.rel->r_offset, error);
    r.s = r.section->output_section ? r.section->output_section->vma : 0;
  } else {
    r.s = 0;
  }
  return true;
}

// A relocation against a discarded section: its field is cleared and, in a
// relocatable link of debugging information, the relocation itself goes.
void clear_discarded(relocator& r) {
  uint64_t octets = r.rel->r_offset * quib_file_octets_per_byte(r.input, r.section);
  _quib_reloc_clear_field(r.howto, r.input, r.section, r.contents, octets);
  if (r.link->output_kind == QUIB_OUTPUT_RELOCATABLE && (r.section->flags & QUIB_SEC_DEBUGGING) &&
      r.section->output_section && r.section->output_section->format_data && r.section->format_data) {
    elf_ishdr* out_hdr = elf_single_reloc_header(r.section->output_section);
    elf_ishdr* in_hdr = elf_single_reloc_header(r.section);
    if (out_hdr && in_hdr && out_hdr->sh_size > out_hdr->sh_entsize) {
      out_hdr->sh_size -= out_hdr->sh_entsize;
      in_hdr->sh_size -= in_hdr->sh_entsize;
      memmove(r.rel, r.rel + 1, (r.count - r.index - 1) * sizeof(elf_irela));
      r.section->reloc_count--;
      r.count--;
      r.index--;  // the next relocation moved here
      return;
    }
  }
  r.rel->r_info = 0;
  r.rel->r_addend = 0;
}

// GOTDATA_OP: the load of the GOT slot becomes the add of the offset when the
// symbol is within reach of the GOT.
bool gotdata_op(relocator& r) {
  if (!r.in_gotdata_reach()) return true;
  uint64_t o = r.rel->r_offset;
  r.put_word(o, 0x80000000 | (r.word(o) & 0x3e07c01f));
  return true;
}

bool relocate_one(relocator& r) {
  uint32_t type = static_cast<uint32_t>(r.rel->r_info & 0xff);
  if (type >= SPARC_HOWTO_COUNT) {
    sparc_calc calc = sparc_kind_of(type).calc;
    if (calc == sparc_calc::vtable_inherit || calc == sparc_calc::vtable_entry) return true;
    return sparc_unsupported_reloc_at(r.input, r.section, r.rel->r_offset, type);
  }
  r.type = type;
  r.howto = &sparc_howto_table[type];
  r.kind = &sparc_kind_table[type];
  r.p = r.section_vma + r.rel->r_offset;
  r.symndx = r.rel->r_info >> 8;
  r.h = nullptr;
  r.sym = nullptr;
  r.sec = nullptr;
  // S is the symbol's (find_symbol); G is set by the step that chooses a
  // GOT slot, before a value of a GOT kind reads it.
  r.unresolved = false;
  r.is_plt = false;
  if (!find_symbol(r)) return false;
  if (is_discarded(r.sec)) {
    clear_discarded(r);
    return true;
  }
  if (r.relocatable) return true;
  // Every field and rewritten instruction lies inside the section.
  if (!r.in_contents(r.rel->r_offset, r.kind->extent))
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA+%#llx): %s relocation outside the section", r.input, r.section,
                      static_cast<unsigned long long>(r.rel->r_offset), r.howto->name);

  next_step next = next_step::dyn;
  if (r.h && r.h->elf_type == ELF_STT_GNU_IFUNC && r.h->obj_def && !ifunc_value(r, &next)) return false;
  if (next == next_step::dyn) {
    if (r.kind->calc == sparc_calc::got_data_load) return gotdata_op(r);
    next = dispatch(r);
  }
  if (next == next_step::fail) return false;
  if (next == next_step::dyn && !dyn_step(r, &next)) return false;
  // The steps decide the record; the dynamic relocations' side writes it.
  if (r.copies) {
    r.copies = false;
    if (!sparc_copy_dynamic_reloc(r.output, r.section, &r.dynreloc)) return missing_slot(r);
  }
  if (next == next_step::done) return true;

  if (r.type == R_SPARC_OLO10) {
    // Only 64-bit output can hold the combined offset.
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: %s relocation is not supported in 32-bit output", r.input,
                      r.howto->name);
  }
  uint64_t out =
      r.offsets_kept ? r.rel->r_offset : elf_section_output_offset(r.output, r.link, r.section, r.rel->r_offset);
  if (r.unresolved && !((r.section->flags & QUIB_SEC_DEBUGGING) && r.h && r.h->dyn_def) && out != ELF_NO_OFFSET)
    report_unresolvable(r, r.h ? r.h->string : "");
  r.a = static_cast<uint64_t>(r.rel->r_addend);
  return report_status(r, patch(r, sparc_value(r.kind->calc, r.howto->pc_rel, r)), out == ELF_NO_OFFSET);
}

}  // namespace

bool _quib_sparc_elf_relocate_section(quib* output, quib_link_context* link, quib* input, quib_section* section,
                                      uint8_t* contents, elf_irela* relocs, elf_isym* local_symbols,
                                      quib_section** local_sections) {
  sparc_link_table* htab = sparc_table_of(link);
  elf_file_data* elf = elf_data(input);
  if (!htab || !elf) return false;
  relocator r{};
  r.output = output;
  r.link = link;
  r.input = input;
  r.section = section;
  r.contents = contents;
  r.relocs = relocs;
  r.count = section->reloc_count;
  r.local_syms = local_symbols;
  r.local_sections = local_sections;
  r.htab = htab;
  r.bed = elf_backend_of(output);
  r.elf = elf;
  r.local_got = static_cast<elf_got_plt*>(elf->local_got_data);
  r.got_base = htab->got_sym && quib_link_sym_defined(htab->got_sym) ? htab->got_sym->value : 0;
  r.got = quib_link_sym_output_address(htab->got_sym);
  r.tp = sparc_thread_pointer(htab, output);
  r.dtp = htab->tls_section ? htab->tls_section->vma : 0;
  r.tls = htab->tls_section != nullptr;
  r.relocatable = link->output_kind == QUIB_OUTPUT_RELOCATABLE;
  r.limit = quib_section_limit(input, section);
  r.form = sparc_word_form_of(input);
  r.section_vma = quib_section_output_address(section);
  r.offsets_kept = elf_section_offsets_kept(section);
  sparc_section_data* info = sparc_section_info(section);
  r.relax_calls = info && info->relax_calls;
  r.unwrap_globals = link->wrap_table && (section->flags & QUIB_SEC_DEBUGGING);
  const elf_ishdr& symtab = elf->symtab_hdr;
  r.first_global = symtab.sh_info;
  r.symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  if (!r.bed) return false;
  for (r.index = 0; r.index < r.count; r.index++) {
    r.rel = &relocs[r.index];
    if (!relocate_one(r)) return false;
  }
  return true;
}

bool sparc_prepare_relax(quib*, quib_section* section, quib_link_context* link, bool* again) {
  *again = false;
  if (link->output_kind == QUIB_OUTPUT_RELOCATABLE) {
    // Only an explicit --relax is refused; a plain -r link has nothing to relax.
    if (link->relax_mode != 0) return true;
    quib_link_error_message(link, "%P%F: --relax and -r may not be used together\n");
    return false;
  }
  if (sparc_section_data* info = sparc_section_info(section)) info->relax_calls = 1;
  return true;
}

bool sparc_gotdata_offset_fits(quib_link_context* link, elf_link_sym* entry, uint64_t address) {
  if (!gotdata_binds_here(link, entry)) return false;
  sparc_link_table* htab = sparc_table_of(link);
  return htab && within_got_reach(address, quib_link_sym_output_address(htab->got_sym));
}

uint64_t sparc_thread_pointer_at(const quib_section* first, uint64_t size, uint64_t align) {
  uint64_t rounded = size + align - 1 < size ? ~uint64_t{0} : (size + align - 1) / align * align;
  return first->vma + rounded;
}

uint64_t sparc_thread_pointer(sparc_link_table* table, quib* output) {
  if (!table->tls_section) return 0;
  return sparc_thread_pointer_at(table->tls_section, table->tls_size, sparc_static_tls_align(elf_backend_of(output)));
}

uint64_t sparc_tp_offset(sparc_link_table* table, quib* output, uint64_t address) {
  return table->tls_section ? address - sparc_thread_pointer(table, output) : 0;
}
