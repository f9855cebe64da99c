#include "passes.h"

#include <algorithm>
#include <cstdlib>

#ifdef __SSE2__
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------
// Figures

namespace {

// Row y's first and last difference added to the bounds of the rows before.
void add_row_span(rows_bounds& bounds, std::size_t y, std::size_t first, std::size_t last) {
  if (bounds.top == rows_bounds::none) {
    bounds.top = y;
    bounds.first_x = bounds.left = first;
    bounds.right = last;
  }
  bounds.left = std::min(bounds.left, first);
  bounds.right = std::max(bounds.right, last);
  bounds.bottom = y;
}

}  // namespace

void add_figures_plain(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                       run_span* span) {
  if (span != nullptr) *span = run_span();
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
      if (span != nullptr && d > tolerance) {
        if (span->first == run_span::none) span->first = at + i;
        span->last = at + i;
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

void add_row_figures_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                           std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                           rows_bounds& bounds) {
  bounds = rows_bounds();
  for (std::size_t y = 0; y < rows; ++y) {
    run_span span;
    add_figures_plain(e + y * width, a + y * width, nullptr, width, tolerance, peaks, figures,
                      &span);
    if (span.first != run_span::none) add_row_span(bounds, y, span.first, span.last);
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
                    run_figures& figures, run_span* rest = nullptr) {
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
                    figures, rest);
}

}  // namespace
#endif

void add_figures_plain(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                       run_span* span) {
  if (span != nullptr) *span = run_span();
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
    if (span != nullptr && d > tolerance) {
      if (span->first == run_span::none) span->first = i;
      span->last = i;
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
// With spans, the mask of the lanes that differ (two bits a lane) gives
// the row's first and last difference in the same pass, as for bytes.
template <bool peaks, bool spans>
void add_wide_figures_sse2(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                           std::size_t n, unsigned tolerance, run_figures& figures,
                           run_span* span) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i bias = _mm_set1_epi16(static_cast<short>(-32768));
  const __m128i limit = _mm_set1_epi16(static_cast<short>(std::min(tolerance, 65535u)));
  __m128i bytes = zero, high = zero, squares = zero, max = zero, peak_e = zero, peak_a = zero;
  std::size_t first = run_span::none, last_step = 0;
  unsigned last_lanes = 0;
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
      const __m128i within = _mm_cmpeq_epi16(_mm_subs_epu16(d, limit), zero);
      count = _mm_add_epi16(count, _mm_andnot_si128(within, ones));
      max = max_epu16(max, d);
      if constexpr (spans) {
        // The last step's lanes are kept, and its last lane found once, at the end.
        const unsigned beyond = ~static_cast<unsigned>(_mm_movemask_epi8(within)) & 0xffff;
        if (beyond != 0) {
          if (first == run_span::none)
            first = i + static_cast<std::size_t>(__builtin_ctz(beyond)) / 2;
          last_step = i;
          last_lanes = beyond;
        }
      }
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
  run_span rest;
  finish_figures<std::uint16_t, peaks>(max, peak_e, peak_a, e, a, keep, i, n, tolerance, figures,
                                       spans ? &rest : nullptr);
  if constexpr (spans) {
    std::size_t last =
        last_lanes != 0 ? last_step + (31 - static_cast<std::size_t>(__builtin_clz(last_lanes))) / 2
                        : 0;
    if (rest.first != run_span::none) {
      if (first == run_span::none) first = i + rest.first;
      last = i + rest.last;
    }
    *span = {first, last};
  }
}

}  // namespace
#endif

void add_figures(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span) {
#ifdef __SSE2__
  if (span != nullptr) {
    if (peaks)
      add_wide_figures_sse2<true, true>(e, a, keep, n, tolerance, figures, span);
    else
      add_wide_figures_sse2<false, true>(e, a, keep, n, tolerance, figures, span);
  } else if (peaks) {
    add_wide_figures_sse2<true, false>(e, a, keep, n, tolerance, figures, span);
  } else {
    add_wide_figures_sse2<false, false>(e, a, keep, n, tolerance, figures, span);
  }
#else
  add_figures_plain(e, a, keep, n, tolerance, peaks, figures, span);
#endif
}

// ---------------------------------------------------------------------------
// Counting

std::uint64_t count_differing_plain(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += e[i] != a[i];
  return count;
}

// ---------------------------------------------------------------------------
// The vector forms: the passes of byte_passes.inc over 16-byte vectors, and
// again over 32-byte ones compiled for AVX2, which only a processor that
// has it runs (the choice is made once, below).

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PASS_VECTORS 1

