// Public face of the dorvel CTF library: type IDs, the error codes with their
// texts, section views, diagnostics draining and the client version check.
// Internal records and helpers live in ctf-impl.h; the on-disk format in ctf-format.h.
#pragma once
#include <cstddef>
#include <cstdint>

struct ctf_dict;
struct ctf_iterator;

// Type IDs are 32-bit: 0 is no type, all bits set the error result.
using ctf_id_t = uint32_t;
constexpr ctf_id_t CTF_ERR = 0xffffffffu;

// The library's own error codes; any other value in an error field is a
// system error number (12 out of memory, 22 invalid argument, ...).
enum ctf_error_code : int {
  CTF_ERR_BASE = 1000,
  CTF_ERR_FMT = 1000,                   // not CTF or ELF
  CTF_ERR_QUIB = 1001,                  // object library failure
  CTF_ERR_CTF_VERSION = 1002,           // version too new
  CTF_ERR_QUIB_AMBIGUOUS = 1003,        // ambiguous object target
  CTF_ERR_SYMTAB_ENTSIZE = 1004,        // bad symbol entry size
  CTF_ERR_SYMTAB_BUF = 1005,            // bad symbol table data
  CTF_ERR_STRTAB_BUF = 1006,            // bad string table data
  CTF_ERR_CORRUPT = 1007,               // corrupt file structure
  CTF_ERR_NO_CTF_DATA = 1008,           // file without CTF
  CTF_ERR_NO_CTF_BUF = 1009,            // buffer without CTF
  CTF_ERR_NO_SYMTAB = 1010,             // no symbol table information
  CTF_ERR_NO_PARENT = 1011,             // parent unavailable
  CTF_ERR_DATA_MODEL = 1012,            // data model mismatch
  CTF_ERR_LINK_ADD_LATE = 1013,         // added to link too late
  CTF_ERR_ZALLOC = 1014,                // (de)compression buffer allocation
  CTF_ERR_DECOMPRESS = 1015,            // decompression failed
  CTF_ERR_STRTAB = 1016,                // external string table unavailable
  CTF_ERR_BAD_NAME = 1017,              // corrupt name offset
  CTF_ERR_BAD_ID = 1018,                // invalid type ID
  CTF_ERR_NOT_SOU = 1019,               // not struct or union
  CTF_ERR_NOT_ENUM = 1020,              // not enum
  CTF_ERR_NOT_SUE = 1021,               // not struct, union or enum
  CTF_ERR_NOT_INTFP = 1022,             // not integer, float or enum
  CTF_ERR_NOT_ARRAY = 1023,             // not array
  CTF_ERR_NOT_REF = 1024,               // not a reference type
  CTF_ERR_NAME_LEN = 1025,              // name buffer too small
  CTF_ERR_NO_TYPE = 1026,               // no type of that name
  CTF_ERR_SYNTAX = 1027,                // type name syntax error
  CTF_ERR_NOT_FUNC = 1028,              // not a function
  CTF_ERR_NO_FUNC_INFO = 1029,          // no function information
  CTF_ERR_NOT_DATA = 1030,              // not a data object
  CTF_ERR_NO_TYPE_INFO = 1031,          // no type information for symbol
  CTF_ERR_NO_LABEL = 1032,              // label not found
  CTF_ERR_NO_LABEL_DATA = 1033,         // no labels
  CTF_ERR_NOT_SUPPORTED = 1034,         // feature not supported
  CTF_ERR_NO_ENUM_NAME = 1035,          // enumerator not found
  CTF_ERR_NO_MEMBER_NAME = 1036,        // member not found
  CTF_ERR_READ_ONLY = 1037,             // dict is read-only
  CTF_ERR_TYPE_FULL = 1038,             // type is full
  CTF_ERR_DICT_FULL = 1039,             // dict is full
  CTF_ERR_DUPLICATE = 1040,             // duplicate member or variable
  CTF_ERR_CONFLICT = 1041,              // conflicting type
  CTF_ERR_OVER_ROLLBACK = 1042,         // roll back past an update
  CTF_ERR_COMPRESS = 1043,              // compression failed
  CTF_ERR_ARCHIVE_CREATE = 1044,        // archive creation failed
  CTF_ERR_ARCHIVE_NO_NAME = 1045,       // name not in archive
  CTF_ERR_SLICE_OVERFLOW = 1046,        // slice bitness or offset overflow
  CTF_ERR_DUMP_SECT_UNKNOWN = 1047,     // unknown dump section
  CTF_ERR_DUMP_SECT_CHANGED = 1048,     // dump section changed
  CTF_ERR_NOT_YET = 1049,               // not yet implemented
  CTF_ERR_INTERNAL = 1050,              // assertion failure
  CTF_ERR_NON_REPRESENTABLE = 1051,     // not representable in CTF
  CTF_ERR_NEXT_END = 1052,              // end of iteration
  CTF_ERR_NEXT_WRONG_FUNC = 1053,       // wrong iteration function
  CTF_ERR_NEXT_WRONG_CONTAINER = 1054,  // container changed mid-iteration
  CTF_ERR_FLAGS = 1055,                 // unknown header flags
  CTF_ERR_NEEDS_QUIB = 1056,            // needs object library support
  CTF_ERR_INCOMPLETE = 1057,            // not a complete type
  CTF_ERR_NAME_EMPTY = 1058,            // empty type name
  CTF_ERR_LAST = 1058,
};

