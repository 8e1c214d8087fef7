// An output opened by name is written to a new file beside its target and
// renamed over the target only when it is closed after a successful write, so
// a failed or interrupted link leaves any previous file of that name intact.
// The file beside is made when writing starts, so a link that ends before
// (a crash included) leaves none behind.
#pragma once
#include <string>

struct quib;

// Closes without writing and drops a pending output, so that the file under
// the output's name stays as it was (for a link that failed).
bool quib_close_discarding_output(quib* file);

// The path a descriptor's bytes go to: its file beside the target while one
// is pending (made at this first call, as writing starts), else its name.
// Null with the error code set when the file beside cannot be made.
const char* _quib_write_path(const quib* file);

// Makes and opens the file beside the target of a pending output now, as its
// writing starts (or opens, truncating, the regular file an output written
// through leads to), so that a failure is the opening's own, said once by
// the caller; true at once for an output already open or written through to
// a device.  False with the error code set (errno saying why).
bool quib_open_pending_output(quib* file);

// Marks a pending output to stay beside its target when it is closed, until
// quib_finish_held_outputs: for a side output that replaces its earlier file
// only when the whole link succeeds.  Does nothing for an output written
// through.
void quib_hold_output(const quib* file);
// Renames every held output over its target (keep) or removes it, in the
// order they were closed; false with the error code set when a rename failed,
// the name the first that failed was opened by in *failed (when given).
bool quib_finish_held_outputs(bool keep, std::string* failed = nullptr);
