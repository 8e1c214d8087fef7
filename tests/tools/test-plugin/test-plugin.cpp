// A small linker plugin for the tests, speaking the published plugin interface.
// It claims files whose first line is "EK-TEST-PLUGIN" and reads their other
// lines as directives:
//   sym NAME KIND VIS [size=N] [comdat=KEY] [version=V] [type=func|var] [bss]
//       KIND: def weakdef undef weakundef common, or a number; VIS: default
//       protected internal hidden, or a number
//   typed            report the symbols through the second add-symbols form
//   add PATH         after all symbols are read, add PATH as an input
//   lib NAME         ... add the library NAME
//   libpath DIR      ... add DIR to the library search path
// After all symbols are read it asks for every claimed symbol's resolution
// and prints "resolution FILE NAME RESOLUTION" through the message callback.
// Options (-plugin-opt): echo (print every option), warn=TEXT, error=TEXT and
// fatal=TEXT (messages at onload, or when=cleanup in the cleanup hook, or
// when=unload as the library is unloaded), claim-error (the claim hook fails),
// read-error (the all-symbols-read hook fails), cleanup-error, v1 (the first
// get-symbols form), view (read files through get-view, twice, checking that
// both views are the same), release (release every claimed file), abort (the
// all-symbols-read hook crashes the program).  Callbacks called where they
// have no use print "NAME: STATUS" with the status they gave: odd-kind
// ("get_symbols with kind 5", after all symbols are read), add-at-cleanup=PATH
// ("add_input_file at cleanup") and register-at-unload ("register_cleanup at
// unload").  signal=N raises signal N in the cleanup hook, when the link has
// written its output and side files and not yet kept them.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "quib/core/plugin-interface.h"

