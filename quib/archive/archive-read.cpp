// Reading ar archives: recognition of normal and thin archives, the three
// symbol-map forms, the long-name table, member headers, members opened on
// demand (views into the archive, or files of their own for thin archives,
// nested archives included), the position-keyed member cache and closing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/archive/archive.h"
#include "quib/core/link-context.h"
#include "support/filenames.h"
#include "support/hashtab.h"
#include "support/host.h"

namespace {

// Starting slot count for a member cache. The table is only created when the first member is
// added, in _quib_member_cache_add.
constexpr uint32_t member_cache_slots = 16;

// Ar members start on 2-byte boundaries, so an odd position is rounded up to the next even one: 61
// gives 62, and 62 stays 62.
uint64_t even(uint64_t position) { return position + (position & 1); }

bool system_error_set() { return quib_error_code() == QUIB_ERR_SYSTEM_CALL; }

// Sets code unless a host failure is already recorded.
void set_error_keeping_system(quib_error code) {
  // A short read or a failed seek may already have recorded QUIB_ERR_SYSTEM_CALL. Overwriting it
  // with a format code would hide the host failure from the caller.
  if (!system_error_set()) quib_set_error(code);
}

bool read_exact(quib* file, void* buffer, uint64_t count) {
  // Any count other than the full one fails, including a negative result from quib_io_read; the
  // caller picks the error code.
  return quib_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

// The next 16 bytes (a member's name field), the file position left unchanged;
// the count read, or -1 when the position could not be restored.
int64_t peek_name_field(quib* archive, char* name) {
  int64_t n = quib_io_read(name, QUIB_AR_NAME_WIDTH, archive);
  // Nothing read counts as the end of the archive, and callers treat that as no map or no
  // long-name table. A partial field returns its short count and stays unrewound.
  if (n <= 0) return 0;
  if (n < QUIB_AR_NAME_WIDTH) return n;
  // Rewinding leaves the position at the header start, so read_member_header can then read the
  // whole header, this name included.
  if (quib_io_seek(archive, -static_cast<int64_t>(QUIB_AR_NAME_WIDTH), SEEK_CUR) != 0) return -1;
  return n;
}

// True only when the field holds exactly text and is blank to its end: "/" followed by 15 blanks
// matches "/", but "//" does not.
bool field_is(const char* field, const char* text) {
  size_t len = strlen(text);
  if (memcmp(field, text, len) != 0) return false;
  for (size_t i = len; i < QUIB_AR_NAME_WIDTH; i++)
    if (field[i] != ' ') return false;
  return true;
}

// A decimal (base 10) or octal (base 8) header number as "%llu" reads it.
bool parse_number(const char* field, uint32_t width, int base, uint64_t* value) {
  // Header fields are not NUL-terminated, so at most 23 bytes are copied into a terminated buffer
  // before sscanf reads them.
  char text[24];
  if (width >= sizeof text) width = sizeof text - 1;
  memcpy(text, field, width);
  text[width] = '\0';
  unsigned long long v = 0;
  // Fails only when no number can be read at all; characters after the digits are ignored, unlike
  // in parse_size_field.
  if (sscanf(text, base == 8 ? "%llo" : "%llu", &v) != 1) return false;
  *value = v;
  return true;
}

// A member size: decimal digits, then blanks to the field's end (as written,
// left-aligned); a sign or any other character makes the header malformed.
bool parse_size_field(const char* field, uint32_t width, uint64_t* value) {
  const char* end = field + width;
  const char* p = field;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Checks before multiplying, so a further digit can never wrap past UINT64_MAX.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    p++;
  }
  // An all-blank field is rejected, so an empty member must still write "0".
  if (p == field) return false;
  for (; p < end; p++)
    if (*p != ' ') return false;
  *value = v;
  return true;
}

// Digits only, straight from p; *end gets the first other character.
bool parse_digits(const char* p, const char* limit, uint64_t* value, const char** end) {
  // Stops at the first non-digit without requiring blanks after it. The caller inspects *end, for
  // example for the ':' of a thin archive's "/N:M".
  uint64_t v = 0;
  const char* q = p;
  while (q < limit && *q >= '0' && *q <= '9') {
    uint64_t next = v * 10 + static_cast<uint64_t>(*q - '0');
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = next;
    q++;
  }
  if (q == p) return false;
  *value = v;
  *end = q;
  return true;
}

quib_member_header* new_header_record(const char* raw, uint64_t name_room) {
  // A single heap block holds the record, then name_room name bytes and their NUL; name_buffer
  // finds that tail. Callers release it with free().
  auto* h = static_cast<quib_member_header*>(quib_heap_zalloc(sizeof(quib_member_header) + name_room + 1));
  if (!h) return nullptr;
  memcpy(h->raw_header, raw, QUIB_AR_HEADER_SIZE);
  // raw points at the record's own copy of the header, so _quib_stat_member can parse the date,
  // owner, group and mode fields long after the read buffer is gone.
  h->raw = h->raw_header;
  return h;
}

// The name area starts directly after the struct inside the block from new_header_record.
char* name_buffer(quib_member_header* h) { return reinterpret_cast<char*>(h + 1); }

uint32_t cache_hash(const void* element) {
  // The member position, truncated to 32 bits, serves as the hash; cache_equal still compares the
  // full 64-bit position.
  return static_cast<uint32_t>(static_cast<const quib_member_cache_entry*>(element)->position);
}
int cache_equal(const void* stored, const void* wanted) {
  return static_cast<const quib_member_cache_entry*>(stored)->position ==
         static_cast<const quib_member_cache_entry*>(wanted)->position;
}

// The entries and the string area in one pool block; null with the error set.
quib_armap_entry* alloc_armap(quib* archive, uint64_t count, uint64_t string_size, char** strings) {
  // Three overflow checks: the entry array, the extra terminating byte, and their sum.
  uint64_t entry_bytes = count * sizeof(quib_armap_entry);
  if (count > UINT64_MAX / sizeof(quib_armap_entry) || string_size + 1 < string_size ||
      entry_bytes + string_size + 1 < entry_bytes) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  // Entries and names share one pool block, so releasing the entry pointer frees both (see
  // read_offsets_and_names).
  auto* block = static_cast<char*>(quib_pool_alloc(archive, entry_bytes + string_size + 1));
  if (!block) return nullptr;
  *strings = block + entry_bytes;
  return reinterpret_cast<quib_armap_entry*>(block);
}

// Entry names walk the NUL-separated area; missing names at the end all
// point at the final empty string.
void fill_entries(quib_armap_entry* entries, uint64_t count, const uint8_t* offsets, uint32_t width, char* strings,
                  uint64_t string_size) {
  // The reserved extra byte ends the area, so the last strlen stops inside the block.
  strings[string_size] = '\0';
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; i++) {
    entries[i].name = strings + at;
    entries[i].file_position = width == 4 ? quib_get_be32(offsets + 4 * i) : quib_get_be64(offsets + 8 * i);
    uint64_t len = strlen(strings + at);
    at += len;
    // The position steps past a NUL only while still inside the area; after that, every remaining
    // entry gets the empty string at strings[string_size]. For area "a\0b" (size 3) with count 3,
    // the names come out as "a" (at 0), "b" (at 2), then at reaches 3 and the third entry is "".
    if (at < string_size) at++;
  }
}

