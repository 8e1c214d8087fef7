// Opening the output file (its target decides the link hash table) and every
// input of the statement tree: objects and archives have their symbols added,
// files no target recognises are read as scripts in place, and GROUP contents
// are searched again while they leave new undefined symbols.
#include <strings.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "quib/archive/archive.h"
#include "quib/core/io.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/filenames.h"
#include "support/host.h"

namespace {

// A file the link writes: what it is called in messages and its name.
struct written_file {
  const char* what;
  const char* name;
  host_file_info info;
  bool exists;
  char* canonical;
};

// The output (and the copy --force-exe-suffix makes of it) and the side
// files (map, dependency file, import library) of the link, as named when
// the output is opened.
struct written_files {
  written_file files[5];
  int32_t count = 0;
  // Names compare by the files they lead to, not only by their paths.
  bool by_file = !host_rules().fold_case && !host_rules().backslash_is_separator;
  std::string exe_copy;

  explicit written_files(const char* output) : exe_copy(lang_exe_copy_name(output)) {
    add("output file", output);
    if (!exe_copy.empty()) add("output file", exe_copy.c_str());
    if (ek_config().map_filename && strcmp(ek_config().map_filename, "-") != 0)
      add("map file", ek_config().map_filename);
    add("dependency file", ek_config().dependency_filename);
    add("import library", ek_cmdline().out_implib);
  }
  ~written_files() {
    for (int32_t i = 0; i < count; i++) free(files[i].canonical);
  }
  written_files(const written_files&) = delete;
  written_files& operator=(const written_files&) = delete;

  void add(const char* what, const char* name) {
    if (!name) return;
    written_file& w = files[count++];
    w = {what, name, {}, false, nullptr};
    w.exists = by_file && host_stat_info(name, &w.info);
    w.canonical = canonical_path(name);
  }
};

struct open_state {
  bool output_opened = false;
  // The files the link writes once the output was checked against the files
  // read so far, as they were then.
  std::unique_ptr<written_files> written;
  lang_name_list* exclude_libs = nullptr;  // newest first
};
}  // namespace

// This file's part of the link's record.
struct ek_run_opening : open_state {};

void lang_open_run_part(ek_run* run, bool make) { ek_run_part(run->opening, make); }

namespace {

open_state& opening() { return *ek_current_run->opening; }

bool link_is_relocatable() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }

// Inserts the statements of src after the slot field of dest.
void list_insert_after(lang_statement_list* dest, lang_statement_list* src, lang_statement** field) {
  *src->tail = *field;
  *field = src->head;
  if (dest->tail == field) dest->tail = src->tail;
}

// ---- choosing the output target ----

// The name lowered, with the first "big" and then the first "little" cut out.
std::string similarity_key(const char* name) {
  std::string s(name);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* cut : {"big", "little"}) {
    size_t at = s.find(cut);
    if (at != std::string::npos) s.erase(at, strlen(cut));
  }
  return s;
}

int32_t name_similarity(const char* a, const char* b) {
  std::string x = similarity_key(a), y = similarity_key(b);
  if (x == y) return static_cast<int32_t>(x.size()) * 10;
  size_t n = 0;
  while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
  return static_cast<int32_t>(n);
}

struct closest_search {
  const quib_target* original;
  bool big_endian;
  const quib_target* winner;
  int32_t winner_similarity;
};

int closest_candidate(const quib_target* t, void* data) {
  auto* search = static_cast<closest_search*>(data);
  uint32_t wanted = search->big_endian ? QUIB_ENDIAN_BIG : QUIB_ENDIAN_LITTLE;
  if (t->data_order != wanted) return 0;
  if (t->flavour != search->original->flavour) return 0;
  for (const char* generic : {"elf32-big", "elf64-big", "elf32-little", "elf64-little"})
    if (strcmp(t->name, generic) == 0) return 0;
  int32_t similarity = name_similarity(t->name, search->original->name);
  if (!search->winner || similarity > search->winner_similarity) {
    search->winner = t;
    search->winner_similarity = similarity;
  }
  return 0;  // walk every target
}

