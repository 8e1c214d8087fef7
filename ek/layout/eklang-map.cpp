// The map file's main body: the input remapping, the discarded input sections,
// the memory configuration and the statement tree printed as the script and
// memory map, each placed input section followed by its symbols.  The map keeps
// its own location counter so assignments and data print where they land.
#include "ek/layout/eklang-map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "quib/core/io.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "support/alloc.h"
#include "support/chunk-stack.h"

namespace {

// The column where addresses start on symbol, assignment, data and reloc lines; every printer
// below indents to it, and pad_to_name_column pads a name up to it.
constexpr int32_t name_column = 16;

// The defined link symbols of one input section, hung on its user data while
// the map is printed, so that no section walks the whole table.
struct map_symbol_record {
  // Records are chained in the order the table walk met their symbols; entry is always a defined
  // symbol.
  map_symbol_record* next;
  quib_link_sym* entry;
};
// An append-only list: tail points at the last record's next field, or at head while the list is
// empty, so collect_symbol appends in constant time; count sizes the vector print_section_symbols
// sorts.
struct map_symbol_list {
  map_symbol_record* head;
  map_symbol_record** tail;
  uint32_t count;
};

// The output's local symbols by output section, sorted by address, read once
// for --print-map-locals.
struct local_symbols {
  // Set before the read is tried, so an output with no readable symbols is not read again for
  // every input section.
  bool read = false;
  // The array quib_read_symbol_table filled; by_section points at symbols inside it, so it is kept
  // until release_output_locals or lang_map_reset frees it.
  quib_symbol** table = nullptr;
  std::unordered_map<const quib_section*, std::vector<const quib_symbol*>> by_section;
};

// What printing the map holds while it runs.
struct map_state {
  // The map's own location counter. It is set to each output section's vma, moved past data,
  // relocs, padding and input sections, and moved by assignments to "."; print_section_locals
  // stops at it.
  uint64_t map_dot = 0;
  // Holds every list and record of the per-section symbol lists; it is freed only when
  // map_pool_made says it was initialised.
  chunk_stack map_pool = {};
  bool map_pool_made = false;
  // Each section whose user data was pointed at a list, so that release_symbol_lists clears
  // exactly those pointers.
  std::vector<quib_section*> listed_sections;
  local_symbols locals;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_map_print : map_state {};

// Makes or frees the map_print part of the run, as make says.
void lang_map_run_part(ek_run* run, bool make) { ek_run_part(run->map_print, make); }

namespace {

// Every helper reaches the printing state of the current run through this, so each run keeps its
// own counter, pool and locals.
map_state& map_print() { return *ek_current_run->map_print; }

FILE* map() { return ek_config().map_file; }
quib* output() { return ek_link_context().output; }

// The chunk allocator and deallocator handed to chunk_stack_init in build_symbol_lists.
void* pool_chunk_alloc(size_t size) { return checked_malloc(size); }
void pool_chunk_free(void* p) { free(p); }

std::string vma_text(uint64_t value) {
  char buffer[32];
  if (output())
    quib_format_vma(output(), buffer, value);
  else
    ek_msg_format_vma(buffer, value);
  return buffer;
}

// Converts octets to the units of the section last passed to lang_compute_octets_shift. For
// example, with a shift of 1, 0x10 octets print as 8.
uint64_t to_bytes(uint64_t octets) { return octets >> lang_layout().octets_shift; }

// A section counts as placed only when its output section belongs to this link's output.
bool placed_in_output(const quib_section* s) { return s->output_section && s->output_section->owner == output(); }

// Spaces up to the name column after a text of the given width, or a new line
// and the full indent when the text reaches limit.
void pad_to_name_column(int32_t width, int32_t limit) {
  // With limit 15, a name 10 wide gets 6 spaces and so reaches column 16; a name 15 wide or more
  // moves to a new line indented 16.
  if (width >= limit) {
    ek_print_newline();
    ek_print_spaces(name_column);
  } else {
    ek_print_spaces(name_column - width);
  }
}

// ---- the per-section symbol lists ----
bool collect_symbol(quib_link_sym* h, void*) {
  // This is the link-table walk callback. It files each defined symbol under its input section's
  // list. Symbols that are undefined, or whose section is missing, ownerless, one of the output's
  // own or a standard section, are skipped. It returns true every time, so the walk covers the
  // whole table.
  if (!quib_link_sym_defined(h)) return true;
  quib_section* s = h->section;
  if (!s || !s->owner || s->owner == output() || quib_is_std_section(s)) return true;
  auto* list = static_cast<map_symbol_list*>(quib_section_extra_of(s).user_data);
  // A section's first symbol creates its list and records the section, so that the user-data
  // pointer into the pool can be cleared after printing.
  if (!list) {
    list = static_cast<map_symbol_list*>(chunk_stack_alloc(&map_print().map_pool, sizeof(map_symbol_list)));
    list->head = nullptr;
    list->tail = &list->head;
    list->count = 0;
    quib_section_extra_for(s)->user_data = list;
    map_print().listed_sections.push_back(s);
  }
  auto* r = static_cast<map_symbol_record*>(chunk_stack_alloc(&map_print().map_pool, sizeof(map_symbol_record)));
  r->next = nullptr;
  r->entry = h;
  *list->tail = r;
  list->tail = &r->next;
  ++list->count;
  return true;
}

void build_symbol_lists() {
  // With reduce_memory_overheads no lists are built; print_section_symbols then walks the whole
  // table for each section instead.
  if (ek_link_context().reduce_memory_overheads || !ek_link_context().link_table) return;
  chunk_stack_init(&map_print().map_pool, 1000, 0, pool_chunk_alloc, pool_chunk_free);
  map_print().map_pool_made = true;
  quib_link_table_walk(ek_link_context().link_table, collect_symbol, nullptr);
}

void release_symbol_lists() {
  // The user-data pointers point into the pool, so they are cleared before the pool is freed back
  // to its start.
  for (quib_section* s : map_print().listed_sections)
    quib_section_set_extra(s, &quib_section_extra::user_data, nullptr);
  map_print().listed_sections.clear();
  if (map_print().map_pool_made) chunk_stack_free_to(&map_print().map_pool, nullptr);
  map_print().map_pool_made = false;
}

void map_one_symbol(quib_link_sym* h, quib_section* section) {
  // An emulation may print the line itself; lang_map_symbol is used only when emul_map_symbol_line
  // returns false.
  if (!emul_map_symbol_line(h, section)) lang_map_symbol(h, section);
}

struct symbol_walk {
  quib_section* section;
};
// This is offered every symbol of the table; lang_map_symbol drops those not defined in this
// section.
bool map_symbol_of_walk(quib_link_sym* h, void* data) {
  map_one_symbol(h, static_cast<symbol_walk*>(data)->section);
  return true;
}

void print_section_symbols(quib_section* i) {
  // In reduced-memory mode each section costs a full table walk, and its symbols print in table
  // order, unsorted.
  if (ek_link_context().reduce_memory_overheads) {
    symbol_walk walk{i};
    if (ek_link_context().link_table) quib_link_table_walk(ek_link_context().link_table, map_symbol_of_walk, &walk);
    return;
  }
  auto* list = static_cast<map_symbol_list*>(quib_section_extra_of(i).user_data);
  // No list means the section defines no collected symbols, or no lists were built.
  if (!map_print().map_pool_made || !list) return;
  std::vector<quib_link_sym*> entries;
  entries.reserve(list->count);
  for (map_symbol_record* r = list->head; r; r = r->next) entries.push_back(r->entry);
  // The sort is stable, so symbols at one value keep the walk order. For example, values 0x20,
  // 0x10a, 0x10b print as 0x10a, 0x10b, 0x20.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const quib_link_sym* a, const quib_link_sym* b) { return a->value < b->value; });
  for (quib_link_sym* h : entries) map_one_symbol(h, i);
}

// ---- local symbols of the output ----
void read_output_locals() {
  map_print().locals.read = true;
  quib* out = output();
  if (!out) return;
  // The symbols were written through the output's buffer; reading them back
  // needs them in the file.
  quib_io_flush(out);
  quib_symbol** table = nullptr;
  int64_t count = quib_read_symbol_table(out, false, &table);
  // A count of zero or less frees whatever table came back and leaves by_section empty, so no
  // locals print.
  if (count <= 0) {
    free(table);
    return;
  }
  map_print().locals.table = table;
  for (int64_t n = 0; n < count; ++n) {
    const quib_symbol* sym = table[n];
    // Only local symbols that have a section are kept. Names that are empty, "(null)", start with
    // '$' or are the target's local labels are dropped.
    if (!sym || !(sym->flags & QUIB_SYM_LOCAL) || !sym->section) continue;
    const char* name = sym->name;
    if (!name || !*name || strcmp(name, "(null)") == 0 || name[0] == '$') continue;
    if (quib_symbol_is_local_label(out, sym)) continue;
    map_print().locals.by_section[sym->section].push_back(sym);
  }
  // Each list is sorted by value so that print_section_locals can binary search it; stability
  // keeps table order among equal values.
  for (auto& [section, list] : map_print().locals.by_section)
    std::stable_sort(list.begin(), list.end(),
                     [](const quib_symbol* a, const quib_symbol* b) { return a->value < b->value; });
}

void release_output_locals() {
  free(map_print().locals.table);
  // Resetting clears read as well, so a later map reads the output's symbols afresh.
  map_print().locals = {};
}

// A local symbol shows unless a link symbol of its name stands for it; one
// defined by a linker-made plugin file does not count.
bool local_shows(const char* name) {
  // With no link table, or no table entry of the name, the local shows. A name that the table
  // resolves to any ordinary file hides it.
  if (!ek_link_context().link_table) return true;
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, name, false, false, true);
  if (!h) return true;
  const quib* owner = quib_link_sym_owner_file(h);
  return owner && (owner->flags & QUIB_F_LINKER_CREATED) && (owner->flags & QUIB_F_PLUGIN_DUMMY);
}

void print_section_locals(quib_section* i, uint64_t address) {
  // The symbols are read lazily, on the first input section printed with --print-map-locals.
  if (!map_print().locals.read) read_output_locals();
  auto it = map_print().locals.by_section.find(i->output_section);
  if (it == map_print().locals.by_section.end()) return;
  // Local values are offsets in the output section, so adding its vma gives addresses comparable
  // with the input section's.
  uint64_t base = i->output_section->vma;
  const std::vector<const quib_symbol*>& list = it->second;
  // The loop starts at the first local at or past the input section's address and stops at
  // map_dot, which lang_map_input_section has already moved to at least the section's end. For
  // example, a section at 0x1000 of size 0x20 lists the locals from 0x1000 to 0x101f.
  auto first = std::lower_bound(list.begin(), list.end(), address,
                                [base](const quib_symbol* s, uint64_t a) { return s->value + base < a; });
  for (auto p = first; p != list.end(); ++p) {
    uint64_t at = (*p)->value + base;
    if (at >= map_print().map_dot) break;
    if (!local_shows((*p)->name)) continue;
    ek_print_spaces(name_column);
    ek_msg_map("0x%V        (local) %s\n", at, (*p)->name);
  }
}

// ---- statements ----
const char* data_keyword(int32_t type) {
  // An unknown type gives an empty keyword.
  switch (type) {
    case QUAD:
      return "QUAD";
    case SQUAD:
      return "SQUAD";
    case LONG:
      return "LONG";
    case SHORT:
      return "SHORT";
    case BYTE:
      return "BYTE";
    default:
      return "";
  }
}

uint64_t output_address(const quib_section* output_section, uint64_t offset) {
  // Without an output section, the offset is returned as the address.
  return offset + (output_section ? output_section->vma : 0);
}

void print_fill_bytes(const lang_fill_pattern* fill) {
  if (!fill) return;
  // Each fill byte prints as two hex digits, so the bytes 0x12 0x34 print "1234"; a null fill
  // prints nothing.
  for (uint32_t n = 0; n < fill->size; ++n) fprintf(map(), "%02x", fill->data[n]);
}

void print_statements(lang_statement* first, lang_output_section_statement* os) {
  // os is passed down as the enclosing output section, against which assignments in the chain are
  // evaluated.
  for (lang_statement* s = first; s; s = s->next) lang_map_statement(s, os);
}

void map_assignment(lang_assignment_statement* a, lang_output_section_statement* os) {
  ek_print_spaces(name_column);
  exp_node* tree = a->exp;
  std::string field;
  // PROVIDE is shown as "[!provide]" and is not evaluated.
  if (tree->type.node_class == exp_provide) {
    field = "[!provide]";
  } else {
    bool is_assert = tree->type.node_class == exp_assert;
    bool to_dot = !is_assert && strcmp(tree->assign.dst, ".") == 0;
    // Evaluation is relative to the enclosing output section, or the absolute section at top
    // level. It works on a copy of map_dot, so only an assignment to "." moves the map's counter.
    quib_section* relative = os && os->output_section ? os->output_section : quib_abs_section;
    uint64_t dot = map_print().map_dot;
    // For an ASSERT, the value shown is that of its child expression.
    exp_eval_with_dot(is_assert ? tree->assert_s.child : tree, os, relative, &dot);
    // In the fixed phase an assignment keeps its target named when it did
    // not refer to itself: its result is then the symbol's own value.
    bool performed = !is_assert && exp_state().assign_name != nullptr;
    exp_state().assign_name = nullptr;
    if (!exp_state().result.valid) {
      field = "*undef*";
    } else if (is_assert || to_dot || performed) {
      const quib_section* s = exp_state().result.section;
      uint64_t value = exp_state().result.value + (s ? s->vma : 0);
      field = "0x" + vma_text(value);
      if (to_dot) map_print().map_dot = value;
    } else {
      // Otherwise the symbol's final value is looked up and shown bracketed: its value plus its
      // input section's output address. A symbol not defined in a section shows "[unresolved]".
      quib_link_sym* h = ek_link_context().link_table ? quib_link_table_lookup(ek_link_context().link_table,
                                                                               tree->assign.dst, false, false, true)
                                                      : nullptr;
      if (h && quib_link_sym_defined(h) && h->section) {
        const quib_section* s = h->section;
        uint64_t value = h->value + output_address(s->output_section, s->output_offset);
        field = "[0x" + vma_text(value) + "]";
      } else {
        field = "[unresolved]";
      }
    }
  }
  // The value field is left-justified in 34 columns, so the expressions line up.
  fprintf(map(), "%-34s", field.c_str());
  exp_print(tree);
  ek_print_newline();
}

void map_data(lang_data_statement* d) {
  ek_print_spaces(name_column);
  uint64_t address = output_address(d->output_section, d->output_offset);
  // The size is at least 1, so map_dot always advances past a data statement.
  uint64_t size = std::max<uint64_t>(to_bytes(lang_data_size(d->type)), 1);
  ek_msg_map("0x%V %W %s 0x%v", address, size, data_keyword(d->type), d->value);
  // The expression follows the value only when it is more than a plain number.
  if (d->exp && d->exp->type.node_class != exp_value) {
    ek_msg_map(" ");
    exp_print(d->exp);
  }
  ek_print_newline();
  map_print().map_dot = address + size;
}

void map_reloc(lang_reloc_statement* r) {
  ek_print_spaces(name_column);
  uint64_t address = output_address(r->output_section, r->output_offset);
  // Without a howto the size is 0 and the name is empty; the target is the symbol name, else the
  // section's name.
  uint64_t size = to_bytes(r->howto ? r->howto->field_bytes : 0);
  ek_msg_map("0x%V %W RELOC %s ", address, size, r->howto && r->howto->name ? r->howto->name : "");
  const char* target = r->name ? r->name : r->section ? r->section->name : "";
  ek_msg_map("%s+", target);
  exp_print(r->addend_exp);
  ek_print_newline();
  map_print().map_dot = address + size;
}

void map_output_section(lang_output_section_statement* o) {
  // The absolute pseudo-section prints only its children, with no header line.
  if (o == lang_layout().abs_output_section) {
    print_statements(o->children.head, o);
    return;
  }
  FILE* f = map();
  // The count includes the leading new line, so subtracting 1 leaves the name's width. For
  // example, ".text" prints 6 characters, so the width is 5 and 11 spaces follow it.
  int32_t width = fprintf(f, "\n%s", o->name) - 1;
  if (quib_section* sec = o->output_section) {
    // map_dot restarts at the section's vma, so its children print from there. A statement without
    // an output section prints only its name.
    map_print().map_dot = sec->vma;
    pad_to_name_column(width, 15);
    // The shift is set for this section before its size is converted to bytes.
    lang_compute_octets_shift(sec);
    ek_msg_map("0x%V %W", sec->vma, to_bytes(sec->size));
    if (sec->vma != sec->lma) ek_msg_map(" load address 0x%V", sec->lma);
    // The section's dot update is applied to map_dot, evaluated in the absolute section.
    if (o->update_dot_tree)
      exp_eval_with_dot(o->update_dot_tree, lang_layout().abs_output_section, quib_abs_section, &map_print().map_dot);
  }
  ek_print_newline();
  print_statements(o->children.head, o);
}

void print_exclude_list(const lang_name_list* names) {
  // This prints EXCLUDE_FILE(a b c) followed by a space, and nothing for an empty list.
  if (!names) return;
  FILE* f = map();
  fprintf(f, "EXCLUDE_FILE(%s", names->name);
  for (const lang_name_list* n = names->next; n; n = n->next) fprintf(f, " %s", n->name);
  fputs(") ", f);
}

// The opening text of a section spec's sort and its count of parentheses.
int32_t print_sort_prefix(int32_t sort) {
  static const struct {
    const char* text;
    int32_t parens;
  } prefixes[] = {
      {"", 0},
      {"SORT_BY_NAME(", 1},
      {"SORT_BY_ALIGNMENT(", 1},
      {"SORT_BY_NAME(SORT_BY_ALIGNMENT(", 2},
      {"SORT_BY_ALIGNMENT(SORT_BY_NAME(", 2},
      {"SORT_NONE(", 1},
      {"SORT_BY_INIT_PRIORITY(", 1},
  };
  // Outside the table nothing is printed and 0 is returned. For example, sort 3 prints
  // "SORT_BY_NAME(SORT_BY_ALIGNMENT(" and returns 2, so the caller closes two parentheses.
  if (sort < 0 || sort >= static_cast<int32_t>(std::size(prefixes))) return 0;
  fputs(prefixes[sort].text, map());
  return prefixes[sort].parens;
}

void map_wild(lang_wild_statement* w, lang_output_section_statement* os) {
  // The statement is printed back in script form, such as " SORT_BY_NAME(*)(.text .data)", and its
  // children follow. The file part and each section spec close exactly the parentheses they
  // opened.
  FILE* f = map();
  fputc(' ', f);
  print_exclude_list(w->exclude_files);
  int32_t parens = 0;
  if (w->filenames_sorted) {
    fputs("SORT_BY_NAME(", f);
    ++parens;
  }
  if (w->filenames_reversed) {
    fputs("REVERSE(", f);
    ++parens;
  }
  fputs(w->filename ? w->filename : "*", f);
  for (; parens > 0; --parens) fputc(')', f);
  fputc('(', f);
  for (const lang_section_spec* spec = w->section_list; spec; spec = spec->next) {
    int32_t open = print_sort_prefix(spec->sort);
    if (spec->reverse) {
      fputs("REVERSE(", f);
      ++open;
    }
    print_exclude_list(spec->exclude_files);
    fputs(spec->pattern ? spec->pattern : "*", f);
    for (; open > 0; --open) fputc(')', f);
    if (spec->next) fputc(' ', f);
  }
  fputs(")\n", f);
  print_statements(w->children.head, os);
}

void print_discarded_sections() {
  // Linker-created and dynamic files and just-symbols inputs are skipped. A section counts as
  // discarded when it is not placed and is neither linker-created nor KEEP; the heading prints
  // once, before the first one.
  if (!ek_config().print_map_discarded) return;
  bool printed = false;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    quib* file = p->the_quib;
    if (!file || (file->flags & (QUIB_F_LINKER_CREATED | QUIB_F_DYNAMIC)) || p->flags.just_symbols) continue;
    for (quib_section* s = file->first_section; s; s = s->next) {
      if (placed_in_output(s) || (s->flags & (QUIB_SEC_LINKER_CREATED | QUIB_SEC_KEEP))) continue;
      if (!printed) ek_msg_map("\nDiscarded input sections\n\n");
      printed = true;
      // Passing true keeps the section's own size, printed at map_dot.
      lang_map_input_section(s, true);
    }
  }
  if (!printed) ek_msg_map("\nThere are no discarded input sections\n");
}

void print_memory_configuration() {
  FILE* f = map();
  fputs("\nMemory Configuration\n\n", f);
  fprintf(f, "%-16s %-18s %-18s %s\n", "Name", "Origin", "Length", "Attributes");
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next) {
    fprintf(f, "%-16s", r->names.name);
    fprintf(f, " 0x%-16s", vma_text(r->origin).c_str());
    // A width of 0 prints the length unpadded; it is left-justified in 17 columns only when
    // attribute letters follow.
    int width = r->flags || r->not_flags ? -17 : 0;
    fprintf(f, " 0x%*s", width, vma_text(r->length).c_str());
    lang_map_flags(r->flags);
    // Excluded flags follow a '!', as in "rx!w".
    if (r->not_flags) {
      fputc('!', f);
      lang_map_flags(r->not_flags);
    }
    fputc('\n', f);
  }
}

}  // namespace

