/* The limit probe for the two-image tools: what graydelta, grayminus,
 * graymax and graymaskmax cost on this machine when a program does nothing
 * but the work, the same way the tools do it. It writes byte for byte the
 * tool's output, through the same system calls:
 *
 *   - each input is opened, its header read through a 4 KiB read, and the
 *     raster mapped read-only with MAP_POPULATE;
 *   - the output goes to an unnamed file (O_TMPFILE) in the folder, in
 *     256 KiB chunks, every chunk after the first on a chunk boundary of
 *     the file; it is then linked at a hidden name, swapped with the old
 *     output (renameat2 RENAME_EXCHANGE, or renamed where there is none),
 *     and the hidden name, now the old file, is unlinked;
 *   - the run ends with _exit, nothing freed.
 *
 * The difference carries the count of differing samples in its comment,
 * before the raster, so it takes two passes over the inputs: the count,
 * then the difference chunk by chunk as it is written (what graydelta
 * does). With --fused it makes one pass instead, counting as it makes the
 * whole raster in memory, and then writes it all.
 *
 * It checks nothing beyond what it needs to run: it is a yardstick, not a
 * tool. Built with gcc -O3 -march=native, so that the compiler uses every
 * vector the machine has.
 *
 *     probe [--fused] diff|minus|max|maskmax A.pgm B.pgm
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "output.h"

#define CHUNK (256 << 10)

enum op { DIFF, MINUS, MAX, MASKMAX };

/* One operation, 32 samples a step. */
static __m256i apply(enum op op, __m256i x, __m256i y) {
  switch (op) {
    case DIFF:
      return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
    case MINUS:
      return _mm256_subs_epu8(x, y);
    case MAX:
      return _mm256_max_epu8(x, y);
    case MASKMAX: {
      const __m256i dark = _mm256_cmpeq_epi8(
          _mm256_subs_epu8(_mm256_min_epu8(x, y), _mm256_set1_epi8(75)), _mm256_setzero_si256());
      return _mm256_andnot_si256(dark, _mm256_max_epu8(x, y));
    }
  }
  return x;
}

static unsigned char apply_one(enum op op, unsigned char x, unsigned char y) {
  const unsigned char big = x > y ? x : y, small = x > y ? y : x;
  switch (op) {
    case DIFF:
      return (unsigned char)(big - small);
    case MINUS:
      return x > y ? (unsigned char)(x - y) : 0;
    case MAX:
      return big;
    case MASKMAX:
      return small > 75 ? big : 0;
  }
  return x;
}

static void make(enum op op, const unsigned char* a, const unsigned char* b, unsigned char* out,
                 size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256((__m256i*)(out + i), apply(op, _mm256_loadu_si256((const __m256i*)(a + i)),
                                                   _mm256_loadu_si256((const __m256i*)(b + i))));
  for (; i < n; ++i) out[i] = apply_one(op, a[i], b[i]);
}

/* The count of the samples where a and b differ, and with out, |a - b|
   stored there in the same pass: 32 samples a step, the equal ones counted
   in byte lanes emptied every 255 steps. */
static size_t make_counting(const unsigned char* a, const unsigned char* b, unsigned char* out,
                            size_t n) {
  size_t equal = 0, i = 0;
  const __m256i zero = _mm256_setzero_si256();
  while (i + 32 <= n) {
    __m256i lanes = zero;
    for (size_t s = 0; s < 255 && i + 32 <= n; ++s, i += 32) {
      const __m256i x = _mm256_loadu_si256((const __m256i*)(a + i));
      const __m256i y = _mm256_loadu_si256((const __m256i*)(b + i));
      const __m256i d = _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
      if (out != NULL) _mm256_storeu_si256((__m256i*)(out + i), d);
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(d, zero));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, zero);
    equal += (size_t)_mm256_extract_epi64(sums, 0) + (size_t)_mm256_extract_epi64(sums, 1) +
             (size_t)_mm256_extract_epi64(sums, 2) + (size_t)_mm256_extract_epi64(sums, 3);
  }
  size_t count = i - equal;
  for (; i < n; ++i) {
    const unsigned char d = apply_one(DIFF, a[i], b[i]);
    if (out != NULL) out[i] = d;
    count += d != 0;
  }
  return count;
}

int main(int argc, char** argv) {
  int fused = argc > 1 && strcmp(argv[1], "--fused") == 0;
  argv += fused;
  argc -= fused;
  if (argc < 4) return 2;
  const char* ops[] = {"diff", "minus", "max", "maskmax"};
  enum op op = DIFF;
  while (op <= MASKMAX && strcmp(argv[1], ops[op]) != 0) ++op;
  if (op > MASKMAX) return 2;
  long w, h, maxval;
  const unsigned char* a = map_raster(argv[2], &w, &h, &maxval);
  const unsigned char* b = map_raster(argv[3], &w, &h, &maxval);
  const size_t n = (size_t)w * (size_t)h;
  const char* name = op == DIFF ? "diffed.pgm" : op == MINUS ? "sub.pgm" : "comb.pgm";

  size_t count = 0;
  unsigned char* whole = NULL;
  if (fused && op == DIFF) {
    /* As the tools allocate an image: aligned for huge pages, which they are
       asked for. */
    const size_t huge = 2 << 20, size = (n + huge - 1) / huge * huge;
    unsigned char* area =
        mmap(NULL, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 2;
    whole = (unsigned char*)(((uintptr_t)area + huge - 1) & ~(uintptr_t)(huge - 1));
    madvise(whole, size, MADV_HUGEPAGE);
    count = make_counting(a, b, whole, n);
  } else if (op == DIFF) {
    count = make_counting(a, b, NULL, n);
  }
  char head[4200];
  int len;
  if (op == DIFF)
    len = snprintf(head, sizeof head, "P5\n#Number of differing pixels = %zu\n%ld %ld\n%ld\n",
                   count, w, h, maxval);
  else if (op == MINUS)
    len =
        snprintf(head, sizeof head, "P5\n#%s - %s\n%ld %ld\n%ld\n", argv[2], argv[3], w, h, maxval);
  else
    len = snprintf(head, sizeof head, "P5\n%ld %ld\n%ld\n", w, h, maxval);

  const int fd = open_output();
  if (whole != NULL) {
    put(fd, head, (size_t)len, whole, n);
  } else {
    static unsigned char out[CHUNK] __attribute__((aligned(4096)));
    for (size_t at = 0, m = CHUNK - (size_t)len % CHUNK; at < n; at += m, m = CHUNK) {
      if (m > n - at) m = n - at;
      make(op, a + at, b + at, out, m);
      put(fd, head, at == 0 ? (size_t)len : 0, out, m);
    }
  }
  commit(fd, name);
  _exit(op == DIFF ? count != 0 : 0);
}
