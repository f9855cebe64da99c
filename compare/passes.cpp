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

// The vector figures' last step: the maxima out of their lanes (of type
// lane), and the samples past the last whole vector, from i, a sample at a
// time.
template <typename lane, bool peaks, typename sample>
void finish_figures(__m128i max, __m128i peak_e, __m128i peak_a, const sample* e, const sample* a,
                    const unsigned char* keep, std::size_t i, std::size_t n, unsigned tolerance,
                    run_figures& figures) {
  auto fold = [](__m128i lanes, unsigned& into) {
    alignas(16) lane top[16 / sizeof(lane)];
    _mm_store_si128(reinterpret_cast<__m128i*>(top), lanes);
    for (lane m : top) into = std::max<unsigned>(into, m);
  };
  fold(max, figures.max);
  if constexpr (peaks) {
    fold(peak_e, figures.peak_e);
    fold(peak_a, figures.peak_a);
  }
  add_figures_plain(e + i, a + i, keep != nullptr ? keep + i : nullptr, n - i, tolerance, peaks,
                    figures);
}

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
  // No byte differs by more than 255: a larger tolerance is 255.
  const __m128i limit = _mm_set1_epi8(static_cast<char>(std::min(tolerance, 255u)));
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
  finish_figures<unsigned char, peaks>(max, peak_e, peak_a, e, a, keep, i, n, tolerance, figures);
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

void add_figures_plain(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures) {
  std::uint64_t sum = 0, squares = 0, count = 0;
  unsigned max = 0, peak_e = 0, peak_a = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = value_of(e[i]);
    const unsigned y = value_of(a[i]);
    unsigned d = x > y ? x - y : y - x;
    if (keep != nullptr && keep[i] == 0) d = 0;
    sum += d;
    squares += std::uint64_t{d} * d;
    count += d > tolerance;
    max = std::max(max, d);
    if (peaks) {
      peak_e = std::max(peak_e, x);
      peak_a = std::max(peak_a, y);
    }
  }
  figures.sum += sum;
  figures.sum_squares += squares;
  figures.differing += count;
  figures.max = std::max(figures.max, max);
  figures.peak_e = std::max(figures.peak_e, peak_e);
  figures.peak_a = std::max(figures.peak_a, peak_a);
}

#ifdef __SSE2__
namespace {

// Eight two-byte samples from at, as values in 16-bit lanes: their bytes
// swapped by two shifts where the machine puts the less significant first.
__m128i load_wide(const wide_sample* at) {
  const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return stored;
  return _mm_or_si128(_mm_slli_epi16(stored, 8), _mm_srli_epi16(stored, 8));
}

// |E - A| of eight two-byte samples from i, 0 where keep is 0.
__m128i wide_difference(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                        std::size_t i, __m128i& x, __m128i& y) {
  x = load_wide(e + i);
  y = load_wide(a + i);
  __m128i d = _mm_or_si128(_mm_subs_epu16(x, y), _mm_subs_epu16(y, x));
  if (keep != nullptr) {
    const __m128i k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep + i));
    d = _mm_and_si128(d, _mm_unpacklo_epi8(k, k));
  }
  return d;
}

// The larger of each pair of unsigned lanes, which SSE2 lacks: (m - d,
// saturated) + d.
__m128i max_epu16(__m128i m, __m128i d) {
  return _mm_add_epi16(_mm_subs_epu16(m, d), d);
}

