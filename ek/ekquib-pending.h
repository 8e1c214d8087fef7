// Stand-ins for object-library services that are still to be written.  The
// whole file (and ekquib-pending.cpp) goes when they land.
#pragma once
#include <cstdint>

// The library services that used to stand in here.
#include "quib/core/quib.h"

struct quib;

// Reads the file's symbol table once and keeps it with the file.
bool _quib_generic_link_read_symbols(quib* file);