// The output target adjusted to the byte order -EB/-EL asked for.
const char* target_for_endianness(const char* name) {
  if (ek_cmdline().endian == ek_endian_none) return name;
  bool big = ek_cmdline().endian == ek_endian_big;
  const quib_target* target = quib_target_info(name, nullptr, nullptr, nullptr, nullptr);
  if (!target) return name;
  uint32_t wanted = big ? QUIB_ENDIAN_BIG : QUIB_ENDIAN_LITTLE;
  if (target->data_order == wanted) return name;
  // A target of no byte order of its own (raw binary, the hex formats) has
  // no other form to look for: it stays, and the request orders only the
  // script's data statements (ekwrite.cpp).
  if (target->data_order != QUIB_ENDIAN_UNKNOWN) {
    if (target->twin && target->twin->data_order == wanted) return target->twin->name;
    if (const quib_target* winner = lang_closest_target_match(target, big)) return winner->name;
  }
  ek_msg("%P: warning: target %s has no %s form\n", target->name, big ? "big-endian" : "little-endian");
  return name;
}

// Whether a name leads to a written file: where names compare byte for byte,
// a name of a file that exists does so when it is that file, its device and
// inode, whatever its path (a hard link, a bind mount); other names compare
// by their canonical paths.
bool leads_to(const char* name, const host_file_info* info, const written_file& w) {
  if (info) return w.exists && info->device == w.info.device && info->inode == w.info.inode;
  char* canonical = canonical_path(name);
  bool same = canonical && w.canonical && filename_compare(canonical, w.canonical) == 0;
  free(canonical);
  return same;
}

// A file the link read may be none of the files it writes, which would
// destroy it; what is no regular file (a device, a pipe) is not destroyed by
// writing it.  False after a fatal message.
bool check_read_file(const ek_read_file& f, const written_files& written) {
  if (f.examined && !host_mode_is_regular(f.info.mode)) return true;
  const host_file_info* info = written.by_file && f.examined ? &f.info : nullptr;
  for (int32_t i = 0; i < written.count; i++)
    if (leads_to(f.name.c_str(), info, written.files[i]))
      return ek_fatal("%F%P: %s '%s' is the same as %s\n", f.what, f.name.c_str(), written.files[i].what);
  return true;
}

// The output and the side files must each be a file of their own, and none
// may be an input or another file the link read: writing one would destroy
// the other.  False after a fatal message; else the files are kept, for the
// files read and the inputs opened later.
bool check_written_files(const char* output) {
  auto kept = std::make_unique<written_files>(output);
  const written_files& written = *kept;
  for (int32_t i = 1; i < written.count; i++) {
    const written_file& w = written.files[i];
    // Two names of one device (/dev/null) are written without harm.
    if (w.exists && !host_mode_is_regular(w.info.mode)) continue;
    for (int32_t j = 0; j < i; j++)
      if (leads_to(w.name, w.exists ? &w.info : nullptr, written.files[j]))
        return ek_fatal("%F%P: %s '%s' is the same as %s\n", w.what, w.name, written.files[j].what);
  }
  for (lang_input_statement* p = lang_layout().input_file_chain.head; p; p = p->next_input) {
    if (!p->flags.real || !p->local_sym_name) continue;
    host_file_info input{};
    bool exists = written.by_file && host_stat_info(p->local_sym_name, &input);
    for (int32_t i = 0; i < written.count; i++)
      if (leads_to(p->local_sym_name, exists ? &input : nullptr, written.files[i]))
        return ek_fatal("%F%P: input file '%s' is the same as %s\n", p->filename, written.files[i].what);
  }
  for (const ek_read_file& f : ek_driver().read_files)
    if (!check_read_file(f, written)) return false;
  opening().written = std::move(kept);
  return true;
}

// A map written straight through truncates the file it leads to as it is
// opened, which waits until the check has passed (the driver opens any other
// map before the layout).  False after a fatal message.
bool open_map_through() {
  if (!ek_driver().map_opens_through) return true;
  ek_driver().map_opens_through = false;
  ek_config().map_file = host_open_write_stream(ek_config().map_filename);
  if (ek_config().map_file) return true;
  quib_set_error(QUIB_ERR_SYSTEM_CALL);
  return ek_fatal("%F%P: cannot open map file %s: %E\n", ek_config().map_filename);
}