// Eight samples a step: the sum by psadbw of all bytes and of the high
// ones (d = its bytes' sum + 255 x its high byte), the squares by pmaddwd of each difference less
// 32768, the count in 16-bit lanes emptied every 32767 steps (a signed pmaddwd adds them up).
template <bool peaks>
void add_wide_figures_sse2(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                           std::size_t n, unsigned tolerance, run_figures& figures) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i bias = _mm_set1_epi16(static_cast<short>(-32768));
  const __m128i limit = _mm_set1_epi16(static_cast<short>(std::min(tolerance, 65535u)));
  __m128i bytes = zero, high = zero, squares = zero, max = zero, peak_e = zero, peak_a = zero;
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t steps = std::min<std::size_t>(32767, (n - i) / 8);
    __m128i count = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 8) {
      __m128i x, y;
      const __m128i d = wide_difference(e, a, keep, i, x, y);
      if constexpr (peaks) {
        peak_e = max_epu16(peak_e, x);
        peak_a = max_epu16(peak_a, y);
      }
      bytes = _mm_add_epi64(bytes, _mm_sad_epu8(d, zero));
      high = _mm_add_epi64(high, _mm_sad_epu8(_mm_srli_epi16(d, 8), zero));
      // d - 32768 fits pmaddwd's signed lanes; a pair of its squares, at
      // most 2^31, an unsigned 32-bit lane.
      const __m128i centred = _mm_xor_si128(d, bias);
      const __m128i pairs = _mm_madd_epi16(centred, centred);
      squares = _mm_add_epi64(
          squares, _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero), _mm_unpackhi_epi32(pairs, zero)));
      const __m128i beyond =
          _mm_andnot_si128(_mm_cmpeq_epi16(_mm_subs_epu16(d, limit), zero), ones);
      count = _mm_add_epi16(count, beyond);
      max = max_epu16(max, d);
    }
    alignas(16) std::int32_t counted[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counted), _mm_madd_epi16(count, ones));
    for (std::int32_t c : counted) figures.differing += static_cast<std::uint64_t>(c);
  }
  alignas(16) std::uint64_t l[2], h[2], q[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), bytes);
  _mm_store_si128(reinterpret_cast<__m128i*>(h), high);
  _mm_store_si128(reinterpret_cast<__m128i*>(q), squares);
  // d^2 = (d - 32768)^2 + 65536 d - 2^30, summed over the i samples taken
  // eight at a time (in 64-bit arithmetic that may wrap on the way: the
  // result fits).
  const std::uint64_t sum = l[0] + l[1] + (h[0] + h[1]) * 255;
  figures.sum += sum;
  figures.sum_squares += q[0] + q[1] + (sum << 16) - (std::uint64_t{i} << 30);
  finish_figures<std::uint16_t, peaks>(max, peak_e, peak_a, e, a, keep, i, n, tolerance, figures);
}

}  // namespace
#endif

void add_figures(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures) {
#ifdef __SSE2__
  if (peaks)
    add_wide_figures_sse2<true>(e, a, keep, n, tolerance, figures);
  else
    add_wide_figures_sse2<false>(e, a, keep, n, tolerance, figures);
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

// A sample's value, of either width.
unsigned char load(unsigned char v) {
  return v;
}
std::uint16_t load(wide_sample v) {
  return static_cast<std::uint16_t>(value_of(v));
}
void store(unsigned char& to, unsigned char v) {
  to = v;
}
void store(wide_sample& to, std::uint16_t v) {
  to = wide_sample_of(v);
}

template <typename sample>
bool differs(const sample* e, const sample* a, const unsigned char* keep, std::size_t i,
             unsigned tolerance) {
  const unsigned x = load(e[i]), y = load(a[i]);
  return (keep == nullptr || keep[i] != 0) && (x > y ? x - y : y - x) > tolerance;
}

// From either end, a sample at a time, after the vector steps have left
// [first, end) to search.
template <typename sample>
std::pair<std::size_t, std::size_t> span_between(const sample* e, const sample* a,
                                                 const unsigned char* keep, std::size_t first,
                                                 std::size_t end, unsigned tolerance) {
  while (!differs(e, a, keep, first, tolerance)) ++first;
  std::size_t last = end - 1;
  while (!differs(e, a, keep, last, tolerance)) --last;
  return {first, last};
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
  return span_between(e, a, keep, 0, n, tolerance);
}

// Sixteen samples a step from either end: a row with a few differences is
// searched at the speed of the pass, not a sample at a time.
std::pair<std::size_t, std::size_t> differing_span(const unsigned char* e, const unsigned char* a,
                                                   const unsigned char* keep, std::size_t n,
                                                   unsigned tolerance) {
  std::size_t first = 0, end = n;  // end: one past the last
#ifdef __SSE2__
  const __m128i limit = _mm_set1_epi8(static_cast<char>(std::min(tolerance, 255u)));
  unsigned bits = 0;
  while (first + 16 <= n && (bits = differing_lanes(e, a, keep, first, limit)) == 0) first += 16;
  if (bits != 0) first += static_cast<std::size_t>(__builtin_ctz(bits));
  while (end >= first + 16 && (bits = differing_lanes(e, a, keep, end - 16, limit)) == 0) end -= 16;
  if (end >= first + 16) end = end - 16 + static_cast<std::size_t>(32 - __builtin_clz(bits));
#endif
  return span_between(e, a, keep, first, end, tolerance);
}

#ifdef __SSE2__
namespace {

// Bit j set where sample i + j differs, for the eight from i.
unsigned differing_wide_lanes(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                              std::size_t i, __m128i limit) {
  __m128i x, y;
  const __m128i d = wide_difference(e, a, keep, i, x, y);
  const __m128i within = _mm_cmpeq_epi16(_mm_subs_epu16(d, limit), _mm_setzero_si128());
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(within, within))) & 0xff;
}

}  // namespace
#endif

