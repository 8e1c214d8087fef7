// CTF archives: writing several named dicts into one file or buffer, opening
// a section that holds one dict or an archive behind one handle, member
// lookup by name through a cache, iteration, and symbol lookup across members.
// Every count, offset and length of an archive is checked once, at open.
#include "dorvel/ctf-impl.h"
#include "quib/core/byteorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// ---------------------------------------------------------------- writing

namespace {
// Where an archive is written: a file descriptor, or memory for the link's
// own output.  Both hold the same bytes at the end.
struct arc_sink {
  // Descriptor used for the system calls; it matters only when memory is null.
  int fd = -1;
  // When set, every write, seek and tell works on this buffer and the descriptor is ignored.
  std::vector<unsigned char>* memory = nullptr;
  // Offset of the next write into memory; the descriptor path uses the file's own offset instead.
  uint64_t position = 0;

  // 0, or a system error number.
  int write_all(const void* data, size_t size) {
    // Grows the buffer to position + size and writes at position. A write after seeking back
    // overwrites earlier bytes, which is how the length words and the header are patched in. A
    // write after seeking past the end leaves the gap zero-filled, because resize
    // value-initialises new bytes.
    if (memory) {
      if (memory->size() < position + size) memory->resize(position + size);
      memcpy(memory->data() + position, data, size);
      position += size;
      return 0;
    }
    const char* p = static_cast<const char*>(data);
    // write may store only part of the data, so this loops until all of it is written. EINTR is
    // retried, and a return of 0 is reported as EIO so the loop cannot spin forever.
    while (size) {
      ssize_t n = write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }
  int seek(uint64_t to) {
    // Only the position moves; the buffer grows at the next write_all.
    if (memory) {
      position = to;
      return 0;
    }
    return lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0 ? errno : 0;
  }
  // The current position, or -1 with errno set.
  int64_t tell() {
    if (memory) return static_cast<int64_t>(position);
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
  }
};

// One index record. name_offset points into the name table. member_offset is counted from the
// start of the members area, which begins right after the index, so the first member written has
// offset 0.
struct arc_entry {
  uint64_t name_offset;
  uint64_t member_offset;
};
}  // namespace

// Sort comparator for the index: orders entries by the name strings they point to, with the name
// table base passed in as the context.
static int compare_entries(const void* a, const void* b, void* names) {
  const char* table = static_cast<const char*>(names);
  return strcmp(table + static_cast<const arc_entry*>(a)->name_offset,
                table + static_cast<const arc_entry*>(b)->name_offset);
}

// Records the message against the first dict, or against none when there are no dicts, and hands
// back the code so callers can return it directly.
static int arc_fail(ctf_dict** dicts, size_t count, int code, const char* text) {
  ctf_record_diagnostic(count ? dicts[0] : nullptr, 0, code, "%s", text);
  return code;
}

// Layout written: first a header and an index, which are reserved up front. Then each member as an
// 8-byte little-endian length followed by the serialized dict, padded with zeros to a multiple of
// 8. Then the name table. The header is written last, once every offset is known.
static int arc_write(arc_sink& sink, ctf_dict** dicts, size_t count, const char** names, size_t threshold) {
  // The header is followed by one index entry per dict, so with three dicts the members start at
  // CTF_ARCHIVE_HEADER_SIZE + 3 * CTF_ARCHIVE_ENTRY_SIZE.
  uint64_t header_size = CTF_ARCHIVE_HEADER_SIZE + CTF_ARCHIVE_ENTRY_SIZE * uint64_t{count};
  ctf_debug_printf("Writing CTF archive with %lu files\n", static_cast<unsigned long>(count));
  ctf_debug_printf("headersz is %lu\n", static_cast<unsigned long>(header_size));

  unsigned char zero = 0;
  // Writing one zero byte at the last index position reserves the whole header, so the first
  // member lands right after it. For a descriptor, errno explains the failure; it was cleared
  // beforehand, so EIO stands in when nothing set it.
  if (sink.seek(header_size - 1) != 0 || sink.write_all(&zero, 1) != 0)
    return arc_fail(dicts, count, errno ? errno : EIO, "ctf_arc_write(): cannot extend file while writing");

  std::vector<unsigned char> header(header_size, 0);
  quib_put_le64(CTF_ARCHIVE_MAGIC, header.data());
  // Header word layout: 0 holds the magic, 8 the data model taken from the first dict (0 for an
  // empty archive), 16 the count, 24 the name table offset (filled in later) and 32 the start of
  // the members.
  quib_put_le64(count ? static_cast<uint64_t>(ctf_get_data_model(dicts[0])) : 0, header.data() + 8);
  quib_put_le64(count, header.data() + 16);
  quib_put_le64(header_size, header.data() + 32);

  size_t names_size = 0;
  for (size_t i = 0; i < count; i++) names_size += strlen(names[i]) + 1;
  // Sized at least one byte so that data() is usable even when there are no dicts.
  std::vector<char> name_table(names_size ? names_size : 1);
  std::vector<arc_entry> entries(count);

  uint64_t name_at = 0;
  for (size_t i = 0; i < count; i++) {
    size_t len = strlen(names[i]) + 1;
    memcpy(name_table.data() + name_at, names[i], len);
    // Each dict is serialized before its bytes are requested; a failure aborts the whole archive.
    if (ctf_dict_serialize(dicts[i]) < 0)
      return arc_fail(dicts, count, ctf_last_error(dicts[i]), "ctf_arc_write(): cannot write CTF file to archive");
    int64_t start = sink.tell();
    if (start < 0)
      return arc_fail(dicts, count, errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Placeholder for the member length, overwritten once the member's end is known.
    unsigned char length[8] = {};
    if (int err = sink.write_all(length, 8))
      return arc_fail(dicts, count, err, "ctf_arc_write(): cannot write CTF file to archive");
    // The body decides: compressed above the threshold, stored as it is otherwise.
    size_t dict_size = 0;
    // ctf_write_mem gets a limit of 0 when the body is larger than the threshold, and the largest
    // size_t otherwise. A body exactly equal to the threshold therefore takes the second path.
    size_t limit = dicts[i]->ctf_body_size > threshold ? 0 : static_cast<size_t>(-1);
    // Freed also when writing to memory runs out of it.
    std::unique_ptr<unsigned char, void (*)(void*)> bytes(ctf_write_mem(dicts[i], &dict_size, limit), free);
    if (!bytes)
      return arc_fail(dicts, count, ctf_last_error(dicts[i]), "ctf_arc_write(): cannot write CTF file to archive");
    // The buffer is released before the error is examined, so it is freed on both outcomes.
    int err = sink.write_all(bytes.get(), dict_size);
    bytes.reset();
    if (err) {
      ctf_set_errno(dicts[i], err);
      ctf_record_diagnostic(dicts[i], 0, err, "ctf_compress_write: error writing");
      return arc_fail(dicts, count, err, "ctf_arc_write(): cannot write CTF file to archive");
    }
    int64_t end = sink.tell();
    if (end < 0)
      return arc_fail(dicts, count, errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    // The length counts the 8-byte length word itself: a 100-byte dict gives 108. Readers subtract
    // 8 to get the dict size back.
    quib_put_le64(static_cast<uint64_t>(end - start), length);
    // Back-patches the length at the member's start. The seek to end below restores the write
    // position.
    if ((err = sink.seek(static_cast<uint64_t>(start))) != 0 || (err = sink.write_all(length, 8)) != 0)
      return arc_fail(dicts, count, err, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Rounds up to a multiple of 8. For example, an end at 83 gives 88, so 5 zero bytes are
    // written; an end at 88 writes none.
    uint64_t next = (static_cast<uint64_t>(end) + 7) & ~uint64_t{7};
    // The gap up to the next member is zero bytes, also at the very end.
    if ((err = sink.seek(static_cast<uint64_t>(end))) != 0 ||
        (next > static_cast<uint64_t>(end) &&
         (err = sink.write_all(std::vector<unsigned char>(next - static_cast<uint64_t>(end), 0).data(),
                               next - static_cast<uint64_t>(end))) != 0))
      return arc_fail(dicts, count, err, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Stored relative to the members area, matching the offset kept at header word 32.
    entries[i] = {name_at, static_cast<uint64_t>(start) - header_size};
    name_at += len;
  }

  // The index is sorted by name so find_member can binary-search it. The name table keeps the
  // callers' order; entries only point into it.
  ctf_qsort_with_context(entries.data(), count, sizeof(arc_entry), compare_entries, name_table.data());
  for (size_t i = 0; i < count; i++) {
    quib_put_le64(entries[i].name_offset, header.data() + CTF_ARCHIVE_HEADER_SIZE + CTF_ARCHIVE_ENTRY_SIZE * i);
    quib_put_le64(entries[i].member_offset, header.data() + CTF_ARCHIVE_HEADER_SIZE + CTF_ARCHIVE_ENTRY_SIZE * i + 8);
  }

  // The name table follows the last member's padding. Its absolute offset goes into header word
  // 24.
  int64_t names_at = sink.tell();
  if (names_at < 0)
    return arc_fail(dicts, count, errno, "ctf_arc_write(): cannot get current file position in archive");
  quib_put_le64(static_cast<uint64_t>(names_at), header.data() + 24);
  if (int err = sink.write_all(name_table.data(), names_size))
    return arc_fail(dicts, count, err, "ctf_arc_write(): cannot write name table to archive");
  // The header is written last, at offset 0, over the zero-filled reservation, so it includes the
  // sorted index and the name table offset.
  if (int err = sink.seek(0))
    return arc_fail(dicts, count, err, "ctf_arc_write(): cannot seek to the start of the archive");
  if (int err = sink.write_all(header.data(), header.size()))
    return arc_fail(dicts, count, err, "ctf_arc_write(): cannot write the archive header");
  return 0;
}

// arc_write seeks to absolute offsets, so the archive starts at offset 0 of the descriptor
// whatever its current position. errno is cleared so arc_write can tell an unset errno from a real
// one.
int ctf_arc_write_descriptor(int fd, ctf_dict** dicts, size_t count, const char** names, size_t threshold) {
  arc_sink sink;
  sink.fd = fd;
  errno = 0;
  return arc_write(sink, dicts, count, names, threshold);
}

// The link's archive, assembled in memory.
int ctf_arc_write_memory(std::vector<unsigned char>* out, ctf_dict** dicts, size_t count, const char** names,
                         size_t threshold) {
  arc_sink sink;
  sink.memory = out;
  errno = 0;
  return arc_write(sink, dicts, count, names, threshold);
}

// Creates or truncates the file. On any failure, including a failed close when nothing earlier had
// failed, the partial file is removed and the error is returned.
int ctf_arc_write(const char* path, ctf_dict** dicts, size_t count, const char** names, size_t threshold) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    int err = errno;
    ctf_record_diagnostic(count ? dicts[0] : nullptr, 0, err, "ctf_arc_write(): cannot create %s", path);
    return err;
  }
  int err = ctf_arc_write_descriptor(fd, dicts, count, names, threshold);
  if (close(fd) < 0 && !err) {
    err = errno;
    ctf_record_diagnostic(count ? dicts[0] : nullptr, 0, err, "ctf_arc_write(): cannot close after writing to archive");
  }
  if (err) unlink(path);
  return err;
}

// ---------------------------------------------------------------- checking

static bool has_archive_magic(const void* data, uint64_t size) {
  // Needs more than the 8 magic bytes. It checks the magic only; check_archive does the rest.
  return data && size > 8 && quib_get_le64(static_cast<const unsigned char*>(data)) == CTF_ARCHIVE_MAGIC;
}

namespace {
// Header values already validated by check_archive against the buffer's size.
struct arc_layout {
  uint64_t count;
  uint64_t names_offset;
  uint64_t members_offset;
};
}  // namespace

// Reads word 0 (name offset) or word 1 (member offset) of index entry i. There is no bounds check;
// callers keep i below a count that check_archive accepted.
static uint64_t entry_word(const unsigned char* a, uint64_t i, int which) {
  return quib_get_le64(a + CTF_ARCHIVE_HEADER_SIZE + CTF_ARCHIVE_ENTRY_SIZE * i + 8 * uint64_t(which));
}

// Checks the header, every index entry, its name and its member against the
// bytes present, so that nothing later reads outside them.
static bool check_archive(const unsigned char* a, uint64_t size, arc_layout* out) {
  // Rejects buffers too short for the header or lacking the magic, before any other header word is
  // read.
  if (size < CTF_ARCHIVE_HEADER_SIZE || quib_get_le64(a) != CTF_ARCHIVE_MAGIC) return false;
  uint64_t count = quib_get_le64(a + 16);
  uint64_t names = quib_get_le64(a + 24);
  uint64_t members = quib_get_le64(a + 32);
  // Written as a division so that count * CTF_ARCHIVE_ENTRY_SIZE cannot overflow for a huge stored
  // count.
  if (count > (size - CTF_ARCHIVE_HEADER_SIZE) / CTF_ARCHIVE_ENTRY_SIZE) return false;
  // Members must start after the index and no later than the end of the buffer.
  if (members < CTF_ARCHIVE_HEADER_SIZE + CTF_ARCHIVE_ENTRY_SIZE * count || members > size) return false;
  if (names > size) return false;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t name = entry_word(a, i, 0);
    uint64_t member = entry_word(a, i, 1);
    // The name offset must lie inside the bytes after the name table start, and a NUL must occur
    // before the end, so every name read later is terminated.
    if (name >= size - names || !memchr(a + names + name, 0, size - names - name)) return false;
    // Leaves room for the member's 8-byte length word; both tests are written as subtractions so
    // they cannot wrap.
    if (member > size - members || size - members - member < 8) return false;
    uint64_t length = quib_get_le64(a + members + member);
    // The stored length includes its own 8 bytes and must fit in what remains. This is why a
    // member's dict size, length − 8, never underflows.
    if (length < 8 || length > size - members - member) return false;
  }
  *out = {count, names, members};
  return true;
}

// Pointer into the archive bytes themselves. It stays valid only as long as those bytes do.
static const char* entry_name(const ctf_archive_handle* h, uint64_t i) {
  return reinterpret_cast<const char*>(h->archive + h->names_offset + entry_word(h->archive, i, 0));
}

// ---------------------------------------------------------------- handles

static void copy_view(ctf_section_view* to, const ctf_section_view* from) {
  // A missing view becomes all zeros, so a null cts_name later marks the section as absent.
  if (from)
    *to = *from;
  else
    *to = ctf_section_view{};
}

// Takes ownership of its input even on failure: an owned archive buffer is freed and a single dict
// is closed. The caller therefore must not release either after calling this.
ctf_archive_handle* ctf_archive_handle_new(int is_archive, int owns_archive, const unsigned char* archive,
                                           uint64_t archive_size, ctf_dict* dict, const ctf_section_view* symbols,
                                           const ctf_section_view* strings, int* error_out) {
  ctf_archive_handle* h = static_cast<ctf_archive_handle*>(calloc(1, sizeof(ctf_archive_handle)));
  arc_layout layout{};
  bool bad_archive = is_archive && !check_archive(archive, archive_size, &layout);
  if (!h || bad_archive) {
    free(h);
    // A buffer that is not owned is left alone; a single dict is always closed.
    if (is_archive && owns_archive) free(const_cast<unsigned char*>(archive));
    if (!is_archive) ctf_dict_close(dict);
    return static_cast<ctf_archive_handle*>(
        ctf_set_open_error(error_out, bad_archive ? CTF_ERR_CORRUPT : CTF_SYS_ENOMEM));
  }
  h->is_archive = is_archive;
  h->owns_archive = owns_archive;
  // −1 means no symbol byte order has been chosen. Members then open little-endian, and none is
  // forced on them.
  h->symbol_byte_order = -1;
  if (is_archive) {
    h->archive = archive;
    h->archive_size = archive_size;
    h->member_count = layout.count;
    h->names_offset = layout.names_offset;
    h->members_offset = layout.members_offset;
  } else {
    h->dict = dict;
    // The dict points back at its handle; ctf_archive_handle_free clears this before closing it.
    dict->ctf_archive_owner = h;
  }
  copy_view(&h->symbols, symbols);
  copy_view(&h->strings, strings);
  return h;
}

// Closes the cached member dicts through the cache's value destructor and frees the symbol caches.
// Any pointers in the symbol caches referred to dicts held by the member cache, so all of these go
// together.
void ctf_archive_flush_caches(ctf_archive_handle* h) {
  if (!h) return;
  ctf_dynhash_free(h->member_cache);
  h->member_cache = nullptr;
  h->first_cached = nullptr;
  if (h->symbol_dicts) {
    // The symbol caches hold no references of their own.
    free(h->symbol_dicts);
    h->symbol_dicts = nullptr;
    h->symbol_dicts_len = 0;
  }
  ctf_dynhash_free(h->symbol_name_dicts);
  h->symbol_name_dicts = nullptr;
}

// Releases what the handle owns, then runs the close hook while the handle is still readable, then
// frees the handle.
void ctf_archive_handle_free(ctf_archive_handle* h) {
  if (!h) return;
  if (!h->is_archive) {
    // The back-pointer is cleared only if it still names this handle.
    if (h->dict && h->dict->ctf_archive_owner == h) h->dict->ctf_archive_owner = nullptr;
    ctf_dict_close(h->dict);
  } else if (h->owns_archive) {
    free(const_cast<unsigned char*>(h->archive));
  }
  ctf_archive_flush_caches(h);
  if (h->free_symbol_data) free(const_cast<void*>(h->symbols.cts_data));
  if (h->free_string_data) free(const_cast<void*>(h->strings.cts_data));
  free(h->owned_data);
  if (h->close_hook) h->close_hook(h);
  free(h);
}

void ctf_close_handle(ctf_archive_handle* h) { ctf_archive_handle_free(h); }

ctf_archive_handle* ctf_arc_bufopen_ordered(const ctf_section_view* ctf, const ctf_section_view* symbols,
                                            const ctf_section_view* strings, int symbols_little_endian,
                                            int* error_out) {
  ctf_archive_handle* h;
  // An archive found inside a caller's section is not owned, so the caller's bytes must outlive
  // the handle.
  if (ctf && has_archive_magic(ctf->cts_data, ctf->cts_size)) {
    h = ctf_archive_handle_new(1, 0, static_cast<const unsigned char*>(ctf->cts_data), ctf->cts_size, nullptr, symbols,
                               strings, error_out);
  } else {
    int err = 0;
    ctf_dict* dict =
        ctf_bufopen_ordered(ctf, symbols, strings, symbols_little_endian < 0 ? 1 : symbols_little_endian, &err);
    if (!dict) {
      ctf_record_diagnostic(nullptr, 0, err, "ctf_arc_bufopen(): cannot open CTF");
      return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, err));
    }
    h = ctf_archive_handle_new(0, 0, nullptr, 0, dict, symbols, strings, error_out);
  }
  // An explicit byte order is recorded on the handle as well, so archive members opened later
  // receive it.
  if (h && symbols_little_endian >= 0) ctf_archive_set_symbol_byte_order(h, symbols_little_endian);
  return h;
}