bool open_output(const char* name) {
  if (opening().output_opened || ek_link_context().output) ek_internal_error(__FILE__, __LINE__);

  if (!check_written_files(name) || !open_map_through()) return false;

  const char* target = target_for_endianness(lang_output_target_name());
  quib* output = quib_open_for_writing(name, target);
  if (!output) {
    if (quib_error_code() == QUIB_ERR_INVALID_TARGET) return ek_fatal("%F%P: target %s not found\n", target);
    return ek_fatal("%F%P: cannot open output file %s: %E\n", name);
  }
  opening().output_opened = true;
  ek_link_context().output = output;

  if (!quib_format_set(output, QUIB_FORMAT_OBJECT)) return ek_fatal("%F%P: %s: can not make object file: %E\n", name);
  if (!quib_file_set_arch_mach(output, static_cast<int32_t>(file_lists().output_arch), file_lists().output_mach))
    return ek_fatal("%F%P: %s: can not set architecture: %E\n", name);

  quib_link_table* table = quib_link_create_table(output);
  if (!table) return ek_fatal("%F%P: can not create hash table: %E\n");
  ek_link_context().link_table = table;

  quib_file_set_gp_size(output, ek_config().small_data_size);
  emul_configure_output_arch(output);

  auto set_flag = [output](uint32_t flag, bool on) {
    if (on)
      output->flags |= flag;
    else
      output->flags &= ~flag;
  };
  set_flag(QUIB_F_PAGED, ek_config().demand_paged && !link_is_relocatable());
  set_flag(QUIB_F_WP_TEXT, ek_config().text_read_only);
  set_flag(QUIB_F_TRADITIONAL, ek_link_context().traditional_format);
  set_flag(QUIB_F_NO_SECTION_HEADERS, ek_config().no_section_header);
  return true;
}

// ---- opening inputs ----

bool is_plain_file_name(const char* name) {
  return strpbrk(name, "?*[") == nullptr && lang_archive_separator(name) == nullptr;
}

// A file named by a section description's file pattern: the statement that
// names it already, else a new searched input placed after the last one.
bool lookup_named_file(const char* name) {
  lang_input_statement* found = nullptr;
  lang_input_statement* last = nullptr;
  for (lang_input_statement* p = lang_layout().input_file_chain.head; p; p = p->next_input) {
    const char* local = p->local_sym_name ? p->local_sym_name : p->filename;
    if (!found && local && filename_compare(local, name) == 0) found = p;
    last = p;
  }
  if (!found) {
    lang_statement** tail = lang_layout().current_list->tail;
    lang_statement** after = last ? &lang_node(last)->next : tail;
    lang_statement* rest = *after;
    lang_layout().current_list->tail = after;
    found = lang_new_input_statement(name, input_searched_file, ek_driver().default_target, nullptr);
    *lang_layout().current_list->tail = rest;
    if (*tail == nullptr) lang_layout().current_list->tail = tail;
  }
  if (found && found->flags.real && !found->flags.loaded) return load_symbols(found, nullptr);
  return true;
}

// Whether a loaded input must be loaded again on a repeated pass.
bool reload_on_repeat(lang_input_statement* s) {
  quib* file = s->the_quib;
  if (!s->flags.loaded || !file) return false;
  if (file->format == QUIB_FORMAT_ARCHIVE) return !s->flags.whole_archive;
  // A shared library the ELF linker took only as needed may be needed now.
  return s->flags.as_needed && quib_file_linked_as_needed(file);
}

bool open_input_statement(lang_input_statement* s, uint32_t mode) {
  s->target = lang_layout().current_target;
  bool repeat = mode != lang_open_normal && !((mode & lang_open_rescan) && lang_layout().plugin_insert);
  if (repeat && reload_on_repeat(s)) {
    s->flags.loaded = 0;
    s->flags.reload = 1;
  }

  lang_output_section_statement* sections_before = lang_layout().output_section_list.last;
  lang_statement_list added;
  lang_list_init(&added);
  if (!load_symbols(s, &added)) {
    ek_config().make_executable = false;
    return false;
  }
  // The heap grows as inputs are read: what it grew by goes on huge pages too.
  host_mark_heap_growth();
  if (added.head) {
    if (lang_layout().output_section_list.last != sections_before) {
      ek_msg("%P: warning: %s contains output sections; did you forget -T?\n", s->filename);
      list_insert_after(lang_layout().current_list, &added, lang_layout().current_list->tail);
    } else {
      list_insert_after(lang_layout().current_list, &added, &lang_node(s)->next);
    }
  }
  return true;
}

bool open_group(lang_group_statement* group, lang_output_section_statement* os, uint32_t mode) {
  quib_link_table* table = ek_link_context().link_table;
  for (;;) {
    quib_link_sym* undefined_tail = table ? table->undefined_tail : nullptr;
    lang_input_statement* insert_before = lang_layout().plugin_insert;
    if (!lang_open_inputs(group->children.head, os, mode | lang_open_force)) return false;
    // Passing the plugins' insertion point takes another round only when the
    // objects they added have undefined symbols of their own.
    bool point_moved = insert_before != lang_layout().plugin_insert && lang_layout().plugins_added_undefineds;
    if ((!table || table->undefined_tail == undefined_tail) && !point_moved) return true;
  }
}