// The offsets (big-endian, width bytes each) and the names of a SysV or 64-bit
// map, into entries in the archive's pool; null with the error set.
quib_armap_entry* read_offsets_and_names(quib* archive, uint64_t n, uint32_t width, uint64_t string_size) {
  // The raw offsets sit in a temporary heap buffer freed on every path below; only entries and
  // names stay in the archive's pool.
  auto* offsets = static_cast<uint8_t*>(quib_heap_alloc(width * n));
  if (!offsets) return nullptr;
  char* strings = nullptr;
  quib_armap_entry* entries = nullptr;
  if (!read_exact(archive, offsets, width * n)) {
    set_error_keeping_system(QUIB_ERR_MALFORMED_ARCHIVE);
  } else if ((entries = alloc_armap(archive, n, string_size, &strings)) != nullptr) {
    if (read_exact(archive, strings, string_size)) {
      fill_entries(entries, n, offsets, width, strings, string_size);
    } else {
      // entries is the start of the alloc_armap block, so this also releases the name area.
      quib_pool_release(archive, entries);
      entries = nullptr;
      set_error_keeping_system(QUIB_ERR_MALFORMED_ARCHIVE);
    }
  }
  free(offsets);
  return entries;
}

bool finish_map(quib* archive, quib_archive_data* data, quib_armap_entry* entries, uint64_t count) {
  data->armap_entries = entries;
  data->armap_count = static_cast<uint32_t>(count);
  // The map has just been read to its end. Members begin at the next even position. The function
  // returns true so readers can end with it.
  data->first_member_position = even(quib_io_tell(archive));
  archive->has_armap = 1;
  return true;
}

