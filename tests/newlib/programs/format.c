/* Formatted output: integers of every width and base, floating point in
   %f, %e and %g, widths, precisions and flags, snprintf's truncation. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  /* INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit in int, so its negation
     would not have type int; big below does the same for LLONG_MIN. */
  static const int ints[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1, 65535, 1000000};
  for (unsigned i = 0; i < sizeof ints / sizeof ints[0]; i++)
    printf("[%d] [%5d] [%-5d|] [%+d] [%05d] [%x] [%#X] [%o] [%#o] [%u] [% d]\n", ints[i], ints[i], ints[i], ints[i],
           ints[i], (unsigned)ints[i], (unsigned)ints[i], (unsigned)ints[i], (unsigned)ints[i], (unsigned)ints[i],
           ints[i]);
  long long big[] = {0, 1234567890123LL, -9223372036854775807LL - 1, 9223372036854775807LL, -77};
  for (unsigned i = 0; i < sizeof big / sizeof big[0]; i++)
    printf("%lld %llx %20lld|%-20lld| %llu\n", big[i], (unsigned long long)big[i], big[i], big[i],
           (unsigned long long)big[i]);
  printf("%hhd %hd %ld %zu %jd %" PRId64 " %" PRIx32 "\n", (signed char)-3, (short)-300, 123456789L, sizeof(int),
         (intmax_t)-5, (int64_t)1 << 40, (uint32_t)0xdeadbeef);
  static const double doubles[] = {0.0,        -0.0, 1.0, -1.5,  3.14159265358979,         1e-10, 6.02214076e23,
                                   123456.789, 0.1,  2.5, 1e300, -2.2250738585072014e-308, 100.0, 0.000123456};
  for (unsigned i = 0; i < sizeof doubles / sizeof doubles[0]; i++) {
    double d = doubles[i];
    printf("%f|%.2f|%10.3f|%-12.1f|%e|%.3E|%g|%.10g|%G|%+.0f|%#.0f|%#g\n", d, d, d, d, d, d, d, d, d, d, d, d);
  }
  printf("%.20f %.17g %.0e\n", 1.0 / 3.0, 0.1, 5e-324);
  printf("%f %f %e\n", 1.0 / 0.0, -1.0 / 0.0, 1.0 / 0.0);
  printf("%s|%10s|%-10s|%.3s|%c|%5c|%%\n", "text", "right", "left", "truncated", 'x', 'y');
  char buffer[16];
  const char* volatile what = "sixteen bytes"; /* truncated on purpose */
  /* The full text is 28 characters, so snprintf returns 28 but stores only the first 15 and a
     terminating NUL, and strlen gives 15. */
  int n = snprintf(buffer, sizeof buffer, "%s and %d more", what, 12345);
  printf("snprintf: %d \"%s\" %zu\n", n, buffer, strlen(buffer));
  /* The widths come from the argument list: 7 is right-aligned in 5 columns and 8 left-aligned in
     4, ten characters in all. */
  n = sprintf(buffer, "%*d|%-*d", 5, 7, 4, 8);
  printf("sprintf: %d \"%s\"\n", n, buffer);
  int count = 0;
  /* %n prints nothing and stores the count written so far, 3. */
  printf("abc%n def\n", &count);
  printf("count %d\n", count);
  fprintf(stderr, "to stderr: %d %.3f\n", -12, 2.0 / 3.0);
  return 0;
}