// System error numbers the library stores itself.
constexpr int CTF_SYS_EAGAIN = 11;
constexpr int CTF_SYS_ENOMEM = 12;
constexpr int CTF_SYS_EINVAL = 22;
constexpr int CTF_SYS_EDOM = 33;

// A section handed to the opener: the opener copies the record, not the data.
struct ctf_section_view {
  const char* cts_name;  // may be null
  const void* cts_data;
  uint64_t cts_size;     // bytes
  uint64_t cts_entsize;  // 1 for CTF and strings, 16 or 24 for ELF symbols
};

// The message of a code: the table's text for the library's own codes, the C
// library's for system numbers, "Unknown error" otherwise.  Never null.
const char* ctf_error_text(int code);
int ctf_last_error(ctf_dict* dict);

// Drains the dict's diagnostics queue (the global one for a null dict), oldest
// first.  Returns an allocated text the caller frees, or null at the end (1052)
// or on error, with the code through error_out (or the dict's error field).
char* ctf_next_diagnostic(ctf_dict* dict, ctf_iterator** holder, int* is_warning, int* error_out);

// Client version check: 0 asks for the current version (4); 4 selects it.
int ctf_version(int version);

// Puts the library's process-wide state back as it is at start-up: the debug
// switch (read again from DORVEL_DEBUG on next use), the global diagnostics
// queue (emptied) and the client version.
void ctf_state_reset();

// ---------------------------------------------------------------- opening
struct ctf_dynhash;
struct ctf_archive_handle;

// Opens a dict over a CTF section, with an optional ELF symbol table and its
// string table, and optional external strings (offset with bit 31 set ->
// string; the dict takes the map over once the open gets past its checks and
// releases it on close, also when the open fails after that).  A dict read in
// place (uncompressed, host order) needs the caller's bytes for its whole life.
// Such a dict is read-only even when opened writable: its adders refuse with
// CTF_ERR_READ_ONLY (a writable dict is made with ctf_new_writable_dict).
ctf_dict* ctf_bufopen(const ctf_section_view* ctf, const ctf_section_view* symbols, const ctf_section_view* strings,
                      ctf_dynhash* external_strings, int writable, int* error_out);
ctf_dict* ctf_bufopen_sections(const ctf_section_view* ctf, const ctf_section_view* symbols,
                               const ctf_section_view* strings, int* error_out);
ctf_dict* ctf_open_raw(const void* ctf, size_t ctf_size, const void* symbols, size_t symbols_size,
                       size_t symbol_entsize, const void* strings, size_t strings_size, int* error_out);
ctf_dict* ctf_open_raw_writable(const void* ctf, size_t ctf_size, const void* symbols, size_t symbols_size,
                                size_t symbol_entsize, const void* strings, size_t strings_size,
                                ctf_dynhash* external_strings, int writable, int* error_out);
void ctf_dict_close(ctf_dict* dict);
void ctf_dict_ref(ctf_dict* dict);

int ctf_import_parent(ctf_dict* child, ctf_dict* parent);
int ctf_import_parent_unref(ctf_dict* child, ctf_dict* parent);

// Data models: 1 ILP32, 2 LP64.
constexpr int CTF_MODEL_ILP32 = 1;
constexpr int CTF_MODEL_LP64 = 2;
int ctf_set_data_model(ctf_dict* dict, int code);
int ctf_get_data_model(const ctf_dict* dict);
void ctf_set_symbol_byte_order(ctf_dict* dict, int little_endian);
int ctf_set_parent_name(ctf_dict* dict, const char* name);
int ctf_set_cu_name(ctf_dict* dict, const char* name);

