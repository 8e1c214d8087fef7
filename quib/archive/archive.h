// ar archives: the format data of an archive descriptor, the symbol-map
// records of reading and writing, and the archive operations that fill the
// target-vector slots.  Reading is in archive-read.cpp (recognition, maps,
// long names, members and their cache), writing in archive-write.cpp.
#pragma once
#include <cstdint>
#include <span>

#include "quib/core/archive-map.h"
#include "quib/core/quib.h"

struct open_hashtab;

constexpr uint32_t QUIB_AR_HEADER_SIZE = 60;
constexpr uint32_t QUIB_AR_MAGIC_SIZE = 8;
inline constexpr const char QUIB_AR_MAGIC[] = "!<arch>\n";
inline constexpr const char QUIB_AR_THIN_MAGIC[] = "!<thin>\n";
inline constexpr const char QUIB_AR_END_MAGIC[] = "`\n";
// The index given by quib_armap_next_entry when there are no more entries.
constexpr uint32_t QUIB_ARMAP_NO_INDEX = 0xffffffffu;

// Offsets and widths of the header fields.
enum : uint32_t {
  QUIB_AR_NAME = 0,
  QUIB_AR_NAME_WIDTH = 16,
  QUIB_AR_DATE = 16,
  QUIB_AR_DATE_WIDTH = 12,
  QUIB_AR_OWNER = 28,
  QUIB_AR_OWNER_WIDTH = 6,
  QUIB_AR_GROUP = 34,
  QUIB_AR_GROUP_WIDTH = 6,
  QUIB_AR_MODE = 40,
  QUIB_AR_MODE_WIDTH = 8,
  QUIB_AR_SIZE = 48,
  QUIB_AR_SIZE_WIDTH = 10,
  QUIB_AR_FMAG = 58,
};

struct quib_archive_data {
  uint64_t first_member_position;
  open_hashtab* member_cache;  // of quib_member_cache_entry, keyed by header position
  quib_armap_entry* armap_entries;
  uint32_t armap_count;
  char* long_names;
  uint64_t long_names_size;
  int64_t armap_date;            // BSD map being written
  uint64_t armap_date_position;  // file offset of that map's date field
  void* nested_data;
};

struct quib_member_cache_entry {
  uint64_t position;
  quib* member;
};

// One symbol of a map being written.
struct quib_armap_out {
  const char** name;  // slot holding the name copied into the archive's pool
  quib* member;
  uint32_t name_offset;  // in the map's string area
};

inline quib_archive_data* quib_archive_data_of(const quib* archive) {
  return static_cast<quib_archive_data*>(archive->format_data);
}

// ---- reading: slot fillers ----
quib_cleanup _quib_archive_check_format(quib* file);
// Its first test on the file's leading bytes (see _quib_recogniser_may_accept).
bool _quib_archive_may_accept(const quib_target* target, std::span<const uint8_t> head);
bool _quib_read_armap(quib* archive);
bool _quib_read_bsd_armap(quib* archive);
bool _quib_read_armap64(quib* archive);
bool _quib_read_extended_names(quib* archive);
quib_member_header* _quib_read_ar_header(quib* archive);
// alternative_magic: two bytes accepted in place of "`\n", or null.
quib_member_header* _quib_read_ar_header_with_magic(quib* archive, const char* alternative_magic);
quib* _quib_open_next_member_generic(quib* archive, quib* previous);
quib* _quib_member_at_armap_index(quib* archive, uint64_t index);
int _quib_stat_member(quib* member, quib_stat* result);
bool _quib_make_empty_archive(quib* file);
bool _quib_archive_close_and_cleanup(quib* file);
quib* _quib_noarchive_open_next_member(quib* archive, quib* previous);
quib* _quib_noarchive_member_at_index(quib* archive, uint64_t index);

// ---- reading: library operations ----
// (quib_open_next_member, _quib_get_member_at_pos and quib_archive_symbol_map: core/archive-map.h.)
quib* _quib_open_member_at_pos(quib* archive, uint64_t position, quib_link_context* link);
quib* _quib_member_cache_lookup(quib* archive, uint64_t position);
bool _quib_member_cache_add(quib* archive, uint64_t position, quib* member);
void _quib_unlink_from_archive_cache(quib* member);
// Pass QUIB_ARMAP_NO_INDEX for the first entry.
uint32_t quib_armap_next_entry(quib* archive, uint32_t previous, quib_armap_entry** entry);
const char* _quib_archive_dir_join(quib* archive, const char* name);
quib* _quib_archive_member_shell(quib* archive);

// ---- writing: slot fillers ----
bool _quib_write_archive_contents(quib* archive);
bool _quib_build_extended_names_sysv(quib* archive, char** table, uint64_t* size, const char** table_name);
bool _quib_build_extended_names_bsd(quib* archive, char** table, uint64_t* size, const char** table_name);
bool _quib_build_bsd44_names(quib* archive, char** table, uint64_t* size, const char** table_name);
bool _quib_noarchive_build_extended_names(quib* archive, char** table, uint64_t* size, const char** table_name);
bool _quib_build_extended_names_common(quib* archive, bool trailing_slash, char** table, uint64_t* size);
void quib_dont_truncate_arname(quib* archive, const char* path, char* header);
void quib_truncate_arname_bsd(quib* archive, const char* path, char* header);
void quib_truncate_arname_keep_o(quib* archive, const char* path, char* header);
void _quib_noarchive_truncate_name(quib* archive, const char* path, char* header);
bool _quib_write_coff_armap(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                            uint64_t string_size);
bool _quib_write_armap64(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                         uint64_t string_size);
bool _quib_write_bsd_armap(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                           uint64_t string_size);
bool _quib_noarchive_write_armap(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                                 uint64_t string_size);
bool _quib_write_ar_header(quib* archive, quib* member);
bool _quib_write_bsd44_ar_header(quib* archive, quib* member);
bool _quib_noarchive_write_header(quib* archive, quib* member);
bool _quib_update_bsd_armap_timestamp(quib* archive);

// ---- writing: library operations ----
bool quib_set_archive_head(quib* archive, quib* first_member);
bool _quib_compute_and_write_armap(quib* archive, uint64_t long_names_size);
// A buffer the function keeps and reuses; null when it cannot grow.
const char* _quib_archive_relative_path(const char* member_path, const char* archive_path);
// Header field writers: blank-padded to width; the size field refuses text that does not fit.
void _quib_ar_put_field(char* field, uint32_t width, const char* format, int64_t value);
bool _quib_ar_put_size_field(char* field, uint32_t width, uint64_t value);
