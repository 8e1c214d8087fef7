// Files written beside the ones they replace: the name of the file beside is
// the target's with ".ek-" and eight random hexadecimal digits (or, where that
// is too long a name, ".ek-" and the digits alone), created exclusively; it is
// in the interrupt cleanup table from creation to rename (the check that a
// directory allows such a file makes one too).
#include "support/replacement-file.h"

#include <cerrno>

#include "support/filenames.h"
#include "support/host.h"

namespace {

replacement_warning warning_handler = nullptr;

// Removes a file beside; one that stays is said (one already gone is not).
void remove_beside(const std::string& path) {
  int error = 0;
  if (host_remove_file(path.c_str(), &error) != 0 && error != ENOENT && warning_handler)
    warning_handler(replacement_trouble::left_behind, path.c_str(), 0, error);
}

// Makes a new empty file beside the target, in the interrupt cleanup table
// from the moment it exists (its entry in *entry).
bool make_beside(const std::string& target, std::string* made, int32_t* entry) {
  static const char digits[] = "0123456789abcdef";
  std::string stem = target + ".ek-";
  bool short_stem = false;
  for (int attempt = 0; attempt < 64; attempt++) {
    uint8_t random[4];
    if (!host_random_bytes(random, sizeof random)) return false;
    std::string candidate = stem;
    for (uint8_t b : random) {
      candidate += digits[b >> 4];
      candidate += digits[b & 15];
    }
    int error = 0;
    int fd = host_create_exclusive_in_cleanup(candidate.c_str(), entry, &error);
    if (fd < 0) {
      if (error == EEXIST) continue;
      // A target whose name is near the longest the directory takes.
      if (error == ENAMETOOLONG && !short_stem) {
        stem = target.substr(0, static_cast<size_t>(path_basename(target.c_str()) - target.c_str())) + ".ek-";
        short_stem = true;
        continue;
      }
      errno = error;
      return false;
    }
    host_close(fd);
    *made = std::move(candidate);
    return true;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

replacement_way replacement_plan(const char* name, replacement_file* r) {
  *r = replacement_file{};
  if (!host_replaceable_path(name, &r->target))
    return host_stat(name).is_pipe ? replacement_way::pipe : replacement_way::through;
  // A file is made and removed at once: the directory allows one.
  std::string probe;
  int32_t entry = -1;
  if (!make_beside(r->target, &probe, &entry)) return replacement_way::refused;
  remove_beside(probe);
  host_interrupt_cleanup_drop(entry);
  return replacement_way::beside;
}

bool replacement_make(replacement_file* r) {
  if (!r->path.empty()) return true;
  std::string made;
  if (!make_beside(r->target, &made, &r->cleanup)) return false;
  r->path = std::move(made);
  // Private until it is complete: a new file's bits come as it is put in
  // place, after the last write through its name.
  r->mode = 0666 & ~host_creation_mask();
  return true;
}

bool replacement_commit(replacement_file* r) {
  if (!replacement_make(r)) return false;
  replacement_set_mode(r->path.c_str(), r->target.c_str(), r->mode);
  bool exchanged = false;
  bool renamed = host_rename(r->path.c_str(), r->target.c_str(), &exchanged);
  int error = errno;
  // The name beside then holds the earlier file, or still the new one.
  if (exchanged || !renamed) remove_beside(r->path);
  host_interrupt_cleanup_drop(r->cleanup);
  r->cleanup = -1;
  r->path.clear();
  errno = error;
  return renamed;
}

void replacement_discard(replacement_file* r) {
  if (!r->path.empty()) remove_beside(r->path);
  host_interrupt_cleanup_drop(r->cleanup);
  r->cleanup = -1;
  r->path.clear();
}

void replacement_set_warning(replacement_warning handler) { warning_handler = handler; }

bool replacement_set_mode(const char* path, const char* name, uint32_t mode) {
  if (host_chmod(path, mode)) return true;
  int error = errno;
  // A file system without permission bits refuses every change and shows the
  // same bits on every file: those asked for may be among them already.
  host_file_info info;
  if (host_stat_info(path, &info) && (info.mode & mode) == mode) return true;
  if (warning_handler) warning_handler(replacement_trouble::mode_not_set, name, mode, error);
  errno = error;
  return false;
}
