// The published linker plugin interface as it crosses into a plugin library:
// the transfer-vector tags, status and resolution codes, the input-file and
// symbol records and the callback signatures.  Plugins are built against this
// binary layout, so every number and field order here is fixed.
#pragma once
#include <cstdint>

// Status codes returned by both sides.
enum quib_plugin_status : int32_t {
  QUIB_PLUGIN_OK = 0,
  QUIB_PLUGIN_NO_SYMS = 1,
  QUIB_PLUGIN_BAD_HANDLE = 2,
  QUIB_PLUGIN_ERR = 3,
};

// Transfer-vector tags.
enum quib_plugin_tag : int32_t {
  QUIB_PLUGIN_TAG_NULL = 0,
  QUIB_PLUGIN_TAG_API_VERSION = 1,
  QUIB_PLUGIN_TAG_LINKER_OUTPUT = 3,
  QUIB_PLUGIN_TAG_OPTION = 4,
  QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE = 5,
  QUIB_PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ = 6,
  QUIB_PLUGIN_TAG_REGISTER_CLEANUP = 7,
  QUIB_PLUGIN_TAG_ADD_SYMBOLS = 8,
  QUIB_PLUGIN_TAG_GET_SYMBOLS = 9,
  QUIB_PLUGIN_TAG_ADD_INPUT_FILE = 10,
  QUIB_PLUGIN_TAG_MESSAGE = 11,
  QUIB_PLUGIN_TAG_GET_INPUT_FILE = 12,
  QUIB_PLUGIN_TAG_RELEASE_INPUT_FILE = 13,
  QUIB_PLUGIN_TAG_ADD_INPUT_LIBRARY = 14,
  QUIB_PLUGIN_TAG_OUTPUT_NAME = 15,
  QUIB_PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH = 16,
  QUIB_PLUGIN_TAG_LINKER_VERSION = 17,
  QUIB_PLUGIN_TAG_GET_VIEW = 18,
  QUIB_PLUGIN_TAG_GET_SYMBOLS_V2 = 25,
  QUIB_PLUGIN_TAG_ADD_SYMBOLS_V2 = 33,
  QUIB_PLUGIN_TAG_REGISTER_CLAIM_FILE_V2 = 35,
};

// The output kinds of tag 3.
enum quib_plugin_output_kind : int32_t {
  QUIB_PLUGIN_OUTPUT_RELOCATABLE = 0,
  QUIB_PLUGIN_OUTPUT_EXECUTABLE = 1,
  QUIB_PLUGIN_OUTPUT_SHARED = 2,
  QUIB_PLUGIN_OUTPUT_PIE = 3,
};

// Message levels.
enum quib_plugin_level : int32_t {
  QUIB_PLUGIN_LEVEL_INFO = 0,
  QUIB_PLUGIN_LEVEL_WARNING = 1,
  QUIB_PLUGIN_LEVEL_ERROR = 2,
  QUIB_PLUGIN_LEVEL_FATAL = 3,
};

// Symbol definition kinds, types, section kinds and visibilities.
enum : uint8_t {
  QUIB_PLUGIN_DEF = 0,
  QUIB_PLUGIN_WEAKDEF = 1,
  QUIB_PLUGIN_UNDEF = 2,
  QUIB_PLUGIN_WEAKUNDEF = 3,
  QUIB_PLUGIN_COMMON = 4,
};
enum : uint8_t {
  QUIB_PLUGIN_TYPE_UNKNOWN = 0,
  QUIB_PLUGIN_TYPE_FUNCTION = 1,
  QUIB_PLUGIN_TYPE_VARIABLE = 2,
};
enum : uint8_t {
  QUIB_PLUGIN_SECTION_DEFAULT = 0,
  QUIB_PLUGIN_SECTION_BSS = 1,
};
enum : int32_t {
  QUIB_PLUGIN_VIS_DEFAULT = 0,
  QUIB_PLUGIN_VIS_PROTECTED = 1,
  QUIB_PLUGIN_VIS_INTERNAL = 2,
  QUIB_PLUGIN_VIS_HIDDEN = 3,
};