ctf_archive_handle* ctf_arc_bufopen(const ctf_section_view* ctf, const ctf_section_view* symbols,
                                    const ctf_section_view* strings, int* error_out) {
  return ctf_arc_bufopen_ordered(ctf, symbols, strings, -1, error_out);
}

// Reads the whole file into a malloc'd buffer and checks only the magic. The full check happens
// when the buffer is passed to ctf_archive_handle_new.
unsigned char* ctf_arc_open(const char* path, uint64_t* size_out, int* error_out) {
  ctf_debug_init();
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    int err = errno;
    ctf_record_diagnostic(nullptr, 0, err, "ctf_arc_open(): cannot open %s", path);
    return static_cast<unsigned char*>(ctf_set_open_error(error_out, err));
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int err = errno;
    close(fd);
    ctf_record_diagnostic(nullptr, 0, err, "ctf_arc_open(): cannot stat %s", path);
    return static_cast<unsigned char*>(ctf_set_open_error(error_out, err));
  }
  size_t size = static_cast<size_t>(st.st_size);
  unsigned char* bytes = static_cast<unsigned char*>(ctf_read_whole(size, 0, fd));
  // errno is saved before close, which could overwrite it. A read failure that set no errno is
  // reported as CTF_ERR_FMT.
  int read_err = errno;
  close(fd);
  if (!bytes) {
    ctf_record_diagnostic(nullptr, 0, read_err, "ctf_arc_open(): cannot read in %s", path);
    return static_cast<unsigned char*>(ctf_set_open_error(error_out, read_err ? read_err : CTF_ERR_FMT));
  }
  if (size < 8 || quib_get_le64(bytes) != CTF_ARCHIVE_MAGIC) {
    free(bytes);
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "ctf_arc_open(): %s: invalid magic number", path);
    return static_cast<unsigned char*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  }
  if (size_out) *size_out = size;
  return bytes;
}

