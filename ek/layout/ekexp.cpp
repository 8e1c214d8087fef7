// Script expressions: constructors that fold constant subtrees, the evaluator
// over exp_eval_state (names through the link table, section builtins through
// the output section statements, the data-segment state machine, assignments
// and PROVIDEs), the value extractors and the definedness table.
#include "ek/layout/ekexp.h"

#include <cstring>
#include <optional>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "quib/core/arch.h"
#include "quib/core/hash.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/chars.h"

// Builds and evaluates linker-script expressions. The constructors allocate zeroed nodes from the
// language pool, and they fold constant subtrees at once by evaluating them without a dot.
// evaluate walks a tree, and every step reads and overwrites the one shared exp_state().result.
// The state's phase decides what can be resolved yet: symbols, section sizes and addresses, the
// data-segment state machine. Assignments define symbols in the link table and record each
// definition in the definedness table, which DEFINED and exp_fix_script_symbols read later. The
// value extractors evaluate without a dot and turn an invalid result into the caller's default or
// a fatal message.
static quib_link_sym many_sources_mark;
// A marker stored in assign_src when an assignment's source reads more than one symbol. No symbol
// type is then copied to the target.
quib_link_sym* const exp_many_sources = &many_sources_mark;

namespace {

// ---- node allocation ----

exp_node* new_node(size_t size, int32_t op, int32_t node_class) {
  auto* n = static_cast<exp_node*>(lang_pool_alloc(size));
  // Pool memory is zeroed, so every field not set by the caller starts null or zero, including the
  // node's str and children.
  memset(static_cast<void*>(n), 0, size);
  n->type.op = op;
  n->type.node_class = node_class;
  return n;
}

// Leaf nodes take the scanner's current line and file.
void stamp_from_scanner(exp_node* n) {
  n->type.line = lex_shared().lineno;
  n->type.file = lex_current_file();
}

void stamp_from(exp_node* n, const exp_node* first) {
  // Inner nodes take the position of their first operand, so messages point at the start of the
  // expression. Without an operand they fall back to the scanner.
  n->type.line = first ? first->type.line : lex_shared().lineno;
  n->type.file = first ? first->type.file : lex_current_file();
}

// ---- results ----

uint64_t section_vma(const quib_section* s) { return s ? s->vma : 0; }

void new_number(uint64_t value) {
  exp_state().result.value = value;
  // Clearing str keeps the literal text of an earlier operand from carrying over into a computed
  // value.
  exp_state().result.str = nullptr;
  exp_state().result.section = nullptr;
  exp_state().result.valid = true;
}

void new_abs(uint64_t value) {
  new_number(value);
  exp_state().result.section = quib_abs_section;
}

void new_rel(uint64_t value, quib_section* section) {
  new_number(value);
  exp_state().result.section = section;
}

// Converts an absolute address into an offset from the current section. For example, 0x1040 with
// the section at vma 0x1000 becomes 0x40 in that section; with no section the value is unchanged.
// The rel_from_abs flag is read by update_definedness in the final phase.
void new_rel_from_abs(uint64_t value) {
  quib_section* s = exp_state().section;
  exp_state().rel_from_abs = true;
  new_rel(value - section_vma(s), s);
}

// The value as a number, or in the absolute section where old scripts expect it.
void new_abs_or_number(uint64_t value) {
  if (exp_state().section == quib_abs_section && !ek_config().sane_expressions)
    new_abs(value);
  else
    new_number(value);
}

// Adds the section's vma: 0x40 in a section at 0x1000 becomes 0x1040 absolute. A result with no
// section only gains the absolute section.
void make_abs() {
  if (exp_state().result.section) exp_state().result.value += exp_state().result.section->vma;
  exp_state().result.section = quib_abs_section;
  exp_state().rel_from_abs = false;
}

// An invalid result is not an error, only a value not known yet. Callers decide what that means in
// their phase.
void invalid_result() {
  exp_state().result.valid = false;
  exp_state().result.value = 0;
  exp_state().result.str = nullptr;
  exp_state().result.section = nullptr;
}

// A divisor of 0 or 1 leaves the value as it is. Otherwise it rounds up to a multiple, for example
// (0x1001, 0x10) gives 0x1010.
uint64_t align_up(uint64_t value, uint64_t to) { return to < 2 ? value : (value + to - 1) / to * to; }

// The smallest n with 2^n >= v (0 for 0 and 1).
uint32_t ceil_log2(uint64_t v) {
  uint32_t n = 0;
  while (n < 64 && (uint64_t{1} << n) < v) ++n;
  return n;
}

// Sizes in octets are divided by this count. It is 1 when there is no output file, no
// architecture, or a zero count.
uint32_t output_octets_per_byte() {
  quib* out = ek_link_context().output;
  if (!out || !out->arch) return 1;
  uint32_t n = quib_file_octets_per_byte(out, nullptr);
  return n ? n : 1;
}

[[noreturn]] void internal(int32_t line) { ek_internal_error("ekexp.cpp", line); }

// ---- the definedness table ----

struct definedness_entry : quib_hash_entry {
  // The section the symbol is moved into by exp_fix_script_symbols. The absolute section means the
  // symbol stays where it is.
  quib_section* final_sec;
  // The low 8 bits of the layout pass that last assigned the symbol. current_pass masks the same
  // way, so the two can be compared.
  uint32_t iteration : 8;
  // Set when an input file had already defined the symbol, or held it as common, at the time the
  // script assigned it.
  uint32_t by_object : 1;
};
static_assert(sizeof(definedness_entry) == 40);

// The script's record of how each symbol was defined, made per link.
struct definedness_state {
  quib_hash_table table = {};
  // Until made is set, lookups return null and update_definedness fails.
  bool made = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_definedness : definedness_state {};

void exp_definedness_run_part(ek_run* run, bool make) { ek_run_part(run->definedness, make); }

namespace {

definedness_state& definedness() { return *ek_current_run->definedness; }

// The hash table's entry callback. It allocates when given no entry, returns null when allocation
// or base setup fails, and starts each entry absolute with pass 0.
quib_hash_entry* definedness_new(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(definedness_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (!entry) return nullptr;
  auto* d = static_cast<definedness_entry*>(entry);
  d->final_sec = quib_abs_section;
  d->iteration = 0;
  d->by_object = 0;
  return entry;
}

definedness_entry* symbol_defined(const char* name) {
  if (!definedness().made) return nullptr;
  // Looks up without creating, so a name the script never assigned gives null.
  return static_cast<definedness_entry*>(quib_hash_table_lookup(&definedness().table, name, false, false));
}

uint32_t current_pass() { return lang_layout().statement_iteration & 255; }

// ---- link-table access ----

quib_link_sym* lookup_symbol(const char* name, bool create) {
  // With no link table, lookups give null and callers treat the name as missing.
  if (!ek_link_context().link_table) return nullptr;
  return quib_wrapped_link_table_lookup(ek_link_context().output, &ek_link_context(), name, create, false, true);
}

bool evaluate(exp_node* tree);

// ---- names ----

lang_output_section_statement* next_section_after_current() {
  // NEXT_SECTION resolves to the first later statement that has a non-negative constraint and an
  // output section. With no current statement, or no such later one, it falls back to the absolute
  // output section.
  lang_output_section_statement* os = exp_state().os ? exp_state().os->next : nullptr;
  for (; os; os = os->next)
    if (os->constraint >= 0 && os->output_section) return os;
  return lang_layout().abs_output_section;
}

// The statement SIZEOF, ALIGNOF, ADDR and LOADADDR name, or none.
lang_output_section_statement* named_output_section(const char* name) {
  lang_output_section_statement* os = lang_find_or_make_output_section(name, constraint_none, lang_find_only);
  // The exact name is looked up first, so a real section called NEXT_SECTION wins over the special
  // meaning.
  if (!os && strcmp(name, "NEXT_SECTION") == 0) os = next_section_after_current();
  return os;
}

bool undefined_section(exp_node* tree) {
  ek_script_position pos = exp_position(tree);
  invalid_result();
  // The result is made invalid before the fatal message, and ek_fatal's return value passes up to
  // end the evaluation.
  return ek_fatal("%F%P:%pS: undefined section `%s' referenced in expression\n", &pos, tree->name.name);
}

bool fold_symbol(exp_node* tree) {
  const char* name = tree->name.name;
  ek_script_position pos = exp_position(tree);
  // Created when missing, so merely referencing a name enters it in the link table.
  quib_link_sym* h = lookup_symbol(name, true);
  if (!h) {
    // A lookup failure is fatal in every phase except the first, where the result simply stays
    // invalid.
    if (exp_state().phase != phase_first) return ek_fatal("%F%P: quib_link_hash_lookup failed: %E\n");
    return true;
  }
  if (quib_link_sym_defined(h)) {
    quib_section* s = h->section;
    quib_section* os = s ? s->output_section : nullptr;
    if (os) {
      // A symbol in the absolute output section is a plain number, except in an absolute context
      // without sane_expressions. The value adds the input section's offset: a symbol at 0x8 in an
      // input section placed at output offset 0x100 gives 0x108 in the output section.
      if (os == quib_abs_section && (exp_state().section != quib_abs_section || ek_config().sane_expressions))
        new_number(h->value + s->output_offset);
      else
        new_rel(h->value + s->output_offset, os);
    } else if (exp_state().phase == phase_first || exp_state().phase == phase_mark) {
      new_rel(h->value, s);
    } else {
      ek_msg("%X%P:%pS: unresolvable symbol `%s' referenced in expression\n", &pos, name);
    }
  } else if (exp_state().phase == phase_final || (exp_state().phase != phase_mark && exp_state().assigning_to_dot)) {
    invalid_result();
    return ek_fatal("%F%P:%pS: undefined symbol `%s' referenced in expression\n", &pos, name);
  } else if (h->state == QUIB_LINK_NEW) {
    h->state = QUIB_LINK_UNDEFINED;
    h->ref_file = nullptr;
    quib_link_table* t = ek_link_context().link_table;
    if (h->undefined_next == nullptr && t->undefined_tail != h) quib_link_add_undef(t, h);
  }

  // The first symbol read becomes the assignment's source, and a second one turns the source into
  // exp_many_sources.
  exp_state().assign_src = exp_state().assign_src ? exp_many_sources : h;
  // When the source reads the name being assigned, assign_name stays set only if that name is an
  // absolute script definition from this pass. Otherwise it is cleared, and assign_to_symbol then
  // applies the assignment only in the fixed or final phase.
  if (exp_state().assign_name && strcmp(exp_state().assign_name, name) == 0) {
    definedness_entry* def = nullptr;
    bool own = h->state == QUIB_LINK_DEFINED && h->section == quib_abs_section && h->script_defined &&
               (def = symbol_defined(name)) != nullptr && def->iteration == current_pass();
    if (!own) exp_state().assign_name = nullptr;
  }
  return true;
}

bool fold_name(exp_node* tree) {
  // Starting invalid means that cases which break without a value, such as SIZEOF in the first
  // phase, leave the result invalid.
  invalid_result();
  const char* name = tree->name.name;
  ek_script_position pos = exp_position(tree);
  bool later = exp_state().phase != phase_first;
  switch (tree->type.op) {
    case NAME:
      if (strcmp(name, ".") == 0)
        new_rel_from_abs(exp_state().dot);
      else
        return fold_symbol(tree);
      break;
    case SIZEOF_HEADERS:
      // load_headers is set on any use, even in the first phase.
      ek_link_context().load_headers = 1;
      // The mark phase gives 0 and the first phase stays invalid. Later phases give the header
      // size in bytes, with a negative size clamped to 0; for example, 0x40 octets at 2 octets per
      // byte gives 0x20.
      if (exp_state().phase == phase_mark) {
        new_number(0);
      } else if (later) {
        quib* out = ek_link_context().output;
        int32_t size = quib_link_headers_size(out, &ek_link_context());
        new_number(static_cast<uint64_t>(size < 0 ? 0 : size) / output_octets_per_byte());
      }
      break;
    case DEFINED: {
      quib_link_sym* h = lookup_symbol(name, false);
      bool defined = false;
      // A defined or common symbol counts as defined unless the script assigned it in an earlier
      // pass and no input file defined it before. So a script symbol reads as defined only once
      // its assignment has run in the current pass. A missing entry counts as defined.
      if (h && (quib_link_sym_defined(h) || h->state == QUIB_LINK_COMMON)) {
        definedness_entry* def = h->script_defined ? symbol_defined(name) : nullptr;
        defined = !h->script_defined || !def || def->by_object || def->iteration == current_pass();
      }
      new_number(defined ? 1 : 0);
      break;
    }
    case SIZEOF:
    case ALIGNOF: {
      // SIZEOF and ALIGNOF stay invalid in the first phase.
      if (!later) break;
      lang_output_section_statement* os = named_output_section(name);
      if (!os) {
        // An unknown section is fatal only in the final phase. Earlier phases give 0 so that
        // layout can go on.
        if (exp_state().phase == phase_final) return undefined_section(tree);
        new_number(0);
      } else if (!os->output_section) {
        new_number(0);
      } else if (tree->type.op == ALIGNOF) {
        uint32_t power = os->output_section->align_power;
        // An align_power of 64 or more gives 0 rather than overflowing the shift.
        new_number(power < 64 ? uint64_t{1} << power : 0);
      } else {
        quib_section* s = os->output_section;
        // The final size is used once addresses are processed, raw_size before that.
        new_number((os->address_processed ? s->size : s->raw_size) / output_octets_per_byte());
      }
      break;
    }
    case ADDR:
    case LOADADDR: {
      if (!later) break;
      lang_output_section_statement* os = named_output_section(name);
      if (!os) {
        if (exp_state().phase == phase_final) return undefined_section(tree);
        break;
      }
      if (!os->output_section) break;
      if (tree->type.op == ADDR) {
        // ADDR is offset 0 in the output section, valid only once its address is processed.
        // make_abs later turns it into the vma.
        if (os->address_processed) new_rel(0, os->output_section);
      } else if (os->load_address_processed) {
        if (os->load_base) {
          // load_base is evaluated in the same state and overwrites the result. An invalid outcome
          // stays invalid.
          if (!evaluate(os->load_base)) return false;
          if (exp_state().result.valid) make_abs();
        } else {
          new_abs(os->output_section->lma);
        }
      }
      break;
    }
    case ORIGIN:
    case LENGTH: {
      lang_memory_region* region = lang_region_lookup(name, false);
      // Unlike sections, an unknown MEMORY region is fatal in every phase.
      if (!region) return ek_fatal("%F%P:%pS: undefined MEMORY region `%s' referenced in expression\n", &pos, name);
      if (tree->type.op == ORIGIN)
        new_rel_from_abs(region->origin);
      else
        new_number(region->length);
      break;
    }
    case CONSTANT:
      // Only these two constant names are known. Any other is fatal.
      if (strcmp(name, "MAXPAGESIZE") == 0)
        new_number(ek_link_context().max_page_size);
      else if (strcmp(name, "COMMONPAGESIZE") == 0)
        new_number(ek_link_context().common_page_size);
      else
        return ek_fatal("%F%P:%pS: unknown constant `%s' referenced in expression\n", &pos, name);
      break;
    default:
      internal(__LINE__);
  }
  return true;
}

// ---- the data segment ----

// DATA_SEGMENT_* count only outside output sections, once addresses are sought.
bool dataseg_applies() { return exp_state().phase != phase_first && exp_state().section == quib_abs_section; }

// The result already holds the argument, evaluated by fold_unary. The first END after ALIGN, with
// or without RELRO_END, records the end and moves on. Adjust and done phases pass the value
// through unchanged, and any other phase makes the result invalid, so a second END in the same
// pass fails.
void fold_data_segment_end() {
  exp_dataseg_state& d = exp_state().dataseg;
  if (!dataseg_applies()) {
    exp_state().result.valid = false;
    return;
  }
  switch (d.phase) {
    case dataseg_align_seen:
    case dataseg_relro_seen:
      d.phase = dataseg_end_seen;
      d.end = exp_state().result.value;
      break;
    case dataseg_relro_adjust:
    case dataseg_adjust:
    case dataseg_done:
      break;
    default:
      exp_state().result.valid = false;
      break;
  }
}

void fold_data_segment_align(const exp_result& lhs) {
  exp_dataseg_state& d = exp_state().dataseg;
  // relro is set before the check, so it is recorded even when the operator does not apply.
  d.relro = 1;
  if (!dataseg_applies()) {
    exp_state().result.valid = false;
    return;
  }
  // The left operand is the maximum page size. The right operand, just evaluated, is still in the
  // result as the common page size.
  uint64_t maxpage = lhs.value;
  uint64_t commonpage = exp_state().result.value;
  uint64_t dot = exp_state().dot;
  uint64_t value = align_up(dot, maxpage);
  if (d.phase == dataseg_relro_adjust) {
    value = d.base;
  } else if (d.phase == dataseg_adjust) {
    // For example, max 0x10000, common 0x1000 and dot 0x401234 give 0x410000 + (0x402233 & 0xf000)
    // = 0x412000.
    if (commonpage < maxpage) value += (dot + commonpage - 1) & (maxpage - commonpage);
  } else if (!ek_link_context().relro) {
    // Without relro: with dot 0x401234 and max 0x1000, this gives 0x402000 + 0x234 = 0x402234.
    value += dot & (maxpage - 1);
  }
  new_rel_from_abs(value);
  // Only the first ALIGN of a pass records the base and page sizes. The adjust and done phases
  // keep them, and anything else makes the result invalid.
  switch (d.phase) {
    case dataseg_none:
      d.phase = dataseg_align_seen;
      d.base = value;
      d.maxpagesize = maxpage;
      d.commonpagesize = commonpage;
      d.relropagesize = maxpage;
      d.relro_end = 0;
      break;
    case dataseg_relro_adjust:
    case dataseg_adjust:
    case dataseg_done:
      break;
    default:
      exp_state().result.valid = false;
      break;
  }
}

// The node holds the value as left operand and the offset as right.
void fold_data_segment_relro_end(const exp_result& lhs) {
  exp_dataseg_state& d = exp_state().dataseg;
  // relro and relro_offset are stored before the checks, so they are kept even when the result
  // ends invalid.
  d.relro = 2;
  uint64_t offset = exp_state().result.value;
  d.relro_offset = offset;
  bool phase_ok = d.phase == dataseg_align_seen || d.phase == dataseg_adjust || d.phase == dataseg_relro_adjust ||
                  d.phase == dataseg_done;
  if (!dataseg_applies() || !phase_ok) {
    exp_state().result.valid = false;
    return;
  }
  uint64_t value = lhs.value;
  // The relro end is the left value plus the offset.
  if (d.phase == dataseg_align_seen || d.phase == dataseg_relro_adjust) d.relro_end = lhs.value + offset;
  // In the relro-adjust phase, an end off the page boundary is rounded up, and the value moves so
  // that value plus offset lands there. For example, 0x2010 + 0x8 with page 0x1000 makes the end
  // 0x3000 and the value 0x2ff8.
  if (d.phase == dataseg_relro_adjust && d.relropagesize > 1 && d.relro_end % d.relropagesize != 0) {
    d.relro_end = align_up(d.relro_end, d.relropagesize);
    value = d.relro_end - offset;
  }
  exp_state().result.value = value;
  // The result keeps the section of the left operand.
  exp_state().result.section = lhs.section;
  if (d.phase == dataseg_align_seen) d.phase = dataseg_relro_seen;
}

// ---- operators ----

bool fold_unary(exp_node* tree) {
  if (!evaluate(tree->unary.child)) return false;
  // An invalid child passes through as it is.
  if (!exp_state().result.valid) return true;
  exp_result& r = exp_state().result;
  switch (tree->type.op) {
    case '!':
      // '!', '-' and '~' change the value in place and keep its section.
      r.value = !r.value;
      break;
    case '-':
      r.value = -r.value;
      break;
    case '~':
      r.value = ~r.value;
      break;
    case ALIGN_K:
      // Unary ALIGN aligns dot, not its argument, and is invalid in the first phase.
      if (exp_state().phase != phase_first) {
        new_rel_from_abs(align_up(exp_state().dot, r.value));
      } else {
        r.valid = false;
      }
      break;
    case NEXT:
      if (exp_state().phase != phase_first) {
        // The argument is made absolute, then dot is aligned up to it.
        make_abs();
        exp_state().result.value = align_up(exp_state().dot, exp_state().result.value);
      } else {
        r.valid = false;
      }
      break;
    case ABSOLUTE:
      make_abs();
      break;
    case LOG2CEIL: {
      // LOG2CEIL keeps the literal text, which new_number would clear.
      const char* str = r.str;
      new_number(ceil_log2(r.value));
      exp_state().result.str = str;
      break;
    }
    case DATA_SEGMENT_END:
      fold_data_segment_end();
      break;
    default:
      internal(__LINE__);
  }
  return true;
}

// The result is a number or absolute when both sides were in one section.
void arith_result_section(const exp_result& lhs) {
  // When one side is a plain number, the result keeps the other side's section. When both share a
  // section, as in ". - start" within one section, the result becomes a number, or absolute in an
  // old-style absolute context.
  if (exp_state().result.section == lhs.section) {
    if (exp_state().section == quib_abs_section && !ek_config().sane_expressions)
      exp_state().result.section = quib_abs_section;
    else
      exp_state().result.section = nullptr;
  }
}

void fold_segment_start(exp_node* tree, const exp_result& lhs) {
  // The right operand is a name node that is never evaluated, and the left operand is the default.
  // The first list entry with that name replaces the default. Its misalignment warning appears
  // only on its first use, because used is then set.
  const char* segment = tree->binary.rhs->name.name;
  uint64_t value = lhs.value;
  for (ek_segment_start* seg = ek_driver().segment_start_list; seg; seg = seg->next) {
    if (strcmp(seg->name, segment) != 0) continue;
    if (!seg->used && ek_config().demand_paged && ek_link_context().max_page_size != 0 &&
        seg->value % ek_link_context().max_page_size != 0)
      ek_msg("%P: warning: address of `%s' isn't multiple of maximum page size\n", segment);
    seg->used = true;
    value = seg->value;
    break;
  }
  // The address is treated as absolute and made relative to the current section.
  new_rel_from_abs(value);
}

// A comparison's number 0 or 1; the right operand's literal text stays.
void truth(bool value) {
  exp_state().result.value = value ? 1 : 0;
  exp_state().result.section = nullptr;
}

bool fold_binary(exp_node* tree) {
  if (!evaluate(tree->binary.lhs)) return false;
  // With the left side invalid, the right side is still evaluated, so its names are entered and
  // its fatal errors still arise. The result then stays invalid.
  if (!exp_state().result.valid) {
    if (!evaluate(tree->binary.rhs)) return false;
    exp_state().result.valid = false;
    return true;
  }
  exp_result lhs = exp_state().result;
  // SEGMENT_START never evaluates its right operand.
  if (tree->type.op == SEGMENT_START) {
    fold_segment_start(tree, lhs);
    return true;
  }
  if (!evaluate(tree->binary.rhs)) return false;
  if (!exp_state().result.valid) return true;
  exp_result& r = exp_state().result;

  // Operands are brought into one section. A plain-number right side takes the left's section. Two
  // different sections are both made absolute.
  if (lhs.section != r.section) {
    if (r.section == nullptr) {
      r.section = lhs.section;
      lhs.section = nullptr;
    } else if (lhs.section != nullptr) {
      make_abs();
      lhs.value += lhs.section->vma;
      lhs.section = quib_abs_section;
    }
  }

  // Arithmetic is unsigned 64-bit and wraps.
  uint64_t a = lhs.value, b = r.value;
  switch (tree->type.op) {
    case '+':
      r.value = a + b;
      arith_result_section(lhs);
      break;
    case '-':
      r.value = a - b;
      arith_result_section(lhs);
      break;
    case '*':
      r.value = a * b;
      arith_result_section(lhs);
      break;
    case '&':
      r.value = a & b;
      arith_result_section(lhs);
      break;
    case '|':
      r.value = a | b;
      arith_result_section(lhs);
      break;
    case '^':
      r.value = a ^ b;
      arith_result_section(lhs);
      break;
    case LSHIFT:
      // The shift count is taken modulo 64, so 1 << 65 gives 2.
      r.value = a << (b & 63);
      arith_result_section(lhs);
      break;
    case RSHIFT:
      r.value = a >> (b & 63);
      arith_result_section(lhs);
      break;
    case '/':
    case '%':
      // Division by zero is fatal except in the mark phase, where the result keeps the divisor's
      // value of 0.
      if (b == 0) {
        if (exp_state().phase != phase_mark) {
          ek_script_position pos = exp_position(tree->binary.rhs);
          invalid_result();
          if (tree->type.op == '/') return ek_fatal("%F%P:%pS / by zero\n", &pos);
          return ek_fatal("%F%P:%pS %% by zero\n", &pos);
        }
      } else {
        r.value = tree->type.op == '/' ? a / b : a % b;
      }
      arith_result_section(lhs);
      break;
    case '<':
      // Comparisons are unsigned and give a plain number.
      truth(a < b);
      break;
    case '>':
      truth(a > b);
      break;
    case LE:
      truth(a <= b);
      break;
    case GE:
      truth(a >= b);
      break;
    case EQ:
      truth(a == b);
      break;
    case NE:
      truth(a != b);
      break;
    case ANDAND:
      truth(a && b);
      break;
    case OROR:
      truth(a || b);
      break;
    case MAX_K:
      // MAX and MIN keep the normalised section; they skip arith_result_section.
      r.value = a > b ? a : b;
      break;
    case MIN_K:
      r.value = a < b ? a : b;
      break;
    case ALIGN_K:
      // Binary ALIGN aligns its left operand, not dot. A right operand of 1 or less leaves it
      // unchanged.
      r.value = b > 1 ? align_up(a, b) : a;
      break;
    case DATA_SEGMENT_ALIGN:
      fold_data_segment_align(lhs);
      break;
    case DATA_SEGMENT_RELRO_END:
      fold_data_segment_relro_end(lhs);
      break;
    default:
      internal(__LINE__);
  }
  return true;
}

bool fold_conditional(exp_node* tree) {
  // assign_src is restored after the condition, so symbols read in the condition do not count as
  // sources. Only the chosen branch is evaluated, and an invalid condition gives an invalid
  // result.
  quib_link_sym* source = exp_state().assign_src;
  if (!evaluate(tree->trinary.cond)) return false;
  exp_state().assign_src = source;
  if (!exp_state().result.valid) return true;
  return evaluate(exp_state().result.value ? tree->trinary.lhs : tree->trinary.rhs);
}

// ---- assignments ----

bool is_value(const exp_node* e, uint64_t v) { return e->type.node_class == exp_value && e->value.value == v; }

bool is_dot(const exp_node* e) {
  return e->type.node_class == exp_name && e->type.op == NAME && strcmp(e->name.name, ".") == 0;
}

// A symbol the script defined in the absolute section as v in this pass.
bool is_sym_value(const exp_node* e, uint64_t v) {
  if (e->type.node_class != exp_name || e->type.op != NAME || strcmp(e->name.name, ".") == 0) return false;
  quib_link_sym* h = lookup_symbol(e->name.name, false);
  if (!h || h->state != QUIB_LINK_DEFINED || h->section != quib_abs_section || h->value != v) return false;
  definedness_entry* def = symbol_defined(e->name.name);
  return def && def->iteration == current_pass();
}

// Matches ". + 0", where the 0 may also be a script symbol worth 0.
bool is_dot_plus_0(const exp_node* e) {
  return e->type.node_class == exp_binary && e->type.op == '+' && is_dot(e->binary.lhs) &&
         (is_value(e->binary.rhs, 0) || is_sym_value(e->binary.rhs, 0));
}

// ALIGN (. != 0 ? x : 1)
bool is_align_conditional(const exp_node* e) {
  // The true branch may be anything. Only the dot test and the false branch of 1 are checked.
  if (e->type.node_class != exp_unary || e->type.op != ALIGN_K) return false;
  const exp_node* c = e->unary.child;
  if (c->type.node_class != exp_conditional) return false;
  const exp_node* cond = c->trinary.cond;
  return cond->type.node_class == exp_binary && cond->type.op == NE && is_dot(cond->binary.lhs) &&
         is_value(cond->binary.rhs, 0) && is_value(c->trinary.rhs, 1);
}

bool assign_to_dot(exp_node* tree) {
  ek_script_position pos = exp_position(tree);
  if (tree->type.node_class == exp_provide || tree->type.node_class == exp_provided) {
    invalid_result();
    // PROVIDE of "." is always fatal.
    return ek_fatal("%F%P:%pS can not PROVIDE assignment to location counter\n", &pos);
  }
  // The first phase never moves dot.
  if (exp_state().phase == phase_first) {
    invalid_result();
    return true;
  }
  exp_node* src = tree->assign.src;
  // The flag makes undefined symbols fatal in fold_symbol while the source is evaluated.
  exp_state().assigning_to_dot = true;
  bool evaluated = true;
  if (src)
    evaluated = evaluate(src);
  else
    invalid_result();
  exp_state().assigning_to_dot = false;
  if (!evaluated) return false;
  quib_section* current = exp_state().section;

  // During marking, an assignment to dot inside a real section sets QUIB_SEC_KEEP on that section.
  // The forms recognised as adding zero are the only exception.
  if (exp_state().phase == phase_mark && current && current != quib_abs_section && current != quib_und_section) {
    bool zero = exp_state().result.valid && exp_state().result.value == 0 && src &&
                (is_value(src, 0) || is_sym_value(src, 0) || is_dot_plus_0(src) || is_align_conditional(src));
    if (!zero) current->flags |= QUIB_SEC_KEEP;
  }

  // An invalid value, or an assignment inside the undefined section, is fatal except during
  // marking.
  if (!exp_state().result.valid || current == quib_und_section) {
    if (exp_state().phase != phase_mark) return ek_fatal("%F%P:%pS invalid assignment to location counter\n", &pos);
    return true;
  }
  // Without dotp, that is when evaluated without a dot, the assignment is fatal.
  if (!exp_state().dotp) return ek_fatal("%F%P:%pS assignment to location counter invalid outside of SECTIONS\n", &pos);
  // Dot moves in the phases up to allocating, and in every phase outside sections. The new dot is
  // the value plus its section's vma: 0x20 in a section at 0x1000 gives 0x1020. Moving backwards
  // is fatal only inside a real section. Both the local dot and the caller's dot are written.
  if (exp_state().phase <= phase_allocating || current == quib_abs_section) {
    quib_section* base = exp_state().result.section ? exp_state().result.section : current;
    uint64_t next = exp_state().result.value + section_vma(base);
    if (next < exp_state().dot && current && current != quib_abs_section)
      return ek_fatal("%F%P:%pS cannot move location counter backwards (from %V to %V)\n", &pos, exp_state().dot, next);
    exp_state().dot = next;
    *exp_state().dotp = next;
  }
  return true;
}

// What recording an assignment in the definedness table found.
enum class definedness_update {
  recorded,
  object_definition,  // the symbol is an object's own definition in a section of the output
  failed,             // with a fatal message
};

// The definedness record for an assignment.
definedness_update update_definedness(const char* name, quib_link_sym* h) {
  // The entry is created when missing, but only once the table exists. Without the table this is
  // fatal.
  auto* def = static_cast<definedness_entry*>(
      definedness().made ? quib_hash_table_lookup(&definedness().table, name, true, false) : nullptr);
  if (!def) {
    (void)ek_fatal("%F%P: quib_hash_lookup failed creating symbol %s\n", name);
    return definedness_update::failed;
  }
  definedness_update found = definedness_update::recorded;
  // A symbol already defined, or held as common, by an input file is flagged by_object. It is an
  // object definition when it lies in an input section that has an output section and the linker
  // did not define it.
  if (!h->script_defined && (quib_link_sym_defined(h) || h->state == QUIB_LINK_COMMON)) {
    def->by_object = 1;
    if (h->state == QUIB_LINK_DEFINED && h->section && h->section != quib_abs_section && h->section->output_section &&
        !h->linker_defined)
      found = definedness_update::object_definition;
  }
  def->iteration = current_pass();
  def->final_sec = quib_abs_section;
  // In the final phase, a value taken from an absolute address outside sections, such as a symbol
  // set from "." there, gets the section of dot. exp_fix_script_symbols later rebases it into that
  // section.
  if (exp_state().phase == phase_final && exp_state().rel_from_abs && exp_state().result.section == quib_abs_section)
    def->final_sec = lang_section_for_dot();
  return found;
}

bool assign_to_symbol(exp_node* tree) {
  const char* name = tree->assign.dst;
  quib_link_sym* h = nullptr;
  if (tree->type.node_class == exp_provide) {
    // A PROVIDE applies only to a symbol that is referenced but not defined, or that the linker
    // defined. Otherwise it does nothing and leaves the result invalid.
    h = lookup_symbol(name, false);
    bool wanted = h && (h->state == QUIB_LINK_NEW || h->state == QUIB_LINK_UNDEFINED ||
                        h->state == QUIB_LINK_UNDEFWEAK || h->linker_defined);
    if (!wanted) {
      invalid_result();
      return true;
    }
  }
  // fold_symbol reads these two fields while the source is evaluated.
  exp_state().assign_name = name;
  exp_state().assign_src = nullptr;
  if (tree->assign.src) {
    if (!evaluate(tree->assign.src)) return false;
  } else {
    invalid_result();
  }

  bool self_free = exp_state().assign_name != nullptr;
  bool failed = false;
  // The symbol is set in the fixed and final phases, or earlier when the source does not depend on
  // the name itself.
  if (exp_state().phase == phase_final || exp_state().phase == phase_fixed || self_free) {
    // Once applied, the node becomes exp_provided. Later passes then skip the wanted check and set
    // the symbol unconditionally.
    if (tree->type.node_class == exp_provide) tree->type.node_class = exp_provided;
    if (!h) h = lookup_symbol(name, true);
    if (!h) return ek_fatal("%F%P:%s: hash creation failed\n", name);
    bool apply = true;
    if (exp_state().result.valid) {
      // A valid value with no section takes the current section. An invalid value defines a new
      // symbol as 0 in the current section, but leaves an existing symbol alone.
      if (!exp_state().result.section) exp_state().result.section = exp_state().section;
    } else if (h->state == QUIB_LINK_NEW) {
      new_rel(0, exp_state().section);
    } else {
      apply = false;
    }
    if (apply) {
      // A failed update (fatal) ends the link; the assignment itself still goes in.
      definedness_update update = update_definedness(name, h);
      failed = update == definedness_update::failed;
      // Redefining an input file's symbol is reported as a multiple definition. The warning flag
      // is forced on for that call only, then restored.
      if (update == definedness_update::object_definition && self_free) {
        quib_link_context& link = ek_link_context();
        uint8_t saved = link.warn_multiple_definition;
        link.warn_multiple_definition = 1;
        quib_link_multiple_definition(&link, h, link.output, exp_state().result.section, exp_state().result.value);
        link.warn_multiple_definition = saved;
      }
      if (exp_state().phase == phase_fixed) {
        // The fixed phase leaves the symbol as it is and returns its existing definition as the
        // result.
        if (h->state == QUIB_LINK_DEFINED) {
          exp_state().result.value = h->value;
          exp_state().result.section = h->section;
        }
      } else {
        h->state = QUIB_LINK_DEFINED;
        h->value = exp_state().result.value;
        h->section = exp_state().result.section;
        h->script_defined = 1;
        h->linker_defined = tree->type.line == 0;
        h->rel_from_abs = exp_state().rel_from_abs;
        quib* out = ek_link_context().output;
        if (tree->assign.hidden) quib_link_hide_symbol(out, &ek_link_context(), h);
        quib_link_sym* src = exp_state().assign_src;
        // Only a single source symbol passes on its type, and it is marked as referenced. With no
        // source, or with exp_many_sources, nothing is copied.
        if (src && src != exp_many_sources) {
          quib_link_copy_symbol_type(out, h, src);
          src->ref_by_regular = 1;
        }
      }
    }
  }
  // assign_name is left set in the fixed phase.
  if (exp_state().phase != phase_fixed) exp_state().assign_name = nullptr;
  // False only when the definedness update failed, even though the symbol has already been set.
  return !failed;
}

// False after a fatal message: the evaluation stops there.
bool evaluate(exp_node* tree) {
  if (!tree) {
    // A missing subtree gives an invalid result, not an error.
    invalid_result();
    return true;
  }
  switch (tree->type.node_class) {
    case exp_value:
      new_abs_or_number(tree->value.value);
      // A literal keeps its text, for use by fill patterns and LOG2CEIL.
      exp_state().result.str = tree->value.str;
      break;
    case exp_section_value:
      // An input-section value is invalid in the first phase and before placement. Otherwise it is
      // an offset within the output section.
      if (exp_state().phase == phase_first || !tree->section_value.section->output_section) {
        invalid_result();
      } else {
        quib_section* s = tree->section_value.section;
        new_rel(tree->section_value.value + s->output_offset, s->output_section);
      }
      break;
    case exp_name:
      return fold_name(tree);
    case exp_unary:
      return fold_unary(tree);
    case exp_binary:
      return fold_binary(tree);
    case exp_conditional:
      return fold_conditional(tree);
    case exp_assert:
      if (!evaluate(tree->assert_s.child)) return false;
      // Reported only in the final phase. An invalid result has value 0, so it fails the assertion
      // too.
      if (exp_state().phase == phase_final && !exp_state().result.value) ek_msg("%X%P: %s\n", tree->assert_s.message);
      break;
    case exp_assignment:
    case exp_provide:
    case exp_provided:
      // The destination name decides between moving dot and setting a symbol.
      if (strcmp(tree->assign.dst, ".") == 0) return assign_to_dot(tree);
      return assign_to_symbol(tree);
    default:
      internal(__LINE__);
  }
  return true;
}

// Folds a freshly made node into a value when it evaluates without dot; null
// after a fatal message (a division by zero).
exp_node* fold_if_constant(exp_node* n) {
  // The whole state is saved and restored, so folding during parsing leaves any evaluation in
  // progress untouched.
  exp_eval_state saved = exp_state();
  bool evaluated = exp_eval_without_dot(n, nullptr);
  exp_result r = exp_state().result;
  exp_state() = saved;
  if (!evaluated) return nullptr;
  // A node that is not constant yet is kept as it is.
  if (!r.valid) return n;
  exp_node* v = new_node(sizeof(exp_value_node), INT, exp_value);
  v->type.line = n->type.line;
  v->type.file = n->type.file;
  // The folded node keeps only the number: the result's section and literal text are dropped.
  v->value.value = r.value;
  return v;
}

}  // namespace

// ---- constructors ----

exp_node* exp_make_int(uint64_t value) { return exp_make_big_int(value, nullptr); }

exp_node* exp_make_big_int(uint64_t value, const char* text) {
  exp_node* n = new_node(sizeof(exp_value_node), INT, exp_value);
  stamp_from_scanner(n);
  n->value.value = value;
  n->value.str = text;
  return n;
}

exp_node* exp_make_section_value(quib_section* section, uint64_t offset) {
  exp_node* n = new_node(sizeof(exp_section_value_node), REL, exp_section_value);
  stamp_from_scanner(n);
  n->section_value.section = section;
  n->section_value.value = offset;
  return n;
}

exp_node* exp_make_name(int32_t op, const char* name) {
  exp_node* n = new_node(sizeof(exp_name_node), op, exp_name);
  stamp_from_scanner(n);
  n->name.name = name;
  return n;
}

exp_node* exp_make_unary(int32_t op, exp_node* child) {
  exp_node* n = new_node(sizeof(exp_unary_node), op, exp_unary);
  stamp_from(n, child);
  n->unary.child = child;
  // For example, -(5) folds to a value node. NEXT, ABSOLUTE, ALIGN and DATA_SEGMENT_END depend on
  // dot or layout state, so they are never folded. The fold can return null.
  if (child && child->type.node_class == exp_value && op != NEXT && op != ABSOLUTE && op != ALIGN_K &&
      op != DATA_SEGMENT_END)
    return fold_if_constant(n);
  return n;
}

exp_node* exp_make_binary(int32_t op, exp_node* lhs, exp_node* rhs) {
  exp_node* n = new_node(sizeof(exp_binary_node), op, exp_binary);
  stamp_from(n, lhs);
  n->binary.lhs = lhs;
  n->binary.rhs = rhs;
  // ALIGN and the two DATA_SEGMENT operators are kept as nodes, because they depend on dot or on
  // the data-segment state.
  if (lhs && rhs && lhs->type.node_class == exp_value && rhs->type.node_class == exp_value && op != ALIGN_K &&
      op != DATA_SEGMENT_ALIGN && op != DATA_SEGMENT_RELRO_END)
    return fold_if_constant(n);
  return n;
}

exp_node* exp_make_conditional(int32_t op, exp_node* cond, exp_node* lhs, exp_node* rhs) {
  exp_node* n = new_node(sizeof(exp_conditional_node), op, exp_conditional);
  stamp_from(n, cond);
  n->trinary.cond = cond;
  n->trinary.lhs = lhs;
  n->trinary.rhs = rhs;
  // Folds only when condition and both branches are values.
  if (cond && lhs && rhs && cond->type.node_class == exp_value && lhs->type.node_class == exp_value &&
      rhs->type.node_class == exp_value)
    return fold_if_constant(n);
  return n;
}

static exp_node* make_assign(int32_t node_class, const char* dst, exp_node* src, bool hidden) {
  exp_node* n = new_node(sizeof(exp_assign_node), '=', node_class);
  stamp_from(n, src);
  n->assign.dst = dst;
  n->assign.src = src;
  n->assign.hidden = hidden;
  return n;
}

exp_node* exp_make_assignment(const char* dst, exp_node* src, bool hidden) {
  return make_assign(exp_assignment, dst, src, hidden);
}
exp_node* exp_make_provide(const char* dst, exp_node* src, bool hidden) {
  return make_assign(exp_provide, dst, src, hidden);
}
// Same as an assignment, but never hidden.
exp_node* exp_make_defsym(const char* dst, exp_node* src) { return make_assign(exp_assignment, dst, src, false); }

exp_node* exp_make_assert(exp_node* cond, const char* message) {
  exp_node* n = new_node(sizeof(exp_assert_node), '!', exp_assert);
  stamp_from(n, cond);
  n->assert_s.child = cond;
  n->assert_s.message = message;
  return n;
}

// ---- evaluation ----

bool exp_evaluate(exp_node* tree) { return evaluate(tree); }

// Resets only the result, the dot and the section context. The phase, assign_name and data-segment
// state carry over from earlier evaluations.
static void begin_evaluation(lang_output_section_statement* os, quib_section* current, uint64_t* dotp) {
  exp_state().os = os;
  exp_state().section = current;
  exp_state().dotp = dotp;
  exp_state().dot = dotp ? *dotp : 0;
  exp_state().rel_from_abs = false;
  exp_state().result = {};
}

bool exp_eval_with_dot(exp_node* tree, lang_output_section_statement* os, quib_section* current, uint64_t* dotp) {
  begin_evaluation(os, current, dotp);
  return evaluate(tree);
}

bool exp_eval_without_dot(exp_node* tree, lang_output_section_statement* os) {
  begin_evaluation(os, quib_abs_section, nullptr);
  return evaluate(tree);
}

// Clears everything, including the phase and the data-segment state machine.
void exp_reset_state() { exp_state() = {}; }

// ---- value extractors ----

// A value that is not constant: fatal for a named use outside the marking phase.
static bool nonconstant(exp_node* tree, const char* name) {
  // An unnamed use, or any use during marking, quietly takes the default.
  if (!name || exp_state().phase == phase_mark) return true;
  ek_script_position pos = exp_position(tree);
  return ek_fatal("%F%P:%pS: nonconstant expression for %s\n", &pos, name);
}

// nullopt means a fatal message was given. An invalid result gives def.
std::optional<uint64_t> exp_value_or_default(exp_node* tree, lang_output_section_statement* os, uint64_t def,
                                             const char* name) {
  if (!tree) return def;
  if (!exp_eval_without_dot(tree, os)) return std::nullopt;
  if (exp_state().result.valid) return exp_state().result.value;
  if (!nonconstant(tree, name)) return std::nullopt;
  return def;
}

// A null tree and an all-ones value give -1. Any other value is rounded up to a power: 8 gives 3,
// 12 gives 4, and 0 gives 0.
std::optional<int32_t> exp_alignment_power(exp_node* tree, lang_output_section_statement* os, const char* name) {
  if (!tree) return -1;
  if (!exp_eval_without_dot(tree, os)) return std::nullopt;
  if (!exp_state().result.valid) {
    if (!nonconstant(tree, name)) return std::nullopt;
    return -1;
  }
  uint64_t v = exp_state().result.value;
  if (v == UINT64_MAX) return -1;
  return static_cast<int32_t>(ceil_log2(v));
}

static lang_fill_pattern* new_fill(uint32_t size) {
  // The data bytes follow the struct, and the caller fills every one of them.
  auto* f = static_cast<lang_fill_pattern*>(lang_pool_alloc(sizeof(lang_fill_pattern) + size));
  f->size = size;
  return f;
}

std::optional<lang_fill_pattern*> exp_fill_pattern(exp_node* tree, lang_fill_pattern* def, const char* name) {
  if (!tree) return def;
  if (!exp_eval_without_dot(tree, nullptr)) return std::nullopt;
  if (!exp_state().result.valid) {
    if (!nonconstant(tree, name)) return std::nullopt;
    return def;
  }
  const char* str = exp_state().result.str;
  // Literal text becomes bytes, two hex digits each. For example "12345" has 5 digits and makes 3
  // bytes: 0x01, 0x23, 0x45.
  if (str && *str) {
    size_t length = strlen(str);
    lang_fill_pattern* f = new_fill(static_cast<uint32_t>((length + 1) / 2));
    // An odd count of digits gives a leading half byte.
    size_t out = 0;
    size_t i = 0;
    if (length % 2) f->data[out++] = static_cast<uint8_t>(hex_value_table[static_cast<unsigned char>(str[i++])]);
    for (; i < length; i += 2)
      f->data[out++] = static_cast<uint8_t>(hex_value_table[static_cast<unsigned char>(str[i])] << 4 |
                                            hex_value_table[static_cast<unsigned char>(str[i + 1])]);
    return f;
  }
  // Otherwise the low 32 bits become 4 bytes with the high byte first: 0x1234 gives 00 00 12 34.
  lang_fill_pattern* f = new_fill(4);
  uint32_t v = static_cast<uint32_t>(exp_state().result.value);
  for (int32_t i = 0; i < 4; ++i) f->data[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return f;
}

std::optional<uint64_t> exp_absolute_value(exp_node* tree, uint64_t def, const char* name) {
  if (!tree) return def;
  if (!exp_eval_without_dot(tree, nullptr)) return std::nullopt;
  if (!exp_state().result.valid) {
    if (!nonconstant(tree, name)) return std::nullopt;
    return def;
  }
  // The result is made absolute by adding its section's vma.
  return exp_state().result.value + section_vma(exp_state().result.section);
}

// ---- the definedness table ----

bool exp_create_definedness_table() {
  // Any earlier table is freed first, so repeated creation does not leak. 13 is the initial size.
  exp_free_definedness_table();
  if (!quib_hash_table_init_sized(&definedness().table, definedness_new, sizeof(definedness_entry), 13))
    return ek_fatal("%F%P: can not create hash table: %E\n");
  definedness().made = true;
  return true;
}

void exp_free_definedness_table() {
  if (definedness().made) quib_hash_table_release(&definedness().table);
  // Resetting clears made, so lookups give null until the table is created again.
  definedness() = {};
}

static bool fix_one_symbol(quib_hash_entry* entry, void*) {
  auto* def = static_cast<definedness_entry*>(entry);
  // Entries staying absolute are skipped.
  if (def->final_sec == quib_abs_section || !def->final_sec) return true;
  quib_link_sym* h = lookup_symbol(entry->string, false);
  // A symbol still defined as absolute becomes an offset in its final section: 0x1040 with a vma
  // of 0x1000 becomes 0x40 in that section.
  if (h && h->state == QUIB_LINK_DEFINED && h->section == quib_abs_section) {
    h->value -= def->final_sec->vma;
    h->section = def->final_sec;
  }
  return true;
}

void exp_fix_script_symbols() {
  if (definedness().made) quib_hash_table_walk(&definedness().table, fix_one_symbol, nullptr);
}

bool exp_symbol_defined_by_script(const quib_link_sym* h) {
  // Only absolute script definitions qualify. A missing entry counts as staying absolute, while
  // one bound for another section does not.
  if (h->state != QUIB_LINK_DEFINED || h->section != quib_abs_section || !h->script_defined) return false;
  definedness_entry* def = symbol_defined(h->string);
  return !def || def->final_sec == quib_abs_section;
}
