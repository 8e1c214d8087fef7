// The link client operations: what the front end prints, records or answers
// when the object library reports an event during a link (archive members
// joining, multiple definitions, undefined references, relocation overflows,
// traced symbols ...), the library message and assertion hooks, and the name
// tables the command line fills for the library.
#include "ek/driver/ekcallbacks.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekcref.h"
#include "ek/layout/eklang-ctor.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang.h"
#include "ek/plugin/plugin.h"
#include "quib/core/hash.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "support/alloc.h"
#include "support/host.h"
#include "support/pexecute.h"
#include "support/replacement-file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- name tables ----
// The library only tests membership, so an entry is the table's own record.
struct name_table {
  quib_hash_table table;
  bool made;
};

quib_hash_entry* name_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_hash_entry)));
  if (!entry) return nullptr;
  return quib_hash_entry_init_base(entry, table, string);
}

// Makes the table on first use and points *slot at it; false after a fatal message.
bool name_table_make(name_table* names, quib_hash_table** slot, uint32_t buckets) {
  // The table is built only on the first call. Later calls only point *slot at it again, so each
  // link-context slot keeps naming this record's table.
  if (!names->made) {
    // A bucket count of 0 picks the library's default size. name_table_add asks for 61 buckets;
    // the retain-symbols file passes 0.
    bool ok = buckets ? quib_hash_table_init_sized(&names->table, name_entry_new, sizeof(quib_hash_entry), buckets)
                      : quib_hash_table_init_default(&names->table, name_entry_new, sizeof(quib_hash_entry));
    // ek_fatal's result is returned as this function's false, so callers only have to pass it on.
    if (!ok) return ek_fatal("%F%P: quib_hash_table_init failed: %E\n");
    names->made = true;
  }
  *slot = &names->table;
  // *slot is set on every call, including when the table already exists.
  return true;
}

bool name_table_add(name_table* names, quib_hash_table** slot, const char* name) {
  // Names given on the command line go into a 61-bucket table.
  if (!name_table_make(names, slot, 61)) return false;
  // The lookup with its creating flags set is what inserts the name. A null result is the only
  // failure, and the false from the fatal message is returned.
  if (!quib_hash_table_lookup(&names->table, name, true, true)) return ek_fatal("%F%P: quib_hash_lookup failed: %E\n");
  return true;
}

// A null table means the option was never given, so no name is in it. With both flags false the
// lookup only searches, which is why the const_cast is needed just to call it.
bool name_table_has(const quib_hash_table* table, const char* name) {
  return table && quib_hash_table_lookup(const_cast<quib_hash_table*>(table), name, false, false);
}

// Only a table that was built is released. Clearing made lets the next name_table_make build a
// fresh one.
void name_table_release(name_table* names) {
  if (names->made) quib_hash_table_release(&names->table);
  names->made = false;
}

