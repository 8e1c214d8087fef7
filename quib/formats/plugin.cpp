// The plugin target: recognition through the front end's recogniser or through
// plugin libraries the library loads itself, the callbacks those libraries
// get, the symbols of a claimed file, and opening a file (or archive member)
// for a plugin.  A claimed file can be read for its symbols and nothing else.
#include "quib/formats/plugin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/io.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/filenames.h"
#include "support/host.h"

namespace {

// The sections of a claimed file's symbols.
constexpr quib_section fake_section(uint32_t flags) {
  // A zeroed section leaves every other field 0 or null; only the name and flags are set.
  quib_section s{};
  s.name = "plug";
  s.flags = flags;
  return s;
}
// Four shared sections, one for each kind of symbol read_symtab makes; they belong to no file.
// constinit makes them ready before any dynamic initialisation runs.
constinit quib_section fake_code = fake_section(QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS);
constinit quib_section fake_data = fake_section(QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
constinit quib_section fake_bss = fake_section(QUIB_SEC_ALLOC);
constinit quib_section fake_common = fake_section(QUIB_SEC_COMMON);

// The configured directories the plugin directories are found from.
constexpr const char* configured_program_dir = "/usr/local/bin";
constexpr const char* configured_library_dir = "/usr/local/lib";

// Records are prepended, so the library found last is offered files first. Each record and its
// name live on the heap until _quib_plugin_state_reset frees them.
quib_plugin_record* plugin_list = nullptr;
// This is the record that a loading library's callbacks are stored in; it stays set after try_load
// returns.
quib_plugin_record* current_plugin = nullptr;
// When set, check_format offers the file through a single try_load instead of the directory list.
char* plugin_name = nullptr;
char* program_name = nullptr;
int32_t directories_searched = -1;  // -1 not yet, 0 none found, 1 some found
// When set, check_format leaves the decision to this hook and loads no library.
quib_plugin_recogniser front_end_recogniser = nullptr;
// The file being offered, the only handle the callbacks accept.
quib* claiming = nullptr;

// check_format returns this as a claimed file's cleanup. It has nothing to undo; its non-null
// address marks success.
void claimed_by_library(quib*) {}

// The level argument is ignored: every message goes to stdout with a prefix and a newline. A null
// format returns the error code.
int32_t quib_plugin_message(int32_t, const char* format, ...) {
  if (!format) return QUIB_PLUGIN_ERR;
  va_list args;
  va_start(args, format);
  fputs("quib plugin: ", stdout);
  vprintf(format, args);
  putchar('\n');
  va_end(args);
  return QUIB_PLUGIN_OK;
}

// The handler is stored in the record that try_load made current and is called after onload
// returns. With no current record there is nowhere to store it.
int32_t quib_plugin_register_claim_file(quib_plugin_claim_file_fn handler) {
  if (!current_plugin) return QUIB_PLUGIN_ERR;
  current_plugin->claim_file = handler;
  return QUIB_PLUGIN_OK;
}

int32_t quib_plugin_register_claim_file_v2(quib_plugin_claim_file_v2_fn handler) {
  if (!current_plugin) return QUIB_PLUGIN_ERR;
  current_plugin->claim_file_v2 = handler;
  return QUIB_PLUGIN_OK;
}

char* pool_copy(quib* file, const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(quib_pool_alloc(file, n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// The plugin is unloaded right after its claim, so what it reports is copied
// into the file's pool.
int32_t quib_plugin_add_symbols(void* handle, int32_t count, const quib_plugin_symbol* symbols) {
  // The handle must be the file currently being offered. A call for any other handle is refused,
  // as is a negative count or a positive count with no symbols.
  quib* file = claiming;
  if (!file || handle != file || count < 0 || (count > 0 && !symbols)) return QUIB_PLUGIN_ERR;
  auto* data = static_cast<quib_plugin_file_data*>(quib_pool_zalloc(file, sizeof(quib_plugin_file_data)));
  auto* copy = static_cast<quib_plugin_symbol*>(
      quib_pool_zalloc(file, static_cast<uint64_t>(count) * sizeof(quib_plugin_symbol) + 1));
  if (!data || !copy) return QUIB_PLUGIN_ERR;
  for (int32_t i = 0; i < count; i++) {
    const quib_plugin_symbol& in = symbols[i];
    quib_plugin_symbol& out = copy[i];
    out = in;
    // Every symbol needs a name; version and comdat key are copied only when present. A failure
    // midway returns before format_data is set, so the file keeps whatever it had.
    if (!in.name || !(out.name = pool_copy(file, in.name))) return QUIB_PLUGIN_ERR;
    if (in.version && !(out.version = pool_copy(file, in.version))) return QUIB_PLUGIN_ERR;
    if (in.comdat_key && !(out.comdat_key = pool_copy(file, in.comdat_key))) return QUIB_PLUGIN_ERR;
  }
  data->count = count;
  data->symbols = copy;
  // A second call replaces the earlier symbols rather than adding to them.
  file->format_data = data;
  // The has-symbols flag is set only for a non-empty list.
  if (count != 0) file->flags |= QUIB_F_HAS_SYMS;
  return QUIB_PLUGIN_OK;
}

int32_t quib_plugin_add_symbols_v2(void* handle, int32_t count, const quib_plugin_symbol* symbols) {
  // Only the v2 entry marks the library as giving symbol types. read_symtab then uses those types
  // to put variables in the data or bss section instead of the code section.
  if (current_plugin) current_plugin->has_symbol_types = true;
  return quib_plugin_add_symbols(handle, count, symbols);
}

quib_plugin_tv* transfer_vector() {
  // One static array is refilled on each call and handed to every library's onload; the NULL tag
  // ends the list.
  static quib_plugin_tv tv[6];
  tv[0].tag = QUIB_PLUGIN_TAG_MESSAGE;
  tv[0].value.message = quib_plugin_message;
  tv[1].tag = QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE;
  tv[1].value.register_claim_file = quib_plugin_register_claim_file;
  tv[2].tag = QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE_V2;
  tv[2].value.register_claim_file_v2 = quib_plugin_register_claim_file_v2;
  tv[3].tag = QUIB_PLUGIN_TAG_ADD_SYMBOLS;
  tv[3].value.add_symbols = quib_plugin_add_symbols;
  tv[4].tag = QUIB_PLUGIN_TAG_ADD_SYMBOLS_V2;
  tv[4].value.add_symbols = quib_plugin_add_symbols_v2;
  tv[5].tag = QUIB_PLUGIN_TAG_NULL;
  tv[5].value.number = 0;
  return tv;
}

// Loads one plugin library and offers it the file; in list-building mode it
// only records a library that loads.
bool try_load(const char* name, quib_plugin_record* record, quib* file, bool build_list) {
  // The current record's handlers and type flag are cleared before the next library loads, so only
  // what this load's onload registers is used.
  if (current_plugin) {
    current_plugin->claim_file = nullptr;
    current_plugin->claim_file_v2 = nullptr;
    current_plugin->has_symbol_types = false;
  }
  // A known record supplies the path; name is used only for a library not yet recorded.
  const char* path = record ? record->name : name;
  void* handle = host_dlopen(path, nullptr);
  if (!handle) {
    if (!build_list) _quib_report("Failed to load plugin '%s', reason: %s\n", path, "Unable to load DLL.");
    return false;
  }
  // A new library's record is prepended to plugin_list. If its path cannot be copied, the record
  // is freed and the library unloaded.
  if (!record) {
    record = static_cast<quib_plugin_record*>(quib_heap_zalloc(sizeof(quib_plugin_record)));
    char* copy = record ? strdup(path) : nullptr;
    if (!copy) {
      free(record);
      host_dlclose(handle);
      return false;
    }
    record->name = copy;
    record->next = plugin_list;
    plugin_list = record;
  }
  current_plugin = record;
  auto unload = [handle] {
    host_dlclose(handle);
    return false;
  };
  // In list-building mode the library is unloaded without onload running, so it registers no
  // callbacks.
  if (build_list) return unload();
  auto onload = host_dlsym_function<quib_plugin_onload_fn>(handle, "onload");
  if (!onload || onload(transfer_vector()) != QUIB_PLUGIN_OK) return unload();

  // The state is set before the offer, so a file no library claims is refused at once by later
  // check_format calls.
  file->plugin_state = QUIB_PLUGIN_STATE_NOT_CLAIMED;
  // Only a library whose onload registered a claim handler is offered the file.
  if (record->claim_file) {
    quib_plugin_input_file input{};
    if (quib_plugin_open_input(file, &input) && record->claim_file) {
      int32_t claimed = 0;
      // claiming is saved and restored around the handler, so a nested offer gives the outer file
      // back afterwards. add_symbols accepts only the file stored here.
      quib* outer_claim = claiming;
      claiming = file;
      record->claim_file(&input, &claimed);
      claiming = outer_claim;
      // For a member of an archive that is not thin, the file is passed so the shared descriptor's
      // user count drops; otherwise the descriptor is closed directly.
      quib_plugin_close_input_fd(file->container && !file->container->thin_archive ? file : nullptr, input.fd);
      // The claimed symbols were already copied into the file's pool, so the library is unloaded
      // on this path too and true is returned. Every other path returns false.
      if (claimed) {
        file->plugin_state = QUIB_PLUGIN_STATE_CLAIMED;
        host_dlclose(handle);
        return true;
      }
    }
  }
  return unload();
}

// Registers the loadable libraries of one plugin directory.
void scan_directory(const std::string& dir, quib* file) {
  // Each regular file in the directory is loaded once to see whether it loads; other entries are
  // skipped.
  std::vector<std::string> entries = host_glob((dir + "/*").c_str());
  for (const std::string& entry : entries) {
    host_file_status st = host_stat(entry.c_str());
    if (st.is_regular) try_load(entry.c_str(), nullptr, file, true);
  }
}

void build_plugin_list(quib* file) {
  const char* configured[2] = {configured_library_dir, configured_program_dir};
  // There are two candidates: quib-plugins under the library directory, and quib-plugins under the
  // program directory's ../lib. relocate_prefix is given the program name for each; a null result
  // keeps the configured path.
  const char* suffix[2] = {"/quib-plugins", "/../lib/quib-plugins"};
  host_file_info previous{};
  bool have_previous = false;
  for (int i = 0; i < 2; i++) {
    std::string configured_dir = std::string(configured[i]) + suffix[i];
    char* relocated = relocate_prefix(program_name, configured_program_dir, configured_dir.c_str());
    std::string dir = relocated ? relocated : configured_dir;
    free(relocated);
    host_file_info info{};
    if (!host_stat_info(dir.c_str(), &info) || !host_stat(dir.c_str()).is_directory) continue;
    // The second candidate is skipped when its device and inode match the first directory found;
    // an inode of 0 never counts as a match.
    bool same = have_previous && info.inode != 0 && info.device == previous.device && info.inode == previous.inode;
    previous = info;
    have_previous = true;
    if (!same) scan_directory(dir, file);
  }
  // The search is recorded as done whatever it found, so the directories are scanned at most once
  // until _quib_plugin_state_reset.
  directories_searched = plugin_list ? 1 : 0;
}

// The outermost file that holds a file's bytes.
quib* outermost(quib* file, uint64_t* origin) { return _quib_outermost(file, origin); }

// The default arguments take the caller's file and line, so the assertion names the operation that
// was called. The true result is what the bool operations return.
bool refused(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  quib_assert(false, file, line);
  return true;
}

}  // namespace

bool quib_is_plugin_target(const quib_target* target) { return target == &quib_plugin_vec; }

void quib_plugin_set_front_end_recogniser(quib_plugin_recogniser hook) { front_end_recogniser = hook; }

// The result is true only when a recogniser is set and returns a non-null cleanup for the file.
bool quib_plugin_call_front_end_recogniser(quib* file) {
  return front_end_recogniser && front_end_recogniser(file, false) != nullptr;
}

void quib_plugin_set_plugin_name(const char* name) {
  free(plugin_name);
  // A copy is kept, so the caller's string need not outlive the call; null clears the name.
  plugin_name = name ? strdup(name) : nullptr;
}

void quib_plugin_set_program_name(const char* path) {
  free(program_name);
  program_name = path ? strdup(path) : nullptr;
}

bool quib_plugin_any_loaded() { return plugin_list != nullptr; }

// Frees the heap records and their names and returns every global to its starting value, including
// the not-yet-searched state.
void _quib_plugin_state_reset() {
  while (plugin_list) {
    quib_plugin_record* next = plugin_list->next;
    free(plugin_list->name);
    free(plugin_list);
    plugin_list = next;
  }
  current_plugin = nullptr;
  quib_plugin_set_plugin_name(nullptr);
  quib_plugin_set_program_name(nullptr);
  directories_searched = -1;
  front_end_recogniser = nullptr;
  claiming = nullptr;
}

quib_cleanup quib_plugin_op_check_format(quib* file) {
  // A front-end recogniser decides alone: its result is returned as it is.
  if (front_end_recogniser) return front_end_recogniser(file, false);
  // A file that has already been offered is answered from its recorded state, with no library
  // loaded again.
  if (file->plugin_state == QUIB_PLUGIN_STATE_CLAIMED) return claimed_by_library;
  if (file->plugin_state == QUIB_PLUGIN_STATE_NOT_CLAIMED) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (plugin_name) {
    // plugin_list is passed as the record. The first call, with an empty list, loads plugin_name
    // and records it; later calls load the head record's path.
    try_load(plugin_name, plugin_list, file, false);
  } else if (program_name) {
    // The directory search runs only once. Each recorded library is then offered the file in list
    // order until one claims it.
    if (directories_searched < 0) build_plugin_list(file);
    for (quib_plugin_record* r = plugin_list; r; r = r->next)
      if (try_load(nullptr, r, file, false)) break;
  }
  if (file->plugin_state == QUIB_PLUGIN_STATE_CLAIMED) return claimed_by_library;
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  return nullptr;
}

bool quib_plugin_open_input(quib* file, quib_plugin_input_file* record) {
  uint64_t origin = 0;
  // outermost gives the file that holds the bytes and the member's offset within it; for a file on
  // its own, outer is the file itself.
  quib* outer = outermost(file, &origin);
  record->name = outer->name;
  // The outer file must have a name and an open stream, which is opened here if needed.
  if (!outer->name || (!outer->stream && !quib_open_file(outer))) return false;
  auto open_named = [outer]() {
    int fd = host_open_stream_mode(outer->name, "rb");
    if (fd < 0 && errno == EMFILE)
      _quib_report("plugin framework: out of file descriptors. Try using fewer objects/archives\n");
    return fd;
  };
  int fd;
  // A file on its own gets a fresh descriptor, and its full size comes from fstat. An archive
  // member shares one descriptor on the outer file, counted in shared_fd_users, and is described
  // by its offset and its header's size.
  if (outer == file) {
    fd = open_named();
    if (fd < 0) return false;
    host_file_info info{};
    if (!host_fstat_info(fd, &info)) {
      host_close(fd);
      return false;
    }
    record->offset = 0;
    record->filesize = static_cast<int64_t>(info.size);
  } else {
    if (!file->member_header) return false;
    fd = outer->shared_fd >= 0 ? outer->shared_fd : open_named();
    if (fd < 0) return false;
    outer->shared_fd = fd;
    outer->shared_fd_users++;
    record->offset = static_cast<int64_t>(origin);
    record->filesize = static_cast<int64_t>(file->member_header->parsed_size);
  }
  record->fd = fd;
  // handle is the file itself, the value add_symbols later compares with claiming.
  record->handle = file;
  return true;
}

void quib_plugin_close_input_fd(quib* file, int32_t fd) {
  if (fd < 0) return;
  if (!file) {
    host_close(fd);
    return;
  }
  quib* outer = outermost(file, nullptr);
  if (outer->shared_fd < 0) {
    host_close(fd);
    return;
  }
  // While other users remain, the shared descriptor stays open. When the last one closes,
  // shared_fd becomes a duplicate and the passed descriptor is closed, so the outer file still
  // holds an open descriptor for later members.
  if (--outer->shared_fd_users > 0) return;
  outer->shared_fd_users = 0;
  outer->shared_fd = host_dup(fd);
  host_close(fd);
}

int64_t quib_plugin_op_symtab_upper_bound(quib* file) {
  auto* data = static_cast<quib_plugin_file_data*>(file->format_data);
  int32_t count = data ? data->count : 0;
  quib_assert(count >= 0);
  if (count < 0) return -1;
  // One pointer per symbol plus one more: 3 symbols need 4 slots.
  return (int64_t{count} + 1) * static_cast<int64_t>(sizeof(quib_symbol*));
}

int64_t quib_plugin_op_read_symtab(quib* file, quib_symbol** array) {
  auto* data = static_cast<quib_plugin_file_data*>(file->format_data);
  if (!data) return 0;
  // Symbol types count only if the current library registered its symbols through add_symbols_v2.
  bool typed = current_plugin && current_plugin->has_symbol_types;
  for (int32_t i = 0; i < data->count; i++) {
    const quib_plugin_symbol& ps = data->symbols[i];
    auto* s = static_cast<quib_symbol*>(quib_pool_zalloc(file, sizeof(quib_symbol)));
    quib_assert(s != nullptr);
    if (!s) return -1;
    s->owner = file;
    s->name = ps.name;
    s->value = 0;
    // The name and this pointer refer to the pool copy add_symbols made, so each symbol can reach
    // the plugin's full record of it; every value is 0.
    s->udata.p = const_cast<quib_plugin_symbol*>(&ps);
    switch (ps.def) {
      case QUIB_PLUGIN_DEF:
      case QUIB_PLUGIN_WEAKDEF:
        s->flags = ps.def == QUIB_PLUGIN_WEAKDEF ? QUIB_SYM_GLOBAL | QUIB_SYM_WEAK : QUIB_SYM_GLOBAL;
        // Without types, every definition goes to the code section; a typed variable goes to bss
        // or data according to its section kind.
        if (typed && ps.symbol_type == QUIB_PLUGIN_TYPE_VARIABLE)
          s->section = ps.section_kind == QUIB_PLUGIN_SECTION_BSS ? &fake_bss : &fake_data;
        else
          s->section = &fake_code;
        break;
      case QUIB_PLUGIN_UNDEF:
      case QUIB_PLUGIN_WEAKUNDEF:
        s->flags = ps.def == QUIB_PLUGIN_WEAKUNDEF ? QUIB_SYM_GLOBAL | QUIB_SYM_WEAK : QUIB_SYM_GLOBAL;
        s->section = quib_und_section;
        break;
      case QUIB_PLUGIN_COMMON:
        s->flags = QUIB_SYM_GLOBAL;
        s->section = &fake_common;
        break;
      default:
        // An unknown kind keeps no flags; its section is the undefined one
        // so that no reader follows a null section.
        quib_assert(false);
        s->flags = 0;
        s->section = quib_und_section;
        break;
    }
    array[i] = s;
  }
  return data->count;
}

// Returns a zeroed symbol owned by the file, or null when the pool allocation fails.
quib_symbol* quib_plugin_op_new_symbol(quib* file) {
  auto* s = static_cast<quib_symbol*>(quib_pool_zalloc(file, sizeof(quib_symbol)));
  if (s) s->owner = file;
  return s;
}

// A claimed file cannot serve these operations. Each one asserts through refused and returns 0,
// null or refused's result.
int32_t quib_plugin_op_headers_size(quib*, quib_link_context*) {
  refused();
  return 0;
}
void quib_plugin_op_print_symbol(quib*, FILE*, quib_symbol*, int) { refused(); }
int32_t quib_plugin_op_core_pid(quib*) {
  refused();
  return 0;
}
int32_t quib_plugin_op_core_failing_signal(quib*) {
  refused();
  return 0;
}
const char* quib_plugin_op_core_failing_command(quib*) {
  refused();
  return nullptr;
}
bool quib_plugin_op_print_private_file_data(quib*, FILE*) { return refused(); }
bool quib_plugin_op_copy_private_symbol_data(quib*, quib_symbol*, quib*, quib_symbol*) { return refused(); }
bool quib_plugin_op_copy_private_section_data(quib*, quib_section*, quib*, quib_section*) { return refused(); }
bool quib_plugin_op_copy_private_file_data(quib*, quib*) { return refused(); }