// Adds the symbols of every member of a --whole-archive archive.
bool load_whole_archive(lang_input_statement* entry) {
  quib* archive = entry->the_quib;
  bool loaded = true;
  for (quib* member = quib_open_next_member(archive, nullptr); member;
       member = quib_open_next_member(archive, member)) {
    if (!quib_format_check(member, QUIB_FORMAT_OBJECT))
      return ek_fatal("%F%P: %pB: member %pB in archive is not an object\n", archive, member);
    quib* substitute = nullptr;
    if (!quib_link_include_archive_member(&ek_link_context(), member, "--whole-archive", &substitute)) {
      if (ek_link_ended()) return false;  // a thin archive's member refused
      ek_internal_abort(__FILE__, __LINE__, "load_symbols");
    }
    if (!substitute) substitute = member;
    if (!quib_link_add_file_symbols(substitute, &ek_link_context())) {
      ek_msg_add_symbols_failed(member);
      return false;
    }
    // The link client's callbacks may end the link while the library goes on.
    if (ek_link_ended()) return false;
  }
  // The walk ends at the archive's end; any other failure to open the next
  // member (a header running past the end, thin archives naming each other)
  // is an error of the archive, not its end.
  if (quib_error_code() != QUIB_ERR_NO_MORE_ARCHIVED_FILES) {
    ek_msg_add_symbols_failed(archive);
    loaded = false;
  }
  entry->flags.loaded = loaded;
  return loaded;
}

// Reads a file no target recognised as a linker script, its statements
// going to list; false after a fatal message.
bool load_as_script(lang_input_statement* entry, lang_statement_list* list) {
  quib_close_file(entry->the_quib);
  entry->the_quib = nullptr;

  lang_input_flags saved = lang_layout().input_flags_template;
  if (!file_open_script(entry->filename)) return false;
  push_stat_ptr(list);
  lang_layout().input_flags_template.dynamic = entry->flags.dynamic;
  lang_layout().input_flags_template.copy_needed_entries = entry->flags.copy_needed_entries;
  lang_layout().input_flags_template.as_needed = entry->flags.as_needed;
  lang_layout().input_flags_template.whole_archive = entry->flags.whole_archive;
  bool saved_trying = lex_shared().trying_input_as_script;
  const char* saved_script = lang_layout().script_being_read;
  int32_t saved_parser_input = ek_driver().parser_input;
  lex_shared().trying_input_as_script = true;
  ek_driver().parser_input = ek_input_script;
  lang_layout().script_being_read = entry->filename;
  bool parsed = script_parse();
  lang_layout().script_being_read = saved_script;
  lex_shared().trying_input_as_script = saved_trying;
  ek_driver().parser_input = saved_parser_input;

  bool missing = saved.missing || lang_layout().input_flags_template.missing;
  lang_layout().input_flags_template = saved;
  lang_layout().input_flags_template.missing = missing;
  pop_stat_ptr();
  if (ek_driver().saved_script_handle) fclose(ek_driver().saved_script_handle);
  ek_driver().saved_script_handle = nullptr;
  entry->flags.loaded = 1;
  return parsed;
}

}  // namespace

// ---- public operations ----

void lang_open_reset() { opening() = {}; }

bool lang_output_opened() { return opening().output_opened; }

bool lang_check_read_file(const ek_read_file& f) {
  if (!opening().written || check_read_file(f, *opening().written)) return true;
  // Refused as at the output's opening: the file under the output's name
  // (maybe this very one) stays, where a failed link's output would not.
  ek_keep_earlier_output();
  return false;
}

namespace {

// An input known late as a file read, with its identity: status when the
// caller took it, else that of the open file.
ek_read_file late_input(const char* name, quib* file, const quib_stat* status) {
  quib_stat taken{};
  // The opening of the file took its status already.
  if (!status && (quib_io_opened_stat(file, &taken) || quib_io_stat(file, &taken) == 0)) status = &taken;
  ek_read_file f{"input file", name, {}, status != nullptr};
  if (status)
    f.info = {status->device, status->inode, status->mode, status->owner, status->group, status->size, status->mtime};
  return f;
}

}  // namespace