// ---- state kept between calls ----
// The callbacks' state for one link; ek_callbacks_reset releases the tables and
// gives a fresh record.
struct callback_state {
  // There is one table per option: -y, --wrap, --ignore-unresolved-symbol and
  // --retain-symbols-file. Each starts with made false.
  name_table notice_names = {}, wrap_names = {}, ignored_names = {}, keep_names = {};
  // These fields count back-to-back undefined references to the same name. ek_undefined_reference
  // uses the count to cut off repeats.
  std::string last_undefined_name;
  bool have_last_undefined = false;
  int32_t undefined_repeat = 0;
  // Makes the map file's archive heading appear once per link, before the first member line.
  bool archive_heading_printed = false;
  // The library's handlers the hooks pass on to.
  quib_error_handler previous_error_handler = nullptr;
  quib_assert_handler previous_assert_handler = nullptr;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_callbacks : callback_state {};

// The run's callbacks pointer is made or freed by ek_run_part.
void ek_callbacks_run_part(ek_run* run, bool make) { ek_run_part(run->callbacks, make); }

namespace {

// Every piece of state here is reached through the current run. It is valid only while that run's
// callbacks part exists.
callback_state& callbacks() { return *ek_current_run->callbacks; }

// Library messages count as warnings for --fatal-warnings.
void ek_error_hook(const char* format, quib_msg_args args) {
  // Under --fatal-warnings, any library message stops the executable from being made. The message
  // is still printed by the saved handler.
  if (ek_config().fatal_warnings) ek_config().make_executable = false;
  callbacks().previous_error_handler(format, args);
}

// A library assertion fails the link; the old handler prints it.
void ek_assert_hook(const char* format, const char* version, const char* file, int line) {
  // Unlike ek_error_hook, this clears make_executable whether or not --fatal-warnings is set.
  ek_config().make_executable = false;
  callbacks().previous_assert_handler(format, version, file, line);
}

// The entry a link-table lookup of an archive member's symbol finds.
quib_link_sym* lookup_existing(const char* name) {
  // Returns null before a link table exists or for a null name. The lookup never creates an entry.
  if (!ek_link_context().link_table || !name) return nullptr;
  return quib_link_table_lookup(ek_link_context().link_table, name, false, false, true);
}

// The map file's line for an archive member that joins the link.
void map_archive_member(quib* member, const char* name) {
  quib_link_sym* entry = lookup_existing(name);
  // With auto-import, a name like "__imp_bar" that is not found is tried again as "bar"; the +6
  // skips the six-character prefix.
  if (!entry && ek_link_context().auto_import != 0 && strncmp(name, "__imp_", 6) == 0)
    entry = lookup_existing(name + 6);
  const quib* from = nullptr;
  if (entry) {
    // Picks the file to print: the definer's section owner for defined entries, the referring file
    // for undefined ones, and the common section's owner for commons.
    switch (entry->state) {
      case QUIB_LINK_DEFINED:
      case QUIB_LINK_DEFWEAK:
        from = entry->section ? entry->section->owner : nullptr;
        break;
      case QUIB_LINK_UNDEFINED:
      case QUIB_LINK_UNDEFWEAK:
        from = entry->ref_file;
        break;
      case QUIB_LINK_COMMON:
        from = entry->common_info && entry->common_info->section ? entry->common_info->section->owner : nullptr;
        break;
      // Any other state prints no file, only the name in parentheses.
      default:
        break;
    }
  }
  FILE* map = ek_config().map_file;
  // The map may be standard output ("-Map -").
  write_stream(map, [&] {
    if (!callbacks().archive_heading_printed) {
      callbacks().archive_heading_printed = true;
      fputs("Archive member included to satisfy reference by file (symbol)\n\n", map);
    }
    const quib* archive = member->container;
    // width counts the characters fprintf printed. A member of a normal archive prints as
    // "archive(member)". A thin archive's member prints its own name, which is already a file
    // path.
    int32_t width = archive && !archive->thin_archive ? fprintf(map, "%s(%s)", archive->name, member->name)
                                                      : fprintf(map, "%s", member->name);
    // Pads to column 30. For example, "libx.a(a.o)" (11 characters) gets 19 spaces. A name of 29
    // or more characters goes on its own line, and the next line gets 30 spaces.
    if (width >= 29) {
      fputc('\n', map);
      width = 0;
    }
    fprintf(map, "%*s", 30 - width, "");
  });
  // Then the file that wanted the member, and the symbol in parentheses. Without an entry, the raw
  // name passed in is printed.
  if (from) ek_msg_map("%pB ", from);
  if (entry)
    ek_msg_map("(%pT)\n", entry->string);
  else
    ek_msg_map("(%s)\n", name);
}

// A printable name for an entry's own string.
const char* entry_name(const quib_link_sym* entry) { return entry->string; }

// Follows indirect and warning entries to the entry they lead to. A null link target yields null.
quib_link_sym* follow_links(quib_link_sym* entry) {
  while (entry && (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING)) entry = entry->link_target;
  return entry;
}

// What the search for a relocation against a symbol found.
enum class reloc_search { found, not_found, failed };

// The first relocation of file against a symbol called name, with its section;
// failed after a fatal message.
reloc_search find_reloc_against(quib* file, const char* name, quib_section** section_out, uint64_t* address_out) {
  // Symbols are loaded first because the relocations below are read against file->symbols.
  if (!quib_load_symbols(file)) {
    (void)ek_fatal("%F%P: %pB: could not read symbols: %E\n", file);
    return reloc_search::failed;
  }
  auto relocs_unreadable = [file] {
    (void)ek_fatal("%F%P: %pB: could not read relocs: %E\n", file);
    return reloc_search::failed;
  };
  for (quib_section* s = file->first_section; s; s = s->next) {
    // bound is the size in bytes of the pointer array needed. A negative value means unreadable,
    // and 0 means the section has no relocations.
    int64_t bound = quib_section_reloc_bound(file, s);
    if (bound < 0) return relocs_unreadable();
    if (bound == 0) continue;
    // The vector gets bound / pointer size + 1 slots. For example, 80 bytes with 8-byte pointers
    // gives 11.
    std::vector<quib_reloc*> relocs(static_cast<size_t>(bound) / sizeof(quib_reloc*) + 1);
    // count is how many slots were filled, or negative on a read failure.
    int64_t count = quib_section_relocs_read(file, s, relocs.data(), file->symbols);
    if (count < 0) return relocs_unreadable();
    for (int64_t i = 0; i < count; ++i) {
      quib_reloc* r = relocs[static_cast<size_t>(i)];
      // Relocations without a symbol or name are skipped. The first match, in section order and
      // then relocation order, wins.
      if (r && r->symbol_slot && *r->symbol_slot && (*r->symbol_slot)->name &&
          strcmp((*r->symbol_slot)->name, name) == 0) {
        *section_out = s;
        *address_out = r->address;
        return reloc_search::found;
      }
    }
  }
  return reloc_search::not_found;
}

void run_error_handling_script(const char* name) {
  if (ek_driver().verbose)
    ek_msg("%P: About to run error handling script '%s' with arguments: '%s' '%s'\n", ek_config().error_handling_script,
           "undefined-symbol", name);
  // The argument vector is the script path, "undefined-symbol", the name, and a null terminator.
  // The const_casts only fit the char* argv type.
  char* argv[] = {const_cast<char*>(ek_config().error_handling_script), const_cast<char*>("undefined-symbol"),
                  const_cast<char*>(name), nullptr};
  int32_t status = 0;
  int err = 0;
  // The script is run directly, with its arguments as they are: no shell sees the name.
  if (run_program_once(PEX_SEARCH, ek_config().error_handling_script, argv, "error handling script", nullptr, nullptr,
                       &status, &err)) {
    // Only a failure to start the script is reported, with err's text. The script's exit status is
    // not examined.
    ek_msg("%P: Failed to run error handling script '%s', reason: ", ek_config().error_handling_script);
    fprintf(stderr, "%s\n", strerror(err));
  }
}

// A file beside another that stays, or a mode not set: the link has done
// what it was asked, and says what it could not tidy.
void warn_replacement_trouble(replacement_trouble what, const char* name, uint32_t mode, int error_number) {
  // left_behind is a file that could not be removed. The other case is a mode that could not be
  // set.
  if (what == replacement_trouble::left_behind) {
    ek_msg("%P: warning: cannot remove %s: %s\n", name, errno_text(error_number));
    return;
  }
  char octal[16];
  // The mode is cut to its permission and special bits and printed as four octal digits. For
  // example, 0100755 prints as "0755".
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  ek_msg("%P: warning: cannot set the mode of %s to %s: %s\n", name, octal, errno_text(error_number));
}

}  // namespace

// ---- library hooks ----
void ek_install_library_hooks() {
  // The replace calls return the old handlers, and they are stored in the current run's record for
  // the hooks to pass messages on to.
  callbacks().previous_assert_handler = quib_replace_assert_handler(ek_assert_hook);
  callbacks().previous_error_handler = quib_replace_error_handler(ek_error_hook);
  // Warnings from the replacement-file code go to warn_replacement_trouble.
  replacement_set_warning(warn_replacement_trouble);
}

// ---- name tables ----
bool ek_add_trace_symbol(const char* name) {
  // Each option fills its own name_table and points the matching link-context slot at it.
  return name_table_add(&callbacks().notice_names, &ek_link_context().notice_table, name);
}
bool ek_add_wrap_symbol(const char* name) {
  return name_table_add(&callbacks().wrap_names, &ek_link_context().wrap_table, name);
}
bool ek_add_ignored_undefined(const char* name) {
  return name_table_add(&callbacks().ignored_names, &ek_link_context().ignored_undefined_table, name);
}

bool ek_read_retain_symbols_file(const char* filename) {
  // strip is set to SOME only at the end of this function, so this catches a second retain file.
  // The second file is still read.
  if (ek_link_context().strip == QUIB_STRIP_SOME) ek_msg("%X%P: error: duplicate retain-symbols-file\n");
  FILE* f = fopen(filename, "r");
  if (!f) {
    // The system-call error is recorded for the message's %E.
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    ek_msg("%X%P: %s: %E\n", filename);
    return true;  // an error, not a fatal one: the link goes on to say what else is wrong
  }
  ek_note_read_file("retain-symbols file", filename, host_stream_fd(f));
  // The retain table uses the default bucket count.
  if (!name_table_make(&callbacks().keep_names, &ek_link_context().keep_table, 0)) {
    fclose(f);
    return false;
  }
  quib_hash_table* table = ek_link_context().keep_table;
  std::string word;
  word.reserve(100);
  // Words are separated by whitespace. For example, "foo bar\n\nbaz" inserts foo, bar and baz.
  // Runs of whitespace add nothing, and EOF flushes the last word.
  for (int c = getc(f);; c = getc(f)) {
    if (c == EOF || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty() && !quib_hash_table_lookup(table, word.c_str(), true, true)) {
        fclose(f);
        return ek_fatal("%F%P: quib_hash_lookup for insertion failed: %E\n");
      }

      word.clear();
      if (c == EOF) break;
    } else {
      // Every other byte becomes part of the word.
      word += static_cast<char>(c);
    }
  }
  // Printed when -s or -S was given earlier; the retain file's setting replaces theirs.
  if (ek_link_context().strip != QUIB_STRIP_NONE) ek_msg("%P: `-retain-symbols-file' overrides `-s' and `-S'\n");
  // STRIP_SOME makes keep_table the set of symbols kept.
  ek_link_context().strip = QUIB_STRIP_SOME;
  fclose(f);
  return true;
}