// Letters always print in the order a, x, r, w, l, whatever order the flags were given in.
void lang_map_flags(uint32_t flags) {
  static const struct {
    uint32_t flag;
    char letter;
  } letters[] = {
      {QUIB_SEC_ALLOC, 'a'}, {QUIB_SEC_CODE, 'x'}, {QUIB_SEC_READONLY, 'r'}, {QUIB_SEC_DATA, 'w'}, {QUIB_SEC_LOAD, 'l'},
  };
  for (const auto& l : letters)
    if (flags & l.flag) fputc(l.letter, map());
}

void lang_map_symbol(quib_link_sym* h, quib_section* i) {
  // Only a symbol defined in this very section prints. For example, value 0x8 in an input section
  // at output offset 0x40 of a section at 0x1000 prints 0x1048.
  if (!quib_link_sym_defined(h) || h->section != i) return;
  ek_print_spaces(name_column);
  ek_msg_map("0x%V   ", h->value + output_address(i->output_section, i->output_offset));
  ek_msg_map("             %pT\n", h->string);
}

void lang_map_input_section(quib_section* i, bool is_discarded) {
  lang_compute_octets_shift(i);
  int32_t width = fprintf(map(), " %s", i->name);
  pad_to_name_column(width, 15);

  bool placed = placed_in_output(i);
  uint64_t size = to_bytes(i->size);
  uint64_t address = map_print().map_dot;
  // A placed section prints at its output address. An unplaced one prints at map_dot: with size 0
  // when listed in the script, and with its own size when listed as discarded.
  if (placed)
    address = output_address(i->output_section, i->output_offset);
  else if (!is_discarded)
    size = 0;
  std::string text = vma_text(address);
  ek_msg_map("0x%s %W %pB\n", text.c_str(), size, i->owner);

  if (i->raw_size != 0 && i->raw_size != i->size) {
    // The size column starts 19 places plus the address text in: 16 for the name column, 2 for
    // "0x" and 1 space. So the pre-relaxation size lines up under it.
    ek_print_spaces(19 + static_cast<int32_t>(text.size()));
    ek_msg_map("%W (size before relaxing)\n", to_bytes(i->raw_size));
  }

  // Unplaced sections print no symbols and leave map_dot alone.
  if (!placed) return;
  print_section_symbols(i);
  uint64_t end = address + to_bytes(i->size);
  // map_dot only moves forward, so a section placed below earlier ones leaves the counter where it
  // was.
  if (end > map_print().map_dot) map_print().map_dot = end;
  // Locals come after the update, so the bound map_dot covers this section.
  if (ek_config().print_map_locals) print_section_locals(i, address);
}

