/* The allocator: many blocks of many sizes allocated, grown with realloc,
   checked and freed in an order of their own; calloc zeroes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A linear congruential generator with a fixed seed, so every run draws the same sizes; dropping
   the low 8 bits discards the least random ones and keeps results below 2^24. */
static uint32_t state = 12345;
static uint32_t next(void) {
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

int main(void) {
  enum { count = 400 };
  unsigned char* blocks[count];
  size_t sizes[count];
  for (int i = 0; i < count; i++) {
    sizes[i] = 1 + next() % 3000;
    blocks[i] = malloc(sizes[i]);
    if (!blocks[i]) return 10;
    /* Filling each block with its index's low byte lets later checks spot a block that was moved
       without its contents or overlapped by another. */
    memset(blocks[i], i & 0xff, sizes[i]);
  }
  unsigned long grown = 0;
  for (int round = 0; round < 3; round++) {
    /* Round r visits the indices congruent to r mod 3, so each block is resized exactly once,
       grown by 0 to 4999 bytes. */
    for (int i = round; i < count; i += 3) {
      size_t size = sizes[i] + next() % 5000;
      unsigned char* p = realloc(blocks[i], size);
      if (!p) return 11;
      for (size_t k = 0; k < sizes[i]; k++)
        if (p[k] != (i & 0xff)) return 12;
      memset(p + sizes[i], i & 0xff, size - sizes[i]);
      grown += size - sizes[i];
      blocks[i] = p;
      sizes[i] = size;
    }
  }
  unsigned long sum = 0;
  /* Odd indices are freed from the top down, then even ones from the bottom up after a shrink to 8
     bytes, so frees come in an order unlike the allocations. */
  for (int i = count - 1; i >= 0; i -= 2) {
    for (size_t k = 0; k < sizes[i]; k++) sum += blocks[i][k];
    free(blocks[i]);
  }
  for (int i = 0; i < count; i += 2) {
    for (size_t k = 0; k < sizes[i]; k++) sum += blocks[i][k];
    blocks[i] = realloc(blocks[i], 8);
    if (!blocks[i] || blocks[i][7] != (i & 0xff)) return 13;
    free(blocks[i]);
  }
  int* zeroes = calloc(1000, sizeof(int));
  int nonzero = 0;
  for (int i = 0; i < 1000; i++) nonzero += zeroes[i] != 0;
  free(zeroes);
  char* big = malloc(1 << 20);
  if (!big) return 14;
  memset(big, 'b', 1 << 20);
  big[(1 << 20) - 1] = 0;
  printf("grown %lu sum %lu nonzero %d big %zu\n", grown, sum, nonzero, strlen(big));
  free(big);
  printf("realloc(NULL) %s\n", (big = realloc(NULL, 10)) ? "ok" : "null");
  free(big);
  return 0;
}
