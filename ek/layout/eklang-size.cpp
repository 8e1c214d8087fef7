// Sizing and address assignment: the assignment walker, the sizing walker with
// its padding and region bookkeeping, one sizing pass with the data-segment
// adjustment, the relaxation driver, the section "." belongs to, common
// allocation and the relro-section search.  The layout driver calls these.
#include "ek/layout/eklang-size.h"

#include <cstring>
#include <optional>
#include <unordered_set>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

namespace {

// Sizes and places the output sections. one_sizing_walk starts at dot 0 in the absolute section,
// and size_list dispatches each statement kind. Output sections take their start address from an
// address expression or their region, and input sections are placed with padding statements
// inserted before them for alignment. lang_size_pass runs one walk and then may run more to move
// the data segment or relro region. lang_relax_loop repeats assignments, lang_reset_sizes and a
// pass until no section asks to relax again, then makes a final pass that checks regions. The
// per-run size_state dedupes messages and tracks the list being sized.
constexpr const char* default_region_name = "*default*";

struct size_state {
  // Statements already told that their address is outside their region, so that
  // the repeated passes of one link say it once.
  std::unordered_set<const void*> reported_outside;
  // Likewise for the statements before which dot moved backwards; they are
  // told in the passes that check regions, the layout's last ones.
  std::unordered_set<const void*> reported_backwards;
  // The list being sized, so that a padding statement appended at its end or a
  // statement removed from its end moves its tail slot.
  lang_statement_list* sized_list = nullptr;
  // The map's common-symbols heading is printed once per run, before the first common line.
  bool common_header_printed = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_sizing : size_state {};

// Makes or releases this module's part of the run. sizing() needs it to exist.
void lang_size_run_part(ek_run* run, bool make) { ek_run_part(run->sizing, make); }

namespace {

// The per-run sizing state. It is reached only through the current run.
size_state& sizing() { return *ek_current_run->sizing; }

// octets_shift is log2 of the octets per byte in the section last passed to
// lang_compute_octets_shift. With a shift of 1, 8 octets are 4 bytes of address space.
uint64_t to_bytes(uint64_t octets) { return octets >> lang_layout().octets_shift; }
uint64_t to_octets(uint64_t bytes) { return bytes << lang_layout().octets_shift; }

// A value that cannot be aligned without carrying past 2^64 stays where it
// is: it is past every output's address space, and the address checks refuse
// the section there instead of finding it wrapped to 0.
uint64_t align_to_power(uint64_t value, uint32_t power) {
  // Powers of 0 or 64 and above leave the value unchanged. For example, 0x1001 with power 4
  // becomes 0x1010.
  if (power == 0 || power >= 64) return value;
  uint64_t mask = (uint64_t{1} << power) - 1;
  uint64_t aligned = (value + mask) & ~mask;
  // A sum that wrapped is smaller than value. This is how the carry past 2^64 is detected.
  return aligned < value ? value : aligned;
}

uint64_t align_down_to_power(uint64_t value, uint32_t power) {
  if (power == 0 || power >= 64) return value;
  // Clears the low bits, so 0x1017 with power 4 gives 0x1010.
  return value & ~((uint64_t{1} << power) - 1);
}

// Works for any step, not only powers of two; a step of 0 or 1 leaves the value unchanged. For
// example, 10 with step 4 gives 12.
uint64_t align_up(uint64_t value, uint64_t to) {
  if (to < 2) return value;
  uint64_t rest = value % to;
  return rest ? value + (to - rest) : value;
}

quib* output_file() { return ek_link_context().output; }
bool relocatable_link() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }

// A thread-local section without contents occupies no address space.
bool tls_without_contents(const quib_section* s) {
  // The section must have the thread-local flag and lack the contents flag.
  return (s->flags & (QUIB_SEC_THREAD_LOCAL | QUIB_SEC_HAS_CONTENTS)) == QUIB_SEC_THREAD_LOCAL;
}

bool fixed_size(const quib_section* s) { return (s->flags & QUIB_SEC_FIXED_SIZE) != 0; }

// A section that is neither allocated nor loaded (.comment, debugging, the
// orphans placed at address 0) takes no memory: the location counter the
// statements after it see is the one before it.
bool leaves_dot(const quib_section* s) {
  // Null and the absolute section never count as leaving dot, whatever their flags.
  return s && s != quib_abs_section && !(s->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD));
}

// The default region is recognised by its name only.
bool is_default_region(const lang_memory_region* r) { return r && strcmp(r->names.name, default_region_name) == 0; }

lang_memory_region* default_region() { return lang_region_lookup(default_region_name, false); }

// Whether the section still stands in the output file's section list.
bool in_output_list(const quib_section* s) {
  quib* out = output_file();
  if (!out || !s) return false;
  // A removed section no longer has a neighbour, or the file's head, pointing back at it.
  return s->prev ? s->prev->next == s : out->first_section == s;
}

// At least one byte's worth of octets.
uint64_t data_octets(uint64_t size) {
  // Rounds a size of less than one byte up to a full byte of octets. With a shift of 1, a 1-octet
  // BYTE takes 2 octets, one address unit.
  uint64_t byte = to_octets(1);
  return size < byte ? byte : size;
}

// A reloc statement with no howto takes no space.
uint64_t reloc_octets(const lang_reloc_statement* r) { return r->howto ? r->howto->field_bytes : 0; }

// ---- the assignment walker ----

bool names_end(const char* name) {
  while (*name == '_') ++name;
  return strcmp(name, "end") == 0;
}

// Walks the section's children from its vma and then leaves dot after the section. after_end
// records whether an end symbol was assigned before this section, for lang_section_for_dot.
// Ignored sections and sections that are neither allocated nor loaded leave the caller's dot
// unchanged.
bool assign_output_section(lang_output_section_statement* os, uint64_t* dot, bool* found_end) {
  os->after_end = *found_end;
  quib_section* o = os->output_section;
  lang_compute_octets_shift(o);
  uint64_t newdot = *dot;
  if (o) {
    if (!os->ignored && (o->flags & QUIB_SEC_ALLOC)) {
      lang_layout().current_section_for_dot = os;
      lang_layout().prefer_next_section = false;
    }
    newdot = o->vma;
  }
  if (!lang_do_assignments_1(os->children.head, os, &newdot, found_end)) return false;
  if (os->ignored || leaves_dot(o)) return true;
  if (o) {
    newdot = o->vma;
    // A thread-local section without contents adds to dot only in a relocatable link. The
    // overlay's update_dot_tree, if set, then moves dot further.
    if (!tls_without_contents(o) || relocatable_link()) newdot += to_bytes(o->size);
    if (os->update_dot_tree &&
        !exp_eval_with_dot(os->update_dot_tree, lang_layout().abs_output_section, quib_abs_section, &newdot))
      return false;
  }
  *dot = newdot;
  return true;
}

bool assign_statement(lang_assignment_statement* a, lang_output_section_statement* cos, uint64_t* dot,
                      bool* found_end) {
  lang_layout().current_assignment = a;
  exp_node* tree = a->exp;
  // An assert has no destination, so only real assignments are checked for "." and for end
  // symbols.
  if (tree->type.node_class != exp_assert) {
    const char* dst = tree->assign.dst;
    // Assigning "." outside any section makes lang_section_for_dot prefer the section that
    // follows.
    if (cos == lang_layout().abs_output_section && strcmp(dst, ".") == 0) lang_layout().prefer_next_section = true;
    if (names_end(dst)) *found_end = true;
  }
  // With no output section, the expression is evaluated as in the undefined section.
  quib_section* current = cos->output_section ? cos->output_section : quib_und_section;
  return exp_eval_with_dot(tree, cos, current, dot);
}

bool assign_data(lang_data_statement* d, lang_output_section_statement* cos, uint64_t* dot) {
  uint64_t at = *dot;
  if (!exp_eval_with_dot(d->exp, cos, quib_abs_section, &at)) return false;
  // A valid result is made absolute by adding its section's vma. An invalid result is tolerated
  // before the final phase and is fatal in it.
  if (exp_state().result.valid) {
    quib_section* s = exp_state().result.section;
    d->value = exp_state().result.value + (s ? s->vma : 0);
  } else if (exp_state().phase == phase_final) {
    return ek_fatal("%F%P: invalid data statement\n");
  }
  uint64_t size = lang_data_size(d->type);
  // An unknown data type here is an internal abort. Dot then advances by at least one byte.
  if (size == 0) ek_internal_abort(__FILE__, __LINE__, "lang_do_assignments_1");
  *dot += to_bytes(data_octets(size));
  return true;
}

// Like assign_data, except the addend is stored as it is and dot advances by the howto's field
// size.
bool assign_reloc(lang_reloc_statement* r, lang_output_section_statement* cos, uint64_t* dot) {
  uint64_t at = *dot;
  if (!exp_eval_with_dot(r->addend_exp, cos, quib_abs_section, &at)) return false;
  if (exp_state().result.valid)
    r->addend_value = exp_state().result.value;
  else if (exp_state().phase == phase_final)
    return ek_fatal("%F%P: invalid reloc statement\n");
  *dot += to_bytes(reloc_octets(r));
  return true;
}

// ---- the sizing walker ----

bool size_list(lang_statement_list* list, lang_statement** slot, lang_output_section_statement* os,
               lang_fill_pattern* fill, uint64_t* dot, bool* relax, bool check_regions);
bool size_children(lang_statement_list* list, lang_output_section_statement* os, lang_fill_pattern* fill, uint64_t* dot,
                   bool* relax, bool check_regions);

// False after the fatal form of the message.
bool warn_no_region(const lang_output_section_statement* s) {
  // check_section_addresses above 0 makes this fatal; otherwise it is a warning and sizing goes
  // on.
  if (ek_cmdline().check_section_addresses > 0)
    return ek_fatal("%F%P: error: no memory region specified for loadable section `%s'\n", s->output_section->name);
  ek_msg("%P: warning: no memory region specified for loadable section `%s'\n", s->output_section->name);
  return true;
}

// More than a lone "*default*" region is declared.
bool regions_declared() {
  lang_memory_region* first = lang_layout().memory_region_list;
  // A single region counts as declared only when it is not "*default*".
  return first && (first->next || !is_default_region(first));
}

// Empty after a fatal message.
std::optional<uint32_t> alignment_of(exp_node* align, lang_output_section_statement* s) {
  // No expression means no alignment, and a power of zero or below also gives 0.
  if (!align) return 0;
  std::optional<int32_t> power = exp_alignment_power(align, s, "section alignment");
  if (!power) return std::nullopt;
  return *power > 0 ? static_cast<uint32_t>(*power) : 0;
}

// The load address of a section without AT and without a load region, from the
// last section placed in its run region.
void follow_last_section(lang_output_section_statement* s, lang_memory_region* r, uint64_t dot, uint32_t align,
                         bool check_regions) {
  quib_section* o = s->output_section;
  lang_output_section_statement* last_os = r ? r->last_os : nullptr;
  if (!last_os || !last_os->output_section || !(o->flags & QUIB_SEC_ALLOC)) return;
  quib_section* last = last_os->output_section;
  // This case is a non-empty section that lies wholly below the last section's vma. Its lma is
  // left as its vma. The warning is given once per statement, only in region-checking passes and
  // only when the last section had its own load address.
  if (dot < last->vma && o->size != 0 && dot + to_bytes(o->size) <= last->vma) {
    // The section went backwards past the last one: its load address stays its address.
    if (last->lma != last->vma && check_regions && sizing().reported_backwards.insert(s).second)
      ek_msg("%P: warning: dot moved backwards before `%s'\n", s->name);
    return;
  }
  uint64_t lma = s->section_type == section_overlay ? last->lma + to_bytes(last->size) : o->vma + last->lma - last->vma;
  o->lma = align_to_power(lma, align);
}

void note_last_section(lang_output_section_statement* s, lang_memory_region* r, uint64_t dot) {
  quib_section* o = s->output_section;
  // Only sections placed in a run region, with no load region, in a non-relocatable link, are
  // tracked for follow_last_section.
  if (!r || s->load_region || relocatable_link()) return;
  bool track = s->section_type == section_first_overlay;
  if (!track && (o->flags & QUIB_SEC_ALLOC) && !tls_without_contents(o)) {
    quib_section* last = r->last_os ? r->last_os->output_section : nullptr;
    // An allocated section that occupies space becomes the new reference point if it is non-empty.
    // An empty one does so only if it is the first with its own lma, or if dot has reached the
    // last section's vma.
    track = o->size != 0 || (!r->last_os && o->lma != o->vma) || (r->last_os && last && dot >= last->vma);
  }
  if (track) r->last_os = s;
}

// Sizes the statement's section from *dot and moves *dot past it; false after a fatal message.
bool size_output_section_at(lang_output_section_statement* s, uint64_t* dot_io, bool* relax, bool check_regions) {
  lang_compute_octets_shift(s->output_section);
  if (s->constraint == constraint_disabled) return true;

  uint64_t& dot = *dot_io;
  if (s->address_exp) {
    uint64_t at = dot;
    if (!exp_eval_with_dot(s->address_exp, s, quib_abs_section, &at)) return false;
    if (exp_state().result.valid) {
      quib_section* base = exp_state().result.section;
      dot = exp_state().result.value + (base ? base->vma : 0);
    } else if (exp_state().phase != phase_mark) {
      ek_script_position pos = exp_position(s->address_exp);
      return ek_fatal("%F%P:%pS: non constant or forward reference address expression for section %s\n", &pos, s->name);
    }
  }
  quib_section* o = s->output_section;
  // A statement with no output section may still have moved dot through its address expression.
  if (!o) return true;

  bool absolute = o == quib_abs_section;
  uint64_t newdot = dot;
  uint64_t moved = 0;  // the alignment's push, for ALIGN_WITH_INPUT
  uint32_t align = 0;
  if (absolute) {
    if (o->vma != 0) ek_internal_error(__FILE__, __LINE__);
  } else {
    // Without an address, the section goes at its region's current address and aligns to its own
    // alignment power. A loadable section in the default region is given the region its flags
    // select. The no-region warning is given only in the first sizing iteration, when real regions
    // exist.
    if (!s->address_exp) {
      bool loadable = (o->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD)) != 0;
      if (!s->region || (loadable && is_default_region(s->region))) s->region = lang_region_by_flags(o);
      if (!s->ignored && (o->flags & QUIB_SEC_ALLOC) && !tls_without_contents(o) && !relocatable_link() &&
          check_regions && is_default_region(s->region) && regions_declared() && lang_layout().sizing_iteration == 1 &&
          !warn_no_region(s))
        return false;
      newdot = s->region->current;
      align = o->align_power;
    } else {
      // With an explicit address, only an ALIGN expression aligns the start.
      std::optional<uint32_t> power = alignment_of(s->section_alignment, s);
      if (!power) return false;
      align = *power;
    }
    if (align > 0) {
      uint64_t before = newdot;
      newdot = align_to_power(newdot, align);
      moved = newdot - before;
      uint64_t mask = align < 64 ? (uint64_t{1} << align) - 1 : ~uint64_t{0};
      // The warning is given in the first sizing iteration, or when the new start is not aligned
      // relative to last pass's vma. It is printed only with the section-alignment warning enabled
      // or an explicit address.
      bool report = moved != 0 && (lang_layout().sizing_iteration == 1 || ((newdot - o->vma) & mask) != 0);
      if (report && (ek_config().warn_section_align || s->address_exp))
        ek_msg("%P: warning: start of section %s changed by %ld\n", s->name, static_cast<int64_t>(moved));
    }
    // The load address starts equal to the run address. The load-address step below may change it.
    o->vma = newdot;
    o->lma = newdot;
    o->user_set_vma = 1;
    o->output_offset = 0;
  }