bool lang_check_late_input(const char* name, quib* file, const quib_stat* status) {
  if (!opening().written) return true;
  return lang_check_read_file(late_input(name, file, status));
}

bool lang_check_needed_library(const char* name, quib* file, const quib_stat* status) {
  if (!opening().written) return true;
  const written_files& written = *opening().written;
  ek_read_file f = late_input(name, file, status);
  // The output is the first file written.  Written beside its target, as
  // its opening chose by the same rule, it leaves the earlier file as it was
  // until the link has ended; written through, it meets what is read of it.
  const written_file& output = written.files[0];
  std::string target;
  if (leads_to(f.name.c_str(), written.by_file && f.examined ? &f.info : nullptr, output) &&
      host_replaceable_path(output.name, &target))
    return true;
  return lang_check_read_file(f);
}

std::string lang_exe_copy_name(const char* output) {
  if (!ek_cmdline().force_exe_suffix || link_is_relocatable()) return {};
  // A name that ends in ".exe" or ".dll" in any case has the suffix.
  if (size_t len = strlen(output); len > 3)
    for (const char* suffix : {".exe", ".dll"})
      if (strcasecmp(output + len - 4, suffix) == 0) return {};
  return std::string(output) + ".exe";
}

const quib_target* lang_closest_target_match(const quib_target* original, bool big_endian) {
  closest_search search{original, big_endian, nullptr, -1};
  quib_target_search(closest_candidate, &search);
  return search.winner;
}

const char* lang_output_target_name() {
  if (lang_layout().output_target) return lang_layout().output_target;
  if (lang_layout().current_target && ek_driver().default_target &&
      strcmp(lang_layout().current_target, ek_driver().default_target) != 0)
    return lang_layout().current_target;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    if (!p->flags.real) continue;
    file_open_input(p);
    if (p->the_quib && quib_format_check(p->the_quib, QUIB_FORMAT_OBJECT)) return quib_file_target_name(p->the_quib);
  }
  return ek_driver().default_target;
}

bool lang_output_statement_open(lang_statement* s) {
  if (s->kind == stmt_output) return open_output(lang_record<lang_output_statement>(s)->name);
  if (s->kind == stmt_target) lang_layout().current_target = lang_record<lang_target_statement>(s)->target;
  return true;
}

bool lang_open_inputs(lang_statement* first, lang_output_section_statement* os, uint32_t mode) {
  for (lang_statement* s = first; s; s = s->next) {
    switch (s->kind) {
      case stmt_constructors:
        if (!lang_open_inputs(lang_layout().constructors_list.head, os, mode)) return false;
        break;
      case stmt_output_section: {
        auto* child = lang_record<lang_output_section_statement>(s);
        if (!lang_open_inputs(child->children.head, child, mode)) return false;
        break;
      }
      case stmt_wild: {
        auto* wild = lang_record<lang_wild_statement>(s);
        if (!(mode & lang_open_rescan) && wild->filename && is_plain_file_name(wild->filename) &&
            !lookup_named_file(wild->filename))
          return false;
        if (!lang_open_inputs(wild->children.head, os, mode)) return false;
        break;
      }
      case stmt_group:
        if (!open_group(lang_record<lang_group_statement>(s), os, mode)) return false;
        break;
      case stmt_target:
        lang_layout().current_target = lang_record<lang_target_statement>(s)->target;
        break;
      case stmt_input_file: {
        auto* input = lang_record<lang_input_statement>(s);
        if (input->flags.real && !open_input_statement(input, mode)) return false;
        if (input == lang_layout().plugin_insert) lang_layout().plugin_insert = nullptr;
        break;
      }
      case stmt_assignment: {
        exp_node* exp = lang_record<lang_assignment_statement>(s)->exp;
        if (exp->type.node_class != exp_assert && !exp_eval_without_dot(exp, os)) return false;
        break;
      }
      default:
        break;
    }
  }
  // The file search has reported every file it did not find.
  if (lang_layout().input_flags_template.missing) return ek_fatal("%F");
  return true;
}

bool lang_exclude_libs_match(const char* archive_path) {
  const char* base = path_basename(archive_path);
  for (lang_name_list* lib = opening().exclude_libs; lib; lib = lib->next) {
    if (strcmp(lib->name, "ALL") == 0) return true;
    size_t n = strlen(lib->name);
    if (filename_compare_prefix(lib->name, base, n) != 0 || strlen(base) < n) continue;
    const char* rest = base + n;
    if (*rest == '\0' || strcmp(rest, ".a") == 0) return true;
  }
  return false;
}

