/* Uses the shared object libwords.so (words.c): its functions and its data. */
#include <stddef.h>
#include <stdio.h>

/* These must match the definitions in libwords.so, since no header declares them. */
void words_sort(const char** words, size_t count);
const char* words_longest(const char* const* words, size_t count);
long words_total(const char* const* numbers, size_t count);
extern int words_calls;

int main(void) {
  const char* words[] = {"kestrel", "auk", "wren", "cormorant", "jay", "nightingale", "owl", "finch"};
  size_t n = sizeof words / sizeof words[0];
  words_sort(words, n);
  for (size_t i = 0; i < n; i++) printf("%s%s", words[i], i + 1 < n ? " " : "\n");
  printf("longest: %s\n", words_longest(words, n));
  const char* numbers[] = {"12", "0x20", "-7", "010", "1000000"};
  /* Base 0 reads "0x20" as 32 and "010" as 8, so the total is 12+32-7+8+1000000 = 1000045. */
  printf("total: %ld\n", words_total(numbers, sizeof numbers / sizeof numbers[0]));
  printf("calls: %d\n", words_calls);
  /* The program and the library share one words_calls, so after three calls and this store, one
     more sort leaves 101. */
  words_calls = 100;
  words_sort(words, 2);
  printf("calls after reset: %d\n", words_calls);
  return words_calls == 101 ? 0 : 1;
}