void ek_callbacks_reset() {
  // Tables are released before the record is zeroed, because zeroing clears made without freeing
  // anything.
  for (name_table* names :
       {&callbacks().notice_names, &callbacks().wrap_names, &callbacks().ignored_names, &callbacks().keep_names})
    name_table_release(names);
  // The fresh record clears the repeat counter, last name, map heading flag and saved library
  // handlers.
  callbacks() = {};
}

// ---- client operations ----
bool ek_include_archive_member(quib_link_context* link, quib* member, const char* name, quib** member_out) {
  // A thin archive's member is a file of its own, opened only now.
  if (member->container && member->container->thin_archive && !lang_check_late_input(member->name, member))
    return false;
  // The statement comes from the language pool, is zeroed, and is marked real and loaded before
  // the plugin sees it.
  auto* input = static_cast<lang_input_statement*>(lang_pool_alloc(sizeof(lang_input_statement)));
  memset(static_cast<void*>(input), 0, sizeof *input);
  input->kind = stmt_input_file;
  input->filename = member->name;
  input->local_sym_name = member->name;
  input->the_quib = member;
  input->flags.real = 1;
  input->flags.loaded = 1;
  // This copy keeps the member as it was before a plugin claim may change the_quib. The trace
  // below prints this copy.
  lang_input_statement unreplaced = *input;

  // When the LTO plugin claims the member, the statement's file may change, and member_out hands
  // that file back to the library.
  if (link->lto_plugin_active && plugin_claim_archive_member(input)) {
    // Once IR symbols have been read, a newly claimed member adds nothing. It is unclaimed and the
    // inclusion refused.
    if (link->lto_symbols_read) {
      if (ek_driver().verbose)
        ek_msg_stdout("%pI: no new IR symbols to claim\n", static_cast<const lang_input_statement*>(input));
      input->flags.claimed = 0;
      return false;
    }
    input->flags.claimed_from_archive = 1;
    *member_out = input->the_quib;
  }

  // This is the file after any plugin claim.
  quib* file = input->the_quib;
  // A stale archive index can name a member that is already in the link.
  if (file->next_input || link->input_tail == &file->next_input) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  lang_add_to_file_chain(input);

  // A map line is written only when -Map was given.
  if (ek_config().map_file) map_archive_member(member, name);

  bool thin_member = member->container && member->container->thin_archive;
  // Tracing: verbose mode or -t twice prints every member; -t once prints only thin-archive
  // members.
  if (ek_driver().verbose || ek_config().trace_count >= 2 || (ek_config().trace_count == 1 && thin_member))
    ek_msg_stdout("%pI\n", static_cast<const lang_input_statement*>(&unreplaced));
  return true;
}

