/* Complex multiplication and division as C's annex G asks: the plain formula,
   and where it gives NaN for both parts, a recovery of the infinities. */
#include <math.h>

/* Defines one multiplier per type for (a+bi)(c+di), first by (ac-bd)+(ad+bc)i. Recovery runs only
   when both parts come out NaN: an infinite part of either operand becomes signed 1 and its finite
   part signed 0, and NaNs in the other operand become signed 0; if neither operand is infinite but
   a partial product overflowed, every NaN becomes signed 0. The formula is then rerun scaled by
   INFINITY. For (inf+inf i)(1+0i) the plain formula gives NaN+NaN i; a and b become 1, and the
   result is inf+inf i. */
#define MUL(NAME, T, FABS, COPYSIGN, ISINF, ISNAN)                         \
  T _Complex NAME(T a, T b, T c, T d) {                                    \
    T ac = a * c, bd = b * d, ad = a * d, bc = b * c;                      \
    T x = ac - bd, y = ad + bc;                                            \
    if (ISNAN(x) && ISNAN(y)) {                                            \
      int recalc = 0;                                                      \
      if (ISINF(a) || ISINF(b)) {                                          \
        a = COPYSIGN(ISINF(a) ? 1 : 0, a);                                 \
        b = COPYSIGN(ISINF(b) ? 1 : 0, b);                                 \
        if (ISNAN(c)) c = COPYSIGN(0, c);                                  \
        if (ISNAN(d)) d = COPYSIGN(0, d);                                  \
        recalc = 1;                                                        \
      }                                                                    \
      if (ISINF(c) || ISINF(d)) {                                          \
        c = COPYSIGN(ISINF(c) ? 1 : 0, c);                                 \
        d = COPYSIGN(ISINF(d) ? 1 : 0, d);                                 \
        if (ISNAN(a)) a = COPYSIGN(0, a);                                  \
        if (ISNAN(b)) b = COPYSIGN(0, b);                                  \
        recalc = 1;                                                        \
      }                                                                    \
      if (!recalc && (ISINF(ac) || ISINF(bd) || ISINF(ad) || ISINF(bc))) { \
        if (ISNAN(a)) a = COPYSIGN(0, a);                                  \
        if (ISNAN(b)) b = COPYSIGN(0, b);                                  \
        if (ISNAN(c)) c = COPYSIGN(0, c);                                  \
        if (ISNAN(d)) d = COPYSIGN(0, d);                                  \
        recalc = 1;                                                        \
      }                                                                    \
      if (recalc) {                                                        \
        x = INFINITY * (a * c - b * d);                                    \
        y = INFINITY * (a * d + b * c);                                    \
      }                                                                    \
    }                                                                      \
    T _Complex z;                                                          \
    __real__ z = x;                                                        \
    __imag__ z = y;                                                        \
    return z;                                                              \
  }
/* The double instance is __muldc3 and the float one __mulsc3, the names the compiler's runtime
   uses for complex multiplication; the float one still passes the type-generic isinf and isnan
   macros. */
MUL(__muldc3, double, fabs, copysign, isinf, isnan)
MUL(__mulsc3, float, fabsf, copysignf, isinf, isnan)

/* Division scaled by a power of two near the divisor's size (logb, scalbn). */
#define DIV(NAME, T, FABS, FMAX, LOGB, SCALBN, COPYSIGN, ISINF, ISNAN, ISFINITE) \
  T _Complex NAME(T a, T b, T c, T d) {                                          \
    int scale = 0;                                                               \
    T big = LOGB(FMAX(FABS(c), FABS(d)));                                        \
    if (ISFINITE(big)) {                                                         \
      scale = (int)big;                                                          \
      c = SCALBN(c, -scale);                                                     \
      d = SCALBN(d, -scale);                                                     \
    }                                                                            \
    T denominator = c * c + d * d;                                               \
    T x = SCALBN((a * c + b * d) / denominator, -scale);                         \
    T y = SCALBN((b * c - a * d) / denominator, -scale);                         \
    if (ISNAN(x) && ISNAN(y)) {                                                  \
      if (denominator == 0 && (!ISNAN(a) || !ISNAN(b))) {                        \
        x = COPYSIGN(INFINITY, c) * a;                                           \
        y = COPYSIGN(INFINITY, c) * b;                                           \
      } else if ((ISINF(a) || ISINF(b)) && ISFINITE(c) && ISFINITE(d)) {         \
        a = COPYSIGN(ISINF(a) ? 1 : 0, a);                                       \
        b = COPYSIGN(ISINF(b) ? 1 : 0, b);                                       \
        x = INFINITY * (a * c + b * d);                                          \
        y = INFINITY * (b * c - a * d);                                          \
      } else if (ISINF(big) && big > 0 && ISFINITE(a) && ISFINITE(b)) {          \
        c = COPYSIGN(ISINF(c) ? 1 : 0, c);                                       \
        d = COPYSIGN(ISINF(d) ? 1 : 0, d);                                       \
        x = 0 * (a * c + b * d);                                                 \
        y = 0 * (b * c - a * d);                                                 \
      }                                                                          \
    }                                                                            \
    T _Complex z;                                                                \
    __real__ z = x;                                                              \
    __imag__ z = y;                                                              \
    return z;                                                                    \
  }
DIV(__divdc3, double, fabs, fmax, logb, scalbn, copysign, isinf, isnan, isfinite)
DIV(__divsc3, float, fabsf, fmaxf, logbf, scalbnf, copysignf, isinf, isnan, isfinite)
