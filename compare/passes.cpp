#include "passes.h"

#include <algorithm>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------
// Figures

void add_figures_plain(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures) {
  // Sums in blocks small enough for 32-bit sums of squares (4096 x 255^2 < 2^32).
  constexpr std::size_t block = 4096;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t m = std::min(block, n - at);
    std::uint32_t sum = 0, squares = 0, count = 0;
    unsigned char max = 0, peak_e = 0, peak_a = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const unsigned char x = e[at + i];
      const unsigned char y = a[at + i];
      unsigned char d = static_cast<unsigned char>((x > y ? x : y) - (x > y ? y : x));
      if (keep != nullptr) d &= keep[at + i];
      sum += d;
      squares += static_cast<std::uint32_t>(d) * d;
      count += d > tolerance;
      max = d > max ? d : max;
      if (peaks) {
        peak_e = x > peak_e ? x : peak_e;
        peak_a = y > peak_a ? y : peak_a;
      }
    }
    figures.sum += sum;
    figures.sum_squares += squares;
    figures.differing += count;
    figures.max = std::max<unsigned>(figures.max, max);
    figures.peak_e = std::max<unsigned>(figures.peak_e, peak_e);
    figures.peak_a = std::max<unsigned>(figures.peak_a, peak_a);
  }
}

#ifdef __SSE2__
namespace {

// Sixteen samples a step, every figure in vector registers: the sum by
// psadbw, the squares by pmaddwd, the count in byte lanes emptied every
// 255 steps (a lane holds no more), the maxima by pmaxub. Only a maxval
// below 255 leaves room for a sample above it, so the common 255 is
// spared the peaks.
template <bool peaks>
void add_figures_sse2(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                      std::size_t n, unsigned tolerance, run_figures& figures) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(tolerance));
  __m128i sum = zero, max = zero, peak_e = zero, peak_a = zero;
  std::size_t i = 0;
  while (i + 16 <= n) {
    const std::size_t steps = std::min<std::size_t>(255, (n - i) / 16);
    __m128i count = zero, squares = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      if constexpr (peaks) {
        peak_e = _mm_max_epu8(peak_e, x);
        peak_a = _mm_max_epu8(peak_a, y);
      }
      __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
      if (keep != nullptr)
        d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + i)));
      sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
      const __m128i low = _mm_unpacklo_epi8(d, zero);
      const __m128i high = _mm_unpackhi_epi8(d, zero);
      squares = _mm_add_epi32(squares,
                              _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
      // d > tolerance exactly when d - tolerance, saturated, is not 0.
      const __m128i within = _mm_cmpeq_epi8(_mm_subs_epu8(d, limit), zero);
      count = _mm_sub_epi8(count, _mm_xor_si128(within, ones));
      max = _mm_max_epu8(max, d);
    }
    const __m128i counted = _mm_sad_epu8(count, zero);
    figures.differing += static_cast<std::uint64_t>(_mm_cvtsi128_si64(counted)) +
                         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(counted, 8)));
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), squares);
    figures.sum_squares += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
  figures.sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sum, 8)));
  auto fold = [](__m128i lanes, unsigned& into) {
    alignas(16) unsigned char top[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(top), lanes);
    for (unsigned char m : top) into = std::max<unsigned>(into, m);
  };
  fold(max, figures.max);
  if constexpr (peaks) {
    fold(peak_e, figures.peak_e);
    fold(peak_a, figures.peak_a);
  }
  add_figures_plain(e + i, a + i, keep != nullptr ? keep + i : nullptr, n - i, tolerance, peaks,
                    figures);
}

}  // namespace
#endif

void add_figures(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures) {
#ifdef __SSE2__
  if (peaks)
    add_figures_sse2<true>(e, a, keep, n, tolerance, figures);
  else
    add_figures_sse2<false>(e, a, keep, n, tolerance, figures);
#else
  add_figures_plain(e, a, keep, n, tolerance, peaks, figures);
#endif
}

// ---------------------------------------------------------------------------
// Counting

std::uint64_t count_differing_plain(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += e[i] != a[i];
  return count;
}

std::uint64_t count_differing(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  // In byte lanes, emptied every 255 steps.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  while (i + 16 <= n) {
    const std::size_t steps = std::min<std::size_t>(255, (n - i) / 16);
    __m128i lanes = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      lanes = _mm_sub_epi8(lanes, _mm_xor_si128(_mm_cmpeq_epi8(x, y), ones));
    }
    const __m128i counted = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(counted)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(counted, 8)));
  }
