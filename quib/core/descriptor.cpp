// The life of a descriptor: creation with its identifier, pool and section
// table; the ways of opening (path, host descriptor, host stream, callbacks,
// archive member, memory); renaming; and closing with or without writing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quib/core/cache.h"
#include "quib/core/file-stream.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/host-handles.h"
#include "support/host.h"
#include "support/pool.h"
#include "support/replacement-file.h"

uint32_t quib_reserved_id_count = 0;

namespace {

int32_t next_id = 0;
int32_t last_reserved_id = 0;

constexpr uint32_t section_table_buckets = 13;

// Outputs being written beside their targets, by descriptor; the file beside
// is made only when writing starts.
std::unordered_map<const quib*, replacement_file>& pending_outputs() {
  static std::unordered_map<const quib*, replacement_file> table;
  return table;
}

// Outputs written through a name to a regular file (a descriptor's link to
// it): opening one truncates the file, which waits until writing starts, when
// every file the link reads is known and checked (one may be this very file).
std::unordered_set<const quib*>& deferred_outputs() {
  static std::unordered_set<const quib*> set;
  return set;
}

// Outputs written and closed whose files beside wait for
// quib_finish_held_outputs, with the names they were opened by; and the
// descriptors whose outputs are to wait so.
struct held_output {
  replacement_file r;
  std::string name;
};
std::vector<held_output>& held_outputs() {
  static std::vector<held_output> list;
  return list;
}
std::unordered_set<const quib*>& outputs_to_hold() {
  static std::unordered_set<const quib*> set;
  return set;
}

// Ends a pending output: renamed over its target when kept (or held for a
// later rename), removed otherwise.  A kept output nothing was written to is
// an empty file.
bool finish_pending_output(quib* file, bool keep) {
  bool hold = outputs_to_hold().erase(file) != 0;
  auto it = pending_outputs().find(file);
  if (it == pending_outputs().end()) return true;
  replacement_file r = std::move(it->second);
  pending_outputs().erase(it);
  if (!keep) {
    replacement_discard(&r);
    return true;
  }
  bool ok = hold ? replacement_make(&r) : replacement_commit(&r);
  if (!ok) {
    replacement_discard(&r);
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return false;
  }
  if (hold) held_outputs().push_back({std::move(r), file->name ? file->name : ""});
  return true;
}

quib_direction direction_of_mode(const char* mode) {
  if ((mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') && mode[1] == '+') return QUIB_DIR_BOTH;
  if (mode[0] == 'r') return QUIB_DIR_READ;
  return QUIB_DIR_WRITE;
}

// The write operation for the file's format (slots 26 to 29).
bool (*write_contents_for(const quib* file))(quib*) {
  const quib_target* t = file->target;
  if (!t) return nullptr;
  switch (file->format) {
    case QUIB_FORMAT_UNKNOWN:
      return t->write_contents_unknown;
    case QUIB_FORMAT_OBJECT:
      return t->write_contents_object;
    case QUIB_FORMAT_ARCHIVE:
      return t->write_contents_archive;
    case QUIB_FORMAT_CORE:
      return t->write_contents_core;
    default:
      return nullptr;
  }
}

bool run_write_contents(quib* file) {
  bool (*write)(quib*) = write_contents_for(file);
  if (!write) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return write(file);
}

bool run_close_and_clean(quib* file) {
  return !file->target || !file->target->close_and_clean || file->target->close_and_clean(file);
}

}  // namespace

// Numbering goes on across a reset, so identifiers stay unique in the process.
void _quib_descriptor_ids_reset() {
  quib_reserved_id_count = 0;
  last_reserved_id = 0;
}

quib* _quib_new_object() {
  auto* file = static_cast<quib*>(quib_heap_zalloc(sizeof(quib)));
  if (!file) return nullptr;
  if (!_quib_take_lock()) {
    free(file);
    return nullptr;
  }
  if (quib_reserved_id_count > 0) {
    quib_reserved_id_count--;
    file->id = --last_reserved_id;
  } else {
    file->id = next_id++;
  }
  if (!_quib_release_lock()) {
    free(file);
    return nullptr;
  }
  file->pool = object_pool_create();
  if (!file->pool) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    free(file);
    return nullptr;
  }
  file->arch = &quib_arch_unknown;
  // The sections live in the file's pool with their format data and symbols,
  // so a file's records fill one pool's chunks instead of two.
  if (!quib_hash_table_init_in_pool(&file->section_table, _quib_section_entry_init, sizeof(quib_section_entry),
                                    section_table_buckets, file->pool)) {
    object_pool_free_all(file->pool);
    free(file);
    return nullptr;
  }
  // Nothing walks a section table (the sections' order is their list's), and
  // files of many sections name them in numbered runs.
  quib_hash_table_spread(&file->section_table);
  file->shared_fd = -1;
  return file;
}

quib* quib_open_stream_by_name(const char* path, const char* target_name, const char* mode, int fd) {
  host_fd_owner caller_fd(fd);  // closed on every failure before a stream takes it over
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_target_for_file(target_name, file) || !quib_file_name_set(file, path)) {
    _quib_object_free(file);
    return nullptr;
  }
  // A file of our own gets the library's own stream, a caller's descriptor a C stream over it.
  quib_file_stream* own = nullptr;
  FILE* given = nullptr;
  if (fd == -1)
    own = quib_file_stream_open(path, mode);
  else
    given = host_fdopen(caller_fd.get(), mode);
  if (!own && !given) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    _quib_object_free(file);
    return nullptr;
  }
  // From here the stream owns the caller's descriptor: closing it closes both.
  caller_fd.release();
  file->direction = direction_of_mode(mode);
  file->stream = own ? static_cast<void*>(own) : given;
  file->own_stream = own != nullptr;
  if (!quib_cache_init(file)) {
    if (own)
      quib_file_stream_close(own);
    else
      fclose(given);
    file->stream = nullptr;
    file->own_stream = 0;
    _quib_object_free(file);
    return nullptr;
  }
  file->opened_once = 1;
  if (fd == -1) file->cacheable = 1;
  return file;
}

