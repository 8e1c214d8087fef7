// Memory regions: lookup by any of a region's names, REGION_ALIAS, MEMORY
// attributes, ORIGIN and LENGTH evaluation, the region chosen by section flags
// and the memory-usage report.  Sizing advances and checks the regions.
#include "ek/layout/eklang-region.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"

static const ek_script_position* const here = nullptr;  // %pS: where the scanner is
static const char default_region_name[] = "*default*";

static char* pool_copy(const char* text) {
  size_t length = strlen(text);
  auto* copy = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

// Every name of every region is compared, aliases included. A null name yields null, which is how
// a missing load region stays unset. A name that matches nothing still creates a region, after a
// warning unless create is set or the name is the default one; the new region is zeroed, has an
// all-ones length and no origin expression, and is appended so the list keeps creation order.
lang_memory_region* lang_region_lookup(const char* name, bool create) {
  if (!name) return nullptr;
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next)
      if (strcmp(n->name, name) == 0) {
        if (create) ek_msg("%P:%pS: warning: redeclaration of memory region `%s'\n", here, name);
        return r;
      }
  if (!create && strcmp(name, default_region_name) != 0)
    ek_msg("%P:%pS: warning: memory region `%s' not declared\n", here, name);
  auto* r = static_cast<lang_memory_region*>(lang_pool_alloc(sizeof(lang_memory_region)));
  memset(static_cast<void*>(r), 0, sizeof *r);
  r->names.name = pool_copy(name);
  r->length = UINT64_MAX;
  // The tail slot starts unset; the first region created points it at the list head.
  if (!lang_layout().region_list_tail) lang_layout().region_list_tail = &lang_layout().memory_region_list;
  *lang_layout().region_list_tail = r;
  lang_layout().region_list_tail = &r->next;
  return r;
}

// The loop runs over every name even after the target is found, so an alias that equals any
// existing name or alias is fatal. The target is the first region carrying region_name.
bool lang_add_region_alias(const char* alias, const char* region_name) {
  if (strcmp(alias, default_region_name) == 0 || strcmp(region_name, default_region_name) == 0)
    return ek_fatal("%F%P:%pS: error: alias for default memory region\n", here);
  lang_memory_region* target = nullptr;
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next) {
      if (!target && strcmp(n->name, region_name) == 0) target = r;
      if (strcmp(n->name, alias) == 0)
        return ek_fatal("%F%P:%pS: error: redefinition of memory region alias `%s'\n", here, alias);
    }
  if (!target)
    return ek_fatal("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", here, region_name, alias);
  auto* n = static_cast<lang_memory_region_name*>(lang_pool_alloc(sizeof(lang_memory_region_name)));
  n->name = pool_copy(alias);
  // The alias goes right after the region's own name, so aliases sit newest first behind it.
  n->next = target->names.next;
  target->names.next = n;
  return true;
}

// The flag word is picked afresh for each character, so '!' affects only what follows it: "rw!x"
// puts READONLY and DATA in flags and CODE in not_flags. 'i' and 'l' both mean LOAD.
bool lang_set_region_attributes(lang_memory_region* region, const char* attributes, bool inverted) {
  for (const char* p = attributes; *p; ++p) {
    uint32_t* word = inverted ? &region->not_flags : &region->flags;
    switch (*p) {
      case '!':
        inverted = !inverted;
        break;
      case 'a':
      case 'A':
        *word |= QUIB_SEC_ALLOC;
        break;
      case 'i':
      case 'I':
      case 'l':
      case 'L':
        *word |= QUIB_SEC_LOAD;
        break;
      case 'r':
      case 'R':
        *word |= QUIB_SEC_READONLY;
        break;
      case 'w':
      case 'W':
        *word |= QUIB_SEC_DATA;
        break;
      case 'x':
      case 'X':
        *word |= QUIB_SEC_CODE;
        break;
      default:
        // The formatter has no %c: the character goes as a one-character string.
        return ek_fatal("%F%P: invalid character %s (%d) in flags\n", std::string(1, *p).c_str(),
                        static_cast<int32_t>(*p));
    }
  }
  return true;
}