  if (!size_children(&s->children, s, s->fill, &newdot, relax, check_regions)) return false;

  s->address_processed = 1;
  if (absolute || s->ignored) {
    // An absolute or ignored section must end the walk of its children with size 0.
    if (o->size != 0) ek_internal_error(__FILE__, __LINE__);
  } else {
    dot = o->vma;
    uint64_t end = dot + to_bytes(o->size);
    // The end is rounded up to block_value, then the size is rewritten unless it is fixed.
    end = align_up(end, s->block_value);
    if (!fixed_size(o)) o->size = to_octets(end - o->vma);
  }

  lang_memory_region* run = s->region ? s->region : default_region();
  if (!absolute) {
    // AT wins over a load region, which wins over following the last section.
    if (s->load_base) {
      std::optional<uint64_t> lma = exp_absolute_value(s->load_base, 0, "load base");
      if (!lma) return false;
      o->lma = *lma;
    } else if (s->load_region) {
      uint64_t lma = s->load_region->current;
      // ALIGN_WITH_INPUT pushes the lma by the same amount the alignment pushed the vma. If the
      // vma moved from 0x1003 to 0x1010, a load region at 0x8003 gives 0x8010. Otherwise the lma
      // is aligned separately: with the run alignment when both regions are the same, or else with
      // the ALIGN expression only.
      if (s->align_load_with_input) {
        lma += moved;
      } else {
        std::optional<uint32_t> load_align = align;
        if (s->load_region != s->region) load_align = alignment_of(s->section_alignment, s);
        if (!load_align) return false;
        lma = align_to_power(lma, *load_align);
      }
      o->lma = lma;
    } else {
      follow_last_section(s, run, dot, align, check_regions);
    }
    note_last_section(s, run, dot);
  }
  s->load_address_processed = 1;