const char* ctf_get_cu_name(const ctf_dict* dict);
const char* ctf_get_parent_name(const ctf_dict* dict);
ctf_dict* ctf_get_parent(const ctf_dict* dict);
ctf_archive_handle* ctf_get_archive(const ctf_dict* dict);
ctf_section_view ctf_get_data_section(const ctf_dict* dict);
ctf_section_view ctf_get_symbol_section(const ctf_dict* dict);
ctf_section_view ctf_get_string_section(const ctf_dict* dict);
void ctf_set_user_data(ctf_dict* dict, void* data);
void* ctf_get_user_data(const ctf_dict* dict);

// ---------------------------------------------------------------- type records
// Encoding of integers, floats and slices: format flags, bit offset, bit count.
struct ctf_encoding {
  uint32_t cte_format;
  uint32_t cte_offset;
  uint32_t cte_bits;
};
constexpr uint32_t CTF_INT_SIGNED = 0x01;
constexpr uint32_t CTF_INT_CHAR = 0x02;
constexpr uint32_t CTF_INT_BOOL = 0x04;
constexpr uint32_t CTF_INT_VARARGS = 0x08;

struct ctf_array_info {
  ctf_id_t ctr_contents;  // element type
  ctf_id_t ctr_index;     // index type
  uint32_t ctr_nelems;
};

constexpr uint32_t CTF_FUNC_VARARG = 0x1;
struct ctf_func_info {
  ctf_id_t ctc_return;
  uint32_t ctc_argc;
  uint32_t ctc_flags;  // CTF_FUNC_VARARG
};

struct ctf_member_info {
  ctf_id_t ctm_type;
  uint64_t ctm_offset;  // bits
};

// Visibility flags of the adders.
constexpr int CTF_ADD_NONROOT = 0;
constexpr int CTF_ADD_ROOT = 1;

// ---------------------------------------------------------------- building
ctf_dict* ctf_new_writable_dict(int* error_out);
ctf_id_t ctf_add_integer_type(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding);
ctf_id_t ctf_add_float_type(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding);
ctf_id_t ctf_add_pointer_type(ctf_dict* dict, int flag, ctf_id_t ref);
ctf_id_t ctf_add_volatile_type(ctf_dict* dict, int flag, ctf_id_t ref);
ctf_id_t ctf_add_const_type(ctf_dict* dict, int flag, ctf_id_t ref);
ctf_id_t ctf_add_restrict_type(ctf_dict* dict, int flag, ctf_id_t ref);
ctf_id_t ctf_add_slice_type(ctf_dict* dict, int flag, ctf_id_t ref, const ctf_encoding* encoding);
ctf_id_t ctf_add_array(ctf_dict* dict, int flag, const ctf_array_info* info);
int ctf_set_array_info(ctf_dict* dict, ctf_id_t type, const ctf_array_info* info);
ctf_id_t ctf_add_function_type(ctf_dict* dict, int flag, const ctf_func_info* info, const ctf_id_t* args);
ctf_id_t ctf_add_struct_of_size(ctf_dict* dict, int flag, const char* name, uint64_t size);
ctf_id_t ctf_add_union_of_size(ctf_dict* dict, int flag, const char* name, uint64_t size);
ctf_id_t ctf_add_struct_type(ctf_dict* dict, int flag, const char* name);
ctf_id_t ctf_add_union_type(ctf_dict* dict, int flag, const char* name);
ctf_id_t ctf_add_enum_type(ctf_dict* dict, int flag, const char* name);
ctf_id_t ctf_add_enum_with_encoding(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding);
ctf_id_t ctf_add_forward_type(ctf_dict* dict, int flag, const char* name, uint32_t kind);
ctf_id_t ctf_add_unknown(ctf_dict* dict, int flag, const char* name);
ctf_id_t ctf_add_typedef_type(ctf_dict* dict, int flag, const char* name, ctf_id_t ref);
int ctf_add_enum_value(ctf_dict* dict, ctf_id_t enum_type, const char* name, int32_t value);
int ctf_add_member_offset(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type, uint64_t bit_offset);
int ctf_add_member_aligned(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type);
int ctf_add_member_with_encoding(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type, uint64_t bit_offset,
                                 const ctf_encoding* encoding);
int ctf_define_variable(ctf_dict* dict, const char* name, ctf_id_t type);
int ctf_add_symbol_type(ctf_dict* dict, int is_function, const char* name, ctf_id_t type);
int ctf_add_object_symbol(ctf_dict* dict, const char* name, ctf_id_t type);
int ctf_add_function_symbol(ctf_dict* dict, const char* name, ctf_id_t type);

