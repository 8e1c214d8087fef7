// Files that replace others only once they are complete.  Such a file is
// written beside the one it replaces (in the same directory, so that a rename
// puts it in place) and renamed over it at the end; a run that fails or is
// interrupted removes it instead, so that the earlier file stays as it was.
#pragma once
#include <cstdint>
#include <string>

struct replacement_file {
  std::string target;    // the file replaced: the name given, its links followed
  std::string path;      // the file beside it once made, else ""
  int32_t cleanup = -1;  // its entry among the files an interrupt removes
  uint32_t mode = 0;     // the permission bits it gets as it takes the target's place
};

// How the file at a name is written.
enum class replacement_way {
  beside,   // beside its target, which it replaces when kept
  through,  // straight through: the name leads to a device, a directory, a
            // descriptor's link or links that cannot be followed, which no
            // rename replaces
  refused,  // not at all (errno says why): a regular file (or a new name) in
            // a directory where no file can be made beside it, which writing
            // through would destroy before the run has succeeded
  pipe,     // a pipe or FIFO: it takes what is written in one pass, in order,
            // never a file written at offsets; opening a FIFO by its name waits
            // for a reader unless it is opened without waiting
};
// Plans the replacement of the file at name: r is set up when the way is beside.
replacement_way replacement_plan(const char* name, replacement_file* r);
// Makes the file beside, empty and writable by its owner alone while it is
// written (whatever the creation mask), puts it in the interrupt cleanup
// table and sets mode to the permission bits a new file gets; true at once
// when it is made.  False with errno set.
bool replacement_make(replacement_file* r);
// Gives the file beside its mode and renames it over the target (making an
// empty one first when none was made).  False with errno set, the file beside
// removed.
bool replacement_commit(replacement_file* r);
// Removes the file beside, when one was made; the target stays as it was.
void replacement_discard(replacement_file* r);

// What could not be tidied, for the client to warn about: a file left
// behind because it could not be removed, or a file whose permission bits
// could not be set (named as the file it is to become).
enum class replacement_trouble { left_behind, mode_not_set };
using replacement_warning = void (*)(replacement_trouble what, const char* name, uint32_t mode, int error_number);
// The client's handler, or null to say nothing (as after support_state_reset).
void replacement_set_warning(replacement_warning handler);
// Sets the permission bits of the file at path, to be known as name.  A
// failure that leaves the file without a bit asked for goes to the handler;
// one that leaves it with them all (a file system without permission bits
// shows fixed ones) is no failure.
bool replacement_set_mode(const char* path, const char* name, uint32_t mode);
