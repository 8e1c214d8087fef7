// Start-up and main.  For now ek reports what it can do: the linking road is
// built up underneath it.
#include "ek/ekmain.h"

#include "support/alloc.h"

#include <cstdio>
#include <cstring>

int ek_main(int argc, char** argv) {
  install_alloc_new_handler();
  set_alloc_failure_program_name(argc > 0 ? argv[0] : "ek");
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-v") == 0) {
      printf("ek (sparc-tovrin-elf) 0.1\n");
      return 0;
    }
  }
  fprintf(stderr, "%s: no input files\n", argc > 0 ? argv[0] : "ek");
  return 1;
}
