/* The figures of two rasters' rows, as graycmp --json gives them, in one
 * pass of 32-byte vectors: the count of differing samples, the sums of
 * |E - A| and of its squares, the largest difference, and the bounds of
 * the differences with the first of them, each row's first and last
 * difference found from the same vectors. Shared by the probes. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>

struct figures {
  uint64_t differing, sum, squares;
  unsigned max;
  long top, bottom, left, right, first_x; /* top < 0: none */
};

static inline struct figures no_figures(void) {
  return (struct figures){0, 0, 0, 0, -1, -1, 0, 0, 0};
}

/* The figures of rows [from, to) of two rasters width samples wide. */
static inline struct figures figures_of_rows(const unsigned char* pe, const unsigned char* pa,
                                             long width, long from, long to) {
  const size_t w = (size_t)width;
  const __m256i zero = _mm256_setzero_si256();
  struct figures f = no_figures();
  __m256i sum = zero, max = zero;
  for (long y = from; y < to; ++y) {
    const unsigned char *e = pe + (size_t)y * w, *a = pa + (size_t)y * w;
    size_t i = 0;
    long first = -1, last = -1;
    uint64_t equal = 0;
    while (i + 32 <= w) {
      __m256i same = zero, squares = zero;
      for (size_t s = 0; s < 255 && i + 32 <= w; ++s, i += 32) {
        const __m256i x = _mm256_loadu_si256((const __m256i*)(e + i));
        const __m256i v = _mm256_loadu_si256((const __m256i*)(a + i));
        const __m256i d = _mm256_or_si256(_mm256_subs_epu8(x, v), _mm256_subs_epu8(v, x));
        const __m256i eq = _mm256_cmpeq_epi8(d, zero);
        same = _mm256_sub_epi8(same, eq);
        const unsigned bits = ~(unsigned)_mm256_movemask_epi8(eq);
        if (bits != 0) {
          if (first < 0) first = (long)i + __builtin_ctz(bits);
          last = (long)i + 31 - __builtin_clz(bits);
        }
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(d, zero));
        const __m256i lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
        squares = _mm256_add_epi32(
            squares, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
        max = _mm256_max_epu8(max, d);
      }
      const __m256i c = _mm256_sad_epu8(same, zero);
      equal += (uint64_t)(_mm256_extract_epi64(c, 0) + _mm256_extract_epi64(c, 1) +
                          _mm256_extract_epi64(c, 2) + _mm256_extract_epi64(c, 3));
      uint32_t q[8];
      _mm256_storeu_si256((__m256i*)q, squares);
      for (int k = 0; k < 8; ++k) f.squares += q[k];
    }
    f.differing += i - equal;
    for (; i < w; ++i) {
      const unsigned d = e[i] > a[i] ? e[i] - a[i] : a[i] - e[i];
      if (d != 0) {
        ++f.differing;
        if (first < 0) first = (long)i;
        last = (long)i;
      }
      f.sum += d;
      f.squares += d * d;
      if (d > f.max) f.max = d;
    }
    if (first >= 0) {
      if (f.top < 0) {
        f.top = y;
        f.first_x = first;
        f.left = first;
        f.right = last;
      }
      if (first < f.left) f.left = first;
      if (last > f.right) f.right = last;
      f.bottom = y;
    }
  }
  uint64_t s[4];
  unsigned char m[32];
  _mm256_storeu_si256((__m256i*)s, sum);
  _mm256_storeu_si256((__m256i*)m, max);
  f.sum += s[0] + s[1] + s[2] + s[3];
  for (int k = 0; k < 32; ++k)
    if (m[k] > f.max) f.max = m[k];
  return f;
}

/* g's figures, of rows below those of f, added to f. */
static inline void add_below(struct figures* f, const struct figures* g) {
  f->differing += g->differing;
  f->sum += g->sum;
  f->squares += g->squares;
  if (g->max > f->max) f->max = g->max;
  if (g->top < 0) return;
  if (f->top < 0) {
    f->top = g->top;
    f->first_x = g->first_x;
    f->left = g->left;
    f->right = g->right;
  }
  if (g->left < f->left) f->left = g->left;
  if (g->right > f->right) f->right = g->right;
  f->bottom = g->bottom;
}

/* The figures as graycmp's JSON names them, from "differing" to "first",
   into out (at least 400 bytes); the length. */
static inline int figures_json(char* out, size_t size, const struct figures* f) {
  int n = snprintf(out, size,
                   "\"differing\":%llu,\"sum\":%llu,\"sum_squares\":%llu,\"max_difference\":%u,",
                   (unsigned long long)f->differing, (unsigned long long)f->sum,
                   (unsigned long long)f->squares, f->max);
  if (f->top < 0) return n + snprintf(out + n, size - (size_t)n, "\"bounds\":null,\"first\":null");
  return n + snprintf(out + n, size - (size_t)n,
                      "\"bounds\":{\"x\":%ld,\"y\":%ld,\"width\":%ld,\"height\":%ld},"
                      "\"first\":{\"x\":%ld,\"y\":%ld}",
                      f->left, f->top, f->right - f->left + 1, f->bottom - f->top + 1, f->first_x,
                      f->top);
}