// Normalises the value to 0 or 1. A single dict gets it at once; archive members get it as each
// one is opened.
void ctf_archive_set_symbol_byte_order(ctf_archive_handle* h, int little_endian) {
  h->symbol_byte_order = little_endian ? 1 : 0;
  if (!h->is_archive && h->dict) ctf_set_symbol_byte_order(h->dict, little_endian);
}

// For a plain dict, returns the start of the section if it is long enough for a preamble. For an
// archive, returns the preamble of the first member in the file. Null means there is no usable
// preamble.
const unsigned char* ctf_archive_first_preamble(const ctf_section_view* ctf) {
  if (!ctf || !ctf->cts_data) return nullptr;
  const unsigned char* data = static_cast<const unsigned char*>(ctf->cts_data);
  if (!has_archive_magic(data, ctf->cts_size)) return ctf->cts_size >= CTF_PREAMBLE_SIZE ? data : nullptr;
  arc_layout layout;
  if (!check_archive(data, ctf->cts_size, &layout) || layout.count == 0) return nullptr;
  // The first member in the file follows the index directly.
  uint64_t at = layout.members_offset;
  // Both the bytes left in the buffer and the member's stored length must cover the length word
  // plus a whole preamble.
  if (ctf->cts_size - at < 8 + CTF_PREAMBLE_SIZE || quib_get_le64(data + at) < 8 + CTF_PREAMBLE_SIZE) return nullptr;
  return data + at + 8;
}

