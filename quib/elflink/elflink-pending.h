// ELF linker services the SPARC back end and garbage collection call before
// their modules are in the library (GOT sections, local binding, dynamic
// relocation sections, .eh_frame parsing).  Each declaration moves to its
// module's header when the module arrives.
#pragma once
#include <cstdint>

#include "quib/elflink/elflink-dynamic.h"