std::pair<std::size_t, std::size_t> differing_span_plain(const wide_sample* e, const wide_sample* a,
                                                         const unsigned char* keep, std::size_t n,
                                                         unsigned tolerance) {
  return span_between(e, a, keep, 0, n, tolerance);
}

// Eight samples a step from either end.
std::pair<std::size_t, std::size_t> differing_span(const wide_sample* e, const wide_sample* a,
                                                   const unsigned char* keep, std::size_t n,
                                                   unsigned tolerance) {
  std::size_t first = 0, end = n;
#ifdef __SSE2__
  const __m128i limit = _mm_set1_epi16(static_cast<short>(std::min(tolerance, 65535u)));
  unsigned bits = 0;
  while (first + 8 <= n && (bits = differing_wide_lanes(e, a, keep, first, limit)) == 0) first += 8;
  if (bits != 0) first += static_cast<std::size_t>(__builtin_ctz(bits));
  while (end >= first + 8 && (bits = differing_wide_lanes(e, a, keep, end - 8, limit)) == 0)
    end -= 8;
  if (end >= first + 8) end = end - 8 + static_cast<std::size_t>(32 - __builtin_clz(bits));
#endif
  return span_between(e, a, keep, first, end, tolerance);
}

// ---------------------------------------------------------------------------
// Difference images

namespace {

// The value a stored sample holds: a byte, or a 16-bit number.
template <typename sample>
using value = decltype(load(sample{}));

// One style over n samples, in a loop of its own so that it vectorises.
// keep's 0xff and 0 become a value's all-ones and zero by a shift and a
// negation.
template <typename sample, diff_style style, bool selective>
void draw_run(const sample* e, const sample* a, const unsigned char* keep, std::size_t n,
              value<sample> tolerance, value<sample> maxval, sample* out) {
  using number = value<sample>;
  for (std::size_t i = 0; i < n; ++i) {
    const number x = load(e[i]);
    const number y = load(a[i]);
    auto d = static_cast<number>((x > y ? x : y) - (x > y ? y : x));
    if constexpr (selective) d &= static_cast<number>(number{0} - (keep[i] >> 7));
    if constexpr (style == diff_style::abs)
      store(out[i], d);
    else if constexpr (style == diff_style::mask)
      store(out[i], d > tolerance ? maxval : number{0});
    else
      store(out[i], d > tolerance ? maxval : static_cast<number>(y >> 2));
  }
}

template <typename sample, diff_style style>
void draw_style(const sample* e, const sample* a, const unsigned char* keep, std::size_t n,
                value<sample> tolerance, value<sample> maxval, sample* out) {
  if (keep != nullptr)
    draw_run<sample, style, true>(e, a, keep, n, tolerance, maxval, out);
  else
    draw_run<sample, style, false>(e, a, keep, n, tolerance, maxval, out);
}

// A tolerance beyond the largest difference is that difference: nothing
// differs by more.
template <typename sample>
void draw_any(diff_style style, const sample* e, const sample* a, const unsigned char* keep,
              std::size_t n, unsigned tolerance, unsigned maxval, sample* out) {
  using number = value<sample>;
  constexpr unsigned top = number(~number{0});
  const auto t = static_cast<number>(std::min(tolerance, top));
  const auto m = static_cast<number>(maxval);
  switch (style) {
    case diff_style::abs:
      return draw_style<sample, diff_style::abs>(e, a, keep, n, t, m, out);
    case diff_style::mask:
      return draw_style<sample, diff_style::mask>(e, a, keep, n, t, m, out);
    case diff_style::overlay:
      return draw_style<sample, diff_style::overlay>(e, a, keep, n, t, m, out);
  }
}

}  // namespace

void draw_difference(diff_style style, const unsigned char* e, const unsigned char* a,
                     const unsigned char* keep, std::size_t n, unsigned tolerance, unsigned maxval,
                     unsigned char* out) {
  draw_any(style, e, a, keep, n, tolerance, maxval, out);
}

void draw_difference(diff_style style, const wide_sample* e, const wide_sample* a,
                     const unsigned char* keep, std::size_t n, unsigned tolerance, unsigned maxval,
                     wide_sample* out) {
  draw_any(style, e, a, keep, n, tolerance, maxval, out);
}

std::string differing_pixels_comment(std::uint64_t differing) {
  return "Number of differing pixels = " + std::to_string(differing);
}
