// What the layers beside the archive reader need of an archive: its symbol map
// and its members.  Declared here, below them all, and implemented by the
// archive reader (archive/archive-read.cpp), so that the generic link can
// search an archive without including the archive layer.
#pragma once
#include <cstdint>
#include <span>

struct quib;
struct quib_link_context;

struct quib_armap_entry {
  const char* name;        // into the map's string area
  uint64_t file_position;  // of the defining member's header
};

// The symbol map read from an archive; empty when none was read.
std::span<const quib_armap_entry> quib_archive_symbol_map(const quib* archive);
quib* quib_open_next_member(quib* archive, quib* previous);
quib* _quib_get_member_at_pos(quib* archive, uint64_t position, quib_link_context* link);