  if (absolute || s->ignored) return true;
  // Dot moves past the section. A thread-local section without contents adds no space outside a
  // relocatable link.
  if (!tls_without_contents(o) || relocatable_link()) dot += to_bytes(o->size);
  if (s->update_dot_tree && !exp_eval_with_dot(s->update_dot_tree, s, quib_abs_section, &dot)) return false;

  // A region's current address moves only for allocated or loaded sections. It is checked against
  // the region's bounds only in passes that check regions.
  if (s->region && (o->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD))) {
    s->region->current = dot;
    if (check_regions) lang_region_check(s, s->region, s->address_exp, o->vma);
  }
  // The load region advances to the end of the load image when it is separate from the run region.
  if (s->load_region && s->load_region != s->region && ((o->flags & QUIB_SEC_LOAD) || s->align_load_with_input)) {
    s->load_region->current = o->lma + to_bytes(o->size);
    if (check_regions) lang_region_check(s, s->load_region, nullptr, o->lma);
  }
  return true;
}

// Sizes into a copy of dot. Sections that leave dot do not pass the advanced copy back to the
// caller.
bool size_output_section(lang_output_section_statement* s, uint64_t* dot, bool* relax, bool check_regions) {
  uint64_t after = *dot;
  if (!size_output_section_at(s, &after, relax, check_regions)) return false;
  if (!leaves_dot(s->output_section)) *dot = after;
  return true;
}

