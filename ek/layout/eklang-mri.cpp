// MRI-compatible scripts: the commands record section names and expressions
// in lists, and at the script's end mri_build_sections turns the lists into
// ordinary output section statements with one wild statement per name.
#include <cstdio>
#include <cstring>

#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"

namespace {

// A singly linked list of MRI entries. add_to_list keeps at most one entry per name, so naming a
// section again replaces its earlier entry.
struct mri_list {
  mri_section_entry* head;
};

// What an MRI script said so far; the entries live in the statement pool.
struct mri_state {
  // Each list is filled by one command: SECT fills address, ABSOLUTE fills only_load, ORDER fills
  // order, ALIGN fills align, ALIGNMOD fills subalign, and ALIAS fills alias, keyed by the
  // existing name.
  mri_list address_list = {}, only_load_list = {}, order_list = {}, alias_list = {}, align_list = {},
           subalign_list = {};
  // Set by BASE and cleared by LOAD. mri_build_sections uses it only for the start of the first
  // section it builds.
  exp_node* base = nullptr;
  // Makes mri_build_sections do its work once, until mri_reset clears it.
  bool built = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_mri : mri_state {};

void lang_mri_run_part(ek_run* run, bool make) { ek_run_part(run->mri, make); }

namespace {

// Needs ek_current_run with its mri part already made by lang_mri_run_part.
mri_state& mri() { return *ek_current_run->mri; }

void add_to_list(mri_list* list, const char* name, exp_node* address, const char* alias, exp_node* align,
                 exp_node* subalign) {
  // Unlinks every entry of the same name and leaves slot at the list's end. For example, adding A
  // to A,B gives B,A, with the new A last.
  mri_section_entry** slot = &list->head;
  while (*slot) {
    if (strcmp((*slot)->name, name) == 0)
      *slot = (*slot)->next;
    else
      slot = &(*slot)->next;
  }
  // The entry goes at the tail with no successor. It lives in the statement pool and is never
  // freed on its own.
  auto* e = static_cast<mri_section_entry*>(lang_pool_alloc(sizeof(mri_section_entry)));
  *e = {nullptr, name, alias, address, align, subalign, 0};
  *slot = e;
}

bool listed(const mri_list& list, const char* name) {
  for (mri_section_entry* e = list.head; e; e = e->next)
    if (strcmp(e->name, name) == 0) return true;
  return false;
}

// The expression of the last entry of that name, or none.
exp_node* last_of(const mri_list& list, const char* name, bool subalign) {
  exp_node* found = nullptr;
  for (mri_section_entry* e = list.head; e; e = e->next)
    if (strcmp(e->name, name) == 0) found = subalign ? e->subalign : e->align;
  return found;
}

// The spec is zeroed so every field except the pattern takes its zero value.
void add_wild_for(const char* name) {
  auto* spec = static_cast<lang_section_spec*>(lang_pool_alloc(sizeof(lang_section_spec)));
  memset(static_cast<void*>(spec), 0, sizeof *spec);
  spec->pattern = name;
  lang_new_wild_statement(nullptr, spec, false);
}

}  // namespace

void mri_cmd_sect(const char* name, exp_node* address) {
  add_to_list(&mri().address_list, name, address, nullptr, nullptr, nullptr);
}
void mri_cmd_absolute(const char* name) {
  add_to_list(&mri().only_load_list, name, nullptr, nullptr, nullptr, nullptr);
}
void mri_cmd_order(const char* name) { add_to_list(&mri().order_list, name, nullptr, nullptr, nullptr, nullptr); }
void mri_cmd_align(const char* name, exp_node* align) {
  add_to_list(&mri().align_list, name, nullptr, nullptr, align, nullptr);
}
void mri_cmd_alignmod(const char* name, exp_node* align) {
  add_to_list(&mri().subalign_list, name, nullptr, nullptr, nullptr, align);
}

void mri_cmd_alias(const char* wanted, const char* existing, int32_t number) {
  // A numbered alias names its section by the number in decimal: 3 becomes "3". The 16-byte buffer
  // holds any int32_t with its sign.
  if (!existing) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%d", number);
    size_t length = strlen(buffer);
    auto* copy = static_cast<char*>(lang_pool_alloc(length + 1));
    memcpy(copy, buffer, length + 1);
    existing = copy;
  }
  // Keyed by the existing name, with wanted as the alias, so the output section called wanted
  // gathers the existing section.
  add_to_list(&mri().alias_list, existing, nullptr, wanted, nullptr, nullptr);
}

void mri_cmd_base(exp_node* expression) { mri().base = expression; }

void mri_cmd_load(const char* file) {
  mri().base = nullptr;
  lang_add_named_input(file, input_plain_file, nullptr);
}

void mri_cmd_name(const char* file) { lang_set_output_name(file, true); }

bool mri_cmd_format(const char* name) {
  // Only "S" is accepted, and it selects srec output. Any other name is fatal.
  if (strcmp(name, "S") != 0) return ek_fatal("%F%P: unknown format type %s\n", name);
  lang_set_output_format("srec", nullptr, nullptr, true);
  return true;
}

void mri_cmd_public(const char* name, exp_node* value) {
  lang_new_assignment_statement(exp_make_assignment(name, value, false));
}

// TRUNCATE is accepted and has no effect.
void mri_cmd_truncate(uint32_t) {}

bool mri_build_sections() {
  if (mri().built) return true;
  // Addresses go to the order list, which they become when it is empty.
  if (mri().address_list.head && !mri().order_list.head) {
    mri().order_list = mri().address_list;
    mri().address_list.head = nullptr;
  }
  // Each SECT address goes to the order entry of its name, or appends a new entry at the end. For
  // example, ORDER b; SECT a 0x100; SECT b 0x200 gives b at 0x200, then a at 0x100.
  for (mri_section_entry* a = mri().address_list.head; a; a = a->next) {
    mri_section_entry* o = mri().order_list.head;
    while (o && strcmp(o->name, a->name) != 0) o = o->next;
    if (o) {
      o->address = a->address;
    } else {
      mri_section_entry** slot = &mri().order_list.head;
      while (*slot) slot = &(*slot)->next;
      auto* e = static_cast<mri_section_entry*>(lang_pool_alloc(sizeof(mri_section_entry)));
      *e = {nullptr, a->name, nullptr, a->address, nullptr, nullptr, 0};
      *slot = e;
    }
  }
  // Without ABSOLUTE, every section loads. With it, only the sections it names load and the rest
  // become noload. If there is no order, the ABSOLUTE names become the order.
  if (mri().only_load_list.head) {
    if (!mri().order_list.head) {
      mri().order_list = mri().only_load_list;
      mri().only_load_list.head = nullptr;
      for (mri_section_entry* o = mri().order_list.head; o; o = o->next) o->load = 1;
    } else {
      for (mri_section_entry* o = mri().order_list.head; o; o = o->next)
        if (listed(mri().only_load_list, o->name)) o->load = 1;
    }
  } else {
    for (mri_section_entry* o = mri().order_list.head; o; o = o->next) o->load = 1;
  }

  for (mri_section_entry* o = mri().order_list.head; o; o = o->next) {
    exp_node* align = last_of(mri().align_list, o->name, false);
    exp_node* subalign = last_of(mri().subalign_list, o->name, true);
    // The start is the BASE for the first section only, since base is cleared next. Otherwise it
    // is the section's SECT address, else the current location ".".
    exp_node* start = mri().base ? mri().base : o->address ? o->address : exp_make_name(NAME, ".");
    mri().base = nullptr;
    if (!lang_begin_output_section(o->name, start, o->load ? section_normal : section_noload, nullptr, align, subalign,
                                   nullptr, 0, 0))
      return false;
    add_wild_for(o->name);
    // Each alias whose wanted name is this section adds a wild statement for its existing name, so
    // those input sections land here.
    for (mri_section_entry* a = mri().alias_list.head; a; a = a->next)
      if (a->alias && strcmp(a->alias, o->name) == 0) add_wild_for(a->name);
    lang_end_output_section(nullptr, "*default*", nullptr, nullptr);
  }
  mri().built = true;
  return true;
}

// Returns every list, base and built to their defaults. The pool entries are not freed here.
void mri_reset() { mri() = {}; }