quib* quib_open_for_reading(const char* path, const char* target_name) {
  return quib_open_stream_by_name(path, target_name, "rb", -1);
}

quib* quib_open_descriptor(const char* path, const char* target_name, int fd) {
  // A fixed "r+b" cannot be opened on a read-only descriptor; follow its access mode.
  const char* mode = host_fd_stdio_mode(fd);
  if (!mode) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return nullptr;
  }
  return quib_open_stream_by_name(path, target_name, mode, fd);
}

quib* quib_open_descriptor_for_writing(const char* path, const char* target_name, int fd) {
  quib* file = quib_open_descriptor(path, target_name, fd);
  if (file) file->direction = QUIB_DIR_WRITE;
  return file;
}

quib* quib_open_from_stream(const char* path, const char* target_name, FILE* stream) {
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_target_for_file(target_name, file) || !quib_file_name_set(file, path)) {
    _quib_object_free(file);
    return nullptr;
  }
  file->stream = stream;
  file->direction = QUIB_DIR_READ;
  if (!quib_cache_init(file)) {
    // The stream stays the caller's.
    file->stream = nullptr;
    _quib_object_free(file);
    return nullptr;
  }
  return file;
}

quib* quib_open_with_callbacks(const char* name, const char* target_name, quib_user_open_fn open, void* closure,
                               quib_user_pread_fn pread, quib_user_close_fn close, quib_user_stat_fn stat) {
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_target_for_file(target_name, file) || !quib_file_name_set(file, name)) {
    _quib_object_free(file);
    return nullptr;
  }
  file->direction = QUIB_DIR_READ;
  void* stream = open(file, closure);
  if (!stream) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    _quib_object_free(file);
    return nullptr;
  }
  auto* user = static_cast<quib_user_io*>(quib_pool_alloc(file, sizeof(quib_user_io)));
  if (!user) {
    if (close) close(file, stream);
    _quib_object_free(file);
    return nullptr;
  }
  *user = quib_user_io{stream, pread, close, stat, 0};
  file->stream = user;
  file->io_ops = &quib_callback_io_ops;
  return file;
}

quib* quib_open_for_writing(const char* path, const char* target_name) {
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_target_for_file(target_name, file) || !quib_file_name_set(file, path)) {
    _quib_object_free(file);
    return nullptr;
  }
  file->direction = QUIB_DIR_WRITE;
  // Only a regular file (or none) is replaced, the one a symbolic link
  // leads to; a device or a descriptor's link is written through, and a pipe
  // is refused before opening it.  The file beside is made only when writing
  // starts: until then a link can end in any way, a crash included, without
  // leaving one behind.  A regular file written through is opened then too:
  // it is seekable, and until then it keeps every byte.
  replacement_file r;
  replacement_way way = replacement_plan(path, &r);
  if (way == replacement_way::beside) {
    pending_outputs()[file] = std::move(r);
    quib_cache_open_later(file);
    return file;
  }
  if (way == replacement_way::through && host_stat(path).is_regular) {
    deferred_outputs().insert(file);
    quib_cache_open_later(file);
    return file;
  }
  // An object file is written at offsets, which a pipe or a terminal does not
  // take; a FIFO is refused before opening it, which would wait for a reader.
  if (way == replacement_way::pipe) errno = ESPIPE;
  bool opened = way == replacement_way::through && quib_open_file(file);
  if (!opened ||
      (file->own_stream && !host_seekable(quib_file_stream_fd(static_cast<quib_file_stream*>(file->stream))))) {
    if (opened) {
      errno = ESPIPE;
      quib_cache_close(file);
    }
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    _quib_object_free(file);
    return nullptr;
  }
  return file;
}