// What an input section statement asks of its list.
enum input_outcome { input_kept, input_removed, input_failed };

// Places one input section at dot and grows the output section to cover it. It reports whether the
// list keeps the statement, drops it or must stop. With relax set, it first lets the library relax
// the section and records in *relax whether another trip is needed.
input_outcome size_input_section(lang_input_section_statement* is, lang_statement** slot, lang_statement* owner,
                                 lang_output_section_statement* os, lang_fill_pattern* fill, uint64_t* dot,
                                 bool* relax) {
  quib_section* i = is->section;
  quib_section* o = os->output_section;
  if (relax) {
    bool again = false;
    if (!quib_link_relax_section(i->owner, i, &ek_link_context(), &again)) {
      // A fatal report of the library's own (through the link client) has said why.
      if (!ek_link_ended()) (void)ek_fatal("%F%P: can't relax section: %E\n");
      return input_failed;
    }
    // The library's own fatal report ends the link as well: only the link's
    // state tells, the relaxation's result does not.
    if (ek_link_ended()) return input_failed;
    if (again) *relax = true;
  }
  bool non_contiguous = ek_link_context().non_contiguous_regions;
  // With non-contiguous regions, a section already placed in another output section is dropped
  // from this list.
  if (non_contiguous && quib_section_extra_of(i).already_assigned && quib_section_extra_of(i).already_assigned != o)
    return input_removed;

  // A just-symbols section keeps its own address, expressed as an offset from the output section.
  if (i->sec_info_type == QUIB_SEC_INFO_JUST_SYMS) {
    i->output_offset = i->vma - o->vma;
    return input_kept;
  }
  // An excluded section, or one in an ignored output section, gets an offset at dot but adds no
  // size.
  if ((i->flags & QUIB_SEC_EXCLUDE) || os->ignored) {
    i->output_offset = *dot - o->vma;
    return input_kept;
  }
  // SUBALIGN replaces the input section's alignment when the power is zero or more. The output
  // section then takes the largest alignment of its inputs.
  if (os->subsection_alignment) {
    std::optional<int32_t> power = exp_alignment_power(os->subsection_alignment, os, "subsection alignment");
    if (!power) return input_failed;
    if (*power >= 0) i->align_power = static_cast<uint32_t>(*power);
  }
  if (o->align_power < i->align_power) o->align_power = i->align_power;
  uint64_t aligned = align_to_power(*dot, i->align_power);
  // The gap up to the aligned dot becomes a padding statement at the slot before this section. For
  // example, dot 0x1004 with power 3 moves to 0x1008 and pads 4 bytes.
  if (aligned != *dot) {
    lang_size_padding(slot, owner, fill, to_octets(aligned - *dot), o, *dot);
    *dot = aligned;
  }

  if (non_contiguous && os->region) {
    lang_memory_region* r = os->region;
    uint64_t end = r->origin + r->length;
    // A section that would cross the region's end is dropped here, and dot goes to the region's
    // end. Linker-created sections and sections whose size changed since the last reset are fatal
    // instead.
    if (*dot + to_bytes(i->size) > end) {
      if (i->flags & QUIB_SEC_LINKER_CREATED) {
        (void)ek_fatal("%F%P: Output section `%pA' not large enough for the linker-created stubs section `%pA'.\n", o,
                       i);
        return input_failed;
      }
      if (i->raw_size != 0 && i->raw_size != i->size) {
        (void)ek_fatal(
            "%F%P: Relaxation not supported with --enable-non-contiguous-regions (section `%pA' would overflow "
            "`%pA' after it changed size).\n",
            i, o);
        return input_failed;
      }
      i->output_section = nullptr;
      *dot = end;
      return input_removed;
    }
  }

  // The section lands at dot and dot moves past it. Under non-contiguous regions the placement is
  // recorded so that other output sections drop it.
  i->output_offset = *dot - o->vma;
  *dot += to_bytes(i->size);
  if (!fixed_size(o)) o->size = to_octets(*dot - o->vma);
  if (non_contiguous) {
    quib_section_extra_for(i)->already_assigned = o;
    i->output_section = o;
  }
  return input_kept;
}

// The data segment has one start and one relro end: a script that names
// either in a second assignment is at fault.
bool note_data_segment_statement(lang_assignment_statement** slot, lang_assignment_statement* a, const char* what) {
  if (*slot && *slot != a) {
    ek_script_position pos = exp_position(a->exp);
    return ek_fatal("%F%P:%pS: %s used in more than one assignment\n", &pos, what);
  }
  *slot = a;
  return true;
}

// Sets *pad to the padding statement inserted after the assignment, or none;
// false after a fatal message.
bool size_assignment(lang_assignment_statement* a, lang_output_section_statement* os, lang_fill_pattern* fill,
                     uint64_t* dot, lang_statement** pad_out) {
  *pad_out = nullptr;
  uint64_t newdot = *dot;
  exp_node* tree = a->exp;
  exp_state().dataseg.relro = 0;
  if (!exp_eval_with_dot(tree, os, os->output_section, &newdot)) return false;
  if (exp_state().dataseg.relro == 1) {
    if (!note_data_segment_statement(&lang_layout().relro_start_statement, a, "DATA_SEGMENT_ALIGN")) return false;
  } else if (exp_state().dataseg.relro == 2) {
    if (!note_data_segment_statement(&lang_layout().relro_end_statement, a, "DATA_SEGMENT_RELRO_END")) return false;
  }
  int32_t kind = tree->type.node_class;
  if ((kind == exp_assignment || kind == exp_provided) && strcmp(tree->assign.dst, ".") != 0) os->assigns_symbols = 1;

  lang_statement* pad = nullptr;
  if (!os->ignored) {
    // At the top level, the default region follows dot. Inside a section, a move of dot becomes a
    // padding statement after the assignment. For example, ". = . + 0x10" pads 0x10 bytes and
    // makes the section allocated unless it is NOALLOC.
    if (os == lang_layout().abs_output_section) {
      default_region()->current = newdot;
    } else if (newdot != *dot) {
      quib_section* o = os->output_section;
      lang_size_padding(&a->next, lang_node(a), fill, to_octets(newdot - *dot), o, *dot);
      pad = a->next;
      if (os->section_type != section_noalloc) o->flags |= QUIB_SEC_ALLOC;
    }
  }
  *dot = newdot;
  *pad_out = pad;
  return true;
}