void lang_map_statement(lang_statement* s, lang_output_section_statement* os) {
  FILE* f = map();
  // Each statement kind prints its own line or lines; an unknown kind prints its number and
  // aborts.
  switch (s->kind) {
    case stmt_address: {
      auto* a = lang_record<lang_address_statement>(s);
      fprintf(f, "Address of section %s set to ", a->section_name);
      exp_print(a->address);
      ek_print_newline();
      break;
    }
    case stmt_assignment:
      map_assignment(lang_record<lang_assignment_statement>(s), os);
      break;
    case stmt_data:
      map_data(lang_record<lang_data_statement>(s));
      break;
    case stmt_fill:
      fputs(" FILL mask 0x", f);
      print_fill_bytes(lang_record<lang_fill_statement>(s)->fill);
      fputc('\n', f);
      break;
    case stmt_group:
      fputs("START GROUP\n", f);
      print_statements(lang_record<lang_group_statement>(s)->children.head, os);
      fputs("END GROUP\n", f);
      break;
    case stmt_input_section:
      lang_map_input_section(lang_record<lang_input_section_statement>(s)->section, false);
      break;
    case stmt_input_file: {
      auto* input = lang_record<lang_input_statement>(s);
      if (input->filename) fprintf(f, "LOAD %s\n", input->filename);
      break;
    }
    case stmt_insert: {
      auto* insert = lang_record<lang_insert_statement>(s);
      fprintf(f, "INSERT %s %s\n", insert->is_before ? "BEFORE" : "AFTER", insert->where);
      break;
    }
    case stmt_output_section:
      map_output_section(lang_record<lang_output_section_statement>(s));
      break;
    case stmt_output: {
      fprintf(f, "OUTPUT(%s", lang_record<lang_output_statement>(s)->name);
      if (lang_layout().output_target) fprintf(f, " %s", lang_layout().output_target);
      fputs(")\n", f);
      break;
    }
    case stmt_padding: {
      auto* p = lang_record<lang_padding_statement>(s);
      uint64_t address = output_address(p->output_section, p->output_offset);
      uint64_t size = to_bytes(p->size);
      fputs(" *fill*", f);
      ek_print_spaces(9);
      ek_msg_map("0x%V %W ", address, size);
      print_fill_bytes(p->fill);
      fputc('\n', f);
      map_print().map_dot = address + size;
      break;
    }
    case stmt_reloc:
      map_reloc(lang_record<lang_reloc_statement>(s));
      break;
    case stmt_target:
      fprintf(f, "TARGET(%s)\n", lang_record<lang_target_statement>(s)->target);
      break;
    case stmt_wild:
      map_wild(lang_record<lang_wild_statement>(s), os);
      break;
    case stmt_constructors:
      // CONSTRUCTORS prints only when constructor statements were collected.
      if (lang_layout().constructors_list.head) {
        fputs(lang_layout().constructors_sorted ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n", f);
        print_statements(lang_layout().constructors_list.head, os);
      }
      break;
    case stmt_object_symbols:
      fputs(" CREATE_OBJECT_SYMBOLS\n", f);
      break;
    default:
      fprintf(f, "Fail with %d\n", s->kind);
      ek_internal_abort(__FILE__, __LINE__, "lang_map_statement");
  }
}

void lang_print_asneeded() {
  // Each as-needed record prints as the library name padded to column 30, then the referencing
  // file and the symbol. A word not of the expected type prints as empty.
  if (!ek_config().map_file || !ek_asneeded().head) return;
  FILE* f = map();
  fputs("\nAs-needed library included to satisfy reference by file (symbol)\n\n", f);
  for (const ek_asneeded_record* r = ek_asneeded().head; r; r = r->next) {
    const char* library = r->words[0].type == QUIB_ARG_STRING ? static_cast<const char*>(r->words[0].p) : nullptr;
    const quib* from = r->words[1].type == QUIB_ARG_FILE ? static_cast<const quib*>(r->words[1].p) : nullptr;
    const char* symbol = r->words[2].type == QUIB_ARG_STRING ? static_cast<const char*>(r->words[2].p) : nullptr;
    library = library ? library : "";
    fputs(library, f);
    size_t length = strlen(library);
    // A 10-character name gets 20 spaces; a name of 29 characters or more moves to a new line
    // indented 30.
    if (length <= 28) {
      ek_print_spaces(30 - static_cast<int32_t>(length));
    } else {
      ek_print_newline();
      ek_print_spaces(30);
    }
    if (from) ek_msg_map("%pB ", from);
    ek_msg_map("(%pT)\n", symbol ? symbol : "");
  }
}

void lang_map_reset() {
  // A link that ended while the map was printed leaves the pool and the
  // symbols behind; the sections that pointed at them are gone.
  if (map_print().map_pool_made) chunk_stack_free_to(&map_print().map_pool, nullptr);
  free(map_print().locals.table);
  // A fresh state also clears map_dot, the section list and the locals.
  map_print() = {};
}

void lang_write_map() {
  FILE* f = map();
  // The map prints in this order: remappings, discarded sections, memory configuration, then the
  // statement tree, and last the emulation's extra text.
  if (!f) return;
  map_print().map_dot = 0;
  file_print_remaps(f);
  print_discarded_sections();
  print_memory_configuration();
  fputs("\nLinker script and memory map\n\n", f);

  build_symbol_lists();
  // The symbol lists are built first. Assignments are then evaluated in the fixed phase, with
  // final values, during the walk.
  exp_state().phase = phase_fixed;
  ++lang_layout().statement_iteration;
  print_statements(lang_layout().statement_list.head, lang_layout().abs_output_section);
  // The lists and the locals are released after the walk, so a later map starts from nothing.
  release_symbol_lists();
  release_output_locals();

  // The emulation receives the output and the link context to append its own text to the map file.
  emul_map_file_extra(output(), &ek_link_context(), f);
}
