/* The 64-bit integer helpers clang's 32-bit SPARC code calls: shifts, multiply,
   division and remainder.  Each works on 32-bit halves with 32-bit operations
   only, so none of them calls back into this file. */
#include <stdint.h>

typedef union {
  int64_t all;
  uint64_t u;
  struct {
    uint32_t high, low;
  } s; /* big-endian */
} dword;

static uint64_t make(uint32_t high, uint32_t low) {
  dword d;
  d.s.high = high;
  d.s.low = low;
  return d.u;
}
static uint32_t high_of(uint64_t v) {
  dword d;
  d.u = v;
  return d.s.high;
}
static uint32_t low_of(uint64_t v) {
  dword d;
  d.u = v;
  return d.s.low;
}

uint64_t __ashldi3(uint64_t v, int count) {
  uint32_t h = high_of(v), l = low_of(v);
  /* Counts are taken modulo 64, and 0 returns early because the general path below would shift a
     word by 32. */
  count &= 63;
  if (count == 0) return v;
  /* From 32 on, the low word moves up whole: count 40 gives high = l << 8 and low 0. */
  if (count >= 32) return make(l << (count - 32), 0);
  return make((h << count) | (l >> (32 - count)), l << count);
}
uint64_t __lshrdi3(uint64_t v, int count) {
  uint32_t h = high_of(v), l = low_of(v);
  count &= 63;
  if (count == 0) return v;
  if (count >= 32) return make(0, h >> (count - 32));
  return make(h >> count, (l >> count) | (h << (32 - count)));
}
int64_t __ashrdi3(int64_t v, int count) {
  uint32_t h = high_of((uint64_t)v), l = low_of((uint64_t)v);
  /* Sign fill for the high word once the whole high word has moved into the low one. */
  uint32_t fill = (int32_t)h < 0 ? 0xffffffffu : 0;
  count &= 63;
  if (count == 0) return v;
  if (count >= 32) {
    /* Example: h = 0x80000000 and count 40 give high 0xffffffff and low 0xff800000. */
    uint32_t s = count == 32 ? h : (uint32_t)((int32_t)h >> (count - 32));
    return (int64_t)make(fill, s);
  }
  return (int64_t)make((uint32_t)((int32_t)h >> count), (l >> count) | (h << (32 - count)));
}

/* 32 x 32 -> 64 from 16-bit pieces. */
static uint64_t mul32(uint32_t a, uint32_t b) {
  /* Each 16 x 16 product fits in 32 bits; middle gathers everything of weight 2^16 (it stays below
     2^18), and its carry goes into the high word. */
  uint32_t a0 = a & 0xffff, a1 = a >> 16, b0 = b & 0xffff, b1 = b >> 16;
  uint32_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint32_t middle = (p00 >> 16) + (p01 & 0xffff) + (p10 & 0xffff);
  uint32_t low = (p00 & 0xffff) | (middle << 16);
  uint32_t high = p11 + (p01 >> 16) + (p10 >> 16) + (middle >> 16);
  return make(high, low);
}
int64_t __muldi3(int64_t a, int64_t b) {
  uint64_t p = mul32(low_of((uint64_t)a), low_of((uint64_t)b));
  /* Only the low 64 bits are returned, so the cross products are kept modulo 2^32 and high times
     high, which lands at 2^64, is dropped; in two's complement this holds for signed operands too. */
  uint32_t high = high_of(p) + low_of((uint64_t)a) * high_of((uint64_t)b) + high_of((uint64_t)a) * low_of((uint64_t)b);
  return (int64_t)make(high, low_of(p));
}

static int leading_zeros(uint32_t v) {
  int n = 0;
  /* Zero is answered here because the loop below would never end on it. */
  if (!v) return 32;
  while (!(v & 0x80000000u)) v <<= 1, n++;
  return n;
}

/* Shift-and-subtract division on halves; divisor nonzero. */
static uint64_t divide(uint64_t n, uint64_t d, uint64_t* remainder) {
  uint32_t nh = high_of(n), nl = low_of(n), dh = high_of(d), dl = low_of(d);
  if (dh == 0 && nh == 0) {
    if (remainder) *remainder = make(0, nl % dl);
    return make(0, nl / dl);
  }
  /* n < d */
  if (nh < dh || (nh == dh && nl < dl)) {
    /* n below d: quotient 0, remainder n. */
    if (remainder) *remainder = n;
    return 0;
  }
  /* Leading zeros of the 64-bit values; n >= d here, so shift is not negative. Example: n = 2^40
     and d = 3 give 23 and 62, so shift is 39 and d << 39 has its top bit at bit 40. */
  int bits = (nh ? leading_zeros(nh) : 32 + leading_zeros(nl));
  int dbits = (dh ? leading_zeros(dh) : 32 + leading_zeros(dl));
  int shift = dbits - bits; /* d << shift has n's top bit */
  uint32_t rh = nh, rl = nl, qh = 0, ql = 0;
  uint64_t ds = __ashldi3(d, shift);
  uint32_t sh = high_of(ds), sl = low_of(ds);
  /* One quotient bit per pass, highest first: the shifted divisor is subtracted whenever it fits
     under the running remainder, then halved for the next bit. */
  for (int i = 0; i <= shift; i++) {
    qh = (qh << 1) | (ql >> 31);
    ql <<= 1;
    if (rh > sh || (rh == sh && rl >= sl)) {
      /* Borrow from the low word, taken out of the high word. */
      uint32_t borrow = rl < sl;
      rl -= sl;
      rh -= sh + borrow;
      ql |= 1;
    }
    sl = (sl >> 1) | (sh << 31);
    sh >>= 1;
  }
  if (remainder) *remainder = make(rh, rl);
  return make(qh, ql);
}

static uint64_t negate(uint64_t v) {
  uint32_t h = ~high_of(v), l = ~low_of(v);
  l += 1;
  /* Carry into the high word when the low word wraps to zero; INT64_MIN maps to itself, which read
     as unsigned is its magnitude 2^63. */
  if (l == 0) h += 1;
  return make(h, l);
}
static int negative(int64_t v) { return (int32_t)high_of((uint64_t)v) < 0; }
static uint64_t magnitude(int64_t v) { return negative(v) ? negate((uint64_t)v) : (uint64_t)v; }

uint64_t __udivdi3(uint64_t n, uint64_t d) { return divide(n, d, 0); }
uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  divide(n, d, &r);
  return r;
}
int64_t __divdi3(int64_t n, int64_t d) {
  uint64_t q = divide(magnitude(n), magnitude(d), 0);
  /* Truncates toward zero: -7 / 2 divides 7 by 2 to get 3, and the differing signs make it -3. */
  return (int64_t)(negative(n) != negative(d) ? negate(q) : q);
}
int64_t __moddi3(int64_t n, int64_t d) {
  uint64_t r;
  divide(magnitude(n), magnitude(d), &r);
  /* The remainder takes the dividend's sign only: -7 % 2 gives -1 and 7 % -2 gives 1. */
  return (int64_t)(negative(n) ? negate(r) : r);
}
