// The plugin host: loading the -plugin libraries and entering them with the
// transfer vector, the callbacks they call back through, offering inputs to
// their claim hooks (a claimed file is replaced by a dummy object carrying
// the plugin's symbols), the symbol-notice filter that records references
// from outside the plugins' code, and the resolutions get-symbols reports.
#include "ek/plugin/plugin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang.h"
#include "quib/core/hash.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/plugin-interface.h"
#include "quib/core/plugin-services.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "support/host.h"

namespace {

// A loaded library, unloaded when the record goes.
struct plugin_library {
  void* handle = nullptr;
  plugin_library() = default;
  plugin_library(const plugin_library&) = delete;
  plugin_library& operator=(const plugin_library&) = delete;
  ~plugin_library() { unload(); }
  // Forgotten first: a fatal message from the library's destructors ends the
  // program from inside the unloading, and the exit cleanup must not unload
  // it a second time.
  void unload() {
    void* h = handle;
    handle = nullptr;
    if (h) host_dlclose(h);
  }
};

struct ek_plugin {
  const char* name = nullptr;
  plugin_library library;
  std::vector<const char*> options;
  quib_plugin_claim_file_fn claim_file = nullptr;
  quib_plugin_claim_file_v2_fn claim_file_v2 = nullptr;
  quib_plugin_all_symbols_read_fn all_symbols_read = nullptr;
  quib_plugin_cleanup_fn cleanup = nullptr;
  bool cleanup_done = false;
};

// The handle a plugin gets for each file offered to it, in the dummy's pool.
struct plugin_input {
  quib* dummy;
  quib* member;  // the real file when it is an archive member
  const void* view_buffer;
  uint64_t view_size;
  int64_t view_offset;
  const char* name;
  int32_t fd;
  bool use_mmap;  // always clear
  int64_t offset;
  int64_t filesize;
};

struct plugin_host_state {
  std::vector<std::unique_ptr<ek_plugin>> plugins;  // load order
  ek_plugin* last_loaded = nullptr;
  ek_plugin* called_plugin = nullptr;
  const char* error_plugin = nullptr;
  bool no_more_claiming = false;
  // Set once the all-symbols-read hooks have returned: the inputs the plugins
  // add are taken in then, and nothing added later would ever be read.
  bool no_more_inputs = false;
  bool saved_notice_all = false;
  quib_link_client_ops callbacks = {};
  const quib_link_client_ops* original_callbacks = nullptr;
  // The handles given out; a plugin's handle is trusted only when it is one.
  std::unordered_set<const void*> live_handles;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_host : plugin_host_state {};

void plugin_run_part(ek_run* run, bool make) { ek_run_part(run->host, make); }

namespace {

plugin_host_state& host() { return *ek_current_run->host; }

constexpr const char* no_plugin_name = "<no plugin>";
constexpr uint32_t dummy_text_flags = QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_ALLOC |
                                      QUIB_SEC_LOAD | QUIB_SEC_KEEP | QUIB_SEC_EXCLUDE;

constexpr const char* kind_names[] = {"DEF", "WEAKDEF", "UNDEF", "WEAKUNDEF", "COMMON"};
constexpr const char* visibility_names[] = {"DEFAULT", "PROTECTED", "INTERNAL", "HIDDEN"};
constexpr const char* resolution_names[] = {
    "UNKNOWN",      "UNDEF",       "PREVAILING_DEF", "PREVAILING_DEF_IRONLY", "PREEMPTED_REG",
    "PREEMPTED_IR", "RESOLVED_IR", "RESOLVED_EXEC",  "RESOLVED_DYN",          "PREVAILING_DEF_IRONLY_EXP"};
// The plugin numbers the visibilities in another order than ELF.
constexpr uint8_t elf_visibility_of[] = {STV_DEFAULT, STV_PROTECTED, STV_INTERNAL, STV_HIDDEN};

bool is_ir_dummy(const quib* file) {
  return file && (file->flags & QUIB_F_LINKER_CREATED) && (file->flags & QUIB_F_PLUGIN_DUMMY);
}

// Calls into a plugin with it marked as the one being called.
template <class F>
int32_t call_plugin(ek_plugin* plugin, F&& f) {
  ek_plugin* saved = host().called_plugin;
  host().called_plugin = plugin;
  int32_t result = f();
  host().called_plugin = saved;
  return result;
}

// A copy in the file's pool; null after a fatal message.
char* plugin_strdup(quib* file, const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(quib_pool_alloc(file, n));
  if (!copy) {
    (void)ek_fatal("%F%P: plugin_strdup failed to allocate memory: %s\n", quib_error_message(quib_error_code()));
    return nullptr;
  }
  memcpy(copy, text, n);
  return copy;
}

// A name for the statement tree, in its pool: it outlives the dummy objects.
char* statement_copy(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(lang_pool_alloc(n));
  memcpy(copy, text, n);
  return copy;
}

plugin_input* input_of(const void* handle) {
  if (!handle || !host().live_handles.count(handle)) return nullptr;
  return static_cast<plugin_input*>(const_cast<void*>(handle));
}

// ---- callbacks ----

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return format;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The plugin's printf-style text is formatted first, so that none of it is
// read as the front end's own directives.
int32_t plugin_message(int32_t level, const char* format, ...) {
  if (!format) return QUIB_PLUGIN_ERR;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  switch (level) {
    case QUIB_PLUGIN_LEVEL_INFO:
      ek_msg_stdout("%s\n", text.c_str());
      break;
    case QUIB_PLUGIN_LEVEL_WARNING:
      fflush(stdout);
      quib_with_msg_args([](quib_msg_args a) { vfinfo(stdout, "%P: warning: %s\n", a, true); }, text.c_str());
      break;
    case QUIB_PLUGIN_LEVEL_FATAL:
      // The message is delivered: the link has ended, and the host sees that
      // when the call into the plugin returns.
      (void)ek_fatal("%F%P: error: %s\n", text.c_str());
      break;
    default:
      ek_msg("%X%P: error: %s\n", text.c_str());
      break;
  }
  return QUIB_PLUGIN_OK;
}

// Stores a hook in the plugin being called.  Outside a call into a plugin
// (from a library's constructor or destructor as it is loaded or unloaded)
// there is no plugin to store it in: the plugin is told so.
template <class F>
int32_t register_hook(F ek_plugin::*slot, F handler) {
  if (!host().called_plugin) return QUIB_PLUGIN_ERR;
  host().called_plugin->*slot = handler;
  return QUIB_PLUGIN_OK;
}

int32_t plugin_register_claim_file(quib_plugin_claim_file_fn handler) {
  return register_hook(&ek_plugin::claim_file, handler);
}

int32_t plugin_register_claim_file_v2(quib_plugin_claim_file_v2_fn handler) {
  return register_hook(&ek_plugin::claim_file_v2, handler);
}

int32_t plugin_register_all_symbols_read(quib_plugin_all_symbols_read_fn handler) {
  return register_hook(&ek_plugin::all_symbols_read, handler);
}

int32_t plugin_register_cleanup(quib_plugin_cleanup_fn handler) { return register_hook(&ek_plugin::cleanup, handler); }

// The section of a definition: ".text", or the comdat key's link-once section.
quib_section* definition_section(quib* dummy, const char* comdat_key) {
  if (!comdat_key) return quib_section_by_name(dummy, ".text");
  std::string name = std::string(".gnu.linkonce.t.") + comdat_key;
  if (quib_section* sec = quib_section_by_name(dummy, name.c_str())) return sec;
  const char* copy = plugin_strdup(dummy, name.c_str());
  return copy ? quib_section_create_with_flags(dummy, copy, dummy_text_flags | QUIB_SEC_LINK_ONCE) : nullptr;
}

// One reported symbol as a symbol of the dummy object; false for a kind out
// of range or a section that cannot be made.
bool make_symbol(quib* dummy, const quib_plugin_symbol& ps, quib_symbol* s) {
  s->owner = dummy;
  s->name = ps.version ? plugin_strdup(dummy, (std::string(ps.name) + "@" + ps.version).c_str())
                       : plugin_strdup(dummy, ps.name);
  if (!s->name) return false;
  s->value = 0;
  switch (ps.def) {
    case QUIB_PLUGIN_DEF:
    case QUIB_PLUGIN_WEAKDEF:
      s->flags = ps.def == QUIB_PLUGIN_WEAKDEF ? QUIB_SYM_GLOBAL | QUIB_SYM_WEAK : QUIB_SYM_GLOBAL;
      s->section = definition_section(dummy, ps.comdat_key);
      if (!s->section) return false;
      break;
    case QUIB_PLUGIN_UNDEF:
    case QUIB_PLUGIN_WEAKUNDEF:
      s->flags = ps.def == QUIB_PLUGIN_WEAKUNDEF ? uint32_t{QUIB_SYM_WEAK} : 0u;
      s->section = quib_und_section;
      break;
    case QUIB_PLUGIN_COMMON:
      s->flags = QUIB_SYM_GLOBAL;
      s->section = quib_com_section;
      s->value = ps.size;
      break;
    default:
      return false;
  }
  if (!quib_file_is_elf(dummy)) return true;
  auto* es = static_cast<elf_symbol*>(s);
  if (ps.def == QUIB_PLUGIN_COMMON) {
    es->internal.st_shndx = SHN_COMMON;
    es->internal.st_value = 1;
  }
  if (ps.visibility < QUIB_PLUGIN_VIS_DEFAULT || ps.visibility > QUIB_PLUGIN_VIS_HIDDEN)
    return ek_fatal("%F%P: unknown ELF symbol visibility: %d!\n", ps.visibility);
  es->internal.st_other |= elf_visibility_of[ps.visibility];
  return true;
}

int32_t plugin_add_symbols(void* handle, int32_t count, const quib_plugin_symbol* symbols) {
  plugin_input* input = input_of(handle);
  if (!input || count < 0 || (count > 0 && !symbols)) return QUIB_PLUGIN_ERR;
  quib* dummy = input->dummy;
  auto** table =
      static_cast<quib_symbol**>(quib_pool_zalloc(dummy, (static_cast<uint64_t>(count) + 1) * sizeof(quib_symbol*)));
  if (!table) return QUIB_PLUGIN_ERR;
  for (int32_t i = 0; i < count; i++) {
    if (!symbols[i].name) return QUIB_PLUGIN_ERR;
    quib_symbol* s = quib_file_new_symbol(dummy);
    if (!s) return QUIB_PLUGIN_ERR;
    if (quib_file_is_elf(dummy) && !quib_file_is_elf(s->owner)) {
      (void)ek_fatal("%F%P: %s: non-ELF symbol in ELF QUIB!\n", dummy->name);
      return QUIB_PLUGIN_ERR;
    }
    if (!make_symbol(dummy, symbols[i], s)) return QUIB_PLUGIN_ERR;
    table[i] = s;
  }
  if (!quib_file_set_symbols(dummy, table, static_cast<uint32_t>(count))) return QUIB_PLUGIN_ERR;
  return QUIB_PLUGIN_OK;
}

int32_t plugin_get_input_file(const void* handle, quib_plugin_input_file* file) {
  plugin_input* input = input_of(handle);
  if (!input || !file) return QUIB_PLUGIN_ERR;
  file->name = input->name;
  file->offset = input->offset;
  file->filesize = input->filesize;
  file->handle = const_cast<void*>(handle);
  return QUIB_PLUGIN_OK;
}

int32_t plugin_get_view(const void* handle, const void** view) {
  plugin_input* input = input_of(handle);
  if (!input || !view || input->fd < 0 || input->filesize < 0 || input->offset < 0) return QUIB_PLUGIN_ERR;
  uint64_t size = static_cast<uint64_t>(input->filesize);
  if (input->view_buffer && input->view_size == size && input->view_offset == input->offset) {
    *view = input->view_buffer;
    return QUIB_PLUGIN_OK;
  }
  input->view_size = size;
  input->view_offset = input->offset;
  auto* buffer = static_cast<uint8_t*>(quib_pool_zalloc(input->dummy, size ? size : 1));
  if (!buffer) return QUIB_PLUGIN_ERR;
  // An end of file stops the read; the rest stays zero.
  if (host_pread(input->fd, buffer, size, static_cast<uint64_t>(input->offset)) < 0) return QUIB_PLUGIN_ERR;
  input->view_buffer = buffer;
  *view = buffer;
  return QUIB_PLUGIN_OK;
}

int32_t plugin_release_input_file(const void* handle) {
  plugin_input* input = input_of(handle);
  if (!input) return QUIB_PLUGIN_ERR;
  if (input->fd != -1) {
    quib_plugin_close_input_fd(input->member, input->fd);
    input->fd = -1;
  }
  return QUIB_PLUGIN_OK;
}

quib* section_owner(const quib_link_sym* h) {
  const quib_section* s =
      h->state == QUIB_LINK_COMMON ? (h->common_info ? h->common_info->section : nullptr) : h->section;
  return s ? s->owner : nullptr;
}

// Whether a definition the plugin made is seen from outside the output.
bool visible_outside(const quib_link_sym* h, const quib_plugin_symbol& ps) {
  quib_link_context* link = &ek_link_context();
  if (link->output_kind == QUIB_OUTPUT_RELOCATABLE) return true;
  if (!h->ref_by_dynamic && !link->export_dynamic && link->output_kind != QUIB_OUTPUT_SHARED) return false;
  if (link->version_info && quib_version_script_hides_symbol(link->version_info, h->string)) return false;
  if (link->link_table && link->link_table->table_kind == QUIB_LINK_TABLE_ELF) {
    uint8_t vis = elf_visibility(static_cast<const elf_link_sym*>(h)->st_other);
    return vis == STV_DEFAULT || vis == STV_PROTECTED;
  }
  return ps.visibility == QUIB_PLUGIN_VIS_DEFAULT || ps.visibility == QUIB_PLUGIN_VIS_PROTECTED;
}

// How the link resolved a symbol the plugin reported; -1 after a fatal message.
int32_t resolve(quib* dummy, const quib_plugin_symbol& ps, int32_t exported) {
  quib_link_context* link = &ek_link_context();
  bool wrap = link->wrap_table != nullptr;
  bool undef = ps.def == QUIB_PLUGIN_UNDEF || ps.def == QUIB_PLUGIN_WEAKUNDEF;
  bool is_wrapper = false, is_wrapped = false;
  quib_link_sym* h;
  if (!undef) {
    h = quib_link_table_lookup(link->link_table, ps.name, false, false, true);
    if (h && wrap) {
      quib_link_sym* unwrapped = quib_unwrap_link_sym(link, dummy, h);
      is_wrapper = unwrapped && unwrapped != h;
    }
  } else {
    h = quib_wrapped_link_table_lookup(dummy, link, ps.name, false, false, true);
    if (h && wrap) is_wrapped = h != quib_link_table_lookup(link->link_table, ps.name, false, false, true);
  }
  if (!h) return undef ? QUIB_PLUGIN_RES_UNDEF : QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY;
  if (h->state == QUIB_LINK_UNDEFINED || h->state == QUIB_LINK_UNDEFWEAK) return QUIB_PLUGIN_RES_UNDEF;
  if (h->state != QUIB_LINK_DEFINED && h->state != QUIB_LINK_DEFWEAK && h->state != QUIB_LINK_COMMON) {
    (void)ek_fatal("%F%P: %s: plugin symbol table corrupt (sym type %d)\n",
                   host().called_plugin ? host().called_plugin->name : "", static_cast<int32_t>(h->state));
    return -1;
  }
  quib* owner = section_owner(h);
  if (owner != dummy) {
    bool reference = undef || ps.def == QUIB_PLUGIN_COMMON;
    if (owner == link->output) return reference ? QUIB_PLUGIN_RES_RESOLVED_EXEC : QUIB_PLUGIN_RES_PREEMPTED_REG;
    if (is_ir_dummy(owner)) return reference ? QUIB_PLUGIN_RES_RESOLVED_IR : QUIB_PLUGIN_RES_PREEMPTED_IR;
    if (reference && owner && (owner->flags & QUIB_F_DYNAMIC)) return QUIB_PLUGIN_RES_RESOLVED_DYN;
    return reference ? QUIB_PLUGIN_RES_RESOLVED_EXEC : QUIB_PLUGIN_RES_PREEMPTED_REG;
  }
  // The definition prevails in this object.
  if (h->ref_by_regular || h->real_lookup || is_wrapper) return QUIB_PLUGIN_RES_PREVAILING_DEF;
  if (is_wrapped) return QUIB_PLUGIN_RES_RESOLVED_IR;
  return visible_outside(h, ps) ? exported : QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY;
}

// The --verbose=2 report of one resolution.
void report_symbol(quib* dummy, const quib_plugin_symbol& ps) {
  char kind[40], visibility[48];
  if (ps.def <= QUIB_PLUGIN_COMMON)
    snprintf(kind, sizeof kind, "%s", kind_names[ps.def]);
  else
    snprintf(kind, sizeof kind, "unknown LTO kind value %x", static_cast<unsigned>(ps.def));
  if (ps.visibility >= QUIB_PLUGIN_VIS_DEFAULT && ps.visibility <= QUIB_PLUGIN_VIS_HIDDEN)
    snprintf(visibility, sizeof visibility, "%s", visibility_names[ps.visibility]);
  else
    snprintf(visibility, sizeof visibility, "unknown LTO visibility value %x", static_cast<unsigned>(ps.visibility));
  const char* resolution = ps.resolution >= 0 && ps.resolution <= QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY_EXP
                               ? resolution_names[ps.resolution]
                               : "UNKNOWN";
  ek_msg_stdout("%P: %pB: symbol `%s' definition: %s, visibility: %s, resolution: %s\n", dummy, ps.name, kind,
                visibility, resolution);
}

int32_t get_symbols(const void* handle, int32_t count, quib_plugin_symbol* symbols, int32_t exported) {
  plugin_input* input = input_of(handle);
  if (!input || count < 0 || (count > 0 && !symbols)) return QUIB_PLUGIN_ERR;
  // The whole array is checked first: a plugin told of an error finds no
  // resolution changed.
  for (int32_t i = 0; i < count; i++)
    if (!symbols[i].name || symbols[i].def > QUIB_PLUGIN_COMMON) return QUIB_PLUGIN_ERR;
  for (int32_t i = 0; i < count; i++) {
    int32_t resolution = resolve(input->dummy, symbols[i], exported);
    if (resolution < 0) {
      symbols[i].resolution = QUIB_PLUGIN_RES_UNKNOWN;
      return QUIB_PLUGIN_ERR;
    }
    symbols[i].resolution = resolution;
    if (ek_config().plugin_verbose) report_symbol(input->dummy, symbols[i]);
  }
  return QUIB_PLUGIN_OK;
}

int32_t plugin_get_symbols_v1(const void* handle, int32_t count, quib_plugin_symbol* symbols) {
  return get_symbols(handle, count, symbols, QUIB_PLUGIN_RES_PREVAILING_DEF);
}

int32_t plugin_get_symbols_v2(const void* handle, int32_t count, quib_plugin_symbol* symbols) {
  return get_symbols(handle, count, symbols, QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY_EXP);
}

int32_t add_named(const char* name, lang_input_file_enum kind) {
  if (!name || host().no_more_inputs) return QUIB_PLUGIN_ERR;
  lang_input_statement* input = lang_add_named_input(statement_copy(name), kind, nullptr);
  if (!input) return QUIB_PLUGIN_ERR;
  input->flags.added_by_plugin = 1;
  return QUIB_PLUGIN_OK;
}

int32_t plugin_add_input_file(const char* path) { return add_named(path, input_plain_file); }
int32_t plugin_add_input_library(const char* name) { return add_named(name, input_library); }

int32_t plugin_set_extra_library_path(const char* path) {
  if (!path) return QUIB_PLUGIN_ERR;
  file_add_search_dir(path, false);
  return QUIB_PLUGIN_OK;
}

int32_t output_kind() {
  switch (ek_link_context().output_kind) {
    case QUIB_OUTPUT_RELOCATABLE:
      return QUIB_PLUGIN_OUTPUT_RELOCATABLE;
    case QUIB_OUTPUT_SHARED:
      return QUIB_PLUGIN_OUTPUT_SHARED;
    case QUIB_OUTPUT_PIE:
      return QUIB_PLUGIN_OUTPUT_PIE;
    default:
      return QUIB_PLUGIN_OUTPUT_EXECUTABLE;
  }
}

quib_plugin_tv entry_number(int32_t tag, int32_t number) {
  quib_plugin_tv tv{};
  tv.tag = tag;
  tv.value.number = number;
  return tv;
}

quib_plugin_tv entry_text(int32_t tag, const char* text) {
  quib_plugin_tv tv{};
  tv.tag = tag;
  tv.value.text = text;
  return tv;
}

// The fixed part of the transfer vector, in its fixed order.
std::vector<quib_plugin_tv> fixed_transfer_vector() {
  std::vector<quib_plugin_tv> tv;
  auto put = [&tv](int32_t tag) -> quib_plugin_tv& {
    tv.push_back(entry_number(tag, 0));
    return tv.back();
  };
  put(QUIB_PLUGIN_TAG_MESSAGE).value.message = plugin_message;
  tv.push_back(entry_number(QUIB_PLUGIN_TAG_API_VERSION, 1));
  tv.push_back(entry_number(QUIB_PLUGIN_TAG_LINKER_VERSION, 242));
  tv.push_back(entry_number(QUIB_PLUGIN_TAG_LINKER_OUTPUT, output_kind()));
  tv.push_back(entry_text(QUIB_PLUGIN_TAG_OUTPUT_NAME, ek_driver().output_filename));
  put(QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE).value.register_claim_file = plugin_register_claim_file;
  put(QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE_V2).value.register_claim_file_v2 = plugin_register_claim_file_v2;
  put(QUIB_PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ).value.register_all_symbols_read = plugin_register_all_symbols_read;
  put(QUIB_PLUGIN_TAG_REGISTER_CLEANUP).value.register_cleanup = plugin_register_cleanup;
  put(QUIB_PLUGIN_TAG_ADD_SYMBOLS).value.add_symbols = plugin_add_symbols;
  put(QUIB_PLUGIN_TAG_GET_INPUT_FILE).value.get_input_file = plugin_get_input_file;
  put(QUIB_PLUGIN_TAG_GET_VIEW).value.get_view = plugin_get_view;
  put(QUIB_PLUGIN_TAG_RELEASE_INPUT_FILE).value.release_input_file = plugin_release_input_file;
  put(QUIB_PLUGIN_TAG_GET_SYMBOLS).value.get_symbols = plugin_get_symbols_v1;
  put(QUIB_PLUGIN_TAG_GET_SYMBOLS_V2).value.get_symbols = plugin_get_symbols_v2;
  put(QUIB_PLUGIN_TAG_ADD_INPUT_FILE).value.add_input_file = plugin_add_input_file;
  put(QUIB_PLUGIN_TAG_ADD_INPUT_LIBRARY).value.add_input_file = plugin_add_input_library;
  put(QUIB_PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH).value.set_extra_library_path = plugin_set_extra_library_path;
  return tv;
}

void mark_referenced(quib_link_sym* h, const quib* file) {
  if (file->flags & QUIB_F_DYNAMIC)
    h->ref_by_dynamic = 1;
  else
    h->ref_by_regular = 1;
}

// An entry the plugin's object defines steps back to a weak reference, so
// that a real definition can take its place.
void yield_ir_definition(quib_link_sym* h) {
  quib* owner = section_owner(h);
  if (!is_ir_dummy(owner)) return;
  h->state = QUIB_LINK_UNDEFWEAK;
  h->ref_file = owner;
}

bool plugin_notice_filter(quib_link_context* link, quib_link_sym* h, quib_link_sym* inh, quib* file,
                          quib_section* section, uint64_t value, uint32_t flags) {
  quib_link_sym* orig_h = h;
  if (h && file && !is_ir_dummy(file)) {
    if (h->state == QUIB_LINK_WARNING && h->link_target) h = h->link_target;
    if (section == quib_ind_section || (flags & QUIB_SYM_INDIRECT)) {
      if (h->state != QUIB_LINK_NEW) {
        if (inh) mark_referenced(inh, file);
        mark_referenced(h, file);
      } else if (inh && inh->state == QUIB_LINK_NEW) {
        mark_referenced(inh, file);
      }
    } else if (!(flags & (QUIB_SYM_WARNING | QUIB_SYM_CONSTRUCTOR))) {
      if (quib_is_und_section(section)) {
        if ((h->state == QUIB_LINK_UNDEFINED || h->state == QUIB_LINK_UNDEFWEAK) &&
            (!h->ref_file || is_ir_dummy(h->ref_file)))
          h->ref_file = file;
        mark_referenced(h, file);
      } else if (section && (section->flags & QUIB_SEC_COMMON)) {
        if (h->state == QUIB_LINK_COMMON) yield_ir_definition(h);
        mark_referenced(h, file);
      } else if (link->lto_symbols_read || !quib_file_is_elf(file)) {
        if (h->state == QUIB_LINK_DEFINED || h->state == QUIB_LINK_DEFWEAK || h->state == QUIB_LINK_COMMON)
          yield_ir_definition(h);
      }
    }
  }
  if (!orig_h || host().saved_notice_all ||
      (link->notice_table && quib_hash_table_lookup(link->notice_table, orig_h->string, false, false)))
    return host().original_callbacks->symbol_notice
               ? host().original_callbacks->symbol_notice(link, orig_h, inh, file, section, value, flags)
               : true;
  return true;
}

}  // namespace

void plugin_noop_claim_result(quib*) {}

bool plugin_claiming_done() { return host().no_more_claiming; }
const char* plugin_error_name() { return host().error_plugin ? host().error_plugin : no_plugin_name; }

bool plugin_load(const char* name) {
  auto plugin = std::make_unique<ek_plugin>();
  plugin->name = name;
  std::string reason;
  plugin->library.handle = host_dlopen(name, &reason);
  if (!plugin->library.handle) return ek_fatal("%F%P: %s: error loading plugin: %s\n", name, reason.c_str());
  for (const auto& p : host().plugins) {
    if (p->library.handle == plugin->library.handle) {
      ek_msg("%P: %s: duplicated plugin\n", name);
      return true;  // the record's library reference goes with it
    }
  }
  // The file the library came from is read by the link like a script.
  std::string path = host_dlopen_path(plugin->library.handle);
  ek_note_read_file("plugin", path.empty() ? name : path.c_str());
  host().last_loaded = plugin.get();
  host().plugins.push_back(std::move(plugin));
  return true;
}

bool plugin_add_option(const char* text) {
  if (!host().last_loaded) {
    host().error_plugin = no_plugin_name;
    return false;
  }
  const char* p = text;
  if (p[0] == '-') p += p[1] == '-' ? 2 : 1;
  if (p != text && strncmp(p, "pass-through=", 13) == 0) return true;
  host().last_loaded->options.push_back(text);
  return true;
}

bool plugin_load_all() {
  if (host().plugins.empty()) return true;
  const std::vector<quib_plugin_tv> fixed = fixed_transfer_vector();
  for (const auto& plugin : host().plugins) {
    std::string reason;  // why "onload" is missing, the name the interface gives
    auto onload = host_dlsym_function<quib_plugin_onload_fn>(plugin->library.handle, "onload", &reason);
    if (!onload) onload = host_dlsym_function<quib_plugin_onload_fn>(plugin->library.handle, "_onload");
    if (!onload) return ek_fatal("%F%P: %s: error loading plugin: %s\n", plugin->name, reason.c_str());
    std::vector<quib_plugin_tv> tv = fixed;
    for (const char* option : plugin->options) tv.push_back(entry_text(QUIB_PLUGIN_TAG_OPTION, option));
    tv.push_back(entry_number(QUIB_PLUGIN_TAG_NULL, 0));
    int32_t status = call_plugin(plugin.get(), [&] { return onload(tv.data()); });
    if (status != QUIB_PLUGIN_OK) return ek_fatal("%F%P: %s: plugin error: %d\n", plugin->name, status);
    // A plugin's own fatal message, from its message callback.
    if (ek_link_ended()) return false;
  }
  quib_link_context* link = &ek_link_context();
  host().saved_notice_all = link->notice_all;
  host().original_callbacks = link->client_ops;
  host().callbacks = *link->client_ops;
  host().callbacks.symbol_notice = plugin_notice_filter;
  link->client_ops = &host().callbacks;
  link->notice_all = 1;
  link->lto_plugin_active = 1;
  quib_plugin_set_front_end_recogniser(plugin_claim_file);
  return true;
}

quib_cleanup plugin_claim_file(quib* file, bool known_used) {
  if (is_ir_dummy(file)) return nullptr;
  if (file->plugin_state == QUIB_PLUGIN_STATE_CLAIMED) return plugin_noop_claim_result;
  if (file->plugin_state == QUIB_PLUGIN_STATE_NOT_CLAIMED) return nullptr;

  bool plugin_target = quib_is_plugin_target(file->target);
  bool member = file->container && !file->container->thin_archive;
  quib_reserved_id_count = 1;
  std::string name = std::string(file->name ? file->name : "") + " (symbol from plugin)";
  quib* dummy = quib_create_object(name.c_str(), plugin_target ? ek_link_context().output : file);
  bool made = dummy != nullptr;
  if (made) {
    dummy->flags |= QUIB_F_LINKER_CREATED | QUIB_F_PLUGIN_DUMMY;
    made = quib_to_memory_writable(dummy);
  }
  if (made && !plugin_target) {
    made = file->arch && quib_file_set_arch_mach(dummy, file->arch->arch, file->arch->machine);
    quib_file_set_gp_size(dummy, quib_file_gp_size(file));
    made = made && quib_copy_private_file_data(file, dummy);
  }
  if (made) made = quib_section_create_with_flags(dummy, ".text", dummy_text_flags) != nullptr;
  // The recogniser's result says only whether a plugin claimed the file: a
  // fatal message here has ended the link, which its caller sees.
  if (!made) {
    (void)ek_fatal("%F%P: could not create dummy IR quib: %E\n");
    if (dummy) quib_close_without_writing(dummy);
    return nullptr;
  }

  auto* input = static_cast<plugin_input*>(quib_pool_zalloc(dummy, sizeof(plugin_input)));
  if (!input) {
    (void)ek_fatal("%F%P: plugin failed to allocate memory for input: %s\n", quib_error_message(quib_error_code()));
    quib_close_without_writing(dummy);
    return nullptr;
  }
  quib_plugin_input_file record{};
  if (!quib_plugin_open_input(file, &record)) {
    file->plugin_state = QUIB_PLUGIN_STATE_NOT_CLAIMED;
    quib_close_without_writing(dummy);
    return nullptr;
  }
  bool copied = true;
  if (record.name && file->name && strcmp(record.name, file->name) == 0)
    copied = (record.name = plugin_strdup(dummy, record.name)) != nullptr;
  input->dummy = dummy;
  input->member = member ? file : nullptr;
  input->fd = record.fd;
  input->offset = record.offset;
  input->filesize = record.filesize;
  input->name = plugin_strdup(dummy, file->name ? file->name : "");
  if (!copied || !input->name) {
    if (input->fd != -1) quib_plugin_close_input_fd(input->member, input->fd);
    quib_close_without_writing(dummy);
    return nullptr;
  }
  record.handle = input;
  host().live_handles.insert(input);

  int32_t claimed = 0;
  for (const auto& plugin : host().plugins) {
    if (claimed) break;
    if (!plugin->claim_file) continue;
    int32_t status = call_plugin(plugin.get(), [&] {
      return plugin->claim_file_v2 ? plugin->claim_file_v2(&record, &claimed, known_used)
                                   : plugin->claim_file(&record, &claimed);
    });
    if (status != QUIB_PLUGIN_OK) host().error_plugin = plugin->name;
  }
  if (host().error_plugin) {
    (void)ek_fatal("%F%P: %s: plugin reported error claiming file\n", plugin_error_name());
    claimed = 0;  // the link ends: the file is let go with its handle and placeholder
  }

  if (input->fd != -1 && (!claimed || !plugin_target)) {
    quib_plugin_close_input_fd(input->member, input->fd);
    input->fd = -1;
  }
  if (!claimed) {
    file->plugin_state = QUIB_PLUGIN_STATE_NOT_CLAIMED;
    host().live_handles.erase(input);
    quib_close_without_writing(dummy);
    return nullptr;
  }
  file->plugin_state = QUIB_PLUGIN_STATE_CLAIMED;
  file->plugin_placeholder = dummy;
  if (!quib_memory_to_readable(dummy)) {
    (void)ek_fatal("%F%P: could not create dummy IR quib: %E\n");
    return nullptr;
  }

  // The ELF linker knows the plugins' objects by this verdict.
  dummy->plugin_state = QUIB_PLUGIN_STATE_CLAIMED;
  dummy->no_export = file->no_export;
  return plugin_noop_claim_result;
}

bool plugin_claim_archive_member(lang_input_statement* input) {
  if (!input || input->kind != stmt_input_file) ek_internal_error(__FILE__, __LINE__);
  quib* file = input->the_quib;
  if (!file || !plugin_claim_file(file, true)) return false;
  bool member = file->container && !file->container->thin_archive;
  quib* dummy = file->plugin_placeholder;
  if (!member) quib_close_file(file);
  input->the_quib = dummy;
  input->flags.claimed = 1;
  return true;
}

int32_t plugin_all_symbols_read() {
  host().no_more_claiming = true;
  for (const auto& plugin : host().plugins) {
    if (!plugin->all_symbols_read) continue;
    int32_t status = call_plugin(plugin.get(), [&] { return plugin->all_symbols_read(); });
    if (status != QUIB_PLUGIN_OK) host().error_plugin = plugin->name;
  }
  host().no_more_inputs = true;
  return host().error_plugin ? -1 : 0;
}

void plugin_cleanup() {
  // The link is over: no handle given out may be used for a file any more,
  // and nothing added now would be read.
  host().live_handles.clear();
  host().no_more_inputs = true;
  // A fatal message inside a plugin's hook ends the program from within that
  // call: no plugin is being called any more.
  host().called_plugin = nullptr;
  for (const auto& plugin : host().plugins) {
    if (plugin->cleanup && !plugin->cleanup_done) {
      plugin->cleanup_done = true;
      int32_t status = call_plugin(plugin.get(), [&] { return plugin->cleanup(); });
      if (status != QUIB_PLUGIN_OK)
        ek_msg_stdout("%P: %s: error in plugin cleanup: %d (ignored)\n", plugin->name, status);
    }
    // Every library goes now, while what its destructors report still
    // decides the link's status: left loaded, they would run at the
    // process's end, after the output is kept.
    plugin->library.unload();
  }
}

void plugin_state_reset() { host() = plugin_host_state{}; }
