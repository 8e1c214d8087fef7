// The object-file descriptor `quib`: opening, creating and closing files, and
// their format.  The I/O layer, the open-file cache and memory have their own
// headers, included here so that the descriptor brings the lowest services.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>

#include "quib/core/arch.h"
#include "quib/core/byteorder.h"
#include "quib/core/cache.h"
#include "quib/core/hash.h"
#include "quib/core/io.h"
#include "quib/core/library.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/target.h"

struct object_pool;
struct quib_section;
struct quib_symbol;
struct quib_link_table;
struct quib_link_context;

enum quib_format : uint8_t {
  QUIB_FORMAT_UNKNOWN = 0,
  QUIB_FORMAT_OBJECT = 1,
  QUIB_FORMAT_ARCHIVE = 2,
  QUIB_FORMAT_CORE = 3,
};

enum quib_direction : uint8_t {
  QUIB_DIR_NONE = 0,
  QUIB_DIR_READ = 1,
  QUIB_DIR_WRITE = 2,
  QUIB_DIR_BOTH = 3,
};

enum quib_last_io : uint8_t {
  QUIB_IO_NONE = 0,
  QUIB_IO_READ = 1,
  QUIB_IO_WRITE = 2,
  QUIB_IO_FORCE_SEEK = 3,
};

enum : uint32_t {
  QUIB_F_HAS_RELOCS = 0x1,
  QUIB_F_EXEC = 0x2,
  QUIB_F_WP_TEXT = 0x8,
  QUIB_F_HAS_SYMS = 0x10,
  QUIB_F_DYNAMIC = 0x40,
  QUIB_F_PAGED = 0x100,
  QUIB_F_TRADITIONAL = 0x400,
  QUIB_F_IN_MEMORY = 0x800,
  QUIB_F_LINKER_CREATED = 0x1000,
  QUIB_F_DETERMINISTIC = 0x2000,
  QUIB_F_COMPRESS = 0x4000,
  QUIB_F_DECOMPRESS = 0x8000,
  QUIB_F_PLUGIN_DUMMY = 0x10000,
  QUIB_F_COMPRESS_GABI = 0x20000,
  QUIB_F_CONVERT_COMMON = 0x40000,
  QUIB_F_STT_COMMON = 0x80000,
  QUIB_F_FULL_MEMBER_PATHS = 0x100000,
  QUIB_F_CLOSED_BY_CACHE = 0x200000,
  QUIB_F_COMPRESS_ZSTD = 0x400000,
  QUIB_F_NO_SECTION_HEADERS = 0x800000,
};

// An archive member's parsed header; heap memory owned by the member.
struct quib_member_header {
  const char* raw;  // the copy of the 60-byte header below
  uint64_t parsed_size;
  uint64_t extra_size;
  const char* member_name;
  uint64_t origin;
  void* parent_cache;
  uint64_t cache_key;
  char raw_header[60];
  // the name buffer follows in the same allocation
};

struct quib_build_id {
  uint64_t size;
  uint8_t data[1];  // size bytes, allocated with the record
};

struct quib {
  const char* name;
  const quib_target* target;
  void* stream;
  const quib_io_ops* io_ops;
  quib* lru_next;
  quib* lru_prev;
  uint64_t position;
  int32_t mtime;
  int32_t id;
  uint32_t flags;
  // byte 1
  uint8_t format : 3;
  uint8_t direction : 2;
  uint8_t last_io : 2;
  uint8_t cacheable : 1;
  // byte 2
  uint8_t target_defaulted : 1;
  uint8_t opened_once : 1;
  uint8_t mtime_set : 1;
  uint8_t no_export : 1;
  uint8_t output_begun : 1;
  uint8_t has_armap : 1;
  uint8_t thin_archive : 1;
  uint8_t no_member_cache : 1;
  // byte 3
  uint8_t own_stream : 1;  // the stream is a quib_file_stream, not a FILE
  uint8_t linker_output : 1;
  uint8_t linker_input : 1;
  uint8_t plugin_state : 2;
  uint8_t lto_output : 1;
  uint8_t lto_slim : 1;
  uint8_t size_warning_given : 1;
  // byte 4
  uint8_t map_tried : 1;  // the cache has tried to map the file's bytes
  uint8_t resident : 1;   // pages of the mapping may be in memory (on the resident ring)
  uint8_t read_done : 1;  // resident, read for the last time the link knows of (on the done list)
  // Kinds of section name the file has or had, kept as its sections are made
  // and renamed (never cleared), so that a pass looking for such names skips
  // the files without any instead of visiting each of their sections.
  uint8_t identifier_sections : 1;  // a name that is a C identifier
  uint8_t eh_frame_sections : 1;    // a name beginning ".eh_frame"
  uint8_t namesake_sections : 1;    // two sections of one name
  // A section header, as read, runs past the end of the file: until one does,
  // no section's bytes can, and the link's check of them is skipped.
  uint8_t section_past_end : 1;