// The SysV/COFF map: big-endian count, offsets, then the names.
bool read_coff_armap(quib* archive) {
  quib_archive_data* data = quib_archive_data_of(archive);
  // The target reads the map member's header, leaving the position at the map's data.
  quib_member_header* h = archive->target->read_member_header(archive);
  if (!h) return false;
  uint64_t size = h->parsed_size;
  free(h);
  uint8_t count_bytes[4];
  if (!read_exact(archive, count_bytes, 4)) {
    set_error_keeping_system(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  uint64_t n = quib_get_be32(count_bytes);
  uint64_t bound = quib_io_size_limit(archive);
  // The size must fit the file, hold the 4-byte count and hold n 4-byte offsets; the rest is the
  // name area. Example: size 28 with n 3 uses 4 + 12 bytes, leaving 12 bytes of names.
  if ((bound && bound < size) || size < 4 || size - 4 < 4 * n) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  if (bound && bound < 4 * n) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  // size - 4 - 4*n cannot underflow after the check above.
  quib_armap_entry* entries = read_offsets_and_names(archive, n, 4, size - 4 - 4 * n);
  if (!entries) return false;
  finish_map(archive, data, entries, n);
  // The names may end at an odd offset, so the read moves on from the even-rounded position where
  // the next header starts.
  if (quib_io_seek(archive, static_cast<int64_t>(data->first_member_position), SEEK_SET) != 0) return false;
  // A second map member (COFF's second linker member) is skipped.
  char raw[QUIB_AR_HEADER_SIZE];
  int64_t got = quib_io_read(raw, QUIB_AR_HEADER_SIZE, archive);
  // A second member also named "/" follows immediately.
  if (got == QUIB_AR_HEADER_SIZE && raw[0] == '/' && raw[1] == ' ') {
    uint64_t second = 0;
    // If its size field cannot be parsed, first_member_position stays just after the first map.
    if (parse_number(raw + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, 10, &second))
      data->first_member_position = even(data->first_member_position + second + QUIB_AR_HEADER_SIZE);
  }
  // The file position left by this peek is not relied on: _quib_read_extended_names begins by
  // seeking to first_member_position.
  return true;
}

}  // namespace

// ---- recognition ----

quib_cleanup _quib_archive_check_format(quib* file) {
  char magic[QUIB_AR_MAGIC_SIZE];
  if (!read_exact(file, magic, QUIB_AR_MAGIC_SIZE)) {
    set_error_keeping_system(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // Either magic is accepted; thin_archive records which one was seen, and later member opening
  // branches on it.
  file->thin_archive = memcmp(magic, QUIB_AR_THIN_MAGIC, QUIB_AR_MAGIC_SIZE) == 0;
  if (!file->thin_archive && memcmp(magic, QUIB_AR_MAGIC, QUIB_AR_MAGIC_SIZE) != 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The previous format data is kept so that a failed match leaves the file as this probe found
  // it.
  void* previous = file->format_data;
  auto* data = static_cast<quib_archive_data*>(quib_pool_zalloc(file, sizeof(quib_archive_data)));
  if (!data) return nullptr;
  // With neither a map nor a long-name table, members start right after the magic.
  data->first_member_position = QUIB_AR_MAGIC_SIZE;
  file->format_data = data;
  // A probe by another vector may have left the bit set.
  file->has_armap = 0;
  // The map is read first, because the long-name reader starts at the first_member_position the
  // map reader leaves. A failure of either is reported as the wrong format unless a host error is
  // already set.
  if (!file->target->read_armap(file) || !file->target->read_extended_names(file)) {
    set_error_keeping_system(QUIB_ERR_WRONG_FORMAT);
    quib_pool_release(file, data);
    file->format_data = previous;
    return nullptr;
  }
  if (file->target_defaulted && file->has_armap) {
    // Members of another format make this only a weak match.
    uint8_t saved = file->no_member_cache;
    // The probe member is opened outside the cache so that closing it right away leaves no entry
    // behind. The previous setting is restored afterwards.
    file->no_member_cache = 1;
    quib* first = quib_open_next_member(file, nullptr);
    file->no_member_cache = saved;
    if (first) {
      first->target_defaulted = 0;
      bool other = quib_format_check(first, QUIB_FORMAT_OBJECT) && first->target != file->target;
      quib_close_without_writing(first);
      // The archive is still reported as matched; only the error code records that its first
      // member belongs to another target.
      if (other) quib_set_error(QUIB_ERR_WRONG_OBJECT_FORMAT);
    }
  }
  return _quib_no_cleanup;
}

bool _quib_archive_may_accept(const quib_target*, std::span<const uint8_t> head) {
  // A quick test on the file's first bytes: true for either magic, false when fewer bytes than the
  // magic are given.
  return head.size() >= QUIB_AR_MAGIC_SIZE && (memcmp(head.data(), QUIB_AR_MAGIC, QUIB_AR_MAGIC_SIZE) == 0 ||
                                               memcmp(head.data(), QUIB_AR_THIN_MAGIC, QUIB_AR_MAGIC_SIZE) == 0);
}

bool _quib_make_empty_archive(quib* file) {
  // An archive being created gets zero-allocated format data with no map, names or cache.
  auto* data = static_cast<quib_archive_data*>(quib_pool_zalloc(file, sizeof(quib_archive_data)));
  if (!data) return false;
  file->format_data = data;
  return true;
}

// ---- symbol maps ----

bool _quib_read_armap(quib* archive) {
  char name[QUIB_AR_NAME_WIDTH];
  int64_t n = peek_name_field(archive, name);
  // Nothing after the magic means an archive without a map, which is still valid.
  if (n == 0) {
    archive->has_armap = 0;
    return true;
  }
  // A partial name field or a failed rewind is a failure.
  if (n != QUIB_AR_NAME_WIDTH) return false;
  // The first member's name picks the map form. Each reader then consumes that member itself,
  // header included.
  if (field_is(name, "__.SYMDEF") || field_is(name, "__.SYMDEF/")) return _quib_read_bsd_armap(archive);
  if (field_is(name, "/")) return read_coff_armap(archive);
  if (field_is(name, "/SYM64/")) return _quib_read_armap64(archive);
  // A BSD map can carry its name after the header as a 20-byte long name. The header and those 20
  // bytes are peeked, then the position is rewound so the BSD reader sees the header.
  if (field_is(name, "#1/20")) {
    char raw[QUIB_AR_HEADER_SIZE + 20];
    if (!read_exact(archive, raw, sizeof raw)) return false;
    if (quib_io_seek(archive, -static_cast<int64_t>(sizeof raw), SEEK_CUR) != 0) return false;
    if (memcmp(raw + QUIB_AR_HEADER_SIZE, "__.SYMDEF", 9) == 0) return _quib_read_bsd_armap(archive);
  }
  // Any other first member is an ordinary one, and the archive has no map.
  archive->has_armap = 0;
  return true;
}

bool _quib_read_bsd_armap(quib* archive) {
  quib_archive_data* data = quib_archive_data_of(archive);
  quib_member_header* h = archive->target->read_member_header(archive);
  if (!h) return false;
  uint64_t size = h->parsed_size;
  free(h);
  uint64_t bound = quib_io_size_limit(archive);
  // The map needs at least its two 4-byte length words.
  if (size < 8) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  if (bound && bound < size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  // One byte more, so that the last name always ends inside the block.
  auto* raw = static_cast<uint8_t*>(quib_pool_alloc(archive, size + 1));
  if (!raw) return false;
  raw[size] = 0;
  // On failure the block is released and the map cleared, so no entry is left pointing into freed
  // memory.
  auto fail = [&](quib_error code) {
    quib_set_error(code);
    data->armap_count = 0;
    data->armap_entries = nullptr;
    quib_pool_release(archive, raw);
    return false;
  };
  if (!read_exact(archive, raw, size)) {
    if (system_error_set()) return fail(QUIB_ERR_SYSTEM_CALL);
    return fail(QUIB_ERR_MALFORMED_ARCHIVE);
  }
  const quib_target* t = archive->target;
  // Read in the target's byte order. The first word is the byte length of the (name offset, file
  // position) pairs; after the pairs come a 4-byte length (skipped) and the names. Example: size
  // 40 and pair_bytes 16 give 2 entries, names at raw+24, string_size 16.
  uint64_t pair_bytes = t->header_get_u32(raw);
  // The pairs must fit beside the two length words and come in whole 8-byte pairs.
  if (pair_bytes > size - 8 || pair_bytes % 8 != 0) return fail(QUIB_ERR_WRONG_FORMAT);
  uint64_t n = pair_bytes / 8;
  auto* entries = static_cast<quib_armap_entry*>(quib_pool_alloc(archive, n * sizeof(quib_armap_entry)));
  if (!entries) return fail(QUIB_ERR_NO_MEMORY);
  const uint8_t* pairs = raw + 4;
  auto* strings = reinterpret_cast<char*>(raw + 4 + pair_bytes + 4);
  uint64_t string_size = size - pair_bytes - 8;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t name_offset = t->header_get_u32(pairs + 8 * i);
    // Each name offset must lie inside the name area; the byte at raw[size] ends the last name.
    if (name_offset >= string_size) return fail(QUIB_ERR_MALFORMED_ARCHIVE);
    entries[i].name = strings + name_offset;
    entries[i].file_position = t->header_get_u32(pairs + 8 * i + 4);
  }
  return finish_map(archive, data, entries, n);
}

bool _quib_read_armap64(quib* archive) {
  quib_archive_data* data = quib_archive_data_of(archive);
  char name[QUIB_AR_NAME_WIDTH];
  int64_t got = peek_name_field(archive, name);
  if (got == 0) {
    archive->has_armap = 0;
    return true;
  }
  if (got != QUIB_AR_NAME_WIDTH) return false;
  // A "/" map goes to _quib_read_armap, which for that name calls read_coff_armap.
  if (field_is(name, "/")) return _quib_read_armap(archive);
  if (!field_is(name, "/SYM64/")) {
    archive->has_armap = 0;
    return true;
  }
  auto malformed = [&]() {
    set_error_keeping_system(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  };
  quib_member_header* h = archive->target->read_member_header(archive);
  if (!h) return false;
  uint64_t size = h->parsed_size;
  free(h);
  uint64_t bound = quib_io_size_limit(archive);
  if (bound && bound < size) return malformed();
  uint8_t count_bytes[8];
  // Needs the 8-byte count word.
  if (size < 8 || !read_exact(archive, count_bytes, 8)) return malformed();
  uint64_t n = quib_get_be64(count_bytes);
  // Capping n keeps 8*n from overflowing, and the offsets must fit behind the count; the rest of
  // the member holds the names.
  if (n >= (uint64_t{1} << 60) || 8 * n > size - 8) return malformed();
  quib_armap_entry* entries = read_offsets_and_names(archive, n, 8, size - 8 * n - 8);
  // Reported as malformed unless a host failure is already recorded.
  if (!entries) return malformed();
  return finish_map(archive, data, entries, n);
}

std::span<const quib_armap_entry> quib_archive_symbol_map(const quib* archive) {
  quib_archive_data* data = archive->format == QUIB_FORMAT_ARCHIVE ? quib_archive_data_of(archive) : nullptr;
  // Returns an empty span for a non-archive, a map-less archive or a map with no entries.
  if (!archive->has_armap || !data || !data->armap_entries) return {};
  return {data->armap_entries, data->armap_count};
}

uint32_t quib_armap_next_entry(quib* archive, uint32_t previous, quib_armap_entry** entry) {
  // The format is checked before the archive's format data is looked up.
  quib_archive_data* data = archive->format == QUIB_FORMAT_ARCHIVE ? quib_archive_data_of(archive) : nullptr;
  if (!archive->has_armap || !data) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return QUIB_ARMAP_NO_INDEX;
  }
  uint32_t next = previous + 1;  // the all-ones index wraps to 0
  // With armap_count 2, the calls go: all-ones gives 0, 0 gives 1, and 1 gives
  // QUIB_ARMAP_NO_INDEX.
  if (next >= data->armap_count) return QUIB_ARMAP_NO_INDEX;
  if (entry) *entry = &data->armap_entries[next];
  return next;
}

// ---- long names ----

bool _quib_read_extended_names(quib* archive) {
  quib_archive_data* data = quib_archive_data_of(archive);
  // The table, if any, is the first member after the map, and first_member_position points there.
  if (quib_io_seek(archive, static_cast<int64_t>(data->first_member_position), SEEK_SET) != 0) return false;
  char name[QUIB_AR_NAME_WIDTH];
  int64_t got = peek_name_field(archive, name);
  if (got < 0) return false;
  // An empty or partial field at that point is treated as no table and is not an error.
  if (got < QUIB_AR_NAME_WIDTH) return true;
  // Both table spellings are accepted; any other name means members start here and no long names
  // exist.
  if (!field_is(name, "ARFILENAMES/") && !field_is(name, "//")) {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return true;
  }
  quib_member_header* h = archive->target->read_member_header(archive);
  if (!h) return false;
  uint64_t size = h->parsed_size;
  free(h);
  uint64_t bound = quib_io_size_limit(archive);
  // The +1 below would overflow at UINT64_MAX.
  if (size == UINT64_MAX || (bound && size > bound)) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  auto* table = static_cast<char*>(quib_pool_alloc(archive, size + 1));
  if (!table) return false;
  if (!read_exact(archive, table, size)) {
    set_error_keeping_system(QUIB_ERR_MALFORMED_ARCHIVE);
    quib_pool_release(archive, table);
    return false;
  }
  table[size] = '\0';
  // Each name is cut at its trailing '/', or at the newline when there is none, so header offsets
  // yield C strings: "foo.o/\nbar.o/\n" becomes "foo.o\0\nbar.o\0\n". Backslashes become slashes.
  for (uint64_t i = 0; i < size; i++) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  data->long_names = table;
  data->long_names_size = size;
  // Ordinary members start at the even position after the table.
  data->first_member_position = even(quib_io_tell(archive));
  return true;
}

// ---- member headers ----

quib_member_header* _quib_read_ar_header(quib* archive) { return _quib_read_ar_header_with_magic(archive, nullptr); }

quib_member_header* _quib_read_ar_header_with_magic(quib* archive, const char* alternative_magic) {
  char raw[QUIB_AR_HEADER_SIZE];
  // A short read here is the usual end of iteration, so it reports QUIB_ERR_NO_MORE_ARCHIVED_FILES
  // unless a host error is set.
  if (!read_exact(archive, raw, QUIB_AR_HEADER_SIZE)) {
    set_error_keeping_system(QUIB_ERR_NO_MORE_ARCHIVED_FILES);
    return nullptr;
  }
  const char* fmag = raw + QUIB_AR_FMAG;
  // The header's two terminator bytes must match; a caller may pass another two-byte magic.
  if (memcmp(fmag, alternative_magic ? alternative_magic : QUIB_AR_END_MAGIC, 2) != 0) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  uint64_t size = 0;
  if (!parse_size_field(raw + QUIB_AR_SIZE, QUIB_AR_SIZE_WIDTH, &size)) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  quib_archive_data* data = quib_archive_data_of(archive);
  // Plain names are scanned only up to the target's limit, capped at the field width.
  uint32_t max_name = archive->target->member_name_max;
  if (max_name > QUIB_AR_NAME_WIDTH) max_name = QUIB_AR_NAME_WIDTH;
  const char* field = raw + QUIB_AR_NAME;
  const char* field_end = field + QUIB_AR_NAME_WIDTH;

  // In the "#1/N" form, N name bytes follow the header and are counted in its size field, so they
  // are read here and subtracted. Size 120 with "#1/20" gives parsed_size 100 and extra_size 20.
  if (memcmp(field, "#1/", 3) == 0 && field[3] >= '0' && field[3] <= '9') {
    uint64_t length = 0;
    const char* end = nullptr;
    uint64_t bound = quib_io_size_limit(archive);
    // The name length must fit inside the member and the file.
    if (!parse_digits(field + 3, field_end, &length, &end) || length > size || (bound && length > bound)) {
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    quib_member_header* h = new_header_record(raw, length);
    if (!h) return nullptr;
    if (!read_exact(archive, name_buffer(h), length)) {
      free(h);
      set_error_keeping_system(QUIB_ERR_NO_MORE_ARCHIVED_FILES);
      return nullptr;
    }
    name_buffer(h)[length] = '\0';
    h->member_name = name_buffer(h);
    h->parsed_size = size - length;
    h->extra_size = length;
    return h;
  }

  // A reference into the long-name table: a leading '/', or a leading blank with no '/' within
  // max_name. Without a table, such fields fall through to a plain name.
  bool table_form = field[0] == '/' || (field[0] == ' ' && !memchr(field, '/', max_name));
  if (table_form && data && data->long_names) {
    uint64_t offset = 0, origin = 0;
    const char* end = nullptr;
    // The offset must lie inside the table.
    if (!parse_digits(field + 1, field_end, &offset, &end) || offset >= data->long_names_size) {
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    // In a thin archive, "/N:M" also gives M, the member's header position inside a nested
    // archive, kept as origin.
    if (archive->thin_archive && end < field_end && *end == ':' && !parse_digits(end + 1, field_end, &origin, &end)) {
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    quib_member_header* h = new_header_record(raw, 0);
    if (!h) return nullptr;
    // The name points into the shared table rather than being copied, which is why no name room
    // was reserved.
    h->member_name = data->long_names + offset;
    h->parsed_size = size;
    h->origin = origin;
    return h;
  }

  // A plain name ends at the first NUL, else at the first '/', else at the first blank, else after
  // max_name bytes: "foo.o/" followed by blanks gives "foo.o".
  const void* stop = memchr(field, '\0', max_name);
  if (!stop) stop = memchr(field, '/', max_name);
  if (!stop) stop = memchr(field, ' ', max_name);
  uint64_t length = stop ? static_cast<const char*>(stop) - field : max_name;
  quib_member_header* h = new_header_record(raw, length);
  if (!h) return nullptr;
  memcpy(name_buffer(h), field, length);
  name_buffer(h)[length] = '\0';
  h->member_name = name_buffer(h);
  h->parsed_size = size;
  return h;
}

// ---- the member cache ----

quib* _quib_member_cache_lookup(quib* archive, uint64_t position) {
  quib_archive_data* data = quib_archive_data_of(archive);
  if (!data || !data->member_cache) return nullptr;
  quib_member_cache_entry key{position, nullptr};
  auto* found = static_cast<quib_member_cache_entry*>(open_hashtab_find(data->member_cache, &key));
  if (!found) return nullptr;
  // On a hit, no_export is refreshed from the archive, just as a fresh open in
  // _quib_get_member_at_pos sets it.
  found->member->no_export = archive->no_export;
  return found->member;
}

bool _quib_member_cache_add(quib* archive, uint64_t position, quib* member) {
  quib_archive_data* data = quib_archive_data_of(archive);
  if (!data) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (!data->member_cache) {
    data->member_cache = open_hashtab_create_unchecked(member_cache_slots, cache_hash, cache_equal, nullptr);
    if (!data->member_cache) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return false;
    }
  }
  // The entry lives in the archive's pool, as long as the archive.
  auto* entry = static_cast<quib_member_cache_entry*>(quib_pool_alloc(archive, sizeof(quib_member_cache_entry)));
  if (!entry) return false;
  *entry = quib_member_cache_entry{position, member};
  void** slot = open_hashtab_find_slot(data->member_cache, entry, OPEN_HASHTAB_INSERT);
  if (!slot) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  *slot = entry;
  // The member's header records its cache and key, so closing the member can remove its entry
  // through _quib_unlink_from_archive_cache.
  if (member->member_header) {
    member->member_header->parent_cache = data->member_cache;
    member->member_header->cache_key = position;
  }
  return true;
}

void _quib_unlink_from_archive_cache(quib* member) {
  quib_member_header* h = member->member_header;
  // Members that were never cached, and files without a member header, are left alone.
  if (!h || !h->parent_cache) return;
  auto* cache = static_cast<open_hashtab*>(h->parent_cache);
  quib_member_cache_entry key{h->cache_key, nullptr};
  void** slot = open_hashtab_find_slot(cache, &key, OPEN_HASHTAB_NO_INSERT);
  if (slot) {
    quib_assert(static_cast<quib_member_cache_entry*>(*slot)->member == member);
    open_hashtab_clear_slot(cache, slot);
  }
  // Resetting both fields makes a second call do nothing.
  h->parent_cache = nullptr;
  h->cache_key = 0;
}

// ---- opening members ----

const char* _quib_archive_dir_join(quib* archive, const char* name) {
  // Relative thin-archive member names are resolved against the archive's directory: "lib/x.a"
  // with "a.o" gives "lib/a.o". When the archive name has no directory part, name is returned
  // unchanged.
  const char* archive_name = archive->name ? archive->name : "";
  const char* base = path_basename(archive_name);
  size_t dir_len = static_cast<size_t>(base - archive_name);
  if (dir_len == 0) return name;
  size_t name_len = strlen(name);
  auto* joined = static_cast<char*>(quib_pool_alloc(archive, dir_len + name_len + 1));
  if (!joined) return nullptr;
  memcpy(joined, archive_name, dir_len);
  memcpy(joined + dir_len, name, name_len + 1);
  return joined;
}

quib* _quib_archive_member_shell(quib* archive) { return _quib_new_contained_object(archive); }

namespace {

// These compression flags are copied from an archive onto each member it opens.
constexpr uint32_t inherited_flags = QUIB_F_COMPRESS | QUIB_F_DECOMPRESS | QUIB_F_COMPRESS_GABI;

bool is_absolute_name(const char* name) {
  // A name counts as absolute when it starts with '/' or '\', or has a drive-letter form such as
  // "C:".
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

const char* member_target_name(quib* archive) {
  // A defaulted target is not forced on members; nullptr leaves the choice to
  // quib_open_for_reading.
  return archive->target_defaulted || !archive->target ? nullptr : archive->target->name;
}

// Whether path is a thin archive already on the chain of archives being
// opened (compared by device and inode, so that another spelling of the same
// file is found): opening it again would recurse without end, as two thin
// archives that name each other's members do.
bool on_thin_chain(quib* archive, const char* path) {
  host_file_info wanted{};
  // If path cannot be stat'ed, only the name comparison can find it on the chain.
  bool known = host_stat_info(path, &wanted);
  for (quib* c = archive; c; c = c->container) {
    if (!c->thin_archive || !c->name) continue;
    if (filename_compare(path, c->name) == 0) return true;
    host_file_info info{};
    if (known && host_stat_info(c->name, &info) && info.device == wanted.device && info.inode == wanted.inode)
      return true;
  }
  return false;
}

// A member of a nested archive that a thin archive names as /N:M.
quib* open_nested_member(quib* archive, const char* path, uint64_t origin, quib_link_context* link) {
  // A thin archive that names itself as a nested archive is rejected.
  if (archive->name && filename_compare(path, archive->name) == 0) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  quib* nested = nullptr;
  // Nested archives already opened are reused, found by name.
  for (quib* n = archive->nested_archives; n; n = n->next_member)
    if (n->name && filename_compare(n->name, path) == 0) {
      nested = n;
      break;
    }
  if (!nested) {
    if (on_thin_chain(archive, path)) {
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    nested = quib_open_for_reading(path, member_target_name(archive));
    if (!nested) return nullptr;
    nested->lto_output = archive->lto_output;
    nested->no_export = archive->no_export;
    // The nested archive is linked in before its format check, so closing the parent closes it
    // even when the check fails.
    nested->container = archive;
    nested->next_member = archive->nested_archives;
    archive->nested_archives = nested;
    if (!quib_format_check(nested, QUIB_FORMAT_ARCHIVE)) return nullptr;
  } else if (nested->format != QUIB_FORMAT_ARCHIVE) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  // The position after this header becomes member_offset, which _quib_open_next_member_generic
  // uses as the next header's position in a thin archive.
  uint64_t here = quib_io_tell(archive);
  // The member is found through the nested archive's own cache, not this archive's.
  quib* member = _quib_get_member_at_pos(nested, origin, link);
  if (!member) return nullptr;
  member->member_offset = here;
  member->flags |= archive->flags & inherited_flags;
  return member;
}

}  // namespace

quib* _quib_open_member_at_pos(quib* archive, uint64_t position, quib_link_context* link) {
  if (quib_io_seek(archive, static_cast<int64_t>(position), SEEK_SET) != 0) return nullptr;
  quib_member_header* h = archive->target->read_member_header(archive);
  if (!h) return nullptr;
  quib* member = nullptr;
  if (archive->thin_archive) {
    const char* path = h->member_name;
    // A relative name is joined to the archive's directory; a null result means the pool
    // allocation failed.
    if (!is_absolute_name(path)) path = _quib_archive_dir_join(archive, path);
    if (!path) {
      free(h);
      return nullptr;
    }
    if (h->origin > 0) {
      uint64_t origin = h->origin;
      free(h);
      // The "/N:M" form: the member comes from a nested archive and is not added to this archive's
      // cache.
      return open_nested_member(archive, path, origin, link);
    }
    // A thin archive stores no member data, so the next header starts right after this one.
    uint64_t here = quib_io_tell(archive);
    // Clearing the error first tells a failed open that set no code (reported as malformed) from a
    // host failure, which is also reported through the link context.
    quib_set_error(QUIB_ERR_NONE);
    member = quib_open_for_reading(path, member_target_name(archive));
    if (!member) {
      if (quib_error_code() == QUIB_ERR_NONE) {
        quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      } else if (system_error_set()) {
        quib_link_error_message(link, "%F%P: %pB(%s): error opening thin archive member: %E\n", archive, path);
      }
      free(h);
      return nullptr;
    }
    member->lto_output = archive->lto_output;
    member->no_export = archive->no_export;
    member->container = archive;
    member->member_offset = here;
    // A thin member is a file of its own, so its data starts at offset 0.
    member->origin = 0;
  } else {
    // A normal archive holds its members' data: a size running past the end
    // of the archive would read whatever follows (the symbol maps check their
    // own sizes).
    uint64_t bound = quib_io_size_limit(archive);
    uint64_t here = quib_io_tell(archive);
    if (bound && (here > bound || h->parsed_size > bound - here)) {
      free(h);
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    member = _quib_new_contained_object(archive);
    if (!member) {
      free(h);
      return nullptr;
    }
    // The member's data starts right after its header; member_offset and origin both mark that
    // spot.
    member->member_offset = quib_io_tell(archive);
    member->origin = member->member_offset;
    member->member_header = h;  // from here the member owns the record
    // The member already owns h, so closing it on failure also disposes of the header record.
    if (!quib_file_name_set(member, h->member_name)) {
      quib_close_without_writing(member);
      return nullptr;
    }
  }
  member->member_header = h;
  member->flags |= archive->flags & inherited_flags;
  member->linker_input = archive->linker_input;
  // The cache key is the header position, which is what _quib_get_member_at_pos looks up. If
  // adding fails, the member is closed and the open fails.
  if (!archive->no_member_cache && !_quib_member_cache_add(archive, position, member)) {
    quib_close_without_writing(member);
    return nullptr;
  }
  return member;
}

quib* _quib_get_member_at_pos(quib* archive, uint64_t position, quib_link_context* link) {
  // Opening the same position twice returns the same member while it stays cached.
  quib* cached = _quib_member_cache_lookup(archive, position);
  if (cached) return cached;
  quib* member = _quib_open_member_at_pos(archive, position, link);
  if (member) member->no_export = archive->no_export;
  return member;
}

quib* _quib_open_next_member_generic(quib* archive, quib* previous) {
  quib_archive_data* data = quib_archive_data_of(archive);
  if (!data) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  uint64_t position;
  // The first member follows the map and the long-name table.
  if (!previous) {
    position = data->first_member_position;
  } else if (archive->thin_archive) {
    position = previous->member_offset;
  } else {
    // The next header follows the previous member's data, rounded up to even: member_offset 68
    // with size 5 gives 73, then 74.
    uint64_t size = previous->member_header ? previous->member_header->parsed_size : 0;
    position = previous->member_offset + size;
    if (position < previous->member_offset || position == UINT64_MAX) {
      quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    position = even(position);
  }
  return _quib_get_member_at_pos(archive, position, nullptr);
}

quib* quib_open_next_member(quib* archive, quib* previous) {
  // Writable archives and non-archives cannot be iterated; iteration goes through the target's
  // hook.
  if (archive->format != QUIB_FORMAT_ARCHIVE || archive->direction == QUIB_DIR_WRITE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->open_next_member(archive, previous);
}

quib* _quib_member_at_armap_index(quib* archive, uint64_t index) {
  quib_archive_data* data = quib_archive_data_of(archive);
  // The index must fall within the symbol map; the entry's file position names the member's
  // header.
  if (!data || index >= data->armap_count) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return _quib_get_member_at_pos(archive, data->armap_entries[index].file_position, nullptr);
}

quib* _quib_noarchive_open_next_member(quib*, quib*) {
  // Hook for formats that have no members.
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

quib* _quib_noarchive_member_at_index(quib*, uint64_t) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

int _quib_stat_member(quib* member, quib_stat* result) {
  quib_member_header* h = member->member_header;
  if (!h) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  uint64_t date, owner, group, mode;
  // The fields are parsed from the stored raw header, the mode in octal ("100644" gives 0100644).
  // Any unparsable field returns -1 without setting an error.
  if (!parse_number(h->raw + QUIB_AR_DATE, QUIB_AR_DATE_WIDTH, 10, &date) ||
      !parse_number(h->raw + QUIB_AR_OWNER, QUIB_AR_OWNER_WIDTH, 10, &owner) ||
      !parse_number(h->raw + QUIB_AR_GROUP, QUIB_AR_GROUP_WIDTH, 10, &group) ||
      !parse_number(h->raw + QUIB_AR_MODE, QUIB_AR_MODE_WIDTH, 8, &mode))
    return -1;
  result->mtime = static_cast<int64_t>(date);
  result->owner = static_cast<uint32_t>(owner);
  result->group = static_cast<uint32_t>(group);
  result->mode = static_cast<uint32_t>(mode);
  result->size = h->parsed_size;
  return 0;
}

// ---- closing ----

namespace {

int close_cached_member(void** slot, void*) {
  quib* member = static_cast<quib_member_cache_entry*>(*slot)->member;
  // The cache goes as a whole; the member need not take itself out.
  if (member->member_header) member->member_header->parent_cache = nullptr;
  quib_close_without_writing(member);
  return 1;
}

}  // namespace

bool _quib_archive_close_and_cleanup(quib* file) {
  quib_archive_data* data = quib_archive_data_of(file);
  if (file->format == QUIB_FORMAT_ARCHIVE && (file->direction & QUIB_DIR_READ) && data) {
    // Nested archives are closed first; next is saved before each close.
    for (quib* nested = file->nested_archives; nested;) {
      quib* next = nested->next_member;
      quib_close_file(nested);
      nested = next;
    }
    file->nested_archives = nullptr;
    if (data->member_cache) {
      // Each cached member is closed, then the table itself is destroyed.
      open_hashtab_walk(data->member_cache, close_cached_member, nullptr);
      open_hashtab_destroy(data->member_cache);
      data->member_cache = nullptr;
    }
    if (file->shared_fd > 0) {
      host_close(file->shared_fd);
      file->shared_fd = -1;
    }
  }
  // Any file that is itself a cached member also takes itself out of its parent's cache, whatever
  // its own format.
  _quib_unlink_from_archive_cache(file);
  return true;
}
