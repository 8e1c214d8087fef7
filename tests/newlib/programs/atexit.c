/* atexit handlers run in reverse order at exit, with stdio still open; a
   constructor runs before main. */
#include <stdio.h>
#include <stdlib.h>

static int constructed;
__attribute__((constructor)) static void before_main(void) { constructed = 42; }

static void first(void) { printf("first registered, last run\n"); }
static void second(void) { printf("second\n"); }
static void third(void) {
  printf("third registered, first run\n");
  fprintf(stderr, "handler on stderr\n");
}

int main(void) {
  printf("constructor set %d\n", constructed);
  if (atexit(first) || atexit(second) || atexit(third)) return 1;
  printf("main leaving through exit(7)\n");
  exit(7);
}
