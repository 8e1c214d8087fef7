/* strtod, strtol and friends: bases, signs, end pointers, overflow, and
   round trips of doubles through text.  (long is 64-bit on the host: strtol's
   overflow is shown through strtoll; and glibc reports subnormal results as
   ERANGE where newlib does not, so their errno is not printed.) */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  /* Each string is parsed in the base at the same index of bases: base 0 reads the prefix, so
     "0x1fZ" gives 31 with rest "Z" and "0777" gives 511; base 36 takes "z" as 35, base 2 takes
     "101" as 5, and "  +99xyz" skips the spaces and stops at "xyz". */
  static const char* longs[] = {"0", "42", "-17", "  +99xyz", "0x1fZ", "0777", "z", "2147483647", "-2147483648", "101"};
  static const int bases[] = {10, 10, 10, 10, 0, 0, 36, 10, 10, 2};
  for (unsigned i = 0; i < sizeof longs / sizeof longs[0]; i++) {
    char* end;
    /* strtol sets errno only on a range error and never clears it, so each call starts from zero. */
    errno = 0;
    long v = strtol(longs[i], &end, bases[i]);
    printf("strtol(\"%s\", %d) = %ld, rest \"%s\", %s\n", longs[i], bases[i], v, end,
           errno == ERANGE ? "ERANGE" : "ok");
  }
  char* end;
  errno = 0;
  printf("strtoul %lu %s\n", strtoul("4294967295", &end, 10), errno ? "range" : "ok");
  printf("strtoll %lld %llx\n", strtoll("-9223372036854775807", &end, 10), strtoull("ffffffffffffffff", &end, 16));
  errno = 0;
  /* Twenty digits exceed LLONG_MAX, which has nineteen, so strtoll returns LLONG_MAX with ERANGE;
     the negative text below returns LLONG_MIN. */
  long long over = strtoll("99999999999999999999", &end, 10);
  printf("strtoll overflow %lld %s\n", over, errno == ERANGE ? "ERANGE" : "ok");
  errno = 0;
  over = strtoll("-99999999999999999999", &end, 10);
  printf("strtoll underflow %lld %s\n", over, errno == ERANGE ? "ERANGE" : "ok");
  printf("atoi %d atol %ld\n", atoi("  -321abc"), atol("7654321"));
  /* "0x1.8p3" is 1.5 times 2^3, that is 12; "1e400" overflows to HUGE_VAL with ERANGE; "abc"
     converts nothing, so the result is 0 and end is left at the start of the string. */
  static const char* doubles[] = {"0",
                                  "1.5",
                                  "-2.25e3",
                                  "  3.14159265358979323846",
                                  "1e-300",
                                  "1e400",
                                  "-1e-400",
                                  "0x1.8p3",
                                  "inf",
                                  "-Infinity",
                                  ".5",
                                  "5.",
                                  "12abc",
                                  "abc",
                                  "123456789012345678901234567890"};
  for (unsigned i = 0; i < sizeof doubles / sizeof doubles[0]; i++) {
    errno = 0;
    double d = strtod(doubles[i], &end);
    printf("strtod(\"%s\") = %.17g, rest \"%s\", %s\n", doubles[i], d, end, errno == ERANGE ? "ERANGE" : "ok");
  }
  static const char* subnormals[] = {"4.9406564584124654e-324", "2.2250738585072011e-308", "1.5e-310"};
  for (unsigned i = 0; i < sizeof subnormals / sizeof subnormals[0]; i++)
    printf("subnormal strtod(\"%s\") = %.17g\n", subnormals[i], strtod(subnormals[i], NULL));
  /* %.9g gives enough digits to tell any two floats apart, and 3.4028235e38 is the nearest such
     text to FLT_MAX. */
  printf("strtof %.9g\n", (double)strtof("3.4028235e38", &end));
  double x = 0.1;
  int exact = 0;
  /* %.17g carries enough digits to recover any double exactly, so with correct rounding both ways
     all 200 values come back equal; the update x*1.37+0.013 spreads them over many mantissas and
     exponents. */
  for (int i = 0; i < 200; i++) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", x);
    exact += strtod(text, NULL) == x;
    x = x * 1.37 + 0.013;
  }
  /* atof is strtod without an end pointer or error report, so "6.5e-2" gives 0.065. */
  printf("round trips %d/200 atof %g\n", exact, atof("6.5e-2"));
  return 0;
}