#endif
  return count + count_differing_plain(e + i, a + i, n - i);
}

// ---------------------------------------------------------------------------
// The first and the last difference of a row

namespace {

bool differs(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
             std::size_t i, unsigned tolerance) {
  const int d = std::abs(int{e[i]} - int{a[i]});
  return (keep == nullptr || keep[i] != 0) && d > static_cast<int>(tolerance);
}

#ifdef __SSE2__
// Bit j set where sample i + j differs, for the sixteen from i.
unsigned differing_lanes(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                         std::size_t i, __m128i limit) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
  __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
  if (keep != nullptr)
    d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + i)));
  const __m128i within = _mm_cmpeq_epi8(_mm_subs_epu8(d, limit), _mm_setzero_si128());
  return ~static_cast<unsigned>(_mm_movemask_epi8(within)) & 0xffff;
}
#endif

}  // namespace

std::pair<std::size_t, std::size_t> differing_span_plain(const unsigned char* e,
                                                         const unsigned char* a,
                                                         const unsigned char* keep, std::size_t n,
                                                         unsigned tolerance) {
  std::size_t first = 0, last = n - 1;
  while (!differs(e, a, keep, first, tolerance)) ++first;
  while (!differs(e, a, keep, last, tolerance)) --last;
  return {first, last};
}

// Sixteen samples a step from either end: a row with a few differences is
// searched at the speed of the pass, not a sample at a time.
std::pair<std::size_t, std::size_t> differing_span(const unsigned char* e, const unsigned char* a,
                                                   const unsigned char* keep, std::size_t n,
                                                   unsigned tolerance) {
  std::size_t first = 0, end = n;  // end: one past the last
#ifdef __SSE2__
  const __m128i limit = _mm_set1_epi8(static_cast<char>(tolerance));
  unsigned bits = 0;
  while (first + 16 <= n && (bits = differing_lanes(e, a, keep, first, limit)) == 0) first += 16;
  if (bits != 0) first += static_cast<std::size_t>(__builtin_ctz(bits));
  while (end >= first + 16 && (bits = differing_lanes(e, a, keep, end - 16, limit)) == 0) end -= 16;
  if (end >= first + 16) end = end - 16 + static_cast<std::size_t>(32 - __builtin_clz(bits));
#endif
  while (!differs(e, a, keep, first, tolerance)) ++first;
  std::size_t last = end - 1;
  while (!differs(e, a, keep, last, tolerance)) --last;
  return {first, last};
}

// ---------------------------------------------------------------------------
// Difference images

namespace {

// One style over n samples, in a loop of its own so that it vectorises.
template <diff_style style, bool selective>
void draw_run(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
              std::size_t n, unsigned char tolerance, unsigned char maxval, unsigned char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = e[i];
    const unsigned char y = a[i];
    unsigned char d = static_cast<unsigned char>((x > y ? x : y) - (x > y ? y : x));
    if constexpr (selective) d &= keep[i];
    if constexpr (style == diff_style::abs)
      out[i] = d;
    else if constexpr (style == diff_style::mask)
      out[i] = d > tolerance ? maxval : 0;
    else
      out[i] = d > tolerance ? maxval : static_cast<unsigned char>(y >> 2);
  }
}

template <diff_style style>
void draw_style(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                std::size_t n, unsigned char tolerance, unsigned char maxval, unsigned char* out) {
  if (keep != nullptr)
    draw_run<style, true>(e, a, keep, n, tolerance, maxval, out);
  else
    draw_run<style, false>(e, a, keep, n, tolerance, maxval, out);
}

}  // namespace

void draw_difference(diff_style style, const unsigned char* e, const unsigned char* a,
                     const unsigned char* keep, std::size_t n, unsigned tolerance, unsigned maxval,
                     unsigned char* out) {
  const auto t = static_cast<unsigned char>(std::min(tolerance, 255u));
  const auto m = static_cast<unsigned char>(maxval);
  switch (style) {
    case diff_style::abs:
      return draw_style<diff_style::abs>(e, a, keep, n, t, m, out);
    case diff_style::mask:
      return draw_style<diff_style::mask>(e, a, keep, n, t, m, out);
    case diff_style::overlay:
      return draw_style<diff_style::overlay>(e, a, keep, n, t, m, out);
  }
}

std::string differing_pixels_comment(std::uint64_t differing) {
  return "Number of differing pixels = " + std::to_string(differing);
}
