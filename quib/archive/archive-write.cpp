// Writing ar archives when an archive output is closed: member headers from
// the members' files (or memory), the long-name table, the symbol map in its
// SysV/COFF, 64-bit and BSD forms, member data, deterministic mode and the
// SOURCE_DATE_EPOCH stamp.  The format is the one archive-read.cpp reads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/filenames.h"
#include "support/pool.h"

namespace {

// Member data is copied through one buffer of this many bytes (8 MiB), allocated once per archive
// write and only when the archive is not thin.
constexpr uint64_t copy_buffer_size = 8388608;
// Starting capacity for the symbol map entries. The vector still grows past it when more symbols
// are found.
constexpr uint32_t initial_map_size = 1024;
// The BSD map is written straight after the magic string, so its header's date field sits at the
// magic size plus the date field's offset within a header.
constexpr uint32_t bsd_date_offset = QUIB_AR_MAGIC_SIZE + QUIB_AR_DATE;

// Rounds up to an even count, for example 7 to 8 and 8 to 8. Every ar member header starts at an
// even offset.
uint64_t even(uint64_t value) { return value + (value & 1); }

// Succeeds only when the whole count was written. A short write counts as a failure.
bool write_exact(quib* file, const void* buffer, uint64_t count) {
  return quib_io_write(buffer, count, file) == static_cast<int64_t>(count);
}

// A leading slash or backslash, or a drive letter followed by a colon, counts as absolute. The
// check on the first byte keeps an empty string from reading past its terminator.
bool is_absolute_name(const char* name) {
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

// Reported once in a run, however many slim objects there are.
bool slim_warning_given = false;

// The flag is shared by all members and cleared only by _quib_archive_write_state_reset.
void warn_slim(quib* member) {
  if (slim_warning_given) return;
  slim_warning_given = true;
  _quib_report("%pB: plugin needed to handle lto object", member);
}

// Fails the write as an error on the member, keeping the member's own cause.
bool member_failure(quib* member) {
  // QUIB_ERR_ON_INPUT already names a member's own failure and is left alone. Any other code is
  // recorded against this member, with codes above QUIB_ERR_SORRY clamped to it. It returns false
  // so callers can return its result directly.
  quib_error code = quib_error_code();
  if (code != QUIB_ERR_ON_INPUT) quib_set_input_error(member, code > QUIB_ERR_SORRY ? QUIB_ERR_SORRY : code);
  return false;
}

// Builds a header for a member that has none yet.
bool build_member_header(quib* archive, quib* member) {
  // In-memory members take their size from the buffer and have no owner or group. Files take
  // owner, group, mode, size and mtime from the host stat.
  int64_t date;
  uint64_t owner = 0, group = 0, mode = 0644, size;
  if (member->flags & QUIB_F_IN_MEMORY) {
    date = static_cast<int64_t>(_quib_timestamp_now(0));
    size = static_cast<quib_memory_buffer*>(member->stream)->size;
  } else {
    host_file_info info;
    // A member with no name cannot be stat'ed, so it fails the same way a failed stat does.
    if (!member->name || !host_stat_info(member->name, &info)) {
      quib_set_error(QUIB_ERR_SYSTEM_CALL);
      return false;
    }
    owner = info.owner;
    group = info.group;
    mode = info.mode;
    size = info.size;
    date = static_cast<int64_t>(_quib_timestamp_now(static_cast<uint64_t>(info.mtime)));
  }
  // Deterministic mode overrides whatever was gathered, so identical inputs produce identical
  // headers.
  if (archive->flags & QUIB_F_DETERMINISTIC) {
    owner = group = 0;
    date = 0;
    mode = 0644;
  }
  // One byte more than the struct is allocated. member_name is pointed at that spare byte just
  // past the struct.
  auto* h = static_cast<quib_member_header*>(quib_heap_zalloc(sizeof(quib_member_header) + 1));
  if (!h) return false;
  char* raw = h->raw_header;
  // Spaces first, so every field the writers leave short, including the name, stays blank-padded
  // as the format needs.
  memset(raw, ' ', QUIB_AR_HEADER_SIZE);
  _quib_ar_put_field(raw + QUIB_AR_DATE, QUIB_AR_DATE_WIDTH, "%-12ld", date);
  _quib_ar_put_field(raw + QUIB_AR_OWNER, QUIB_AR_OWNER_WIDTH, "%ld", static_cast<int64_t>(owner));
  _quib_ar_put_field(raw + QUIB_AR_GROUP, QUIB_AR_GROUP_WIDTH, "%ld", static_cast<int64_t>(group));
  _quib_ar_put_field(raw + QUIB_AR_MODE, QUIB_AR_MODE_WIDTH, "%-8lo", static_cast<int64_t>(mode));
  // A size too wide for its field fails with QUIB_ERR_FILE_TOO_BIG, and the half-built header is
  // freed rather than attached.
  if (!_quib_ar_put_size_field(raw + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, size)) {
    free(h);
    return false;
  }
  memcpy(raw + QUIB_AR_FMAG, QUIB_AR_END_MAGIC, 2);
  h->raw = raw;
  h->parsed_size = size;
  h->member_name = reinterpret_cast<char*>(h + 1);
  member->member_header = h;
  // The target fills the name field. A name too long for it may be replaced later by an
  // extended-name reference.
  archive->target->truncate_member_name(archive, member->name, raw);
  return true;
}

// The header of a map or table member: name, then the given fields.
void start_special_header(char* raw, const char* name) {
  // No field except the name and the end magic is set here. Callers fill the rest, or leave it as
  // spaces.
  memset(raw, ' ', QUIB_AR_HEADER_SIZE);
  memcpy(raw, name, strlen(name));
  memcpy(raw + QUIB_AR_FMAG, QUIB_AR_END_MAGIC, 2);
}

// A map member's header: owner and group 0, the mode 0 when asked for.
bool map_header(char* raw, const char* name, uint64_t size, int64_t date, bool with_mode) {
  // BSD maps pass with_mode false, which leaves the mode field blank.
  start_special_header(raw, name);
  _quib_ar_put_field(raw + QUIB_AR_DATE, QUIB_AR_DATE_WIDTH, "%ld", date);
  _quib_ar_put_field(raw + QUIB_AR_OWNER, QUIB_AR_OWNER_WIDTH, "%ld", 0);
  _quib_ar_put_field(raw + QUIB_AR_GROUP, QUIB_AR_GROUP_WIDTH, "%ld", 0);
  if (with_mode) _quib_ar_put_field(raw + QUIB_AR_MODE, QUIB_AR_MODE_WIDTH, "%-7lo", 0);
  return _quib_ar_put_size_field(raw + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, size);
}

// The bytes one member takes in the archive, before even padding. with_extra (the BSD 4.4 form)
// adds the name bytes stored after the header. Otherwise a thin archive counts only the header,
// since it stores no data.
uint64_t member_span(const quib* archive, const quib* member, bool with_extra) {
  const quib_member_header* h = member->member_header;
  uint64_t span = QUIB_AR_HEADER_SIZE;
  if (with_extra) {
    span += h->parsed_size + h->extra_size;
  } else if (!archive->thin_archive) {
    span += h->parsed_size;
  }
  return span;
}

// The header position of each map entry's member; entries come grouped by
// member in member order.  False when a position does not fit 32 bits.
bool header_positions(quib* archive, quib_armap_out* map, uint32_t count, uint64_t first, bool bsd,
                      std::vector<uint64_t>* positions) {
  // The walk moves current forward to each entry's member, adding each skipped member's
  // even-rounded span. For example, with first at 100 and a first member spanning 61 bytes, the
  // next member's header is at even(161) = 162. Every position is filled even when fits ends up
  // false.
  positions->resize(count);
  quib* current = archive->first_member;
  uint64_t position = first;
  bool fits = true;
  for (uint32_t i = 0; i < count; i++) {
    while (current && current != map[i].member) {
      position = even(position + member_span(archive, current, bsd));
      current = current->next_member;
    }
    (*positions)[i] = position;
    if (position > 0xffffffffu) fits = false;
  }
  return fits;
}

// Each name is written with its terminating NUL. Zero bytes then pad the string area from
// string_size up to padded_size.
bool write_names(quib* archive, quib_armap_out* map, uint32_t count, uint64_t string_size, uint64_t padded_size) {
  for (uint32_t i = 0; i < count; i++) {
    const char* name = *map[i].name;
    if (!write_exact(archive, name, strlen(name) + 1)) return false;
  }
  for (uint64_t i = string_size; i < padded_size; i++)
    if (!write_exact(archive, "", 1)) return false;
  return true;
}

}  // namespace

// Lets the lto-plugin warning be given again in a later run.
void _quib_archive_write_state_reset() { slim_warning_given = false; }

// ---- header fields ----

void _quib_ar_put_field(char* field, uint32_t width, const char* format, int64_t value) {
  // snprintf returns the length it would have needed, so n is clamped to the buffer's 19 usable
  // bytes, then to the field width. The rest is filled with spaces and no NUL goes into the field.
  // For example, width 6 and value 1234567 give "123456".
  char text[20];
  int len = snprintf(text, sizeof text, format, static_cast<long>(value));
  if (len < 0) len = 0;
  uint32_t n = static_cast<uint32_t>(len) < sizeof text ? static_cast<uint32_t>(len) : sizeof text - 1;
  if (n > width) n = width;
  memcpy(field, text, n);
  memset(field + n, ' ', width - n);
}

// Unlike _quib_ar_put_field, a value that does not fit is an error rather than truncated. In a
// 10-wide field, 10000000000 (11 digits) fails with QUIB_ERR_FILE_TOO_BIG.
bool _quib_ar_put_size_field(char* field, uint32_t width, uint64_t value) {
  char text[24];
  int len = snprintf(text, sizeof text, "%-10llu", static_cast<unsigned long long>(value));
  if (len < 0 || static_cast<uint32_t>(len) > width) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  memcpy(field, text, static_cast<size_t>(len));
  memset(field + len, ' ', width - static_cast<uint32_t>(len));
  return true;
}

bool quib_set_archive_head(quib* archive, quib* first_member) {
  archive->first_member = first_member;
  return true;
}

// ---- the whole archive ----

bool _quib_write_archive_contents(quib* archive) {
  // Order matters. Every member gets a header first, then the extended names rewrite the name
  // fields, and only then are the magic, the map, the name table and the members written from
  // offset 0.
  bool has_objects = false;
  for (quib* member = archive->first_member; member; member = member->next_member) {
    // A member still open for writing cannot be copied into the archive.
    if (member->direction & QUIB_DIR_WRITE) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return member_failure(member);
    }
    if (!member->member_header && !build_member_header(archive, member)) return member_failure(member);
    // Object detection runs only when a map is wanted, and stops at the first object found.
    if (archive->has_armap && !has_objects) {
      if (quib_format_check(member, QUIB_FORMAT_OBJECT)) has_objects = true;
    }
  }
  char* table = nullptr;
  uint64_t table_size = 0;
  const char* table_name = nullptr;
  // The names table must be sized before the map, because the map's member positions include the
  // table member's size.
  if (!archive->target->build_extended_names(archive, &table, &table_size, &table_name)) return false;
  if (quib_io_seek(archive, 0, SEEK_SET) != 0) return false;
  if (!write_exact(archive, archive->thin_archive ? QUIB_AR_THIN_MAGIC : QUIB_AR_MAGIC, QUIB_AR_MAGIC_SIZE))
    return false;
  bool map_written = false;
  if (archive->has_armap && has_objects) {
    if (!_quib_compute_and_write_armap(archive, table_size)) return false;
    map_written = true;
  }
  if (table_size > 0) {
    char raw[QUIB_AR_HEADER_SIZE];
    start_special_header(raw, table_name);
    // The header records the even-rounded size, and an odd table is followed by one newline so the
    // next header starts even.
    if (!_quib_ar_put_size_field(raw + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, even(table_size))) return false;
    if (!write_exact(archive, raw, QUIB_AR_HEADER_SIZE) || !write_exact(archive, table, table_size)) return false;
    if ((table_size & 1) && !write_exact(archive, "\n", 1)) return false;
  }
  std::vector<uint8_t> buffer;
  // Thin archives store only headers, so no copy buffer is needed.
  if (!archive->thin_archive) buffer.resize(copy_buffer_size);
  for (quib* member = archive->first_member; member; member = member->next_member) {
    if (!archive->target->write_member_header(archive, member)) return member_failure(member);
    if (archive->thin_archive) continue;
    uint64_t left = member->member_header->parsed_size;
    // Each member is read from its start, whatever position an earlier read left it at.
    if (quib_io_seek(member, 0, SEEK_SET) != 0) return member_failure(member);
    while (left > 0) {
      uint64_t piece = left < copy_buffer_size ? left : copy_buffer_size;
      // A short read that set no error code is reported as QUIB_ERR_FILE_TRUNCATED.
      if (quib_io_read(buffer.data(), piece, member) != static_cast<int64_t>(piece)) {
        if (quib_error_code() == QUIB_ERR_NONE) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
        return member_failure(member);
      }
      if (!write_exact(archive, buffer.data(), piece)) return member_failure(member);
      left -= piece;
    }
    // Odd-sized data is padded with a newline, matching the even spans that the map positions
    // assumed.
    if ((member->member_header->parsed_size & 1) && !write_exact(archive, "\n", 1)) return member_failure(member);
  }
  if (map_written) {
    // refresh_armap_timestamp returns false after it has rewritten the stamp, because that write
    // changes the file's mtime again. The loop therefore re-checks, up to five times.
    for (int tries = 0; tries < 5; tries++) {
      if (archive->target->refresh_armap_timestamp(archive)) break;
      _quib_report("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}

// ---- the symbol map ----

bool _quib_compute_and_write_armap(quib* archive, uint64_t long_names_size) {
  std::vector<quib_armap_out> map;
  map.reserve(initial_map_size);
  // A one-byte pool allocation marks the pool. Every name copy made after it is released in one
  // step at the end, on success or failure.
  void* mark = quib_pool_alloc(archive, 1);
  if (!mark) return false;
  std::vector<quib_symbol*> symbols;
  uint64_t string_size = 0;
  bool ok = true;

  // Leading members named __.SYMDEF are old BSD maps. They are unlinked from the archive's member
  // list for good, so a fresh map replaces them instead of being indexed alongside them.
  while (archive->first_member && archive->first_member->name && strcmp(archive->first_member->name, "__.SYMDEF") == 0)
    archive->first_member = archive->first_member->next_member;

  for (quib* member = archive->first_member; ok && member; member = member->next_member) {
    // Only members that are objects and have symbols contribute entries.
    if (!quib_format_check(member, QUIB_FORMAT_OBJECT) || !(member->flags & QUIB_F_HAS_SYMS)) continue;
    if (member->lto_slim) warn_slim(member);
    quib_symbol** table;
    // A negative count means the table could not be read. The symbols are copied out so the
    // returned array can be freed at once.
    int64_t count = quib_read_symbol_table(member, false, &table);
    if (count < 0) {
      ok = false;
      break;
    }
    symbols.assign(table, table + count);
    free(table);
    for (int64_t i = 0; i < count; i++) {
      const quib_symbol* sym = symbols[static_cast<size_t>(i)];
      constexpr uint32_t wanted = QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_INDIRECT | QUIB_SYM_UNIQUE;
      // Kept are symbols that are global, weak, indirect or unique, or that sit in a common
      // section. A symbol in the undefined section is never kept.
      if (!((sym->flags & wanted) || quib_is_com_section(sym->section)) || quib_is_und_section(sym->section)) continue;
      const char* name = sym->name ? sym->name : "";
      if (strcmp(name, "__gnu_lto_slim") == 0 || strcmp(name, "___gnu_lto_slim") == 0) warn_slim(member);
      size_t len = strlen(name);
      auto* slot = static_cast<const char**>(quib_pool_alloc(archive, sizeof(char*)));
      auto* copy = slot ? static_cast<char*>(quib_pool_alloc(archive, len + 1)) : nullptr;
      // The loop stops when an allocation fails or when the string table would pass 32 bits.
      // QUIB_ERR_FILE_TOO_BIG is set only in the second case.
      if (!copy || string_size + len + 1 > 0xffffffffu) {
        if (copy) quib_set_error(QUIB_ERR_FILE_TOO_BIG);
        ok = false;
        break;
      }
      memcpy(copy, name, len + 1);
      *slot = copy;
      // name_offset is the running byte offset of this name in the string table. For example, the
      // names "ab" and "c" get offsets 0 and 3.
      map.push_back(quib_armap_out{slot, member, static_cast<uint32_t>(string_size)});
      string_size += len + 1;
    }
    // Cached symbol data is released after each member, so at most one member's worth is held at a
    // time.
    if (ok && !member->target->release_cached_info(member)) ok = false;
  }
  if (ok && map.size() > 0xffffffffu) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    ok = false;
  }
  if (ok) {
    // The table member's full size is its header plus data, rounded even, or 0 when there is no
    // table. A 25-byte table gives even(25 + header size).
    uint64_t member_size = long_names_size == 0 ? 0 : even(long_names_size + QUIB_AR_HEADER_SIZE);
    ok = archive->target->write_armap(archive, static_cast<uint32_t>(member_size), map.data(),
                                      static_cast<uint32_t>(map.size()), string_size);
  }
  quib_pool_release(archive, mark);
  return ok;
}

bool _quib_write_coff_armap(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                            uint64_t string_size) {
  // The map size is a 4-byte count, 4 bytes per entry, then the strings padded to even. For
  // example, 3 entries and 17 string bytes give 4 + 12 + 17 + 1 = 34.
  uint64_t map_size = 4 + uint64_t{4} * count + string_size + (string_size & 1);
  std::vector<uint64_t> positions;
  // The first member header follows the magic, the map's header, the map and the long-names
  // member.
  uint64_t first = map_size + long_names_member_size + QUIB_AR_MAGIC_SIZE + QUIB_AR_HEADER_SIZE;
  // If any position exceeds 32 bits, the 64-bit map form is written instead.
  if (!header_positions(archive, map, count, first, false, &positions))
    return _quib_write_armap64(archive, long_names_member_size, map, count, string_size);
  char raw[QUIB_AR_HEADER_SIZE];
  int64_t date = (archive->flags & QUIB_F_DETERMINISTIC) ? 0 : static_cast<int64_t>(time(nullptr));
  if (!map_header(raw, "/", map_size, date, true)) return false;
  std::vector<uint8_t> body(4 + uint64_t{4} * count);
  // The count and the header positions are stored big-endian, 32 bits each.
  quib_put_be32(count, body.data());
  for (uint32_t i = 0; i < count; i++) quib_put_be32(positions[i], body.data() + 4 + 4 * uint64_t{i});
  return write_exact(archive, raw, QUIB_AR_HEADER_SIZE) && write_exact(archive, body.data(), body.size()) &&
         write_names(archive, map, count, string_size, string_size + (string_size & 1));
}

bool _quib_write_armap64(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                         uint64_t string_size) {
  // The map is an 8-byte count, 8 bytes per entry and the strings, rounded up to a multiple of 8.
  // For example, 3 entries and 17 string bytes give 49, padded to 56.
  uint64_t map_size = string_size + uint64_t{8} * count + 8;
  uint64_t padded = (map_size + 7) & ~uint64_t{7};
  std::vector<uint64_t> positions;
  // Positions are 64-bit here, so the overflow result is not needed.
  header_positions(archive, map, count, padded + long_names_member_size + QUIB_AR_MAGIC_SIZE + QUIB_AR_HEADER_SIZE,
                   false, &positions);
  char raw[QUIB_AR_HEADER_SIZE];
  int64_t date = (archive->flags & QUIB_F_DETERMINISTIC) ? 0 : static_cast<int64_t>(_quib_timestamp_now(0));
  if (!map_header(raw, "/SYM64/", padded, date, true)) return false;
  std::vector<uint8_t> body(8 + uint64_t{8} * count);
  quib_put_be64(count, body.data());
  for (uint32_t i = 0; i < count; i++) quib_put_be64(positions[i], body.data() + 8 + 8 * uint64_t{i});
  return write_exact(archive, raw, QUIB_AR_HEADER_SIZE) && write_exact(archive, body.data(), body.size()) &&
         write_names(archive, map, count, string_size, padded - 8 - uint64_t{8} * count);
}

bool _quib_write_bsd_armap(quib* archive, uint32_t long_names_member_size, quib_armap_out* map, uint32_t count,
                           uint64_t string_size) {
  uint64_t padded_strings = even(string_size);
  // The map holds two 32-bit size words, one name offset and one header position per entry, then
  // the even-padded strings.
  uint64_t map_size = padded_strings + uint64_t{8} * count + 8;
  std::vector<uint64_t> positions;
  uint64_t first = map_size + long_names_member_size + QUIB_AR_MAGIC_SIZE + QUIB_AR_HEADER_SIZE;
  // The BSD spans include the name bytes that BSD 4.4 headers carry after the header.
  if (!header_positions(archive, map, count, first, true, &positions))
    return _quib_write_armap64(archive, long_names_member_size, map, count, string_size);
  quib_archive_data* data = quib_archive_data_of(archive);
  int64_t date = 0;
  // The stamp is the archive file's mtime plus 60 seconds, so the map reads as newer than the
  // file. It stays 0 when deterministic or when the stat fails.
  if (!(archive->flags & QUIB_F_DETERMINISTIC)) {
    host_file_info info;
    if (archive->name && host_stat_info(archive->name, &info))
      date = static_cast<int64_t>(_quib_timestamp_now(static_cast<uint64_t>(info.mtime))) + 60;
  }
  // The date and its file offset are kept for _quib_update_bsd_armap_timestamp.
  data->armap_date = date;
  data->armap_date_position = bsd_date_offset;
  char raw[QUIB_AR_HEADER_SIZE];
  if (!map_header(raw, "__.SYMDEF", map_size, date, false)) return false;
  const quib_target* t = archive->target;
  std::vector<uint8_t> body(4 + uint64_t{8} * count + 4);
  // The first word is the byte size of the entry array, eight bytes per entry. The last word is
  // the padded string size.
  t->header_put_32(uint64_t{8} * count, body.data());
  for (uint32_t i = 0; i < count; i++) {
    t->header_put_32(map[i].name_offset, body.data() + 4 + 8 * uint64_t{i});
    t->header_put_32(positions[i], body.data() + 8 + 8 * uint64_t{i});
  }
  t->header_put_32(padded_strings, body.data() + 4 + 8 * uint64_t{count});
  return write_exact(archive, raw, QUIB_AR_HEADER_SIZE) && write_exact(archive, body.data(), body.size()) &&
         write_names(archive, map, count, string_size, padded_strings);
}

bool _quib_noarchive_write_armap(quib*, uint32_t, quib_armap_out*, uint32_t, uint64_t) { return true; }

bool _quib_update_bsd_armap_timestamp(quib* archive) {
  // Returns true once nothing more needs rewriting, which includes giving up after a reported
  // error.
  if (archive->flags & QUIB_F_DETERMINISTIC) return true;
  quib_archive_data* data = quib_archive_data_of(archive);
  // Flushing first lets the stat see the file's final mtime.
  quib_io_flush(archive);
  quib_stat st;
  if (quib_io_stat(archive, &st) != 0) {
    quib_print_error("Reading archive file mod timestamp");
    return true;
  }
  // A stamp already at or past the file's mtime is left as it is.
  if (data->armap_date >= st.mtime) return true;
  // With SOURCE_DATE_EPOCH set, a stamp that is still the fixed stamp plus 60 is also kept.
  if (getenv("SOURCE_DATE_EPOCH") && data->armap_date == static_cast<int64_t>(_quib_timestamp_now(0)) + 60) return true;
  data->armap_date = st.mtime + 60;
  char field[QUIB_AR_DATE_WIDTH];
  _quib_ar_put_field(field, QUIB_AR_DATE_WIDTH, "%ld", data->armap_date);
  // Only the date field is rewritten, in place at the saved offset.
  if (quib_io_seek(archive, static_cast<int64_t>(data->armap_date_position), SEEK_SET) != 0 ||
      !write_exact(archive, field, QUIB_AR_DATE_WIDTH)) {
    quib_print_error("Writing updated armap timestamp");
    return true;
  }
  // False tells the caller that this write changed the mtime again, so it should check once more.
  return false;
}

// ---- member headers ----

bool _quib_write_ar_header(quib* archive, quib* member) {
  return write_exact(archive, member->member_header->raw_header, QUIB_AR_HEADER_SIZE);
}

bool _quib_write_bsd44_ar_header(quib* archive, quib* member) {
  quib_member_header* h = member->member_header;
  // Headers without the "#1/" name form are written unchanged.
  if (memcmp(h->raw_header, "#1/", 3) != 0) return _quib_write_ar_header(archive, member);
  const char* name = member->name ? member->name : "";
  if (!(archive->flags & QUIB_F_FULL_MEMBER_PATHS)) name = path_basename(name);
  // The length after "#1/" is the rounded size set by _quib_build_bsd44_names. The size field then
  // grows by that length, since the name bytes count as member data.
  uint64_t length = strtoull(h->raw_header + 3, nullptr, 10);
  quib_assert(length == h->extra_size);
  if (!_quib_ar_put_size_field(h->raw_header + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, h->parsed_size + length)) return false;
  // The name is zero-padded to the rounded length. For example, an 11-character name is written as
  // 11 bytes and one NUL.
  std::vector<char> padded(length, '\0');
  memcpy(padded.data(), name, std::min<size_t>(strlen(name), length));
  return _quib_write_ar_header(archive, member) && write_exact(archive, padded.data(), length);
}

bool _quib_noarchive_write_header(quib*, quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// ---- member names ----

namespace {

uint32_t max_name_of(const quib* archive) {
  // The target's limit is capped at the header's name field width.
  uint32_t max = archive->target->member_name_max;
  return max > QUIB_AR_NAME_WIDTH ? QUIB_AR_NAME_WIDTH : max;
}

// A file with no target pads names with a space.
char pad_of(const quib* file) { return static_cast<char>(file->target ? file->target->member_name_pad : ' '); }

// The name a normal archive records for a member: base name or full path.
const char* recorded_name(const quib* archive, const quib* member) {
  // A member without a name gives null. Callers treat that as an error or as a member to skip.
  if (!member->name) return nullptr;
  return (archive->flags & QUIB_F_FULL_MEMBER_PATHS) ? member->name : path_basename(member->name);
}

// Puts "pad" and the decimal text into a name field; false when it does not fit.
bool put_table_reference(char* field, char pad, const std::string& text) {
  // The pad byte plus the decimal text must fit the name field, or the write fails with
  // QUIB_ERR_FILE_TOO_BIG.
  if (text.size() + 1 > QUIB_AR_NAME_WIDTH) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  memset(field, ' ', QUIB_AR_NAME_WIDTH);
  field[0] = pad;
  memcpy(field + 1, text.data(), text.size());
  return true;
}

}  // namespace

bool _quib_build_extended_names_common(quib* archive, bool trailing_slash, char** table, uint64_t* size) {
  *table = nullptr;
  *size = 0;
  // The first pass decides which names go to the table and sums its size, so the table can be
  // allocated once before the second pass writes it.
  uint32_t max = max_name_of(archive);
  bool thin = archive->thin_archive;
  const char* archive_name = archive->name ? archive->name : "";
  // First pass: which names go to the table, and the table's size.
  struct entry {
    quib* member;
    std::string name;
    bool in_table;
    bool repeat;  // same file as the member before: reuse its offset
  };
  std::vector<entry> entries;
  uint64_t total = 0;
  const char* last = nullptr;
  for (quib* member = archive->first_member; member; member = member->next_member) {
    entry e{member, {}, false, false};
    // In a thin archive, every member's path goes to the table, since the headers are all the
    // archive holds.
    if (thin) {
      const char* name = member->name ? member->name : "";
      // A member taken from a normal (not thin) archive records that archive's path instead.
      if (member->container && !member->container->thin_archive && member->container->name)
        name = member->container->name;
      e.in_table = true;
      // Consecutive members from the same file share one table entry.
      if (last && filename_compare(last, name) == 0) {
        e.repeat = true;
        entries.push_back(e);
        continue;
      }
      last = name;
      // The path is stored relative to the archive's location unless either path is absolute.
      if (!is_absolute_name(name) && !is_absolute_name(archive_name)) {
        const char* relative = _quib_archive_relative_path(name, archive_name);
        if (!relative) return false;
        e.name = relative;
      } else {
        e.name = name;
      }
      // Each entry costs the name, an optional slash and a newline.
      total += e.name.size() + 1 + (trailing_slash ? 1 : 0);
    } else {
      const char* name = recorded_name(archive, member);
      if (!name) {
        quib_set_error(QUIB_ERR_INVALID_OPERATION);
        return false;
      }
      e.name = name;
      size_t len = e.name.size();
      // Traditional archives truncate long names to the limit, so they never use the table.
      if (len > max && (archive->flags & QUIB_F_TRADITIONAL)) len = max;
      if (len > max) {
        e.in_table = true;
        total += len + 1 + (trailing_slash ? 1 : 0);
      } else {
        char* field = member->member_header->raw_header;
        char pad = pad_of(member);
        // The field is rewritten only when it does not already hold the name followed by the pad
        // byte.
        if (memcmp(field, name, len) != 0 || (len < QUIB_AR_NAME_WIDTH && field[len] != pad)) {
          memcpy(field, name, len);
          // The pad is written only when there is room for it.
          if (len < max || len < QUIB_AR_NAME_WIDTH) field[len] = pad;
        }
      }
    }
    entries.push_back(e);
  }
  // With no long names there is no table: the table stays null and the size 0.
  if (total == 0) return true;
  auto* out = static_cast<char*>(quib_pool_alloc(archive, total));
  if (!out) return false;
  // Second pass: the table and the references in the headers.
  uint64_t at = 0, last_offset = 0;
  for (entry& e : entries) {
    if (!e.in_table) continue;
    uint64_t offset = last_offset;
    if (!e.repeat) {
      offset = at;
      memcpy(out + at, e.name.data(), e.name.size());
      at += e.name.size();
      if (trailing_slash) out[at++] = '/';
      out[at++] = '\n';
      last_offset = offset;
    }
    std::string text = std::to_string(offset);
    // A thin member that sits inside another archive also records its header position there, after
    // a colon.
    if (thin && e.member->origin > 0) {
      // Appended piece by piece: g++ 12 at -O3 takes "literal + temporary" for an overlapping copy.
      text += ':';
      text += std::to_string(e.member->origin - QUIB_AR_HEADER_SIZE);
    }
    // The offset reference replaces the member's name in its header.
    if (!put_table_reference(e.member->member_header->raw_header, pad_of(e.member), text)) return false;
  }
  *table = out;
  *size = at;
  return true;
}

bool _quib_build_extended_names_sysv(quib* archive, char** table, uint64_t* size, const char** table_name) {
  *table_name = "//";
  // System V form: the table member is named "//" and each name ends in a slash.
  return _quib_build_extended_names_common(archive, true, table, size);
}

bool _quib_build_extended_names_bsd(quib* archive, char** table, uint64_t* size, const char** table_name) {
  *table_name = "ARFILENAMES/";
  // BSD form: the table member is named "ARFILENAMES/" and names have no trailing slash.
  return _quib_build_extended_names_common(archive, false, table, size);
}

bool _quib_build_bsd44_names(quib* archive, char** table, uint64_t* size, const char** table_name) {
  *table = nullptr;
  *size = 0;
  *table_name = nullptr;
  uint32_t max = max_name_of(archive);
  for (quib* member = archive->first_member; member; member = member->next_member) {
    const char* name = recorded_name(archive, member);
    if (!name) continue;
    size_t len = strlen(name);
    // Names that are too long, or that contain a space, switch to the "#1/length" form. Members
    // without a name are skipped.
    if (len <= max && !strchr(name, ' ')) continue;
    // The stored length is rounded up to a multiple of 4. For example, 13 characters become 16.
    uint64_t rounded = (len + 3) & ~uint64_t{3};
    char* field = member->member_header->raw_header;
    _quib_ar_put_field(field, QUIB_AR_NAME_WIDTH, "#1/%lu", static_cast<int64_t>(rounded));
    member->member_header->extra_size = rounded;
  }
  return true;
}

bool _quib_noarchive_build_extended_names(quib*, char** table, uint64_t* size, const char** table_name) {
  *table = nullptr;
  *size = 0;
  *table_name = nullptr;
  return true;
}

void quib_dont_truncate_arname(quib* archive, const char* path, char* header) {
  // Traditional archives fall back to BSD truncation.
  if (archive->flags & QUIB_F_TRADITIONAL) {
    quib_truncate_arname_bsd(archive, path, header);
    return;
  }
  if (!path) quib_abort("quib_dont_truncate_arname");
  const char* name = (archive->flags & QUIB_F_FULL_MEMBER_PATHS) ? path : path_basename(path);
  size_t len = strlen(name);
  uint32_t max = max_name_of(archive);
  // Names longer than the limit leave the header untouched, for the extended-names pass to handle.
  if (len > max) return;
  memcpy(header, name, len);
  if (len < max || len < QUIB_AR_NAME_WIDTH) header[len] = pad_of(archive);
}

void quib_truncate_arname_bsd(quib* archive, const char* path, char* header) {
  const char* name = path_basename(path ? path : "");
  size_t len = strlen(name);
  uint32_t max = max_name_of(archive);
  // Names are cut at the limit, and the pad is written only after a name shorter than the limit.
  if (len > max) len = max;
  memcpy(header, name, len);
  if (len < max) header[len] = pad_of(archive);
}

void quib_truncate_arname_keep_o(quib* archive, const char* path, char* header) {
  const char* name = path_basename(path ? path : "");
  size_t len = strlen(name);
  uint32_t max = max_name_of(archive);
  if (len <= max) {
    memcpy(header, name, len);
  } else {
    memcpy(header, name, max);
    // A cut name keeps its ".o" ending. For example, with a limit of 15, "verylongfilename.o"
    // becomes its first 13 characters followed by ".o".
    if (max >= 2 && name[len - 2] == '.' && name[len - 1] == 'o') {
      header[max - 2] = '.';
      header[max - 1] = 'o';
    }
    len = max;
  }
  if (len < QUIB_AR_NAME_WIDTH) header[len] = pad_of(archive);
}

void _quib_noarchive_truncate_name(quib*, const char*, char*) {}

// ---- paths of thin members ----

const char* _quib_archive_relative_path(const char* member_path, const char* archive_path) {
  // The result lives in a static string. Each call overwrites it, so callers must copy it before
  // calling again.
  static std::string result;
  const host_filename_rules& rules = host_rules();
  char* member_canonical = canonical_path(member_path);
  char* archive_canonical = canonical_path(archive_path);
  // Canonical forms are used when they can be made, and the paths as given otherwise.
  const char* m = member_canonical ? member_canonical : member_path;
  const char* a = archive_canonical ? archive_canonical : archive_path;
  // Drop the leading directories the two share.
  for (;;) {
    const char* me = m;
    const char* ae = a;
    while (*me && !host_is_dir_separator(rules, *me)) me++;
    while (*ae && !host_is_dir_separator(rules, *ae)) ae++;
    // Stripping stops at either path's last component, at components of different lengths, or at
    // components that differ.
    if (!*me || !*ae || me - m != ae - a || filename_compare_prefix(m, a, static_cast<size_t>(me - m)) != 0) break;
    m = me + 1;
    a = ae + 1;
  }
  std::string up;
  bool climbs = false;
  // One "../" is added per separator left in the archive's path. For example, member "lib/x/a.o"
  // and archive "lib/out/l.a" lose "lib", leaving "out/l.a", which gives "../x/a.o".
  for (const char* p = a; *p; p++) {
    if (!host_is_dir_separator(rules, *p)) continue;
    // This flags a ".." component in what remains of the archive's path.
    if (p - a >= 2 && p[-1] == '.' && p[-2] == '.' && (p - a == 2 || host_is_dir_separator(rules, p[-3])))
      climbs = true;
    up += "../";
  }
  if (climbs) {
    // A ".." left in the archive's directory needs the names it climbs out of;
    // the member's absolute path says the same without them.
    char* full = full_path_name(member_path);
    result = full ? full : member_path;
    free(full);
  } else {
    result = up + m;
  }
  // The canonical copies are freed, while the static result stays valid until the next call.
  free(member_canonical);
  free(archive_canonical);
  return result.c_str();
}
