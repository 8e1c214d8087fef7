/* A shared object of our own (libwords.so, exports named by words.map):
   sorting, measuring and summing words with the C library's qsort, strcmp,
   strlen and strtol, which it carries inside.  It counts its calls in an
   exported variable the program reads. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

int words_calls;

static int by_text(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

void words_sort(const char** words, size_t count) {
  words_calls++;
  qsort(words, count, sizeof *words, by_text);
}

const char* words_longest(const char* const* words, size_t count) {
  words_calls++;
  const char* best = NULL;
  for (size_t i = 0; i < count; i++)
    if (!best || strlen(words[i]) > strlen(best)) best = words[i];
  return best;
}

long words_total(const char* const* numbers, size_t count) {
  words_calls++;
  long sum = 0;
  for (size_t i = 0; i < count; i++) sum += strtol(numbers[i], NULL, 0);
  return sum;
}