void multiple_definition(quib_link_context* link, quib_link_sym* entry, quib* file, quib_section* section,
                         uint64_t value) {
  // --allow-multiple-definition silences all of this.
  if (link->allow_multiple_definition) return;
  quib_section* old_section;
  uint64_t old_value;
  quib* old_file;
  // Only defined and indirect entries are expected; any other state aborts.
  switch (entry->state) {
    case QUIB_LINK_DEFINED:
      old_section = entry->section;
      old_value = entry->value;
      old_file = old_section ? old_section->owner : nullptr;
      break;
    case QUIB_LINK_INDIRECT:
      old_section = quib_ind_section;
      old_value = 0;
      old_file = nullptr;
      break;
    default:
      ek_internal_abort(__FILE__, __LINE__, "multiple_definition");
  }
  // The same absolute value defined twice is no conflict, for example two "x = 0x10".
  if (quib_is_abs_section(section) && quib_is_abs_section(old_section) && value == old_value) return;
  if (!link->no_multiple_abs_defs) {
    // A definition in a discarded section does not count.
    auto discarded = [](const quib_section* s) {
      // A discarded section is a non-absolute section whose output section is absolute.
      return s && !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section);
    };
    if (discarded(section) || discarded(old_section)) return;
  }
  // Without a new file, the old definition becomes the one reported, and the "first defined here"
  // part is dropped.
  if (!file) {
    file = old_file;
    section = old_section;
    value = old_value;
    old_file = nullptr;
  }
  // --warn-multiple-definition makes this a warning; otherwise %X marks the link as failed.
  if (link->warn_multiple_definition)
    ek_msg("%P: %C: warning: multiple definition of `%pT'", file, section, value, entry_name(entry));
  else
    ek_msg("%X%P: %C: multiple definition of `%pT'", file, section, value, entry_name(entry));
  if (old_file) ek_msg("; %D: first defined here", old_file, old_section, old_value);
  ek_msg("\n");
  // Relaxation mode 0 is switched to 2 with a message. Later conflicts find 2 and print nothing
  // more.
  if (link->relax_mode == 0) {
    ek_msg("%P: disabling relaxation; it will not work with multiple definitions\n");
    link->relax_mode = 2;
  }
}

