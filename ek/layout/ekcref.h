// The cross-reference table: for every global symbol name the files that define
// it, hold it as common or reference it, filled from the symbol notices of the
// link; printed with --cref, and the basis of the NOCROSSREFS checks.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib;
struct quib_section;

// Records that file defines, holds as common or references the name, by the
// kind of section; the value is not used.
void cref_add_reference(const char* name, quib* file, quib_section* section, uint64_t value);
// Around a tentatively loaded as-needed library: 0 takes a snapshot, 1 (not
// needed) puts the table back as it was, 2 (needed) keeps it.
bool cref_checkpoint(quib* file, int32_t action);
void cref_output(FILE* stream);
// Reports every relocation that crosses a NOCROSSREFS or NOCROSSREFS_TO list;
// false after a fatal message.
bool cref_check_nocrossrefs();
// Whether the script holds NOCROSSREFS or NOCROSSREFS_TO commands.
bool lang_has_nocrossrefs();
// Forgets the table (the start of a link).
void cref_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void cref_run_part(ek_run* run, bool make);
