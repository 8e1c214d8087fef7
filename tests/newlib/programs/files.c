/* stdio on files: write, seek, read back, append, rename, remove; errors on
   stderr and a nonzero exit status. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  const char* name = "newlib-files.tmp";
  FILE* f = fopen(name, "w+");
  if (!f) {
    fprintf(stderr, "cannot create %s\n", name);
    return 1;
  }
  for (int i = 0; i < 1000; i++) fprintf(f, "line %04d %s\n", i, i % 2 ? "odd" : "even");
  long end = ftell(f);
  printf("written %ld bytes\n", end);
  if (fseek(f, 15 * 15, SEEK_SET) != 0) return 2;
  char line[64];
  if (!fgets(line, sizeof line, f)) return 3;
  printf("at 225: %s", line);
  fseek(f, -15, SEEK_END);
  if (!fgets(line, sizeof line, f)) return 4;
  printf("last: %s", line);
  rewind(f);
  int lines = 0, odd = 0;
  while (fgets(line, sizeof line, f)) {
    lines++;
    odd += strstr(line, "odd") != NULL;
  }
  printf("lines %d odd %d eof %d\n", lines, odd, feof(f) != 0);
  fseek(f, 5, SEEK_SET);
  fputs("XXXX", f);
  fseek(f, 0, SEEK_SET);
  char head[20] = {0};
  size_t got = fread(head, 1, 19, f);
  printf("patched %zu: %.14s\n", got, head);
  fclose(f);

  f = fopen(name, "a");
  fputs("appended\n", f);
  fclose(f);
  f = fopen(name, "rb");
  fseek(f, 0, SEEK_END);
  printf("size after append %ld\n", ftell(f));
  fseek(f, -9, SEEK_END);
  int c, letters = 0;
  while ((c = fgetc(f)) != EOF) letters += c != '\n';
  printf("appended letters %d\n", letters);
  /* A successful ungetc clears the end-of-file indicator, so the next fgetc returns the pushed
     'z'. */
  ungetc('z', f);
  printf("ungetc %c\n", fgetc(f));
  fclose(f);

  const char* moved = "newlib-files-moved.tmp";
  if (rename(name, moved) != 0) return 5;
  printf("old name opens: %s\n", fopen(name, "r") ? "yes" : "no");
  f = fopen(moved, "r");
  int number;
  char word[8];
  if (fscanf(f, "line %d %7s", &number, word) != 2) return 6;
  printf("scanned %d %s\n", number, word);
  fclose(f);
  printf("remove %d, again %d\n", remove(moved), remove(moved));
  fprintf(stderr, "files: done, exiting with 3\n");
  return 3;
}