// Records the offset and output section, then advances dot by the type's size. The value itself
// comes from assign_data.
bool size_data(lang_data_statement* d, lang_output_section_statement* os, uint64_t* dot) {
  quib_section* o = os->output_section;
  d->output_offset = *dot - o->vma;
  d->output_section = o;
  uint64_t at = *dot;
  if (!exp_eval_with_dot(d->exp, os, quib_abs_section, &at)) return false;
  uint64_t size = lang_data_size(d->type);
  if (size == 0) ek_internal_abort(__FILE__, __LINE__, "lang_size_sections_1");
  *dot += to_bytes(data_octets(size));
  if (!fixed_size(o)) o->size = to_octets(*dot - o->vma);
  return true;
}

// Dot moves by the howto's field size, and the section grows to reach dot unless its size is
// fixed.
void size_reloc(lang_reloc_statement* r, lang_output_section_statement* os, uint64_t* dot) {
  quib_section* o = os->output_section;
  r->output_offset = *dot - o->vma;
  r->output_section = o;
  *dot += to_bytes(reloc_octets(r));
  if (!fixed_size(o)) o->size = to_octets(*dot - o->vma);
}

bool size_children(lang_statement_list* list, lang_output_section_statement* os, lang_fill_pattern* fill, uint64_t* dot,
                   bool* relax, bool check_regions) {
  // A nested list becomes sized_list while it is walked. The outer one is restored afterwards so
  // its tail fixups still apply.
  lang_statement_list* saved = sizing().sized_list;
  bool sized = size_list(list, &list->head, os, fill, dot, relax, check_regions);
  sizing().sized_list = saved;
  return sized;
}

// Sizes the list's statements from *dot on, moving *dot; false after a fatal message.
bool size_list(lang_statement_list* list, lang_statement** slot, lang_output_section_statement* os,
               lang_fill_pattern* fill, uint64_t* dot_io, bool* relax, bool check_regions) {
  sizing().sized_list = list;
  uint64_t& dot = *dot_io;
  lang_statement* owner = nullptr;  // the statement whose link slot is; none at the head
  lang_statement** prev = slot;
  for (lang_statement* s = *prev; s; s = *prev) {
    switch (s->kind) {
      case stmt_output_section:
        if (!size_output_section(lang_record<lang_output_section_statement>(s), &dot, relax, check_regions))
          return false;
        sizing().sized_list = list;
        break;
      case stmt_constructors:
        // The constructors list is sized where its marker stands, inside that marker's output
        // section.
        if (!size_children(&lang_layout().constructors_list, os, fill, &dot, relax, check_regions)) return false;
        break;
      case stmt_group:
        if (!size_children(&lang_record<lang_group_statement>(s)->children, os, fill, &dot, relax, check_regions))
          return false;
        break;
      case stmt_wild:
        if (!size_children(&lang_record<lang_wild_statement>(s)->children, os, fill, &dot, relax, check_regions))
          return false;
        break;
      case stmt_object_symbols:
        ek_link_context().object_symbols_section = os->output_section;
        if (os->output_section) os->output_section->flags |= QUIB_SEC_KEEP;
        break;
      case stmt_data:
        if (!size_data(lang_record<lang_data_statement>(s), os, &dot)) return false;
        break;
      case stmt_reloc:
        size_reloc(lang_record<lang_reloc_statement>(s), os, &dot);
        break;
      case stmt_fill: {
        auto* f = lang_record<lang_fill_statement>(s);
        f->output_section = os->output_section;
        fill = f->fill;
        break;
      }
      case stmt_padding: {
        auto* p = lang_record<lang_padding_statement>(s);
        // Padding from earlier passes starts at size 0. A following input section or assignment
        // that needs it resizes it through lang_size_padding.
        p->size = 0;
        p->output_offset = dot - (os->output_section ? os->output_section->vma : 0);
        break;
      }
      case stmt_input_section: {
        auto* is = lang_record<lang_input_section_statement>(s);
        input_outcome outcome = size_input_section(is, prev, owner, os, fill, &dot, relax);
        if (outcome == input_failed) return false;
        if (outcome == input_removed) {
          *prev = s->next;
          if (list && list->tail == &s->next) list->tail = prev;
          continue;
        }
        break;
      }
      case stmt_assignment: {
        lang_statement* pad = nullptr;
        if (!size_assignment(lang_record<lang_assignment_statement>(s), os, fill, &dot, &pad)) return false;
        if (pad) {
          // The padding belongs to this pass already: the walk goes on after it.
          owner = pad;
          prev = &pad->next;
          continue;
        }
        break;
      }
      case stmt_address:
      case stmt_input_file:
      case stmt_insert:
      case stmt_output:
      case stmt_target:
        break;
      default:
        ek_internal_error(__FILE__, __LINE__);
    }
    owner = s;
    prev = &s->next;
  }
  return true;
}

// One walk of the whole tree; passes outside phase_mark count as sizing passes.
bool one_sizing_walk(bool* relax, bool check_regions) {
  // Every walk counts as a statement iteration. Walks in the marking phase do not count as sizing
  // iterations, which gate the first-iteration warnings.
  ++lang_layout().statement_iteration;
  if (exp_state().phase != phase_mark) ++lang_layout().sizing_iteration;
  lang_statement_list* saved = sizing().sized_list;
  uint64_t dot = 0;
  bool sized = size_list(&lang_layout().statement_list, &lang_layout().statement_list.head,
                         lang_layout().abs_output_section, nullptr, &dot, relax, check_regions);
  sizing().sized_list = saved;
  return sized;
}

