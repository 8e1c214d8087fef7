/* qsort and bsearch on integers, strings and records. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct record {
  char name[12];
  int age;
  double score;
};

static int by_int(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  /* Comparing instead of subtracting yields -1, 0 or 1 with no risk of int overflow. */
  return (x > y) - (x < y);
}
/* qsort hands over pointers to the elements, and the elements are string pointers, so each is
   dereferenced once before strcmp. */
static int by_string(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }
static int by_age_then_name(const void* a, const void* b) {
  const struct record *x = a, *y = b;
  if (x->age != y->age) return x->age - y->age;
  return strcmp(x->name, y->name);
}

int main(void) {
  enum { count = 5000 };
  static int values[count];
  uint32_t s = 7;
  for (int i = 0; i < count; i++) {
    s = s * 1664525u + 1013904223u;
    /* Values lie in [-2^27, 2^27), so values[0] - 1 below cannot overflow and cannot be in the
       array. */
    values[i] = (int)(s >> 4) - (1 << 27);
  }
  qsort(values, count, sizeof values[0], by_int);
  long long sum = 0;
  for (int i = 0; i < count; i++) {
    if (i && values[i - 1] > values[i]) return 20;
    sum += values[i];
  }
  printf("ints: first %d last %d median %d sum %lld\n", values[0], values[count - 1], values[count / 2], sum);
  int found = 0;
  /* Indices 0, 7, ..., 4998 make 715 lookups, all of values that are present. */
  for (int i = 0; i < count; i += 7) found += bsearch(&values[i], values, count, sizeof values[0], by_int) != NULL;
  int missing = values[0] - 1;
  printf("found %d, missing %s\n", found,
         bsearch(&missing, values, count, sizeof values[0], by_int) ? "found" : "absent");

  const char* words[] = {"pear", "apple", "fig", "banana", "cherry", "date", "elderberry", "grape", "kiwi", "lemon"};
  size_t n = sizeof words / sizeof words[0];
  qsort(words, n, sizeof words[0], by_string);
  for (size_t i = 0; i < n; i++) printf("%s%c", words[i], i + 1 < n ? ' ' : '\n');
  const char* key = "fig";
  /* The key is passed by address to match the layout of the elements of words, and a hit is turned
     back into an index by subtraction. */
  const char** hit = bsearch(&key, words, n, sizeof words[0], by_string);
  printf("fig at %d\n", hit ? (int)(hit - words) : -1);

  struct record people[] = {{"ada", 36, 9.5}, {"bob", 25, 7.25}, {"cy", 36, 8.0},
                            {"dee", 19, 6.5}, {"eve", 25, 9.75}, {"al", 36, 5.5}};
  size_t m = sizeof people / sizeof people[0];
  /* qsort is not stable, so the tie-break on name fixes the order: dee, bob, eve, ada, al, cy. */
  qsort(people, m, sizeof people[0], by_age_then_name);
  for (size_t i = 0; i < m; i++) printf("%s %d %.2f\n", people[i].name, people[i].age, people[i].score);
  return 0;
}