// Snapshot IDs: type count in the low 32 bits, snapshot number in the high.
using ctf_snapshot_id = uint64_t;
ctf_snapshot_id ctf_take_snapshot(ctf_dict* dict);
int ctf_roll_back(ctf_dict* dict, ctf_snapshot_id id);
int ctf_discard_changes(ctf_dict* dict);
int ctf_set_discard_point(ctf_dict* dict);

// ---------------------------------------------------------------- queries
// The step functions below make an iterator in *holder on the first call and
// free it when they reach the end; one abandoned before its end is released
// here (null is ignored), with any iterator nested in it.
void ctf_iterator_free(ctf_iterator* it);
ctf_id_t ctf_type_step(ctf_dict* dict, ctf_iterator** holder, int* root_out, int want_hidden);
int ctf_type_each(ctf_dict* dict, int (*visit)(ctf_id_t type, void* arg), void* arg);
int ctf_type_each_all(ctf_dict* dict, int (*visit)(ctf_id_t type, int root, void* arg), void* arg);
ctf_id_t ctf_variable_step(ctf_dict* dict, ctf_iterator** holder, const char** name_out);
int ctf_variable_each(ctf_dict* dict, int (*visit)(const char* name, ctf_id_t type, void* arg), void* arg);
constexpr int CTF_MN_RECURSE = 0x1;
int64_t ctf_member_step(ctf_dict* dict, ctf_id_t type, ctf_iterator** holder, const char** name_out, ctf_id_t* type_out,
                        int flags);
int ctf_member_each(ctf_dict* dict, ctf_id_t type,
                    int (*visit)(const char* name, ctf_id_t type, uint64_t offset, void* arg), void* arg);
const char* ctf_enum_step(ctf_dict* dict, ctf_id_t type, ctf_iterator** holder, int32_t* value_out);
int ctf_enum_each(ctf_dict* dict, ctf_id_t type, int (*visit)(const char* name, int32_t value, void* arg), void* arg);
ctf_id_t ctf_resolve_type(ctf_dict* dict, ctf_id_t type);
ctf_id_t ctf_resolve_unsliced(ctf_dict* dict, ctf_id_t type);
int ctf_kind_unsliced(ctf_dict* dict, ctf_id_t type);
int ctf_kind_of(ctf_dict* dict, ctf_id_t type);
int ctf_kind_forwarded(ctf_dict* dict, ctf_id_t type);
ctf_id_t ctf_referenced_type(ctf_dict* dict, ctf_id_t type);
ctf_id_t ctf_pointer_to(ctf_dict* dict, ctf_id_t type);
int ctf_encoding_of(ctf_dict* dict, ctf_id_t type, ctf_encoding* out);
int ctf_array_info_of(ctf_dict* dict, ctf_id_t type, ctf_array_info* out);
int64_t ctf_size_of(ctf_dict* dict, ctf_id_t type);
int64_t ctf_align_of(ctf_dict* dict, ctf_id_t type);
int ctf_member_count(ctf_dict* dict, ctf_id_t type);
int ctf_member_lookup(ctf_dict* dict, ctf_id_t type, const char* name, ctf_member_info* out);
const char* ctf_enumerator_name(ctf_dict* dict, ctf_id_t type, int32_t value);
int ctf_enumerator_value(ctf_dict* dict, ctf_id_t type, const char* name, int32_t* value_out);
int ctf_function_info(ctf_dict* dict, ctf_id_t type, ctf_func_info* out);
int ctf_function_args(ctf_dict* dict, ctf_id_t type, uint32_t count, ctf_id_t* args);
int ctf_type_compare(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt);
int ctf_types_compatible(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt);
ctf_id_t ctf_named_type_in_kind(ctf_dict* dict, uint32_t kind, const char* name);
const char* ctf_type_raw_name(ctf_dict* dict, ctf_id_t type);
char* ctf_type_name_copy(ctf_dict* dict, ctf_id_t type);
int ctf_type_walk(ctf_dict* dict, ctf_id_t type,
                  int (*visit)(const char* name, ctf_id_t type, uint64_t offset, int depth, void* arg), void* arg);
bool ctf_type_isparent(const ctf_dict* dict, ctf_id_t type);
bool ctf_type_in_child_range(const ctf_dict* dict, ctf_id_t type);
ctf_dict* ctf_owner_of_type(ctf_dict* dict, ctf_id_t type);