// A handle holding one plain dict counts as one member.
uint64_t ctf_archive_count(const ctf_archive_handle* h) { return h->is_archive ? h->member_count : 1; }

// ---------------------------------------------------------------- members

static ctf_dict* open_by_offset(ctf_archive_handle* h, uint64_t member, const ctf_section_view* symbols,
                                const ctf_section_view* strings, int* error_out) {
  ctf_debug_printf("ctf_dict_open_by_offset(%lu): opening\n", static_cast<unsigned long>(member));
  const unsigned char* at = h->archive + h->members_offset + member;
  // The view covers the member's dict bytes after its length word. check_archive guaranteed that
  // the length is at least 8 and fits in the buffer.
  ctf_section_view view{".ctf", at + 8, quib_get_le64(at) - 8, 1};
  // A member's symbols are read in the handle's byte order, once.
  return ctf_bufopen_ordered(&view, symbols, strings, h->symbol_byte_order == 0 ? 0 : 1, error_out);
}

// Binary search over the index, relying on ctf_arc_write having sorted it by name. Returns −1 when
// the name is absent.
static int64_t find_member(const ctf_archive_handle* h, const char* name) {
  uint64_t lo = 0, hi = h->member_count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    int c = strcmp(name, entry_name(h, mid));
    if (c == 0) return static_cast<int64_t>(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

ctf_dict* ctf_dict_open_internal(ctf_archive_handle* h, const ctf_section_view* symbols,
                                 const ctf_section_view* strings, const char* name, int* error_out) {
  if (!h->is_archive) {
    // A plain dict answers only to no name or to ".ctf". Each success adds a reference that the
    // caller must close.
    if (name && strcmp(name, ".ctf") != 0)
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_ARCHIVE_NO_NAME));
    ctf_dict_ref(h->dict);
    h->dict->ctf_archive_owner = h;
    return h->dict;
  }
  if (!name) name = ".ctf";
  ctf_debug_printf("ctf_dict_open_internal(%s): opening\n", name);
  int64_t index = find_member(h, name);
  if (index < 0) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_ARCHIVE_NO_NAME));
  ctf_dict* dict =
      open_by_offset(h, entry_word(h->archive, static_cast<uint64_t>(index), 1), symbols, strings, error_out);
  if (!dict) return nullptr;
  // A zero data model in the header leaves the dict's own model untouched.
  int model = static_cast<int>(quib_get_le64(h->archive + 8));
  if (model) ctf_set_data_model(dict, model);
  // Clears any error left over from opening, so the caller sees a clean dict.
  dict->ctf_error = 0;
  if (h->symbol_byte_order >= 0) ctf_set_symbol_byte_order(dict, h->symbol_byte_order);
  dict->ctf_archive_owner = h;
  // A child finds its parent by name in the same archive; a parent's own
  // parent is not followed, so a hostile archive cannot loop here.
  if ((dict->ctf_flags & CTF_DICT_CHILD) && dict->ctf_parent_name && !dict->ctf_parent_dict && !h->opening_parent &&
      strcmp(dict->ctf_parent_name, name) != 0) {
    // The counter stops a parent's own parent lookup from recursing. The lookup's error is
    // ignored, so a child whose parent cannot be opened is returned without one.
    h->opening_parent++;
    int err = 0;
    ctf_dict* parent = ctf_archive_open_cached(h, dict->ctf_parent_name, &err);
    h->opening_parent--;
    // A parent that is itself a child is dropped, and the child is returned unimported.
    if (parent && (parent->ctf_flags & CTF_DICT_CHILD)) {
      // A child cannot be a parent.
      ctf_dict_close(parent);
    } else if (parent) {
      if (ctf_import_parent(dict, parent) < 0) {
        int code = ctf_last_error(dict);
        ctf_dict_close(parent);
        ctf_dict_close(dict);
        return static_cast<ctf_dict*>(ctf_set_open_error(error_out, code));
      }
      // Drops the reference that ctf_archive_open_cached handed out; the member cache keeps its
      // own.
      ctf_dict_close(parent);
    }
  }
  return dict;
}