// Moves the relro segment up so that its end falls on a relro page boundary.
bool adjust_relro(bool* relax, bool check_regions) {
  // The relro end is rounded up to relropagesize, so 0x2345 with 0x1000 pages becomes 0x3000. The
  // loop then works back from the last section, subtracting the sizes of the allocated sections
  // between base and the relro limit and aligning down each time. This gives the base that would
  // make those sections end on that boundary.
  exp_dataseg_state& d = exp_state().dataseg;
  uint64_t relro_end = align_up(d.relro_end, d.relropagesize);
  uint64_t desired = relro_end - d.relro_offset;
  uint64_t limit = d.relro_end - d.relro_offset;
  if (quib* out = output_file()) {
    for (quib_section* sec = out->last_section; sec; sec = sec->prev) {
      if (!(sec->flags & QUIB_SEC_ALLOC) || sec->vma < d.base || sec->vma >= limit) continue;
      if (!tls_without_contents(sec)) desired -= to_bytes(sec->size);
      desired = align_down_to_power(desired, sec->align_power);
    }
  }
  d.phase = dataseg_relro_adjust;
  if (desired < d.base) ek_internal_error(__FILE__, __LINE__);
  uint64_t old_base = d.base;
  d.base = desired;
  lang_reset_sizes();
  if (!one_sizing_walk(relax, check_regions)) return false;
  // The relayout is checked: if the relro end went past the rounded boundary, the old base is
  // restored and the original layout is remade.
  if (d.relro_end > relro_end) {
    // Moving made the relro end cross the next boundary: keep the first layout.
    d.base = old_base;
    lang_reset_sizes();
    return one_sizing_walk(relax, check_regions);
  }
  return true;
}

// Without relro: moves the data segment when that saves a common page.
bool adjust_data_segment(bool* relax, bool check_regions) {
  exp_dataseg_state& d = exp_state().dataseg;
  uint64_t page = d.commonpagesize;
  if (page != 0) {
    // first is the space from base up to the next page boundary, and last is end's offset into its
    // page. With base 0x10f00, end 0x12080 and 0x1000 pages, these are 0x100 and 0x80. They span
    // different pages and sum to at most a page, so the segment is moved and sized again.
    uint64_t first = (0 - d.base) % page;
    uint64_t last = d.end % page;
    if (first != 0 && last != 0 && d.base / page != d.end / page && first + last <= page) {
      d.phase = dataseg_adjust;
      lang_reset_sizes();
      return one_sizing_walk(relax, check_regions);
    }
  }
  d.phase = dataseg_done;
  return true;
}

// ---- relro sections ----

// True when the walk reached lang_layout.relro_end_statement.
bool find_relro(lang_statement* s, bool* found) {
  // The walk stops once found is set. An allocated, non-empty input section in a live output
  // section sets it. Reaching the relro end statement first returns true with found unset.
  for (; s && !*found; s = s->next) {
    if (s == lang_node(lang_layout().relro_end_statement)) return true;
    switch (s->kind) {
      case stmt_output_section: {
        auto* os = lang_record<lang_output_section_statement>(s);
        if (find_relro(os->children.head, found)) return true;
        break;
      }
      case stmt_group:
        if (find_relro(lang_record<lang_group_statement>(s)->children.head, found)) return true;
        break;
      case stmt_constructors:
        if (find_relro(lang_layout().constructors_list.head, found)) return true;
        break;
      case stmt_wild:
        for (lang_statement* c = lang_record<lang_wild_statement>(s)->children.head; c; c = c->next) {
          if (c->kind != stmt_input_section) continue;
          quib_section* i = lang_record<lang_input_section_statement>(c)->section;
          quib_section* o = i ? i->output_section : nullptr;
          if (!o || !in_output_list(o) || (o->flags & QUIB_SEC_EXCLUDE)) continue;
          // Output sizes are not known yet when this runs: the input section's own count.
          if ((i->flags & QUIB_SEC_ALLOC) && !tls_without_contents(i) && i->size != 0) {
            *found = true;
            return false;
          }
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// ---- commons ----

// One walk of the commons: the walk stops at a failure, which it keeps.
struct common_walk {
  uint32_t filter;
  bool failed;
};

// Returning false stops the table walk, and failed remembers why.
bool allocate_one_common(quib_link_sym* entry, void* data) {
  auto* walk = static_cast<common_walk*>(data);
  if (lang_allocate_common(entry, walk->filter)) return true;
  walk->failed = true;
  return false;
}

// Runs one table walk with the filter. It reports false when any common could not be allocated.
bool walk_commons(uint32_t filter) {
  common_walk walk{filter, false};
  quib_link_table_walk(ek_link_context().link_table, allocate_one_common, &walk);
  return !walk.failed;
}

// Writes one map line: the name, demangled when possible; the size in hex at column 20, or on a
// new line when the name is longer than 18; then the file. A 3-character name is followed by 17
// spaces.
void print_common_line(const char* name, uint64_t size, const quib* file) {
  if (!sizing().common_header_printed) {
    ek_msg_map("\nAllocating common symbols\n");
    ek_msg_map("Common symbol       size              file\n\n");
    sizing().common_header_printed = true;
  }
  char* demangled = ek_msg_demangle(name);
  const char* shown = demangled ? demangled : name;
  ek_msg_map("%s", shown);
  size_t length = strlen(shown);
  free(demangled);
  if (length > 18) {
    ek_print_newline();
    length = 0;
  }
  char hex[20];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size));
  fprintf(ek_config().map_file, "%*s0x%-16s", static_cast<int>(20 - length), "", hex);
  ek_msg_map("%pB\n", file);
}

}  // namespace

// ---- public walks ----

void lang_compute_octets_shift(quib_section* section) {
  // Octets per byte must be a power of two, and the shift is its log2: 2 gives 1 and 4 gives 2.
  // With no output file or no architecture, the shift is 0.
  quib* out = output_file();
  if (!out || !out->arch) {
    lang_layout().octets_shift = 0;
    return;
  }
  uint32_t n = quib_file_octets_per_byte(out, section);
  if (n == 0 || (n & (n - 1)) != 0) ek_internal_error(__FILE__, __LINE__);
  lang_layout().octets_shift = static_cast<uint32_t>(__builtin_ctz(n));
}

// Evaluates assignments and data in tree order, advancing dot by the sizes the last sizing pass
// left behind. It places nothing and inserts no padding. Excluded input sections do not advance
// dot.
bool lang_do_assignments_1(lang_statement* first, lang_output_section_statement* os, uint64_t* dot_io,
                           bool* found_end) {
  uint64_t& dot = *dot_io;
  for (lang_statement* s = first; s; s = s->next) {
    switch (s->kind) {
      case stmt_output_section:
        if (!assign_output_section(lang_record<lang_output_section_statement>(s), &dot, found_end)) return false;
        break;
      case stmt_assignment:
        if (!assign_statement(lang_record<lang_assignment_statement>(s), os, &dot, found_end)) return false;
        break;
      case stmt_data:
        if (!assign_data(lang_record<lang_data_statement>(s), os, &dot)) return false;
        break;
      case stmt_reloc:
        if (!assign_reloc(lang_record<lang_reloc_statement>(s), os, &dot)) return false;
        break;
      case stmt_input_section: {
        quib_section* i = lang_record<lang_input_section_statement>(s)->section;
        if (!(i->flags & QUIB_SEC_EXCLUDE)) dot += to_bytes(i->size);
        break;
      }
      case stmt_padding:
        dot += to_bytes(lang_record<lang_padding_statement>(s)->size);
        break;
      case stmt_group:
        if (!lang_do_assignments_1(lang_record<lang_group_statement>(s)->children.head, os, &dot, found_end))
          return false;
        break;
      case stmt_wild:
        if (!lang_do_assignments_1(lang_record<lang_wild_statement>(s)->children.head, os, &dot, found_end))
          return false;
        break;
      case stmt_constructors:
        if (!lang_do_assignments_1(lang_layout().constructors_list.head, os, &dot, found_end)) return false;
        break;
      case stmt_fill:
      case stmt_address:
      case stmt_input_file:
      case stmt_insert:
      case stmt_output:
      case stmt_target:
      case stmt_object_symbols:
        break;
      default:
        ek_internal_error(__FILE__, __LINE__);
    }
  }
  return true;
}

// Starts a new assignment walk from dot 0. The tracking of the section for dot is cleared first,
// so earlier walks do not leak into this one.
bool lang_do_assignments(int32_t phase) {
  lang_layout().current_section_for_dot = nullptr;
  lang_layout().prefer_next_section = false;
  exp_state().phase = phase;
  bool found_end = false;
  uint64_t dot = 0;
  return lang_do_assignments_1(lang_layout().statement_list.head, lang_layout().abs_output_section, &dot, &found_end);
}

bool lang_size_sections_1(lang_statement** slot, lang_output_section_statement* os, lang_fill_pattern* fill,
                          uint64_t* dot, bool* relax, bool check_regions) {
  lang_statement_list* saved = sizing().sized_list;
  // A sized_list is given only for the top-level list. For other slots it is null, so tail fixups
  // are skipped.
  lang_statement_list* list = slot == &lang_layout().statement_list.head ? &lang_layout().statement_list : nullptr;
  bool sized = size_list(list, slot, os, fill, dot, relax, check_regions);
  sizing().sized_list = saved;
  return sized;
}

bool lang_size_whole_tree(bool* relax, bool check_regions) { return one_sizing_walk(relax, check_regions); }

// Runs one sizing walk in the allocating phase. If a data segment end was seen, it then adjusts
// either the relro region, when relro is on and has an end, or the data segment. The relro bounds
// are published to the link context afterwards.
bool lang_size_pass(bool* relax, bool check_regions) {
  exp_state().phase = phase_allocating;
  exp_state().dataseg.phase = dataseg_none;
  if (!one_sizing_walk(relax, check_regions)) return false;
  exp_dataseg_state& d = exp_state().dataseg;
  if (d.phase != dataseg_end_seen) {
    d.phase = dataseg_done;
    return true;
  }
  bool relro = ek_link_context().relro && d.relro_end != 0;
  if (relro ? !adjust_relro(relax, check_regions) : !adjust_data_segment(relax, check_regions)) return false;
  if (relro) {
    ek_link_context().relro_start = d.base;
    ek_link_context().relro_end = d.relro_end;
  }
  return true;
}

// Must run before each sizing walk. Regions restart at their origins, and the processed flags are
// cleared. Every section's size is saved in raw_size, which the non-contiguous check compares
// against, and then zeroed unless fixed.
void lang_reset_sizes() {
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next) {
    r->current = r->origin;
    r->last_os = nullptr;
  }
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    os->address_processed = 0;
    os->load_address_processed = 0;
  }
  if (quib* out = output_file())
    for (quib_section* s = out->first_section; s; s = s->next) {
      s->raw_size = s->size;
      if (!fixed_size(s)) s->size = 0;
    }
}