  quib* plugin_placeholder;
  uint64_t origin;
  uint64_t member_offset;
  quib_hash_table section_table;
  quib_section* first_section;
  quib_section* last_section;
  uint32_t section_count;
  int32_t shared_fd;
  int32_t shared_fd_users;
  uint64_t pool_total;
  uint64_t start_address;
  quib_symbol** symbols;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;
  const quib_arch* arch;
  uint64_t host_size;
  // A read-only file's bytes, mapped once by the open-file cache, so that
  // every later pass reads them without reopening the host file.
  const uint8_t* mapped;
  uint64_t mapped_size;
  quib* resident_next;
  quib* resident_prev;
  quib_member_header* member_header;
  quib* container;
  quib* next_member;
  quib* first_member;
  quib* nested_archives;
  union {
    quib* next_input;
    quib_link_table* link_table;
  };
  void* format_data;
  void* client_data;
  object_pool* pool;
  quib_build_id* build_id;
};

// A file's per-format data, for the format's own accessors (elf_data() and the
// like); debug builds check that the file is of the flavour the caller expects.
template <class T>
inline T* quib_format_data_as(const quib* file, uint32_t flavour) {
#ifndef NDEBUG
  quib_assert(file->target && file->target->flavour == flavour);
#else
  (void)flavour;
#endif
  return static_cast<T*>(file->format_data);
}

// Reserved identifiers still to hand out (counting down from -1).
extern uint32_t quib_reserved_id_count;

// ---- creating, opening and closing ----
quib* _quib_new_object();
quib* quib_open_stream_by_name(const char* path, const char* target_name, const char* mode, int fd);
quib* quib_open_for_reading(const char* path, const char* target_name);
quib* quib_open_descriptor(const char* path, const char* target_name, int fd);
quib* quib_open_descriptor_for_writing(const char* path, const char* target_name, int fd);
quib* quib_open_from_stream(const char* path, const char* target_name, FILE* stream);
quib* quib_open_with_callbacks(const char* name, const char* target_name, quib_user_open_fn open, void* closure,
                               quib_user_pread_fn pread, quib_user_close_fn close, quib_user_stat_fn stat);
quib* quib_open_for_writing(const char* path, const char* target_name);
quib* quib_create_object(const char* name, const quib* templ);
quib* _quib_new_contained_object(quib* archive);
bool quib_to_memory_writable(quib* file);
bool quib_memory_to_readable(quib* file);
// An input file in memory holding a copy of size bytes, read from its start, for
// the named vector (null: recognition with the default vector).  Null on failure
// with the error code set.
quib* quib_open_memory(const char* name, const char* target_name, const void* data, uint64_t size);
// The bytes a memory file holds (written so far, or given when opened); null
// with *size 0 for a file that is not in memory or holds nothing.
const uint8_t* quib_memory_bytes(const quib* file, uint64_t* size);
const char* quib_file_name_set(quib* file, const char* name);
bool quib_close_file(quib* file);
bool quib_close_without_writing(quib* file);
void _quib_object_free(quib* file);

// Formats (the recogniser and writer side of a descriptor).
bool quib_format_set(quib* file, quib_format format);
bool quib_format_check(quib* file, quib_format format);
// As quib_format_check; on ambiguity *matching (when given) receives a heap
// array of the candidates' names, null-terminated, for the caller to free.
bool quib_format_check_all(quib* file, quib_format format, const char*** matching);
const char* quib_format_name_of(uint32_t format);

// Core files: what the crashed process was, through the file's vector.
const char* quib_core_failing_command(quib* core);
int32_t quib_core_failing_signal(quib* core);
int32_t quib_core_pid(quib* core);
bool quib_core_matches_executable(quib* core, quib* executable);

// The first test of a vector's recogniser (implemented with the vectors):
// false when the file's leading bytes (head: as many as the file has, up to
// QUIB_PROBE_HEAD_SIZE) show that the recogniser refuses the file, as it
// would before reading further or printing anything; true when only the full
// check can tell.
constexpr uint32_t QUIB_PROBE_HEAD_SIZE = 64;
bool _quib_recogniser_may_accept(quib_cleanup (*recogniser)(quib*), const quib_target* target,
                                 std::span<const uint8_t> head);

// A descriptor's state saved around format probes.
struct quib_probe_snapshot {
  void* pool_mark;
  void* format_data;
  const quib_arch* arch;
  uint32_t flags;
  void* stream;
  const quib_io_ops* io_ops;
  quib_hash_table section_table;
  quib_section* first_section;
  quib_section* last_section;
  uint32_t section_count;
  int32_t section_id;
  uint32_t symbol_count;
  uint64_t start_address;
  quib_build_id* build_id;
  bool size_warning_given;
  bool section_past_end;
  const quib_target* target;  // the vector whose match this is (null in the first)
  quib_cleanup cleanup;
};
// Puts the saved state back and gives the snapshot's cleanup.
quib_cleanup _quib_probe_restore(quib* file, quib_probe_snapshot* snapshot);
// Prints a target's cached messages after the program name.
void _quib_replay_messages(quib_message_list* head);
// The vector a file is to use; marks the file.  Unknown names set QUIB_ERR_INVALID_TARGET.
const quib_target* quib_target_for_file(const char* name, quib* file);