// Passes the handle's stored symbol and string sections, but only those given with a name.
ctf_dict* ctf_archive_open_member(ctf_archive_handle* h, const char* name, int* error_out) {
  const ctf_section_view* symbols = h->symbols.cts_name ? &h->symbols : nullptr;
  const ctf_section_view* strings = h->strings.cts_name ? &h->strings : nullptr;
  return ctf_dict_open_internal(h, symbols, strings, name, error_out);
}

static void close_cached(void* value) { ctf_dict_close(static_cast<ctf_dict*>(value)); }

// Opens a member at most once per handle. A hit and a fresh open both return a reference owned by
// the caller, while the cache keeps one of its own until the caches are flushed.
ctf_dict* ctf_archive_open_cached(ctf_archive_handle* h, const char* name, int* error_out) {
  const char* key = name ? name : ".ctf";
  if (h->member_cache) {
    if (auto* dict = static_cast<ctf_dict*>(ctf_dynhash_get(h->member_cache, key))) {
      ctf_dict_ref(dict);
      return dict;
    }
  }
  ctf_dict* dict = ctf_archive_open_member(h, name, error_out);
  if (!dict) return nullptr;
  // Created on first use. The cache frees its string keys and closes its dicts when entries are
  // dropped.
  if (!h->member_cache) h->member_cache = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, free, close_cached);
  char* copy = h->member_cache ? strdup(key) : nullptr;
  if (!copy || ctf_dynhash_put(h->member_cache, copy, dict) != 0) {
    // The key copy is freed only if the cache did not end up mapping it to this dict. Any failure
    // here is reported as out of memory.
    if (copy && h->member_cache && ctf_dynhash_get(h->member_cache, copy) != dict) free(copy);
    ctf_dict_close(dict);
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM));
  }
  // The reference from opening stays with the cache; this one is for the caller.
  ctf_dict_ref(dict);
  if (!h->first_cached) h->first_cached = dict;
  return dict;
}

