/* String and memory functions, and character classes. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// strcmp and its kin promise only a sign, so results are reduced to -1, 0 or 1 before printing.
static int sign(int v) { return (v > 0) - (v < 0); }

int main(void) {
  char buffer[128];
  strcpy(buffer, "Hello");
  strcat(buffer, ", ");
  // strncat must stop at its bound here: g++ warns of that very truncation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
  // Only five bytes, "world", are appended, plus a NUL, giving "Hello, world" of length 12.
  strncat(buffer, "world of strings", 5);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  printf("%s (%zu)\n", buffer, strlen(buffer));
  printf("cmp %d %d %d %d %d\n", sign(strcmp("abc", "abd")), sign(strcmp("b", "a")), strcmp("same", "same"),
         sign(strncmp("prefix-one", "prefix-two", 7)), sign(strncmp("prefix-one", "prefix-two", 8)));
  const char* text = "the quick brown fox jumps over the lazy dog";
  printf("strchr %s | strrchr %s | strstr %s\n", strchr(text, 'q'), strrchr(text, 't'), strstr(text, "fox"));
  // strspn matches "the " for 4; the first of x, y and z is the x of "fox" at offset 18; strpbrk
  // stops at the j of "jumps".
  printf("spn %zu cspn %zu pbrk %s\n", strspn(text, "the "), strcspn(text, "xyz"), strpbrk(text, "jz"));
  char words[64];
  strcpy(words, "alpha,beta;;gamma, delta");
  // strtok writes NULs into its argument, hence the writable copy, and treats a run of delimiters
  // as one, so ";;" and ", " make no empty tokens.
  for (char* t = strtok(words, ",; "); t; t = strtok(NULL, ",; ")) printf("<%s>", t);
  printf("\n");
  char* copy = strdup(text);
  for (char* p = copy; *p; p++) *p = (char)toupper((unsigned char)*p);
  printf("%s\n", copy);
  free(copy);
  char area[64];
  for (int i = 0; i < 64; i++) area[i] = (char)('A' + i % 26);
  // Both moves overlap their source; afterwards area begins FGHIJABCDE, and since memcpy below
  // copies no NUL, %.20s bounds the next print.
  memmove(area + 10, area, 20);
  memmove(area, area + 5, 20);
  area[40] = 0;
  printf("memmove %s\n", area);
  memset(area, '-', 8);
  memcpy(area + 8, "copied", 6);
  printf("memset/memcpy %.20s\n", area);
  printf("memcmp %d %d memchr %s\n", sign(memcmp("abcd", "abce", 4)), memcmp("abcd", "abce", 3),
         (char*)memchr(text, 'z', strlen(text)));
  int classes[6] = {0};
  // In the C locale ASCII has 52 letters, 10 digits, 6 spaces, 32 punctuation marks, 26 capitals
  // and 22 hex digits.
  for (int c = 0; c < 128; c++) {
    classes[0] += isalpha(c) != 0;
    classes[1] += isdigit(c) != 0;
    classes[2] += isspace(c) != 0;
    classes[3] += ispunct(c) != 0;
    classes[4] += isupper(c) != 0;
    classes[5] += isxdigit(c) != 0;
  }
  printf("classes %d %d %d %d %d %d\n", classes[0], classes[1], classes[2], classes[3], classes[4], classes[5]);
  char out[32];
  // strncpy pads the rest of out with NULs, so out[31] is 0.
  strncpy(out, "short", sizeof out);
  printf("strncpy %s %d\n", out, out[31]);
  printf("strnlen %zu\n", strnlen("abcdef", 4));
  return 0;
}