// How a symbol was resolved, as get-symbols tells the plugin.
enum quib_plugin_resolution : int32_t {
  QUIB_PLUGIN_RES_UNKNOWN = 0,
  QUIB_PLUGIN_RES_UNDEF = 1,
  QUIB_PLUGIN_RES_PREVAILING_DEF = 2,
  QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY = 3,
  QUIB_PLUGIN_RES_PREEMPTED_REG = 4,
  QUIB_PLUGIN_RES_PREEMPTED_IR = 5,
  QUIB_PLUGIN_RES_RESOLVED_IR = 6,
  QUIB_PLUGIN_RES_RESOLVED_EXEC = 7,
  QUIB_PLUGIN_RES_RESOLVED_DYN = 8,
  QUIB_PLUGIN_RES_PREVAILING_DEF_IRONLY_EXP = 9,
};

// The file offered to a claim-file handler.
struct quib_plugin_input_file {
  const char* name;
  int32_t fd;
  int64_t offset;
  int64_t filesize;
  void* handle;
};

// One symbol a plugin reports (and later reads its resolution from).
struct quib_plugin_symbol {
  char* name;
  char* version;
  uint8_t def;
  uint8_t symbol_type;
  uint8_t section_kind;
  uint8_t unused;
  int32_t visibility;
  uint64_t size;
  char* comdat_key;
  int32_t resolution;
};

using quib_plugin_claim_file_fn = int32_t (*)(const quib_plugin_input_file* file, int32_t* claimed);
using quib_plugin_claim_file_v2_fn = int32_t (*)(const quib_plugin_input_file* file, int32_t* claimed,
                                                 int32_t known_used);
using quib_plugin_all_symbols_read_fn = int32_t (*)();
using quib_plugin_cleanup_fn = int32_t (*)();

using quib_plugin_message_fn = int32_t (*)(int32_t level, const char* format, ...);
using quib_plugin_register_claim_file_fn = int32_t (*)(quib_plugin_claim_file_fn handler);
using quib_plugin_register_claim_file_v2_fn = int32_t (*)(quib_plugin_claim_file_v2_fn handler);
using quib_plugin_register_all_symbols_read_fn = int32_t (*)(quib_plugin_all_symbols_read_fn handler);
using quib_plugin_register_cleanup_fn = int32_t (*)(quib_plugin_cleanup_fn handler);
using quib_plugin_add_symbols_fn = int32_t (*)(void* handle, int32_t count, const quib_plugin_symbol* symbols);
using quib_plugin_get_input_file_fn = int32_t (*)(const void* handle, quib_plugin_input_file* file);
using quib_plugin_get_view_fn = int32_t (*)(const void* handle, const void** view);
using quib_plugin_release_input_file_fn = int32_t (*)(const void* handle);
using quib_plugin_get_symbols_fn = int32_t (*)(const void* handle, int32_t count, quib_plugin_symbol* symbols);
using quib_plugin_add_input_file_fn = int32_t (*)(const char* path);
using quib_plugin_set_extra_library_path_fn = int32_t (*)(const char* path);

// One transfer-vector entry: a tag and a value of the kind the tag gives.
struct quib_plugin_tv {
  int32_t tag;
  union {
    int32_t number;
    const char* text;
    quib_plugin_message_fn message;
    quib_plugin_register_claim_file_fn register_claim_file;
    quib_plugin_register_claim_file_v2_fn register_claim_file_v2;
    quib_plugin_register_all_symbols_read_fn register_all_symbols_read;
    quib_plugin_register_cleanup_fn register_cleanup;
    quib_plugin_add_symbols_fn add_symbols;
    quib_plugin_get_input_file_fn get_input_file;
    quib_plugin_get_view_fn get_view;
    quib_plugin_release_input_file_fn release_input_file;
    quib_plugin_get_symbols_fn get_symbols;
    quib_plugin_add_input_file_fn add_input_file;
    quib_plugin_set_extra_library_path_fn set_extra_library_path;
  } value;
};
static_assert(sizeof(quib_plugin_tv) == 16 && sizeof(quib_plugin_symbol) == 48 && sizeof(quib_plugin_input_file) == 40);

using quib_plugin_onload_fn = int32_t (*)(quib_plugin_tv* transfer_vector);
