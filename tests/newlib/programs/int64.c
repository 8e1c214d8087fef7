/* 64-bit integer arithmetic and conversions (the compiler's helper functions
   on 32-bit SPARC), and complex multiplication and division. */
#include <complex.h>
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

/* Opaque to the optimizer, so that the helpers are called at run time. */
static volatile int64_t values[] = {0,
                                    1,
                                    -1,
                                    7,
                                    -7,
                                    1000000007,
                                    -123456789012345LL,
                                    0x7fffffffffffffffLL,
                                    -0x7fffffffffffffffLL - 1,
                                    0x100000000LL,
                                    0xfffffffffLL,
                                    3037000499LL};

int main(void) {
  enum { n = sizeof values / sizeof values[0] };
  uint64_t digest = 0;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      int64_t a = values[i], b = values[j];
      /* Division by zero and INT64_MIN / -1 are undefined, so those pairs are skipped. */
      if (b == 0 || (b == -1 && a == INT64_MIN)) continue;
      int64_t q = a / b, r = a % b;
      uint64_t uq = (uint64_t)a / (uint64_t)b, ur = (uint64_t)a % (uint64_t)b;
      /* C's truncating division guarantees q*b + r == a for every remaining pair, signed and
         unsigned alike. */
      if (q * b + r != a || uq * (uint64_t)b + ur != (uint64_t)a) printf("identity fails for %d %d\n", i, j);
      /* Arithmetic on uint64_t wraps modulo 2^64, so the digest is well defined however large the
         products. */
      digest = digest * 31 + (uint64_t)q + ur * 7 + (uint64_t)a * (uint64_t)b;
    }
  }
  printf("division digest %016" PRIx64 "\n", digest);
  /* (uint64_t)-1 / 3 is 6148914691236517205 and (uint64_t)-1 % 1000 is 615. */
  printf("%" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 "\n", values[6] / values[3], values[6] % values[5],
         (uint64_t)values[2] / 3, (uint64_t)values[2] % 1000);
  /* The shift counts 0, 9, ..., 63 stay below 64, where shifting would be undefined; the volatile
     counter keeps them from being folded at compile time. */
  for (volatile int s = 0; s < 64; s += 9) {
    int64_t v = values[6];
    printf("shift %2d: %016" PRIx64 " %016" PRIx64 " %" PRId64 "\n", s, (uint64_t)v << s, (uint64_t)v >> s, v >> s);
  }
  /* Conversion truncates toward zero, so 1.9 becomes 1 and -1.9 becomes -1. -9007199254740993 is
     2^53+1, which a double cannot hold, so the constant is already -2^53. Only non-negative values
     go to uint64_t, since converting negative ones would be undefined. */
  static volatile double ds[] = {0.0, 1.9, -1.9, 4294967296.5, -9007199254740993.0, 1e18, -1e18, 123456789.987654321};
  for (unsigned i = 0; i < sizeof ds / sizeof ds[0]; i++) {
    double d = ds[i];
    printf("fix %.3f -> %" PRId64 " unsigned %" PRIu64 " float %" PRId64 "\n", d, (int64_t)d, d >= 0 ? (uint64_t)d : 0,
           (int64_t)(float)d);
  }
  for (int i = 0; i < n; i++) {
    int64_t v = values[i];
    printf("float %" PRId64 " -> %.17g %.9g %.17g\n", v, (double)v, (double)(float)v, (double)(uint64_t)v);
  }
  printf("uint64 to float %.9g\n", (double)(float)(uint64_t)0xffffffffffffffffULL);
  /* With volatile operands the products are computed at run time: z is 8.375+5.5i, w is about
     -0.4747-0.4047i, fz is 12+5i and fw is exactly i. */
  volatile double a = 1.5, b = -2.0, c = 0.25, d = 4.0;
  double complex z = (a + b * I) * (c + d * I);
  double complex w = (a + b * I) / (c + d * I);
  volatile float fa = 2.0f, fb = 3.0f;
  float complex fz = (fa + fb * I) * (fb - fa * I);
  float complex fw = (fa + fb * I) / (fb - fa * I);
  printf("complex %g%+gi %.12g%+.12gi %g%+gi %.6g%+.6gi\n", creal(z), cimag(z), creal(w), cimag(w), (double)crealf(fz),
         (double)cimagf(fz), (double)crealf(fw), (double)cimagf(fw));
  volatile double inf = 1.0 / 0.0;
  double complex zi = (inf + 1.0 * I) * (2.0 + 0.0 * I);
  printf("complex infinity %d\n", isinf(creal(zi)) != 0);
  return 0;
}