// ---------------------------------------------------------------- iteration

ctf_dict* ctf_archive_next_dict(ctf_archive_handle* h, ctf_iterator** holder, const char** name_out, int skip_parent,
                                int* error_out) {
  // Iterator state lives in *holder between calls. The iterator is bound on its first call to this
  // function and this handle, and freed whenever the iteration ends or fails.
  ctf_iter_id id = ctf_iter_identity(ctf_archive_next_dict);
  ctf_iterator* it = *holder;
  if (!it) {
    it = ctf_iterator_new();
    if (!it) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM));
    it->cti_func = id;
    it->cti_archive = h;
    *holder = it;
  }
  // An iterator started by another function or on another handle is rejected and left untouched.
  if (it->cti_func != id) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NEXT_WRONG_FUNC));
  if (it->cti_archive != h) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NEXT_WRONG_CONTAINER));
  auto end = [&] {
    ctf_iterator_free(*holder);
    *holder = nullptr;
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NEXT_END));
  };
  if (!h->is_archive) {
    // A plain dict is yielded once, as ".ctf". With skip_parent it yields nothing at all.
    if (it->cti_index++ > 0 || skip_parent) return end();
    if (name_out) *name_out = ".ctf";
    ctf_dict_ref(h->dict);
    return h->dict;
  }
  while (static_cast<uint64_t>(it->cti_index) < h->member_count) {
    // Members come in index order, which is sorted by name. Each returned dict carries a reference
    // the caller must close, and the name points into the archive bytes.
    const char* name = entry_name(h, static_cast<uint64_t>(it->cti_index++));
    if (skip_parent && strcmp(name, ".ctf") == 0) continue;
    if (name_out) *name_out = name;
    ctf_dict* d = ctf_archive_open_cached(h, name, error_out);
    // A member that cannot be opened ends the iteration with its error.
    if (!d) {
      ctf_iterator_free(*holder);
      *holder = nullptr;
    }
    return d;
  }
  return end();
}

