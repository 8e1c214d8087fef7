// The three SPARC flavours' ELF back-end records (plain, Solaris, VxWorks):
// constant data that the SPARC target vectors point to.
#pragma once
#include "quib/elf/elf.h"

extern const elf_backend_hooks elf32_sparc_backend;
extern const elf_backend_hooks elf32_sparc_sol2_backend;
extern const elf_backend_hooks elf32_sparc_vxworks_backend;
