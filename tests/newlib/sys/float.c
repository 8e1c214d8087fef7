/* Conversions between 64-bit integers and floating point that clang's 32-bit
   SPARC code calls.  The hardware converts only 32-bit integers, so values
   are taken apart into 32-bit halves; sums of exact doubles round once. */
#include <stdint.h>

typedef union {
  uint64_t u;
  struct {
    uint32_t high, low;
  } s; /* big-endian */
} dword;
typedef union {
  double d;
  struct {
    uint32_t high, low;
  } s;
} dbits;

static const double two32 = 4294967296.0;

/* An unsigned 32-bit value as a double, exactly (fitod reads signed words). */
static double from_u32(uint32_t v) { return (double)(int32_t)(v ^ 0x80000000u) + 2147483648.0; }

double __floatundidf(uint64_t v) {
  dword w;
  w.u = v;
  return from_u32(w.s.high) * two32 + from_u32(w.s.low);
}
double __floatdidf(int64_t v) {
  dword w;
  w.u = (uint64_t)v;
  return (double)(int32_t)w.s.high * two32 + from_u32(w.s.low);
}

/* To float: with more than 53 significant bits, the bits beyond are folded
   into a sticky bit first, so that the double is exact enough for the one
   rounding to float to be right. */
static float u64_to_float(uint32_t high, uint32_t low) {
  if (high >= 0x200000u) { /* at least 2^53 */
    low = (low >> 11) | (high << 21) | ((low & 0x7ff) != 0);
    high >>= 11;
    return (float)((from_u32(high) * two32 + from_u32(low)) * 2048.0);
  }
  return (float)(from_u32(high) * two32 + from_u32(low));
}
float __floatundisf(uint64_t v) {
  dword w;
  w.u = v;
  return u64_to_float(w.s.high, w.s.low);
}
float __floatdisf(int64_t v) {
  dword w;
  w.u = (uint64_t)v;
  if ((int32_t)w.s.high >= 0) return u64_to_float(w.s.high, w.s.low);
  uint32_t high = ~w.s.high, low = ~w.s.low + 1;
  if (low == 0) high++;
  return -u64_to_float(high, low);
}

/* The magnitude of a double truncated toward zero, as 64 bits; *over set when
   it does not fit below 2^limit_bits. */
static uint64_t truncate_magnitude(double x, int limit_bits, int* over) {
  dbits b;
  b.d = x;
  int exponent = (int)((b.s.high >> 20) & 0x7ff) - 1023;
  dword r;
  r.u = 0;
  *over = 0;
  if (exponent < 0) return 0;
  if (exponent >= limit_bits) {
    *over = 1;
    return 0;
  }
  uint32_t mh = (b.s.high & 0xfffff) | 0x100000, ml = b.s.low; /* 53 bits, point after bit 52 */
  int shift = exponent - 52;
  if (shift >= 0) {
    if (shift >= 32) {
      r.s.high = ml << (shift - 32);
      r.s.low = 0;
    } else if (shift > 0) {
      r.s.high = (mh << shift) | (ml >> (32 - shift));
      r.s.low = ml << shift;
    } else {
      r.s.high = mh;
      r.s.low = ml;
    }
  } else {
    shift = -shift;
    if (shift >= 32) {
      r.s.high = 0;
      r.s.low = mh >> (shift - 32);
    } else {
      r.s.high = mh >> shift;
      r.s.low = (ml >> shift) | (mh << (32 - shift));
    }
  }
  return r.u;
}

int64_t __fixdfdi(double x) {
  int over;
  int sign = x < 0;
  dword r;
  r.u = truncate_magnitude(x, 63, &over);
  if (over || x != x) return sign ? INT64_MIN : INT64_MAX;
  if (sign) {
    r.s.high = ~r.s.high;
    r.s.low = ~r.s.low + 1;
    if (r.s.low == 0) r.s.high++;
  }
  return (int64_t)r.u;
}
uint64_t __fixunsdfdi(double x) {
  int over;
  if (x <= 0 || x != x) return 0;
  uint64_t r = truncate_magnitude(x, 64, &over);
  return over ? UINT64_MAX : r;
}
int64_t __fixsfdi(float x) { return __fixdfdi((double)x); }
uint64_t __fixunssfdi(float x) { return __fixunsdfdi((double)x); }
