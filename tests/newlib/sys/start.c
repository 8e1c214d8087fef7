/* The C half of program start-up (start.s calls it with the address of argc):
   sets environ, runs the program's constructors (the preinit and init arrays
   the link script brackets), registers the fini array's walk, and leaves
   through exit with main's result, so that atexit handlers run and stdio is
   flushed.  (newlib built without a linker has no init-array walk of its own.) */
#include <stdlib.h>

extern char** environ;
extern int main(int argc, char** argv, char** envp);
typedef void (*hook)(void);
extern hook __preinit_array_start[] __attribute__((visibility("hidden")));
extern hook __preinit_array_end[] __attribute__((visibility("hidden")));
extern hook __init_array_start[] __attribute__((visibility("hidden")));
extern hook __init_array_end[] __attribute__((visibility("hidden")));
extern hook __fini_array_start[] __attribute__((visibility("hidden")));
extern hook __fini_array_end[] __attribute__((visibility("hidden")));
void __ek_start(int* block) __attribute__((noreturn));

static void run_fini_array(void) {
  for (hook* h = __fini_array_end; h != __fini_array_start;) (*--h)();
}

void __ek_start(int* block) {
  int argc = block[0];
  char** argv = (char**)(block + 1);
  environ = argv + argc + 1;
  for (hook* h = __preinit_array_start; h != __preinit_array_end; h++) (*h)();
  for (hook* h = __init_array_start; h != __init_array_end; h++) (*h)();
  atexit(run_fini_array);
  exit(main(argc, argv, environ));
}