void ek_common_conflict(quib_link_context*, quib_link_sym* entry, quib* file, uint32_t kind, uint64_t size) {
  // Common conflicts are reported only with --warn-common.
  if (!ek_config().warn_common) return;
  const char* name = entry_name(entry);
  // Defined, weak and indirect kinds count as definitions.
  bool new_is_definition = kind == QUIB_LINK_DEFINED || kind == QUIB_LINK_DEFWEAK || kind == QUIB_LINK_INDIRECT;
  // With an existing common, sizes decide the message. For example, old 16 and new 8 says
  // overridden by a larger common.
  if (entry->state == QUIB_LINK_COMMON) {
    const quib* old_file =
        entry->common_info && entry->common_info->section ? entry->common_info->section->owner : nullptr;
    uint64_t old_size = entry->size;
    if (new_is_definition) {
      if (old_file)
        ek_msg("%P: %pB: warning: definition of `%pT' overriding common from %pB\n", file, name, old_file);
      else
        ek_msg("%P: %pB: warning: definition of `%pT' overriding common\n", file, name);
    } else if (kind == QUIB_LINK_COMMON) {
      if (old_size > size) {
        if (old_file)
          ek_msg("%P: %pB: warning: common of `%pT' overridden by larger common from %pB\n", file, name, old_file);
        else
          ek_msg("%P: %pB: warning: common of `%pT' overridden by larger common\n", file, name);
      } else if (old_size < size) {
        if (old_file)
          ek_msg("%P: %pB: warning: common of `%pT' overriding smaller common from %pB\n", file, name, old_file);
        else
          ek_msg("%P: %pB: warning: common of `%pT' overriding smaller common\n", file, name);
      } else {
        if (old_file)
          ek_msg("%P: %pB and %pB: warning: multiple common of `%pT'\n", file, old_file, name);
        else
          ek_msg("%P: %pB: warning: multiple common of `%pT'\n", file, name);
      }
    } else {
      // An existing common meeting any other kind is an internal error.
      ek_internal_error(__FILE__, __LINE__);
    }
    return;
  }
  // Otherwise the old entry must be a definition and the new one a common; anything else is an
  // internal error.
  bool old_is_definition =
      entry->state == QUIB_LINK_DEFINED || entry->state == QUIB_LINK_DEFWEAK || entry->state == QUIB_LINK_INDIRECT;
  if (!old_is_definition || kind != QUIB_LINK_COMMON) ek_internal_error(__FILE__, __LINE__);
  // Indirect entries and sectionless definitions name no file.
  const quib* old_file = entry->state == QUIB_LINK_INDIRECT || !entry->section ? nullptr : entry->section->owner;
  if (old_file)
    ek_msg("%P: %pB: warning: common of `%pT' overridden by definition from %pB\n", file, name, old_file);
  else
    ek_msg("%P: %pB: warning: common of `%pT' overridden by definition\n", file, name);
}