namespace {

struct claimed_file {
  void* handle;
  std::string name;
  std::vector<std::string> texts;  // owns the symbols' strings
  std::vector<quib_plugin_symbol> symbols;
  std::vector<std::string> adds, libs, libpaths;
};

struct plugin_state {
  quib_plugin_message_fn message = nullptr;
  quib_plugin_register_claim_file_fn register_claim_file = nullptr;
  quib_plugin_register_all_symbols_read_fn register_all_symbols_read = nullptr;
  quib_plugin_register_cleanup_fn register_cleanup = nullptr;
  quib_plugin_add_symbols_fn add_symbols = nullptr;
  quib_plugin_add_symbols_fn add_symbols_v2 = nullptr;
  quib_plugin_get_symbols_fn get_symbols = nullptr;
  quib_plugin_get_symbols_fn get_symbols_v2 = nullptr;
  quib_plugin_get_input_file_fn get_input_file = nullptr;
  quib_plugin_get_view_fn get_view = nullptr;
  quib_plugin_release_input_file_fn release_input_file = nullptr;
  quib_plugin_add_input_file_fn add_input_file = nullptr;
  quib_plugin_add_input_file_fn add_input_library = nullptr;
  quib_plugin_set_extra_library_path_fn set_extra_library_path = nullptr;
  std::vector<std::string> options;
  std::vector<std::unique_ptr<claimed_file>> files;
};

// Freed when the library is unloaded.
plugin_state state;

bool has_option(const char* name) {
  for (const std::string& o : state.options)
    if (o == name) return true;
  return false;
}

// The value of the last NAME=VALUE option, or null.
const char* option_value(const char* name) {
  const char* value = nullptr;
  size_t n = strlen(name);
  for (const std::string& o : state.options)
    if (o.size() > n && o.compare(0, n, name) == 0 && o[n] == '=') value = o.c_str() + n + 1;
  return value;
}

// The warn=, error= and fatal= messages, when the when= option names this moment.
void send_messages(const char* moment) {
  const char* when = option_value("when");
  if (!state.message || strcmp(when ? when : "onload", moment) != 0) return;
  for (const std::string& o : state.options) {
    if (o.rfind("warn=", 0) == 0) state.message(QUIB_PLUGIN_LEVEL_WARNING, "%s", o.c_str() + 5);
    if (o.rfind("error=", 0) == 0) state.message(QUIB_PLUGIN_LEVEL_ERROR, "%s", o.c_str() + 6);
    if (o.rfind("fatal=", 0) == 0) state.message(QUIB_PLUGIN_LEVEL_FATAL, "%s", o.c_str() + 6);
  }
}

void report_status(const char* what, int32_t status) {
  if (state.message) state.message(QUIB_PLUGIN_LEVEL_INFO, "%s: %d", what, status);
}

constexpr const char* magic = "EK-TEST-PLUGIN\n";
constexpr const char* resolution_names[] = {
    "UNKNOWN",      "UNDEF",       "PREVAILING_DEF", "PREVAILING_DEF_IRONLY", "PREEMPTED_REG",
    "PREEMPTED_IR", "RESOLVED_IR", "RESOLVED_EXEC",  "RESOLVED_DYN",          "PREVAILING_DEF_IRONLY_EXP"};

bool read_file(const quib_plugin_input_file* file, std::string* bytes) {
  if (file->filesize < 0 || file->offset < 0 || file->filesize > (int64_t{1} << 30)) return false;
  if (has_option("view") && state.get_view) {
    const void* first = nullptr;
    const void* second = nullptr;
    if (state.get_view(file->handle, &first) != QUIB_PLUGIN_OK || !first) return false;
    if (state.get_view(file->handle, &second) != QUIB_PLUGIN_OK || second != first) {
      if (state.message) state.message(QUIB_PLUGIN_LEVEL_ERROR, "get_view gave two views of %s", file->name);
      return false;
    }
    bytes->assign(static_cast<const char*>(first), static_cast<size_t>(file->filesize));
    return true;
  }
  bytes->resize(static_cast<size_t>(file->filesize));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = pread(file->fd, bytes->data() + done, bytes->size() - done, file->offset + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int32_t number_or(const std::string& text, const char* const* names, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (text == names[i]) return i;
  return static_cast<int32_t>(strtol(text.c_str(), nullptr, 0));
}

void parse(claimed_file* cf, const std::string& bytes, bool* typed) {
  static const char* const kinds[] = {"def", "weakdef", "undef", "weakundef", "common"};
  static const char* const visibilities[] = {"default", "protected", "internal", "hidden"};
  struct pending {
    size_t name, version, comdat;  // indexes into texts, or SIZE_MAX
    quib_plugin_symbol symbol;
  };
  std::vector<pending> syms;
  size_t pos = strlen(magic);
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::vector<std::string> w = words(bytes.substr(pos, end - pos));
    pos = end + 1;
    if (w.empty()) continue;
    if (w[0] == "typed") {
      *typed = true;
    } else if (w[0] == "add" && w.size() == 2) {
      cf->adds.push_back(w[1]);
    } else if (w[0] == "lib" && w.size() == 2) {
      cf->libs.push_back(w[1]);
    } else if (w[0] == "libpath" && w.size() == 2) {
      cf->libpaths.push_back(w[1]);
    } else if (w[0] == "sym" && w.size() >= 4) {
      pending p{SIZE_MAX, SIZE_MAX, SIZE_MAX, {}};
      cf->texts.push_back(w[1]);
      p.name = cf->texts.size() - 1;
      p.symbol.def = static_cast<uint8_t>(number_or(w[2], kinds, 5));
      p.symbol.visibility = number_or(w[3], visibilities, 4);
      for (size_t i = 4; i < w.size(); i++) {
        const std::string& a = w[i];
        if (a.rfind("size=", 0) == 0) {
          p.symbol.size = strtoull(a.c_str() + 5, nullptr, 0);
        } else if (a.rfind("comdat=", 0) == 0) {
          cf->texts.push_back(a.substr(7));
          p.comdat = cf->texts.size() - 1;
        } else if (a.rfind("version=", 0) == 0) {
          cf->texts.push_back(a.substr(8));
          p.version = cf->texts.size() - 1;
        } else if (a == "type=func") {
          p.symbol.symbol_type = QUIB_PLUGIN_TYPE_FUNCTION;
        } else if (a == "type=var") {
          p.symbol.symbol_type = QUIB_PLUGIN_TYPE_VARIABLE;
        } else if (a == "bss") {
          p.symbol.section_kind = QUIB_PLUGIN_SECTION_BSS;
        }
      }
      syms.push_back(p);
    }
  }
  // The strings are in place now; point the records at them.
  for (pending& p : syms) {
    p.symbol.name = cf->texts[p.name].data();
    if (p.version != SIZE_MAX) p.symbol.version = cf->texts[p.version].data();
    if (p.comdat != SIZE_MAX) p.symbol.comdat_key = cf->texts[p.comdat].data();
    cf->symbols.push_back(p.symbol);
  }
}

int32_t claim_file(const quib_plugin_input_file* file, int32_t* claimed) {
  if (has_option("claim-error")) return QUIB_PLUGIN_ERR;
  std::string head(strlen(magic), '\0');
  if (file->filesize < static_cast<int64_t>(head.size()) ||
      pread(file->fd, head.data(), head.size(), file->offset) != static_cast<ssize_t>(head.size()) || head != magic)
    return QUIB_PLUGIN_OK;
  auto cf = std::make_unique<claimed_file>();
  cf->handle = file->handle;
  cf->name = file->name ? file->name : "";
  if (state.get_input_file) {
    quib_plugin_input_file again{};
    if (state.get_input_file(file->handle, &again) != QUIB_PLUGIN_OK || again.offset != file->offset ||
        again.filesize != file->filesize || again.handle != file->handle)
      return QUIB_PLUGIN_ERR;
  }
  std::string bytes;
  if (!read_file(file, &bytes)) return QUIB_PLUGIN_ERR;
  bool typed = false;
  parse(cf.get(), bytes, &typed);
  quib_plugin_add_symbols_fn add = typed && state.add_symbols_v2 ? state.add_symbols_v2 : state.add_symbols;
  if (!add) return QUIB_PLUGIN_ERR;
  int32_t status = add(file->handle, static_cast<int32_t>(cf->symbols.size()), cf->symbols.data());
  if (status != QUIB_PLUGIN_OK) return status;
  *claimed = 1;
  if (has_option("release") && state.release_input_file) state.release_input_file(file->handle);
  state.files.push_back(std::move(cf));
  return QUIB_PLUGIN_OK;
}

int32_t all_symbols_read() {
  if (has_option("read-error")) return QUIB_PLUGIN_ERR;
  // What a plugin's own fault looks like to the linker: no cleanup runs.
  if (has_option("abort")) abort();
  quib_plugin_get_symbols_fn get = has_option("v1") || !state.get_symbols_v2 ? state.get_symbols : state.get_symbols_v2;
  for (const auto& cf : state.files) {
    if (get && !cf->symbols.empty() && has_option("odd-kind")) {
      std::vector<quib_plugin_symbol> odd = cf->symbols;
      // A name nothing defines, so that no entry of the link answers for it.
      static char odd_name[] = "ek_test_odd_kind";
      odd.back().name = odd_name;
      odd.back().def = 5;
      report_status("get_symbols with kind 5", get(cf->handle, static_cast<int32_t>(odd.size()), odd.data()));
    }
    if (get && !cf->symbols.empty()) {
      if (get(cf->handle, static_cast<int32_t>(cf->symbols.size()), cf->symbols.data()) != QUIB_PLUGIN_OK)
        return QUIB_PLUGIN_ERR;
      for (const quib_plugin_symbol& s : cf->symbols) {
        int32_t r = s.resolution;
        const char* name = r >= 0 && r <= 9 ? resolution_names[r] : "?";
        if (state.message) state.message(QUIB_PLUGIN_LEVEL_INFO, "resolution %s %s %s", cf->name.c_str(), s.name, name);
      }
    }
    for (const std::string& d : cf->libpaths)
      if (!state.set_extra_library_path || state.set_extra_library_path(d.c_str()) != QUIB_PLUGIN_OK)
        return QUIB_PLUGIN_ERR;
    for (const std::string& a : cf->adds)
      if (!state.add_input_file || state.add_input_file(a.c_str()) != QUIB_PLUGIN_OK) return QUIB_PLUGIN_ERR;
    for (const std::string& l : cf->libs)
      if (!state.add_input_library || state.add_input_library(l.c_str()) != QUIB_PLUGIN_OK) return QUIB_PLUGIN_ERR;
  }
  return QUIB_PLUGIN_OK;
}

int32_t cleanup() {
  bool fail = has_option("cleanup-error");
  state.files.clear();
  if (const char* path = option_value("add-at-cleanup"); path && state.add_input_file)
    report_status("add_input_file at cleanup", state.add_input_file(path));
  send_messages("cleanup");
  if (const char* number = option_value("signal")) raise(atoi(number));
  return fail ? QUIB_PLUGIN_ERR : QUIB_PLUGIN_OK;
}

// Destroyed before the state above, as the library is unloaded.
struct at_unload {
  at_unload() = default;
  at_unload(const at_unload&) = delete;
  at_unload& operator=(const at_unload&) = delete;
  ~at_unload() {
    if (has_option("register-at-unload") && state.register_cleanup)
      report_status("register_cleanup at unload", state.register_cleanup(cleanup));
    send_messages("unload");
  }
};
at_unload unload_hooks;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t onload(quib_plugin_tv* tv) {
  state = plugin_state{};
  for (; tv && tv->tag != QUIB_PLUGIN_TAG_NULL; tv++) {
    switch (tv->tag) {
      case QUIB_PLUGIN_TAG_MESSAGE:
        state.message = tv->value.message;
        break;
      case QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE:
        state.register_claim_file = tv->value.register_claim_file;
        break;
      case QUIB_PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ:
        state.register_all_symbols_read = tv->value.register_all_symbols_read;
        break;
      case QUIB_PLUGIN_TAG_REGISTER_CLEANUP:
        state.register_cleanup = tv->value.register_cleanup;
        break;
      case QUIB_PLUGIN_TAG_ADD_SYMBOLS:
        state.add_symbols = tv->value.add_symbols;
        break;
      case QUIB_PLUGIN_TAG_ADD_SYMBOLS_V2:
        state.add_symbols_v2 = tv->value.add_symbols;
        break;
      case QUIB_PLUGIN_TAG_GET_SYMBOLS:
        state.get_symbols = tv->value.get_symbols;
        break;
      case QUIB_PLUGIN_TAG_GET_SYMBOLS_V2:
        state.get_symbols_v2 = tv->value.get_symbols;
        break;
      case QUIB_PLUGIN_TAG_GET_INPUT_FILE:
        state.get_input_file = tv->value.get_input_file;
        break;
      case QUIB_PLUGIN_TAG_GET_VIEW:
        state.get_view = tv->value.get_view;
        break;
      case QUIB_PLUGIN_TAG_RELEASE_INPUT_FILE:
        state.release_input_file = tv->value.release_input_file;
        break;
      case QUIB_PLUGIN_TAG_ADD_INPUT_FILE:
        state.add_input_file = tv->value.add_input_file;
        break;
      case QUIB_PLUGIN_TAG_ADD_INPUT_LIBRARY:
        state.add_input_library = tv->value.add_input_file;
        break;
      case QUIB_PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH:
        state.set_extra_library_path = tv->value.set_extra_library_path;
        break;
      case QUIB_PLUGIN_TAG_OPTION:
        state.options.push_back(tv->value.text ? tv->value.text : "");
        break;
      default:
        break;
    }
  }
  for (const std::string& o : state.options)
    if (has_option("echo") && state.message) state.message(QUIB_PLUGIN_LEVEL_INFO, "option %s", o.c_str());
  send_messages("onload");
  if (!state.register_claim_file || state.register_claim_file(claim_file) != QUIB_PLUGIN_OK) return QUIB_PLUGIN_ERR;
  if (state.register_all_symbols_read) state.register_all_symbols_read(all_symbols_read);
  if (state.register_cleanup) state.register_cleanup(cleanup);
  return QUIB_PLUGIN_OK;
}