// Calls visit for each member, closing each dict after it returns. A nonzero result from visit
// stops the loop and is returned. A normal end returns 0, and any other error returns the negated
// code.
int ctf_archive_each(ctf_archive_handle* h, int (*visit)(ctf_dict*, const char*, void*), void* arg) {
  ctf_iterator* it = nullptr;
  const char* name = nullptr;
  int err = 0;
  while (ctf_dict* dict = ctf_archive_next_dict(h, &it, &name, 0, &err)) {
    int rc = visit(dict, name, arg);
    ctf_dict_close(dict);
    if (rc) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  // When a member failed to open, ctf_archive_next_dict has already freed the iterator.
  return err == CTF_ERR_NEXT_END ? 0 : -err;
}

// Hands visit each member's raw dict bytes and size without opening anything. A handle that is not
// an archive gets −CTF_SYS_EINVAL.
int ctf_archive_each_raw(ctf_archive_handle* h, int (*visit)(const char*, const void*, uint64_t, void*), void* arg) {
  if (!h->is_archive) return -CTF_SYS_EINVAL;
  for (uint64_t i = 0; i < h->member_count; i++) {
    const unsigned char* at = h->archive + h->members_offset + entry_word(h->archive, i, 1);
    if (int rc = visit(entry_name(h, i), at + 8, quib_get_le64(at) - 8, arg)) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------- symbols

// A cache entry for a symbol no member knows.
static ctf_dict* const NO_TYPE_MARKER = reinterpret_cast<ctf_dict*>(uintptr_t{1});

// Finds the member whose dict types the symbol, by name when one is given and by index otherwise.
// The answer is cached per symbol, including the answer that no member knows it. The returned dict
// carries a reference for the caller.
ctf_dict* ctf_archive_lookup_symbol(ctf_archive_handle* h, uint64_t symidx, const char* name, ctf_id_t* type_out,
                                    int* error_out) {
  auto lookup = [&](ctf_dict* d) { return name ? ctf_type_of_symbol_name(d, name) : ctf_type_of_symbol(d, symidx); };
  if (!h->is_archive) {
    ctf_id_t type = lookup(h->dict);
    if (type_out) *type_out = type;
    if (type == CTF_ERR) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, ctf_last_error(h->dict)));
    ctf_dict_ref(h->dict);
    return h->dict;
  }
  if (!h->symbols.cts_data || !h->symbols.cts_size || !h->symbols.cts_entsize)
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_SYMTAB));
  // For example, a 240-byte table with 24-byte entries holds 10 symbols, so valid indexes are 0 to
  // 9.
  uint64_t nsyms = h->symbols.cts_size / h->symbols.cts_entsize;
  // The index range is checked only for lookups by index; name lookups ignore symidx.
  if (!name && symidx >= nsyms) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_EINVAL));
  // Both caches are created together. If either allocation fails, both are dropped.
  if (!h->symbol_dicts) {
    h->symbol_dicts = static_cast<ctf_dict**>(calloc(nsyms ? nsyms : 1, sizeof(ctf_dict*)));
    h->symbol_dicts_len = nsyms;
    h->symbol_name_dicts = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, free, nullptr);
    if (!h->symbol_dicts || !h->symbol_name_dicts) {
      ctf_archive_flush_caches(h);
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM));
    }
  }
  ctf_dict* cached =
      name ? static_cast<ctf_dict*>(ctf_dynhash_get(h->symbol_name_dicts, name)) : h->symbol_dicts[symidx];
  auto remember = [&](ctf_dict* d) {
    if (!name) {
      h->symbol_dicts[symidx] = d;
      return;
    }
    if (char* copy = strdup(name))
      if (ctf_dynhash_put(h->symbol_name_dicts, copy, d) != 0) free(copy);
  };
  // A symbol already searched for and not found fails without opening any member.
  if (cached == NO_TYPE_MARKER) {
    if (type_out) *type_out = CTF_ERR;
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_TYPE_INFO));
  }
  // A cached dict is asked again. If it no longer resolves the symbol, the entry is replaced by
  // the marker.
  if (cached) {
    ctf_id_t type = lookup(cached);
    if (type != CTF_ERR) {
      if (type_out) *type_out = type;
      ctf_dict_ref(cached);
      return cached;
    }
    // Nothing was returned here, so no reference is given back.
    remember(NO_TYPE_MARKER);
    if (type_out) *type_out = CTF_ERR;
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_TYPE_INFO));
  }
  ctf_iterator* it = nullptr;
  int err = 0;
  // Searches members in name order. The first one that types the symbol wins and is returned with
  // the reference the iterator gave it.
  while (ctf_dict* d = ctf_archive_next_dict(h, &it, nullptr, 0, &err)) {
    ctf_id_t type = lookup(d);
    if (type != CTF_ERR) {
      ctf_iterator_free(it);
      // The cache keeps only the pointer; the member cache holds the dict alive.
      remember(d);
      if (type_out) *type_out = type;
      return d;
    }
    int code = ctf_last_error(d);
    ctf_dict_close(d);
    // Any error other than "no type info" stops the search without caching anything.
    if (code != CTF_ERR_NO_TYPE_INFO) {
      ctf_iterator_free(it);
      return static_cast<ctf_dict*>(ctf_set_open_error(error_out, code));
    }
  }
  // An iteration failure is passed on as it is, and nothing is cached.
  if (err != CTF_ERR_NEXT_END) return static_cast<ctf_dict*>(ctf_set_open_error(error_out, err));
  // Every member was searched, so later lookups of this symbol fail at once.
  remember(NO_TYPE_MARKER);
  if (type_out) *type_out = CTF_ERR;
  return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_ERR_NO_TYPE_INFO));
}