void ek_add_set_element(quib_link_context*, quib_link_sym* entry, uint32_t reloc_code, quib* file,
                        quib_section* section, uint64_t value) {
  if (ek_config().warn_constructors) ek_msg("%P: warning: global constructor %s used\n", entry_name(entry));
  if (!ek_config().build_constructors) return;
  // A NEW set symbol becomes undefined with file as its referrer, so the link treats it as
  // referenced.
  set_table_add_entry(entry, static_cast<quib_reloc_code>(reloc_code), nullptr, section, value);
  if (entry->state == QUIB_LINK_NEW) {
    entry->state = QUIB_LINK_UNDEFINED;
    entry->ref_file = file;
  }
}

void ek_constructor_entry(quib_link_context* link, bool is_constructor, const char* name, quib* file,
                          quib_section* section, uint64_t value) {
  if (ek_config().warn_constructors) ek_msg("%P: warning: global constructor %s used\n", name);
  if (!ek_config().build_constructors) return;
  // Fatal when the output has no constructor relocation and either the output is relocatable or
  // the input file lacks one too.
  if (!quib_howto_for_code(link->output, QUIB_RELOC_CTOR) &&
      (link->output_kind == QUIB_OUTPUT_RELOCATABLE || !quib_howto_for_code(file, QUIB_RELOC_CTOR))) {
    // The callback has no result: the fatal message ends the link.
    (void)ek_fatal("%F%P: QUIB backend error: QUIB_RELOC_CTOR unsupported\n");
    return;
  }
  // ELF targets have no leading character on symbol names.
  std::string set_name = is_constructor ? "__CTOR_LIST__" : "__DTOR_LIST__";
  // The lookup creates the list symbol if it does not exist.
  quib_link_sym* entry = quib_link_table_lookup(link->link_table, set_name.c_str(), true, true, true);
  if (!entry) {
    (void)ek_fatal("%F%P: quib_link_hash_lookup failed: %E\n");
    return;
  }
  if (entry->state == QUIB_LINK_NEW) {
    entry->state = QUIB_LINK_UNDEFINED;
    entry->ref_file = file;
  }
  set_table_add_entry(entry, QUIB_RELOC_CTOR, name, section, value);
}