const char* _quib_write_path(const quib* file) {
  auto it = pending_outputs().find(file);
  if (it == pending_outputs().end()) return file->name;
  if (!replacement_make(&it->second)) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return nullptr;
  }
  return it->second.path.c_str();
}

bool quib_open_pending_output(quib* file) {
  if (file->stream || (!pending_outputs().count(file) && !deferred_outputs().count(file))) return true;
  return quib_open_file(file) != nullptr;
}

void quib_hold_output(const quib* file) {
  if (pending_outputs().count(file)) outputs_to_hold().insert(file);
}

bool quib_finish_held_outputs(bool keep, std::string* failed) {
  bool ok = true;
  for (held_output& h : held_outputs()) {
    if (!keep) {
      replacement_discard(&h.r);
    } else if (!replacement_commit(&h.r)) {
      if (ok && failed) *failed = h.name;
      ok = false;
    }
  }
  held_outputs().clear();
  if (!ok) quib_set_error(QUIB_ERR_SYSTEM_CALL);
  return ok;
}

quib* quib_create_object(const char* name, const quib* templ) {
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_file_name_set(file, name)) {
    _quib_object_free(file);
    return nullptr;
  }
  if (templ) {
    file->target = templ->target;
  } else if (!quib_target_for_file("default", file)) {
    // Without a template the default vector serves, so no operation meets a null target.
    _quib_object_free(file);
    return nullptr;
  }
  file->direction = QUIB_DIR_NONE;
  if (!quib_format_set(file, QUIB_FORMAT_OBJECT)) {
    _quib_object_free(file);
    return nullptr;
  }
  return file;
}