// A relocatable link relaxes only when --relax asked for it.
static bool relaxation_enabled() {
  // A mode of 2 or more turns relaxation off. Below that, non-relocatable links relax, and
  // relocatable links relax only in mode 0.
  int32_t mode = ek_link_context().relax_mode;
  if (mode >= 2) return false;
  return !relocatable_link() || mode == 0;
}

bool lang_relax_loop(bool need_layout) {
  if (relaxation_enabled() || ek_link_context().packed_relative_relocs) {
    int32_t passes = ek_link_context().relax_passes;
    // The count becomes the index of the pass under way, for the target's use.
    ek_link_context().relax_passes = 0;
    // Each pass repeats trips of assigning, resetting and sizing without region checks until no
    // section asks for another trip. With 2 passes, relax_passes reads 0 and then 1 during them
    // and ends at 2 again.
    for (int32_t i = 0; i < passes; ++i) {
      ek_link_context().relax_trip = -1;
      bool again = false;
      do {
        ++ek_link_context().relax_trip;
        if (!lang_do_assignments(phase_assigning)) return false;
        lang_reset_sizes();
        again = false;
        if (!lang_size_pass(&again, false)) return false;
      } while (again);
      ++ek_link_context().relax_passes;
    }
    need_layout = true;
  }
  // The last layout checks regions and does not relax.
  if (need_layout) {
    if (!lang_do_assignments(phase_assigning)) return false;
    lang_reset_sizes();
    return lang_size_pass(nullptr, true);
  }
  return true;
}

// Sets the padding at slot to size octets, with its offset at dot. Padding already owned by owner,
// or sitting at slot, for the same output section is reused. Otherwise a new one is inserted, with
// an empty fill when none is given. If the new padding ends the sized list, the list's tail moves
// to it.
void lang_size_padding(lang_statement** slot, lang_statement* owner, lang_fill_pattern* fill, uint64_t size,
                       quib_section* output_section, uint64_t dot) {
  lang_padding_statement* pad = nullptr;
  auto padding_of = [output_section](lang_statement* s) -> lang_padding_statement* {
    if (!s || s->kind != stmt_padding) return nullptr;
    auto* p = lang_record<lang_padding_statement>(s);
    return p->output_section == output_section ? p : nullptr;
  };
  pad = padding_of(owner);
  if (!pad) pad = padding_of(*slot);
  if (!pad) {
    pad = static_cast<lang_padding_statement*>(lang_pool_alloc(sizeof(lang_padding_statement)));
    memset(static_cast<void*>(pad), 0, sizeof *pad);
    pad->kind = stmt_padding;
    pad->output_section = output_section;
    if (!fill) {
      fill = static_cast<lang_fill_pattern*>(lang_pool_alloc(sizeof(lang_fill_pattern)));
      fill->size = 0;
    }
    pad->fill = fill;
    pad->next = *slot;
    *slot = lang_node(pad);
    if (!pad->next && sizing().sized_list && sizing().sized_list->tail == slot) sizing().sized_list->tail = &pad->next;
  }
  pad->output_offset = dot - output_section->vma;
  pad->size = size;
  // The output section grows to the pad's end. For example, vma 0x1000, dot 0x1004 and 4 octets at
  // shift 0 give offset 4 and size 8.
  if (!fixed_size(output_section)) output_section->size = to_octets(dot + to_bytes(size) - output_section->vma);
}