void ek_warning(quib_link_context* link, const char* text, const char* name, quib* file, quib_section* section,
                uint64_t address) {
  // The multiple-gp warning is shown only with --warn-multiple-gp.
  if (!ek_config().warn_multiple_gp && strcmp(text, "using multiple gp values") == 0) return;
  // With a section, the location is given; without a file, the text stands alone; without a name,
  // only the file is shown.
  if (section) {
    ek_msg("%P: %C: %s%s\n", file, section, address, "warning: ", text);
    return;
  }
  if (!file) {
    ek_msg("%P: %s%s\n", "warning: ", text);
    return;
  }
  if (!name) {
    ek_msg("%P: %pB: %s%s\n", file, "warning: ", text);
    return;
  }
  quib_section* found_section = nullptr;
  uint64_t found_address = 0;
  quib* found_file = nullptr;
  // The warning's own file is searched first, then the other inputs, until a relocation is found
  // or a read fails.
  reloc_search search = find_reloc_against(file, name, &found_section, &found_address);
  if (search == reloc_search::found) found_file = file;
  for (quib* other = link->first_input; other && search == reloc_search::not_found; other = other->next_input) {
    if (other == file) continue;
    search = find_reloc_against(other, name, &found_section, &found_address);
    if (search == reloc_search::found) found_file = other;
  }
  // The callback has no result: a fatal message above has ended the link.
  if (search == reloc_search::failed) return;
  if (found_file)
    ek_msg("%P: %H: %s%s\n", found_file, found_section, found_address, "warning: ", text);
  else
    ek_msg("%P: %pB: %s%s\n", file, "warning: ", text);
}

void ek_undefined_reference(quib_link_context* link, const char* name, quib* file, quib_section* section,
                            uint64_t address, bool is_error) {
  // Ignored names are dropped silently. Under --warn-once, the first report adds its name to that
  // table, so later ones stop here.
  if (name_table_has(link->ignored_undefined_table, name)) return;
  // A table that cannot take the name ends the link with a fatal message;
  // this callback has no result to carry it.
  if (ek_config().warn_once && !ek_add_ignored_undefined(name)) return;

  // Consecutive reports of one name count up: foo, foo, foo gives 0, 1, 2. Any other name resets
  // the count to 0.
  if (callbacks().have_last_undefined && callbacks().last_undefined_name == name) {
    ++callbacks().undefined_repeat;
  } else {
    callbacks().undefined_repeat = 0;
    callbacks().last_undefined_name = name;
    callbacks().have_last_undefined = true;
  }

  // The script runs for the first five consecutive reports, counts 0 to 4.
  if (ek_config().error_handling_script && callbacks().undefined_repeat <= 4) run_error_handling_script(name);

  if (section) {
    // Counts 0 to 4 print in full, count 5 says more follow, and later errors print only %X so the
    // link still fails.
    if (callbacks().undefined_repeat < 5) {
      if (is_error)
        ek_msg("%X%P: %H: undefined reference to `%pT'\n", file, section, address, name);
      else
        ek_msg("%P: %H: warning: undefined reference to `%pT'\n", file, section, address, name);
    } else if (callbacks().undefined_repeat == 5) {
      if (is_error)
        ek_msg("%X%P: %D: more undefined references to `%pT' follow\n", file, section, address, name);
      else
        ek_msg("%P: %D: warning: more undefined references to `%pT' follow\n", file, section, address, name);
    } else if (is_error) {
      ek_msg("%X");
    }
  } else {
    if (callbacks().undefined_repeat < 5) {
      if (is_error)
        ek_msg("%X%P: %pB: undefined reference to `%pT'\n", file, name);
      else
        ek_msg("%P: %pB: warning: undefined reference to `%pT'\n", file, name);
    } else if (callbacks().undefined_repeat == 5) {
      if (is_error)
        ek_msg("%X%P: %pB: more undefined references to `%pT' follow\n", file, name);
      else
        ek_msg("%P: %pB: warning: more undefined references to `%pT' follow\n", file, name);
    } else if (is_error) {
      ek_msg("%X");
    }
  }
}

