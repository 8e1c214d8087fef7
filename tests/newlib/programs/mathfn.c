/* Math functions of libm, printed to ten significant digits (the two
   libraries may differ in the last bit). */
#include <math.h>
#include <stdio.h>

int main(void) {
  static const double xs[] = {0.5, 1.0, 2.0, 3.75, 10.0, 0.001, 100.25};
  for (unsigned i = 0; i < sizeof xs / sizeof xs[0]; i++) {
    double x = xs[i];
    printf("x=%g sin %.10g cos %.10g tan %.10g exp %.10g log %.10g log10 %.10g sqrt %.10g cbrt %.10g\n", x, sin(x),
           cos(x), tan(x), exp(x), log(x), log10(x), sqrt(x), cbrt(x));
    /* asin needs an argument in [-1, 1], so values above 1 use their reciprocal. */
    printf("  atan %.10g asin %.10g sinh %.10g tanh %.10g pow %.10g hypot %.10g atan2 %.10g\n", atan(x),
           asin(x > 1 ? 1 / x : x), sinh(x / 10), tanh(x), pow(x, 1.5), hypot(x, 3), atan2(-x, 2));
  }
  /* round sends halves away from zero, 2.5 to 3 and -2.5 to -3; fmod keeps the dividend's sign, so
     fmod(-10.5, 3) is -1.5. */
  printf("floor %g %g ceil %g %g round %g %g trunc %g fmod %g %g\n", floor(2.7), floor(-2.7), ceil(2.1), ceil(-2.1),
         round(2.5), round(-2.5), trunc(-3.9), fmod(10.5, 3), fmod(-10.5, 3));
  int e;
  /* 48 is 0.75 times 2^6, so frexp gives 0.75 and 6 and ldexp(0.75, 6) rebuilds 48; modf(-7.25)
     splits into -7 and -0.25. */
  double m = frexp(48.0, &e);
  double ip;
  double fp = modf(-7.25, &ip);
  printf("frexp %g %d ldexp %g modf %g %g fabs %g copysign %g\n", m, e, ldexp(0.75, 6), ip, fp, fabs(-4.5),
         copysign(3, -0.0));
  printf("float: sinf %.6g expf %.6g sqrtf %.6g powf %.6g\n", (double)sinf(1.0f), (double)expf(2.0f),
         (double)sqrtf(2.0f), (double)powf(2.0f, 0.5f));
  printf("special: sqrt(-1) %s log(0) %g exp(1000) %g isinf %d isnan %d\n", isnan(sqrt(-1.0)) ? "nan" : "number",
         log(0.0), exp(1000.0), isinf(1.0 / 0.0) != 0, isnan(nan("")) != 0);
  double sum = 0;
  /* The sum of 1/k^2 tends to pi^2/6, but the terms past 1000 add about 0.001, so the estimate
     comes out near 3.1406 rather than pi. */
  for (int k = 1; k <= 1000; k++) sum += 1.0 / ((double)k * k);
  printf("pi from sum %.8f, M_PI %.15f\n", sqrt(6 * sum), M_PI);
  return 0;
}
