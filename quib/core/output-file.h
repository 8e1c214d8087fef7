// An output opened by name is written to a new file beside its target and
// renamed over the target only when it is closed after a successful write, so
// a failed or interrupted link leaves any previous file of that name intact.
#pragma once

struct quib;

// Closes without writing and drops a pending output, so that the file under
// the output's name stays as it was (for a link that failed).
bool quib_close_discarding_output(quib* file);

// The path a descriptor's bytes go to: its file beside the target while one
// is pending, else its name.
const char* _quib_write_path(const quib* file);
