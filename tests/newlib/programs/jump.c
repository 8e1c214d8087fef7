/* setjmp and longjmp: out of deep recursion, with locals kept across the jump,
   and a jump from a nested call back into a loop. */
#include <setjmp.h>
#include <stdio.h>

static jmp_buf target;
static int depth_reached;

static int descend(int depth, int limit) {
  volatile char pad[64];
  pad[depth % 64] = (char)depth;
  if (depth > limit) return -1;
  if (depth == limit) {
    depth_reached = depth;
    longjmp(target, depth + pad[depth % 64] - depth);
  }
  return descend(depth + 1, limit) + pad[0];
}

static jmp_buf loop;
static void fail_at(int i) {
  if (i % 3 == 0) longjmp(loop, i + 100);
}

int main(void) {
  volatile int attempts = 0;
  int r = setjmp(target);
  attempts++;
  if (r == 0) {
    descend(0, 500);
    printf("not reached\n");
  }
  printf("returned %d after %d attempts, depth %d\n", r, attempts, depth_reached);
  for (volatile int i = 1; i <= 9; i++) {
    int code = setjmp(loop);
    if (code) {
      printf("caught %d\n", code);
      continue;
    }
    fail_at(i);
    printf("passed %d\n", i);
  }
  r = setjmp(target);
  if (r == 0) longjmp(target, 0);
  printf("longjmp(0) gives %d\n", r);
  return 0;
}