namespace v16 {
namespace {

struct lanes {
  using vector = __m128i;
  static constexpr std::size_t width = 16;
  static constexpr unsigned every_lane = 0xffff;
  static vector zero() { return _mm_setzero_si128(); }
  static vector all(char c) { return _mm_set1_epi8(c); }
  static vector load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static vector difference(vector x, vector y) {
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
  }
  static vector saturated_minus(vector x, vector y) { return _mm_subs_epu8(x, y); }
  static vector both(vector x, vector y) { return _mm_and_si128(x, y); }
  static vector max(vector x, vector y) { return _mm_max_epu8(x, y); }
  static vector zeros(vector x) { return _mm_cmpeq_epi8(x, _mm_setzero_si128()); }
  static vector equal(vector x, vector y) { return _mm_cmpeq_epi8(x, y); }
  // Adds 1 to each byte lane where set (all ones) is.
  static vector count(vector counts, vector set) { return _mm_sub_epi8(counts, set); }
  static vector byte_sums(vector x) { return _mm_sad_epu8(x, _mm_setzero_si128()); }
  static vector square_sums(vector d) {
    const __m128i low = _mm_unpacklo_epi8(d, _mm_setzero_si128());
    const __m128i high = _mm_unpackhi_epi8(d, _mm_setzero_si128());
    return _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high));
  }
  static vector add32(vector x, vector y) { return _mm_add_epi32(x, y); }
  static vector add64(vector x, vector y) { return _mm_add_epi64(x, y); }
  static unsigned mask(vector x) { return static_cast<unsigned>(_mm_movemask_epi8(x)); }
  static std::uint64_t total64(vector x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(x)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(x, 8)));
  }
  // The lanes' sum and largest lane by halving in registers: a pass over
  // a short row (256 samples is 16 steps) ends in them, and taking the
  // lanes a byte at a time from memory had cost more than the steps.
  static std::uint64_t total32(vector x) {
    return total64(_mm_add_epi64(_mm_unpacklo_epi32(x, _mm_setzero_si128()),
                                 _mm_unpackhi_epi32(x, _mm_setzero_si128())));
  }
  static unsigned largest(vector x) {
    x = _mm_max_epu8(x, _mm_srli_si128(x, 8));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 4));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 2));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(x)) & 0xff;
  }
};

#include "byte_passes.inc"

}  // namespace
}  // namespace v16

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace v32 {
namespace {

struct lanes {
  using vector = __m256i;
  static constexpr std::size_t width = 32;
  static constexpr unsigned every_lane = 0xffffffff;
  static vector zero() { return _mm256_setzero_si256(); }
  static vector all(char c) { return _mm256_set1_epi8(c); }
  static vector load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static vector difference(vector x, vector y) {
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
  }
  static vector saturated_minus(vector x, vector y) { return _mm256_subs_epu8(x, y); }
  static vector both(vector x, vector y) { return _mm256_and_si256(x, y); }
  static vector max(vector x, vector y) { return _mm256_max_epu8(x, y); }
  static vector zeros(vector x) { return _mm256_cmpeq_epi8(x, _mm256_setzero_si256()); }
  static vector equal(vector x, vector y) { return _mm256_cmpeq_epi8(x, y); }
  static vector count(vector counts, vector set) { return _mm256_sub_epi8(counts, set); }
  static vector byte_sums(vector x) { return _mm256_sad_epu8(x, _mm256_setzero_si256()); }
  static vector square_sums(vector d) {
    const __m256i low = _mm256_unpacklo_epi8(d, _mm256_setzero_si256());
    const __m256i high = _mm256_unpackhi_epi8(d, _mm256_setzero_si256());
    return _mm256_add_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high));
  }
  static vector add32(vector x, vector y) { return _mm256_add_epi32(x, y); }
  static vector add64(vector x, vector y) { return _mm256_add_epi64(x, y); }
  static unsigned mask(vector x) { return static_cast<unsigned>(_mm256_movemask_epi8(x)); }
  static std::uint64_t total64(vector x) {
    const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
  }
  static std::uint64_t total32(vector x) {
    return total64(_mm256_add_epi64(_mm256_unpacklo_epi32(x, _mm256_setzero_si256()),
                                    _mm256_unpackhi_epi32(x, _mm256_setzero_si256())));
  }
  static unsigned largest(vector x) {
    __m128i m = _mm_max_epu8(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xff;
  }
};

#include "byte_passes.inc"

}  // namespace
}  // namespace v32

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else
#define PASS_VECTORS 0
#endif

namespace {

// The form in use: the widest this processor runs, unless a test chose.
pass_vectors& form_in_use() {
  static pass_vectors form =
      pass_vectors_run(pass_vectors::v32) ? pass_vectors::v32 : pass_vectors::v16;
  return form;
}

}  // namespace

bool pass_vectors_run(pass_vectors form) {
#if PASS_VECTORS
  return form == pass_vectors::v16 || __builtin_cpu_supports("avx2");
#else
  (void)form;
  return false;
#endif
}

bool use_pass_vectors(pass_vectors form) {
  if (!pass_vectors_run(form)) return false;
  form_in_use() = form;
  return true;
}

void add_figures(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span) {
#if PASS_VECTORS
  if (form_in_use() == pass_vectors::v32)
    return v32::figures_entry(e, a, keep, n, tolerance, peaks, figures, span);
  return v16::figures_entry(e, a, keep, n, tolerance, peaks, figures, span);
#else
  add_figures_plain(e, a, keep, n, tolerance, peaks, figures, span);
#endif
}

void add_row_figures(const unsigned char* e, const unsigned char* a, std::size_t width,
                     std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                     rows_bounds& bounds) {
#if PASS_VECTORS
  if (form_in_use() == pass_vectors::v32)
    return v32::row_figures_entry(e, a, width, rows, tolerance, peaks, figures, bounds);
  return v16::row_figures_entry(e, a, width, rows, tolerance, peaks, figures, bounds);
#else
  add_row_figures_plain(e, a, width, rows, tolerance, peaks, figures, bounds);
#endif
}

std::uint64_t count_differing(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if PASS_VECTORS
  i = form_in_use() == pass_vectors::v32 ? v32::count_differing(e, a, n, count)
                                         : v16::count_differing(e, a, n, count);
#endif
  return count + count_differing_plain(e + i, a + i, n - i);
}

// ---------------------------------------------------------------------------
// Difference images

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