// The load region is looked up first. When a load region is named, there is no explicit address
// and the run region is given as the default name, the run region becomes the load region. Both a
// load address and a load region are reported, but the lookups still stand.
void lang_set_regions(lang_memory_region** region, lang_memory_region** load_region, const char* region_name,
                      const char* load_region_name, bool has_load_address, bool has_address) {
  lang_memory_region* load = lang_region_lookup(load_region_name, false);
  *load_region = load;
  if (load_region_name && !has_address && region_name && strcmp(region_name, default_region_name) == 0)
    *region = load;
  else
    *region = lang_region_lookup(region_name, false);
  if (has_load_address && load_region_name)
    ek_msg("%X%P:%pS: section has both a load address and a load region\n", here);
}

// Evaluation is done without dot. False comes only from a failed evaluation. Without store the
// expressions are only checked; with store an invalid result is reported and the old value kept. A
// stored origin also resets current.
bool lang_eval_memory_regions(bool store) {
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next) {
    if (r->origin_exp) {
      if (!exp_eval_without_dot(r->origin_exp, nullptr)) return false;
      if (store) {
        if (exp_state().result.valid) {
          r->origin = exp_state().result.value;
          r->current = r->origin;
        } else {
          ek_msg("%P: invalid origin for memory region %s\n", r->names.name);
        }
      }
    }
    if (r->length_exp) {
      if (!exp_eval_without_dot(r->length_exp, nullptr)) return false;
      if (store) {
        if (exp_state().result.valid)
          r->length = exp_state().result.value;
        else
          ek_msg("%P: invalid length for memory region %s\n", r->names.name);
      }
    }
  }
  return true;
}

lang_memory_region* lang_region_by_flags(const quib_section* section) {
  uint32_t flags = section->flags;
  // A writable allocated section counts as data.
  if ((flags & (QUIB_SEC_ALLOC | QUIB_SEC_READONLY | QUIB_SEC_CODE)) == QUIB_SEC_ALLOC) flags |= QUIB_SEC_DATA;
  // The first region in creation order wins if it shares any flag with the section and none of its
  // not_flags do.
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next)
    if ((r->flags & flags) != 0 && (r->not_flags & flags) == 0) return r;
  // Falls back to the default region, which is created silently on first use.
  return lang_region_lookup(default_region_name, false);
}

void lang_human_size(FILE* stream, uint64_t value) {
  auto v = static_cast<unsigned long long>(value);
  constexpr uint64_t low10 = (uint64_t{1} << 10) - 1, low20 = (uint64_t{1} << 20) - 1, low30 = (uint64_t{1} << 30) - 1;
  // The largest unit that divides exactly is used: 3145728 prints as "3 MB", while 1536 prints as
  // " 1536 B". Zero is tested first because every unit divides it. The leading space lines "B" up
  // with two-letter units.
  if (value == 0)
    fprintf(stream, " %10llu B", v);
  else if ((value & low30) == 0)
    fprintf(stream, "%10llu GB", v >> 30);
  else if ((value & low20) == 0)
    fprintf(stream, "%10llu MB", v >> 20);
  else if ((value & low10) == 0)
    fprintf(stream, "%10llu KB", v >> 10);
  else
    fprintf(stream, " %10llu B", v);
}

// The size of the output's address space, unbounded without an output.  A
// region's length past it (an undeclared region's all-ones length) covers the
// space and no more, as the map's memory configuration shows it.
static uint64_t address_space_size() {
  uint64_t mask = lang_address_space_mask(ek_link_context().output);
  // An all-ones mask is returned as it is, because adding one would wrap to zero.
  return mask == UINT64_MAX ? mask : mask + 1;
}

void lang_memory_usage_report() {
  FILE* out = stdout;
  uint64_t space = address_space_size();
  fprintf(out, "Memory region         Used Size  Region Size  %%age Used\n");
  // The last region of the list is left out.
  for (lang_memory_region* r = lang_layout().memory_region_list; r && r->next; r = r->next) {
    // A position below the origin (reported by the region check) counts as nothing used.
    uint64_t used = r->current > r->origin ? r->current - r->origin : 0;
    fprintf(out, "%16s: ", r->names.name);
    lang_human_size(out, used);
    // With a 32-bit space of 4294967296, an undeclared region's all-ones length is shown as 4 GB.
    uint64_t length = std::min(r->length, space);
    lang_human_size(out, length);
    // A zero length gets no percentage, which keeps the division away from zero.
    if (length != 0) fprintf(out, "    %6.2f%%", static_cast<double>(used) * 100.0 / static_cast<double>(length));
    fprintf(out, "\n");
  }
}
