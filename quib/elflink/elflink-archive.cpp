// Archive members into an ELF link: passes over the archive's symbol map load
// exactly the members that define a symbol the link still needs, until a pass
// makes no new undefined symbol; a common is replaced only by a member that
// really defines the name.  Versioned references find plain map names.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"

namespace {

quib_link_sym lookup_error_entry{};

quib_link_sym* archive_lookup(const elf_backend_hooks* bed, quib* archive, quib_link_context* link, const char* name) {
  if (bed && bed->archive_symbol_lookup) return bed->archive_symbol_lookup(archive, link, name);
  return elf_link_archive_symbol_lookup(archive, link, name);
}

// The global part of an ELF member's symbol table (its .dynsym for a shared
// object with one): the header, the first global's index and their count.
// False when there is none.
bool member_globals(quib* member, const elf_ishdr** hdr_out, uint64_t* start_out, uint64_t* count_out) {
  elf_file_data* d = member->target && member->target->flavour == QUIB_FLAVOUR_ELF ? elf_data(member) : nullptr;
  const elf_backend_hooks* bed = elf_backend_of(member);
  if (!d || !bed || !bed->class_table) return false;
  bool dynamic = member->flags & QUIB_F_DYNAMIC;
  const elf_ishdr* hdr = dynamic && d->dynsym_index ? &d->dynsym_hdr : &d->symtab_hdr;
  uint64_t total = hdr->sh_size / bed->class_table->sym_size;
  uint64_t start = hdr->sh_info;
  if (total == 0 || start >= total) return false;
  *hdr_out = hdr;
  *start_out = start;
  *count_out = total - start;
  return true;
}

// Whether the member's own symbol table defines the name for real (not as a
// common, not as a function): only then does it replace a common.
bool member_defines(quib* member, const char* name) {
  elf_file_data* d = member->target && member->target->flavour == QUIB_FLAVOUR_ELF ? elf_data(member) : nullptr;
  const elf_backend_hooks* bed = elf_backend_of(member);
  if (!d || !bed || !bed->class_table) return false;
  if (!(member->flags & QUIB_F_DYNAMIC) && !d->symtab_index && d->dynsym_index) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  const elf_ishdr* hdr = nullptr;
  uint64_t start = 0, count = 0;
  if (!member_globals(member, &hdr, &start, &count)) return false;
  elf_isym* syms = quib_elf_get_elf_syms(member, hdr, count, start, nullptr, nullptr, nullptr);
  if (!syms) return false;
  bool result = false;
  for (uint64_t i = 0; i < count; i++) {
    const char* n = elf_string_from_section(member, hdr->sh_link, syms[i].st_name);
    if (!n || strcmp(n, name) != 0) continue;
    const elf_isym& s = syms[i];
    uint8_t bind = elf_st_bind(s.st_info);
    bool common = elf_backend_common_definition(bed, const_cast<elf_isym*>(&s));
    result = (bind == STB_GLOBAL || bind >= STB_GNU_UNIQUE) &&
             !elf_link_is_function_type(bed, elf_st_type(s.st_info)) && s.st_shndx != SHN_UNDEF && !common &&
             !(s.st_shndx >= SHN_LORESERVE && s.st_shndx < SHN_ABS);
    break;
  }
  free(syms);
  return result;
}

// A member that may replace a common: opened without the link, judged by its own symbols.
bool common_member_wanted(quib* archive, uint64_t position, const char* name) {
  quib* member = _quib_get_member_at_pos(archive, position, nullptr);
  if (!member || !quib_format_check(member, QUIB_FORMAT_OBJECT)) return false;
  if (member->plugin_state == 1) {
    if (!quib_load_symbols(member)) return false;
    for (uint32_t i = 0; i < member->symbol_count; i++) {
      quib_symbol* s = member->symbols[i];
      if (s && s->name && strcmp(s->name, name) == 0)
        return s->section && !quib_is_und_section(s->section) && !(s->section->flags & QUIB_SEC_COMMON) &&
               !(s->flags & QUIB_SYM_FUNCTION);
    }
    return false;
  }
  return member_defines(member, name);
}

}  // namespace

quib_link_sym* elf_link_lookup_error() { return &lookup_error_entry; }

quib_link_sym* elf_link_archive_symbol_lookup(quib* archive, quib_link_context* link, const char* name) {
  quib_link_sym* e = quib_link_table_lookup(link->link_table, name, false, false, true);
  if (e) return e;
  const char* at = strchr(name, '@');
  if (!at || at[1] != '@') return nullptr;
  size_t base = static_cast<size_t>(at - name);
  size_t length = strlen(name);
  auto* spelling = static_cast<char*>(quib_pool_alloc(archive, length));
  if (!spelling) return elf_link_lookup_error();
  memcpy(spelling, name, base + 1);
  memcpy(spelling + base + 1, at + 2, length - base - 1);  // name@VER with its NUL
  e = quib_link_table_lookup(link->link_table, spelling, false, false, true);
  if (!e) {
    spelling[base] = '\0';
    e = quib_link_table_lookup(link->link_table, spelling, false, false, true);
  }
  quib_pool_release(archive, spelling);
  return e;
}

// The map names under which a table entry would satisfy map entry `name`:
// the name itself and, for name@@VER, name@VER and the plain name (as the
// lookup above tries them).
static void lookup_keys(std::string_view name, std::vector<std::string>& keys) {
  keys.assign(1, std::string(name));
  size_t at = name.find('@');
  if (at == std::string_view::npos || at + 1 >= name.size() || name[at + 1] != '@') return;
  keys.push_back(std::string(name.substr(0, at + 1)) + std::string(name.substr(at + 2)));
  keys.push_back(std::string(name.substr(0, at)));
}

