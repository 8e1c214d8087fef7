// Small helpers the generic linker's files share: the generic entry behind a
// link-table entry and an entry's name.
#pragma once
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

inline quib_generic_link_sym* _quib_generic_entry(quib_link_sym* entry) {
  return static_cast<quib_generic_link_sym*>(entry);
}
inline const char* _quib_link_sym_name(const quib_link_sym* entry) { return entry->string; }
// Whether a section is still in its file's list (removed sections keep their
// own links, but their neighbours no longer point back).
inline bool _quib_section_still_linked(const quib* file, const quib_section* s) {
  return s->next ? s->next->prev == s : file->last_section == s;
}
