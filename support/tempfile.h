// Temporary files: uniquely named files created exclusively (mode 0600) in the
// host's temporary directory, for pipeline stage output and for response files
// that carry over-long argument vectors.
#pragma once
#include <cstddef>
#include <cstdint>

// The directory temporary files go in, ending in a separator; computed once.
const char* temp_directory();
// Forgets the computed directory (the next call reads TMPDIR again).
void temp_directory_forget();

// The name of a new, empty, closed file: directory, prefix ("cc" for null), six
// random characters and the suffix.  Ends the process abnormally when no file
// can be made.  The caller frees the name.
char* make_temp_file(const char* prefix, const char* suffix);
char* make_temp_file_with_suffix(const char* suffix);

// Fills the "XXXXXX" right before the last suffix_len characters of the
// template and creates that file; the open descriptor, or -1 (with the template
// untouched when it is malformed, emptied when no name could be created).
int make_unique_file(char* tmpl, int32_t suffix_len);

// The state that unique names come from; it carries over between calls.
extern uint64_t temp_name_state;
// Writes the six name characters for a state value.
void temp_fill_name(char* six, uint64_t v);
// The name loop of make_unique_file, from a given state without the clock and
// process-id mix; the six characters at x_pos are filled.
int temp_try_names(char* tmpl, size_t x_pos, uint64_t* state);