void lang_region_check(lang_output_section_statement* os, lang_memory_region* region, exp_node* address_exp,
                       uint64_t base) {
  uint64_t current = region->current;
  // The region's end itself counts as inside, since current minus origin may equal length.
  bool inside = current >= region->origin && current - region->origin <= region->length;
  // A region ending at the top of the address space wraps its end to 0.
  bool at_wrapped_end = current == region->origin + region->length && base != 0;
  if (inside || at_wrapped_end) return;
  quib_section* o = os->output_section;
  if (address_exp) {
    // An explicit address out of range is reported once per statement. A section that overflows is
    // reported once per region.
    if (!sizing().reported_outside.insert(os).second) return;
    ek_msg("%X%P: address 0x%v of %pB section `%s' is not within region `%s'\n", current, o->owner, o->name,
           region->names.name);
  } else if (!region->had_full_message) {
    region->had_full_message = 1;
    ek_msg("%X%P: %pB section `%s' will not fit in region `%s'\n", o->owner, o->name, region->names.name);
  }
}

// Picks the output section that symbols assigned at dot belong to. With no current section, or
// after "." was assigned at the top level, it finds the next live output section statement after
// the current assignment. It then searches back from there, or from the file's last section, for
// an allocated non-TLS section, falling back to the absolute section.
quib_section* lang_section_for_dot() {
  quib* out = output_file();
  if (!lang_layout().current_section_for_dot) lang_layout().prefer_next_section = true;
  if (lang_layout().prefer_next_section) {
    lang_statement* s = lang_layout().current_assignment ? lang_node(lang_layout().current_assignment) : nullptr;
    while (s && s->kind != stmt_output_section) s = s->next;
    auto* os = s ? lang_record<lang_output_section_statement>(s) : nullptr;
    while (
        os && !os->after_end &&
        (!os->output_section || (os->output_section->flags & QUIB_SEC_EXCLUDE) || !in_output_list(os->output_section)))
      os = os->next;
    // When a current section exists and the next statement comes after an end symbol, the search
    // falls through to the current section instead.
    if (!lang_layout().current_section_for_dot || !os || !os->after_end) {
      quib_section* sec = os && os->output_section ? os->output_section : out ? out->last_section : nullptr;
      for (; sec; sec = sec->prev)
        if ((sec->flags & QUIB_SEC_ALLOC) && !(sec->flags & QUIB_SEC_THREAD_LOCAL)) return sec;
      return quib_abs_section;
    }
  }
  quib_section* sec = lang_layout().current_section_for_dot->output_section;
  // Walks back to a live, allocated, non-TLS section, or else forward from the file's first
  // section. If none is found, the absolute section is used.
  while (sec && ((sec->flags & QUIB_SEC_EXCLUDE) || !(sec->flags & QUIB_SEC_ALLOC) ||
                 (sec->flags & QUIB_SEC_THREAD_LOCAL) || !in_output_list(sec)))
    sec = sec->prev;
  if (!sec) sec = out ? out->first_section : nullptr;
  while (sec && (!(sec->flags & QUIB_SEC_ALLOC) || (sec->flags & QUIB_SEC_THREAD_LOCAL))) sec = sec->next;
  return sec ? sec : quib_abs_section;
}

bool lang_allocate_common(quib_link_sym* entry, uint32_t power_filter) {
  // Entries that are not common are left alone. Under a sort, the walk's filter skips entries
  // whose alignment power is on the wrong side of it.
  if (entry->state != QUIB_LINK_COMMON) return true;
  uint32_t power = entry->common_info ? entry->common_info->alignment_power : 0;
  if (ek_config().sort_common == ek_sort_common_descending && power < power_filter) return true;
  if (ek_config().sort_common == ek_sort_common_ascending && power > power_filter) return true;
  // The size and owning file are read before the definition call and used for the map line.
  uint64_t size = entry->size;
  quib_section* section = entry->common_info ? entry->common_info->section : nullptr;
  if (!quib_link_define_common(output_file(), &ek_link_context(), entry))
    return ek_fatal("%F%P: could not define common symbol `%pT': %E\n", entry->string);
  if (ek_config().map_file) print_common_line(entry->string, size, section ? section->owner : nullptr);
  return true;
}

// Descending sort walks with filters 4 down to 0, and each walk takes powers at or above its
// filter, so powers of 5 or more go in the first walk. Ascending sort walks with filters 0 to 4,
// each taking powers at or below, then a final walk with no limit. Without a sort, a single walk
// takes every common.
bool lang_allocate_commons() {
  if (!ek_link_context().link_table || !ek_link_context().link_table->commons_made) return true;
  switch (ek_config().sort_common) {
    case ek_sort_common_descending:
      for (uint32_t power = 5; power-- > 0;)
        if (!walk_commons(power)) return false;
      return true;
    case ek_sort_common_ascending:
      for (uint32_t power = 0; power <= 4; ++power)
        if (!walk_commons(power)) return false;
      return walk_commons(UINT32_MAX);
    default:
      return walk_commons(0);
  }
}

void lang_find_relro_sections(lang_statement* s, bool* found) { find_relro(s, found); }

// Resets and then sizes once, without relaxing or checking regions. Any failure is ignored.
void lang_debug_size() {
  lang_reset_sizes();
  (void)one_sizing_walk(nullptr, false);
}

void lang_debug_assign(int32_t phase) { (void)lang_do_assignments(phase); }

// Clears the run's sizing state, including the sets of statements already reported.
void lang_size_reset() { sizing() = {}; }