void reloc_overflow(quib_link_context*, quib_link_sym* entry, const char* name, const char* reloc_name, int64_t addend,
                    quib* file, quib_section* section, uint64_t address) {
  // A limit of -1 reports nothing. Other negative limits report every overflow.
  if (ek_config().reloc_overflow_limit == -1) return;
  ek_msg("%X%H:", file, section, address);
  // For example, a limit of 2 reports two overflows in full. The third prints the omitted line and
  // leaves -1, so later ones return at the first test.
  if (ek_config().reloc_overflow_limit >= 0 && ek_config().reloc_overflow_limit-- == 0) {
    ek_msg(" additional relocation overflows omitted from the output\n");
    return;
  }
  if (entry) {
    entry = follow_links(entry);
    switch (entry->state) {
      case QUIB_LINK_UNDEFINED:
      case QUIB_LINK_UNDEFWEAK:
        ek_msg(" relocation truncated to fit: %s against undefined symbol `%pT'", reloc_name, entry_name(entry));
        break;
      case QUIB_LINK_DEFINED:
      case QUIB_LINK_DEFWEAK: {
        // Absolute or sectionless symbols are attributed to the output file.
        const quib* owner =
            entry->section && !quib_is_abs_section(entry->section) ? entry->section->owner : ek_link_context().output;
        ek_msg(" relocation truncated to fit: %s against symbol `%pT' defined in %pA section in %pB", reloc_name,
               entry_name(entry), static_cast<const quib_section*>(entry->section), owner);
        break;
      }
      default:
        ek_internal_abort(__FILE__, __LINE__, "reloc_overflow");
    }
  } else {
    ek_msg(" relocation truncated to fit: %s against `%pT'", reloc_name, name);
  }
  // The addend is printed as its unsigned 64-bit pattern, so -4 shows as a large value.
  if (addend != 0) ek_msg("+%v", static_cast<uint64_t>(addend));
  ek_msg("\n");
}

void ek_dangerous_reloc(quib_link_context*, const char* message, quib* file, quib_section* section, uint64_t address) {
  ek_msg("%X%H: dangerous relocation: %s\n", file, section, address, message);
}

void ek_reloc_to_omitted_symbol(quib_link_context*, const char* name, quib* file, quib_section* section,
                                uint64_t address) {
  ek_msg("%X%H: reloc refers to symbol `%pT' which is not being output\n", file, section, address, name);
}

bool ek_symbol_notice(quib_link_context* link, quib_link_sym* entry, quib_link_sym*, quib* file, quib_section* section,
                      uint64_t value, uint32_t) {
  // Cross references are recorded under --cref or when the script has NOCROSSREFS.
  bool crossrefs = ek_cmdline().cref || lang_has_nocrossrefs();
  // A call with no entry goes to cref_checkpoint with value narrowed to 32 bits, and only when
  // cross references are on.
  if (!entry) return crossrefs ? cref_checkpoint(file, static_cast<int32_t>(value)) : true;
  const char* name = entry_name(entry);
  // Traced names report a reference when the section is the undefined one, and a definition
  // otherwise.
  if (name_table_has(link->notice_table, name)) {
    if (quib_is_und_section(section))
      ek_msg("%P: %pB: reference to %s\n", file, name);
    else
      ek_msg("%P: %pB: definition of %s\n", file, name);
  }
  if (crossrefs) cref_add_reference(name, file, section, value);
  return true;
}

// This is the table the library calls into. ctf_add_symbol is left null.
const quib_link_client_ops ek_link_client_ops = {
    .include_archive_member = ek_include_archive_member,
    .multiple_definition = multiple_definition,
    .common_conflict = ek_common_conflict,
    .set_element = ek_add_set_element,
    .constructor_entry = ek_constructor_entry,
    .linker_warning = ek_warning,
    .undefined_reference = ek_undefined_reference,
    .reloc_overflow = reloc_overflow,
    .dangerous_reloc = ek_dangerous_reloc,
    .reloc_to_omitted_symbol = ek_reloc_to_omitted_symbol,
    .symbol_notice = ek_symbol_notice,
    .error_message = ek_msg_args,
    .info_message = ek_msg_stdout_args,
    .map_message = ek_msg_map_args,
    .segment_override = lang_segment_override,
    .ctf_strtab = ek_ctf_take_strtab,
    .ctf_add_symbol = nullptr,
    .ctf_add_dynsym = ek_ctf_add_dynsym,
    .ctf_emit = ek_ctf_emit_late,
};