bool elf_link_add_archive_symbols(quib* archive, quib_link_context* link) {
  quib_archive_data* data = quib_archive_data_of(archive);
  if (!archive->has_armap || !data) return _quib_link_archive_without_armap(archive);
  uint32_t count = data->armap_count;
  if (count == 0) return true;
  const quib_armap_entry* map = data->armap_entries;
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  if (!bed) bed = elf_backend_of(archive);
  elf_link_table* etable = elf_link_table_of(link);
  quib_link_table* table = link->link_table;
  std::vector<uint8_t> included(count, 0);

  // Each pass takes the entries in map order.  An entry whose name the table
  // lacked can only change when a loaded member brings that name in, so it
  // waits outside `pending` until one does: as one of its own symbols, as the
  // plain name a default-versioned one (name@@VER) makes an alias, as a name
  // its .gnu.warning. sections warn about, or as an undefined symbol its add
  // made.  Then it is looked at in this pass when it lies ahead, else in the
  // next one, as a walk over the whole map would.  A long chain of members
  // that each need an earlier one costs one look per entry, not one per pass.
  std::set<uint32_t> pending;
  for (uint32_t i = 0; i < count; i++) pending.insert(pending.end(), i);
  std::unordered_map<std::string, std::vector<uint32_t>> waiting;  // name -> entries whose lookup found nothing
  std::vector<std::string> keys;
  auto wait_for_name = [&](uint32_t i) {
    lookup_keys(map[i].name, keys);
    for (std::string& key : keys) waiting[std::move(key)].push_back(i);
  };
  // The entries waiting for a name (or, for name@VER and name@@VER, for its plain spelling) look again.
  auto wake_name = [&](std::string_view name) {
    for (size_t at = name.find('@');; at = std::string_view::npos) {
      auto it = waiting.find(std::string(name));
      if (it != waiting.end()) {
        for (uint32_t i : it->second)
          if (!included[i]) pending.insert(i);
        waiting.erase(it);
      }
      if (at == std::string_view::npos) break;
      name = name.substr(0, at);
    }
  };
  // What a loaded member brought into the table: the undefined symbols added
  // since `tail`, its own global symbols and the names it warns about.
  auto wake = [&](quib* member, quib_link_sym* tail) {
    if (waiting.empty()) return;
    quib_link_sym* e = tail ? (tail == table->undefined_tail ? nullptr : tail->undefined_next) : table->undefined_head;
    for (; e; e = e == table->undefined_tail ? nullptr : e->undefined_next) wake_name(e->string);
    const elf_ishdr* hdr = nullptr;
    uint64_t start = 0, globals = 0;
    elf_file_data* d = member_globals(member, &hdr, &start, &globals) ? elf_data(member) : nullptr;
    for (uint64_t k = 0; d && d->link_symbols && k < globals; k++)
      if (d->link_symbols[k] && d->link_symbols[k]->string) wake_name(d->link_symbols[k]->string);
    constexpr std::string_view warning = ".gnu.warning.";
    for (quib_section* sec = member->first_section; sec; sec = sec->next)
      if (sec->name && std::string_view(sec->name).starts_with(warning) && sec->name[warning.size()])
        wake_name(sec->name + warning.size());
  };

  constexpr uint64_t none = ~uint64_t{0};
  bool again;
  do {
    again = false;
    uint64_t last = none;
    for (auto it = pending.begin(); it != pending.end();) {
      uint32_t i = *it;
      auto drop = [&] { return pending.erase(it); };
      if (included[i]) {
        it = drop();
        continue;
      }
      uint64_t position = map[i].file_position;
      if (position == last) {
        included[i] = 1;
        it = drop();
        continue;
      }
      if (!map[i].name) {
        it = drop();
        continue;
      }
      quib_link_sym* entry = archive_lookup(bed, archive, link, map[i].name);
      if (entry == elf_link_lookup_error()) return false;
      if (!entry) {
        wait_for_name(i);
        it = drop();
        continue;
      }

      if (entry->state == QUIB_LINK_UNDEFINED) {
        if (etable && static_cast<elf_link_sym*>(entry)->symtab_index == ELF_SYMTAB_DISCARDED) {
          ++it;
          continue;
        }
      } else if (entry->state == QUIB_LINK_COMMON) {
        if (!common_member_wanted(archive, position, map[i].name)) {
          ++it;
          continue;
        }
      } else {
        if (entry->state != QUIB_LINK_UNDEFWEAK) {
          included[i] = 1;
          it = drop();
        } else {
          ++it;
        }
        continue;
      }

      quib* member = _quib_get_member_at_pos(archive, position, link);
      if (!member || !quib_format_check(member, QUIB_FORMAT_OBJECT)) return false;
      quib_link_sym* tail = table->undefined_tail;
      quib* taken = member;
      if (!quib_link_include_archive_member(link, member, map[i].name, &taken)) {
        ++it;
        continue;
      }
      if (!taken) taken = member;
      if (!taken->target->link_add_symbols(taken, link)) return false;
      if (table->undefined_tail != tail) again = true;
      wake(taken, tail);
      for (uint32_t j = i + 1; j-- > 0 && map[j].file_position == position;) included[j] = 1;
      last = position;
      it = pending.upper_bound(i);
    }
  } while (again);
  return true;
}