void lang_add_exclude_libs(const char* text) {
  for (const char* p = text;;) {
    const char* end = strpbrk(p, ",:");
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    auto* copy = static_cast<char*>(lang_pool_alloc(n + 1));
    memcpy(copy, p, n);
    copy[n] = '\0';
    auto* entry = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
    entry->name = copy;
    entry->next = opening().exclude_libs;
    opening().exclude_libs = entry;
    if (!end) break;
    p = end + 1;
  }
}

bool load_symbols(lang_input_statement* entry, lang_statement_list* list) {
  if (entry->flags.loaded) return true;
  if (!file_open_input(entry)) return false;
  if (entry->flags.missing) return true;
  if (ek_config().trace_count > 0 || ek_driver().verbose) ek_msg_stdout("%pI\n", entry);

  quib* file = entry->the_quib;
  const char** matching = nullptr;
  if (!quib_format_check(file, QUIB_FORMAT_ARCHIVE) && !quib_format_check_all(file, QUIB_FORMAT_OBJECT, &matching)) {
    quib_error error = quib_error_code();
    if (emul_claim_unknown_file(entry)) {
      free(matching);
      return true;
    }
    quib_set_error(error);
    if (error == QUIB_ERR_FILE_AMBIGUOUS) {
      ek_msg("%P: %pB: file not recognized: %E; matching formats:", file);
      for (const char** p = matching; p && *p; ++p) ek_msg(" %s", *p);
      free(matching);
      return ek_fatal("%F\n");
    }
    free(matching);
    if (error != QUIB_ERR_FILE_NOT_RECOGNIZED || !list) return ek_fatal("%F%P: %pB: file not recognized: %E\n", file);
    return load_as_script(entry, list);
  }
  free(matching);

  ek_claim_result claim = emul_claim_known_file(entry);
  if (claim != ek_claim_result::not_claimed) return claim == ek_claim_result::claimed;

  if (file->format == QUIB_FORMAT_OBJECT) {
    if (!entry->flags.reload) lang_add_to_file_chain(entry);
  } else if (file->format == QUIB_FORMAT_ARCHIVE) {
    if (lang_exclude_libs_match(file->name)) file->no_export = 1;
    file->client_data = entry;
    if (entry->flags.whole_archive) return load_whole_archive(entry);
  }

  if (!quib_link_add_file_symbols(file, &ek_link_context())) {
    ek_msg_add_symbols_failed(file);
    return false;
  }
  entry->flags.loaded = 1;
  // The link client's callbacks may end the link while the library goes on.
  return !ek_link_ended();
}

void lang_add_to_file_chain(lang_input_statement* input) {
  quib* file = input->the_quib;
  // A file is on the inputs list when it has a successor or is the last one.
  bool listed = file->next_input != nullptr || ek_link_context().input_tail == &file->next_input;
  if (listed || file == ek_link_context().output) ek_internal_error(__FILE__, __LINE__);
  *lang_layout().file_chain.tail = input;
  lang_layout().file_chain.tail = &input->next_file;
  *ek_link_context().input_tail = file;
  ek_link_context().input_tail = &file->next_input;
  file->client_data = input;
  quib_file_set_gp_size(file, ek_config().small_data_size);

  quib* output = ek_link_context().output;
  bool relocatable = link_is_relocatable();
  for (quib_section* section = file->first_section; section; section = section->next) {
    if (input->flags.just_symbols) {
      quib_link_just_symbols(file, section, &ek_link_context());
      continue;
    }
    constexpr uint32_t placement = QUIB_SEC_GROUP | QUIB_SEC_KEEP | QUIB_SEC_EXCLUDE;
    if (!relocatable && !(file->flags & QUIB_F_PLUGIN_DUMMY) && (section->flags & placement) == QUIB_SEC_EXCLUDE)
      section->output_section = quib_abs_section;
    if (!(file->flags & QUIB_F_DYNAMIC) && output)
      quib_link_section_already_linked(output, file, section, &ek_link_context());
  }
}

void lang_for_each_input_file(void (*fn)(lang_input_statement* input)) {
  for (lang_input_statement* p = lang_layout().input_file_chain.head; p; p = p->next_input)
    if (p->flags.real) fn(p);
}

void lang_for_each_file(void (*fn)(lang_input_statement* input)) {
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file)
    if (p->flags.real) fn(p);
}