// ---------------------------------------------------------------- lookups
ctf_id_t ctf_type_by_name(ctf_dict* dict, const char* name);
ctf_id_t ctf_type_of_symbol(ctf_dict* dict, uint64_t symidx);
ctf_id_t ctf_type_of_symbol_name(ctf_dict* dict, const char* name);
int ctf_function_info_of_symbol(ctf_dict* dict, uint64_t symidx, ctf_func_info* out);
int ctf_function_args_of_symbol(ctf_dict* dict, uint64_t symidx, uint32_t count, ctf_id_t* args);
ctf_id_t ctf_symbol_step(ctf_dict* dict, ctf_iterator** holder, const char** name_out, int functions);
const char* ctf_symbol_name_of(ctf_dict* dict, uint64_t symidx);
int64_t ctf_symbol_index_of(ctf_dict* dict, const char* name);
ctf_id_t ctf_variable_type(ctf_dict* dict, const char* name);

// ---------------------------------------------------------------- writing
int ctf_dict_serialize(ctf_dict* dict);
unsigned char* ctf_write_mem(ctf_dict* dict, size_t* size_out, size_t threshold);
int ctf_compress_write(ctf_dict* dict, int fd);
int ctf_write_uncompressed_fd(ctf_dict* dict, int fd);

// ---------------------------------------------------------------- C type names
// The C declaration of a type without an identifier: new text the caller
// frees; the full length with the text truncated into a buffer (1025 when it
// did not fit); or the buffer itself, null when it did not fit.
char* ctf_type_name_new(ctf_dict* dict, ctf_id_t type);
int64_t ctf_type_name_length(ctf_dict* dict, ctf_id_t type, char* buffer, size_t size);
char* ctf_type_name_into(ctf_dict* dict, ctf_id_t type, char* buffer, size_t size);

// ---------------------------------------------------------------- archives
// Archives of named dicts: the shared parent ".ctf" and per-CU children.
// Writing serializes each dict (compressed when its body exceeds threshold).
int ctf_arc_write_descriptor(int fd, ctf_dict** dicts, size_t count, const char** names, size_t threshold);
int ctf_arc_write(const char* path, ctf_dict** dicts, size_t count, const char** names, size_t threshold);
// Opens a section holding one dict or an archive; an archive's bytes stay the
// caller's and must outlive the handle.
ctf_archive_handle* ctf_arc_bufopen(const ctf_section_view* ctf, const ctf_section_view* symbols,
                                    const ctf_section_view* strings, int* error_out);
// Reads a whole archive file: the bytes (freed by the caller, or handed to a
// handle that owns them) and their length.
unsigned char* ctf_arc_open(const char* path, uint64_t* size_out, int* error_out);
void ctf_archive_handle_free(ctf_archive_handle* handle);
void ctf_close_handle(ctf_archive_handle* handle);
void ctf_archive_set_symbol_byte_order(ctf_archive_handle* handle, int little_endian);
const unsigned char* ctf_archive_first_preamble(const ctf_section_view* ctf);
ctf_dict* ctf_archive_open_member(ctf_archive_handle* handle, const char* name, int* error_out);
ctf_dict* ctf_archive_open_cached(ctf_archive_handle* handle, const char* name, int* error_out);
ctf_dict* ctf_archive_next_dict(ctf_archive_handle* handle, ctf_iterator** holder, const char** name_out,
                                int skip_parent, int* error_out);
uint64_t ctf_archive_count(const ctf_archive_handle* handle);
int ctf_archive_each(ctf_archive_handle* handle, int (*visit)(ctf_dict* dict, const char* name, void* arg), void* arg);
int ctf_archive_each_raw(ctf_archive_handle* handle,
                         int (*visit)(const char* name, const void* data, uint64_t size, void* arg), void* arg);
void ctf_archive_flush_caches(ctf_archive_handle* handle);
// The dict that has a type for a symbol (by index when name is null), with a
// new reference, and the type through type_out.
ctf_dict* ctf_archive_lookup_symbol(ctf_archive_handle* handle, uint64_t symidx, const char* name, ctf_id_t* type_out,
                                    int* error_out);

// ---------------------------------------------------------------- opening from files
struct quib;
ctf_archive_handle* ctf_quibopen(quib* file, int* error_out);
ctf_archive_handle* ctf_quibopen_with_section(quib* file, const ctf_section_view* ctf, int* error_out);
ctf_archive_handle* ctf_open_descriptor(int fd, const char* filename, const char* target, int* error_out);
ctf_archive_handle* ctf_open_path_target(const char* path, const char* target, int* error_out);
ctf_archive_handle* ctf_open_path(const char* path, int* error_out);

// ---------------------------------------------------------------- copying and gzip
ctf_id_t ctf_copy_type(ctf_dict* destination, ctf_dict* source, ctf_id_t type);
ctf_id_t ctf_add_type(ctf_dict* destination, ctf_dict* source, ctf_id_t type, ctf_dict* tracking);
struct gzFile_s;
int ctf_gz_write(ctf_dict* dict, gzFile_s* file);