quib* _quib_new_contained_object(quib* archive) {
  if (archive->flags & QUIB_F_IN_MEMORY) {
    quib_set_error(QUIB_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  quib* member = _quib_new_object();
  if (!member) return nullptr;
  member->target = archive->target;
  member->io_ops = archive->io_ops;
  if (archive->io_ops == &quib_callback_io_ops) member->stream = archive->stream;
  member->container = archive;
  member->direction = QUIB_DIR_READ;
  member->target_defaulted = archive->target_defaulted;
  member->no_export = archive->no_export;
  member->lto_output = archive->lto_output;
  return member;
}

bool quib_to_memory_writable(quib* file) {
  if (file->direction != QUIB_DIR_NONE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  auto* mb = static_cast<quib_memory_buffer*>(quib_heap_zalloc(sizeof(quib_memory_buffer)));
  if (!mb) return false;
  file->stream = mb;
  file->flags |= QUIB_F_IN_MEMORY;
  file->io_ops = &quib_memory_io_ops;
  file->origin = 0;
  file->position = 0;
  file->direction = QUIB_DIR_WRITE;
  return true;
}

quib* quib_open_memory(const char* name, const char* target_name, const void* data, uint64_t size) {
  quib* file = _quib_new_object();
  if (!file) return nullptr;
  if (!quib_target_for_file(target_name, file) || !quib_file_name_set(file, name) || !quib_to_memory_writable(file) ||
      (size != 0 && quib_io_write(data, size, file) != static_cast<int64_t>(size))) {
    quib_error code = quib_error_code();
    quib_close_without_writing(file);
    quib_set_error(code);
    return nullptr;
  }
  file->direction = QUIB_DIR_READ;
  file->position = 0;
  return file;
}

const uint8_t* quib_memory_bytes(const quib* file, uint64_t* size) {
  const auto* mb = (file->flags & QUIB_F_IN_MEMORY) ? static_cast<const quib_memory_buffer*>(file->stream) : nullptr;
  *size = mb && mb->data ? mb->size : 0;
  return *size ? mb->data : nullptr;
}

bool quib_memory_to_readable(quib* file) {
  if (!(file->flags & QUIB_F_IN_MEMORY) || file->direction != QUIB_DIR_WRITE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (!run_write_contents(file) || !run_close_and_clean(file)) return false;
  file->position = 0;
  file->container = nullptr;
  file->origin = 0;
  file->client_data = nullptr;
  file->symbol_count = 0;
  file->symbols = nullptr;
  file->format_data = nullptr;
  file->host_size = 0;
  file->arch = &quib_arch_unknown;
  uint8_t last_io = file->last_io;
  uint8_t no_export = file->no_export, has_armap = file->has_armap, thin = file->thin_archive;
  uint8_t no_member_cache = file->no_member_cache;
  file->format = QUIB_FORMAT_UNKNOWN;
  file->cacheable = 0;
  file->opened_once = 0;
  file->mtime_set = 0;
  file->output_begun = 0;
  file->last_io = last_io;
  file->no_export = no_export;
  file->has_armap = has_armap;
  file->thin_archive = thin;
  file->no_member_cache = no_member_cache;
  file->direction = QUIB_DIR_READ;
  file->target_defaulted = 1;
  quib_section_list_clear(file);
  return quib_format_check(file, QUIB_FORMAT_OBJECT);
}

const char* quib_file_name_set(quib* file, const char* name) {
  if (file->name) {
    if (file->stream) {
      // The cache could not reopen the file under its new name.
      file->cacheable = 0;
    } else if (file->flags & QUIB_F_CLOSED_BY_CACHE) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return nullptr;
    }
  }
  size_t len = strlen(name);
  char* copy = static_cast<char*>(quib_pool_alloc(file, len + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, len + 1);
  file->name = copy;
  return copy;
}

bool _quib_release_cached_info(quib* file) {
  if (!file->pool) return true;
  // The name lives in the pool; keep a heap copy so the descriptor stays usable.
  char* name = nullptr;
  if (file->name) {
    size_t len = strlen(file->name);
    name = static_cast<char*>(quib_heap_alloc(len + 1));
    if (name) memcpy(name, file->name, len + 1);
  }
  file->name = name;
  quib_hash_table_release(&file->section_table);
  object_pool_free_all(file->pool);
  file->pool = nullptr;
  file->symbols = nullptr;
  file->first_section = nullptr;
  file->last_section = nullptr;
  file->section_count = 0;
  file->format_data = nullptr;
  file->client_data = nullptr;
  return true;
}

void _quib_object_free(quib* file) {
  _quib_error_forget_file(file);
  // A descriptor freed without closing abandons its output.
  finish_pending_output(file, false);
  if (file->pool && file->target && file->target->release_cached_info) file->target->release_cached_info(file);
  if (file->pool) {
    quib_hash_table_release(&file->section_table);
    object_pool_free_all(file->pool);
  } else {
    free(const_cast<char*>(file->name));
  }
  free(file->member_header);
  _quib_cache_unmap(file);
  free(file);
}

// The link table of a link's output lives until the output is closed; the link
// layer releases it (it owns the table's record).
void _quib_link_table_release(quib* output);

namespace {

// Closes a descriptor; a pending output replaces its target only with keep.
bool close_descriptor(quib* file, bool keep) {
  bool ok = run_close_and_clean(file);
  _quib_link_table_release(file);
  // A member of an ordinary archive reads through its archive's stream, which
  // is not the member's to close.
  bool owns_stream = !(file->container && !file->container->thin_archive);
  // A kept output written through that nothing was written to is made
  // empty, as one written beside is; an abandoned one leaves the file as it was.
  if (deferred_outputs().erase(file) && ok && keep && !file->stream && !quib_open_file(file)) ok = false;
  if (file->io_ops && owns_stream && file->io_ops->close(file) != 0) ok = false;
  // An executable gets its execute bits: one written beside its target as it
  // takes the target's place, with a new file's other bits (it was private
  // while it was written); one written through now.  An abandoned output
  // leaves the file under its name untouched.
  if (ok && keep && file->direction == QUIB_DIR_WRITE && (file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) && file->name) {
    uint32_t execute = 0111 & ~host_creation_mask();
    auto it = pending_outputs().find(file);
    host_file_info info;
    if (it != pending_outputs().end()) {
      if (replacement_make(&it->second)) it->second.mode |= execute;
    } else if (host_stat_info(file->name, &info) && host_mode_is_regular(info.mode)) {
      replacement_set_mode(file->name, file->name, (info.mode & 0777) | execute);
    }
  }
  if (!finish_pending_output(file, ok && keep)) ok = false;
  _quib_object_free(file);
  quib_error_message_clear();
  return ok;
}

}  // namespace

// The caller wrote what it wanted: a pending output replaces its target.
bool quib_close_without_writing(quib* file) { return close_descriptor(file, true); }

bool quib_close_discarding_output(quib* file) { return close_descriptor(file, false); }

bool quib_close_file(quib* file) {
  if ((file->direction & QUIB_DIR_WRITE) && !run_write_contents(file)) {
    close_descriptor(file, false);
    return false;
  }
  return close_descriptor(file, true);
}
