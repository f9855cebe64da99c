/*
 * Measures how two runs of samples differ and draws that difference, for one-byte and two-byte
 * samples. The figures and count functions pick an entry of a kernel table by the SIMD level in
 * use, or run the plain loops where vector forms are not built; the drawing has one templated loop
 * for both sample widths. Figures are added to what the caller passes in, so an image can be
 * handled in pieces, while spans and row bounds are set afresh by each call. The kernel table is
 * constant, so the only shared state is the level that simd_in_use holds.
 */
#include "passes.h"

#include <algorithm>
#include <cstdlib>

// ---------------------------------------------------------------------------
// Figures

namespace {

// Row y's first and last difference added to the bounds of the rows before.
[[maybe_unused]] void add_row_span(rows_bounds& bounds, std::size_t y, std::size_t first,
                                   std::size_t last) {
  // top still being none marks the first differing row. left has to be set here because its
  // default of 0 would win every later min. Rows 2 (differences from 5 to 9) and 4 (from 3 to 7)
  // give top 2, bottom 4, left 3, right 9 and first_x 5.
  if (bounds.top == rows_bounds::none) {
    bounds.top = y;
    bounds.first_x = bounds.left = first;
    bounds.right = last;
  }
  bounds.left = std::min(bounds.left, first);
  bounds.right = std::max(bounds.right, last);
  // Overwritten without a comparison, so rows must be added in ascending order.
  bounds.bottom = y;
}

}  // namespace

// Works block by block in narrow local sums and folds each block into the 64-bit figures. The sums
// and maxima build on what figures already holds, but span describes this call alone.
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
      // The smaller is taken from the larger, so the result stays within 0 to 255 and no sign is
      // lost in the byte: 10 and 250 give 240 either way round.
      unsigned char d = static_cast<unsigned char>((x > y ? x : y) - (x > y ? y : x));
      // The mask is ANDed in, so it must be exactly 0xff or 0; a partial value such as 0x0f would
      // alter the difference instead of keeping or dropping it. A masked-out sample then adds
      // nothing to the sums, the count or the span.
      if (keep != nullptr) d &= keep[at + i];
      sum += d;
      squares += static_cast<std::uint32_t>(d) * d;
      count += d > tolerance;
      max = d > max ? d : max;
      if (peaks) {
        // Uses the samples as read, before any masking, so positions left out by keep still count
        // towards the peaks.
        peak_e = x > peak_e ? x : peak_e;
        peak_a = y > peak_a ? y : peak_a;
      }
      if (span != nullptr && d > tolerance) {
        // Positions are relative to the whole run, not to the block, hence the added at. first is
        // written once, and last moves on with each difference.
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

// Calls the one-run form for each row with no keep mask, and merges each row's span into bounds. A
// row whose span stays none leaves the bounds alone, so with no differences at all top remains
// none.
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

// Same results as the byte form, but summed straight into 64-bit locals, so no blocks are needed.
// Samples go through value_of because they are stored as two bytes rather than as a native number.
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
    // Here any nonzero keep value compares the sample in full, where the byte form masks bit by
    // bit; the two agree for the 0xff and 0 that callers are to pass.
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

// ---------------------------------------------------------------------------
// Counting

std::uint64_t count_differing_plain(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += e[i] != a[i];
  return count;
}

// ---------------------------------------------------------------------------
// The vector forms: pass_kernels.inc compiled for each level of simd.h, a
// row of entries each, the row of the level in use taken at every call.

#if GRAY_SIMD
namespace {

// One level's entry points. avx512_kernels below fills the fields by position, so their order must
// match that initialiser.
struct pass_kernels {
  void (*figures)(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                  std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                  run_span* span);
  void (*wide_figures)(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                       run_span* span);
  void (*row_figures)(const unsigned char* e, const unsigned char* a, std::size_t width,
                      std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                      rows_bounds& bounds);
  // Counts the positions from 0 to the returned one; the rest are the caller's.
  std::size_t (*count_differing)(const unsigned char* e, const unsigned char* a, std::size_t n,
                                 std::uint64_t& count);
};

}  // namespace

// Leaves an object named kernels in each of the namespaces sse2, avx2 and avx512, from which the
// table below is built.
#define SIMD_KERNELS "pass_kernels.inc"
#include "simd_targets.h"
#undef SIMD_KERNELS

namespace {

// The count is loads and compares alone, bound by memory, and its one
// caller (graydelta) passes whole images: from beyond the core's L2 cache
// (4 to 32 Mi samples), 64-byte steps took 10 to 25% longer than 32-byte
// ones on this project's AVX-512 machine, so that level counts in 32.
constexpr pass_kernels avx512_kernels = {avx512::kernels.figures, avx512::kernels.wide_figures,
                                         avx512::kernels.row_figures,
                                         avx2::kernels.count_differing};

// Indexed by the numeric value of simd_level, so the entries must stay in that enum's order.
constexpr pass_kernels table[simd_level_count] = {sse2::kernels, avx2::kernels, avx512_kernels};

// The level is looked up at each call rather than kept, so a change made by use_simd holds from
// the next pass on.
const pass_kernels& in_use() {
  return table[static_cast<int>(simd_in_use())];
}

}  // namespace
#endif

namespace {

// A run's figures, of either width, by the level in use.
template <typename sample>
void dispatch_figures(const sample* e, const sample* a, const unsigned char* keep, std::size_t n,
                      unsigned tolerance, bool peaks, run_figures& figures, run_span* span) {
#if GRAY_SIMD
  // Must be if constexpr: the two entries take different pointer types, so the branch for the
  // other width would not compile if it were instantiated.
  if constexpr (sizeof(sample) == 1)
    in_use().figures(e, a, keep, n, tolerance, peaks, figures, span);
  else
    in_use().wide_figures(e, a, keep, n, tolerance, peaks, figures, span);
#else
  add_figures_plain(e, a, keep, n, tolerance, peaks, figures, span);
#endif
}

}  // namespace

void add_figures(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span) {
  dispatch_figures(e, a, keep, n, tolerance, peaks, figures, span);
}

void add_figures(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span) {
  dispatch_figures(e, a, keep, n, tolerance, peaks, figures, span);
}

void add_row_figures(const unsigned char* e, const unsigned char* a, std::size_t width,
                     std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                     rows_bounds& bounds) {
#if GRAY_SIMD
  in_use().row_figures(e, a, width, rows, tolerance, peaks, figures, bounds);
#else
  add_row_figures_plain(e, a, width, rows, tolerance, peaks, figures, bounds);
#endif
}

// The kernel adds to count for a leading part of the run and returns that part's length; the plain
// twin counts the remainder. If it returned 96 for n = 100, the twin would look at the last 4.
// Without vector forms i stays 0 and the twin does everything.
std::uint64_t count_differing(const unsigned char* e, const unsigned char* a, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if GRAY_SIMD
  i = in_use().count_differing(e, a, n, count);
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
// The return type matters as well as the value: the alias value takes its type from these
// overloads, which makes the drawing arithmetic 16 bits wide for wide_sample.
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
    // 0xff shifted right by 7 is 1, and 0 - 1 cast to the value type is 0xff or 0xffff, so d is
    // kept whole at either width; 0 gives 0 and clears d. Only keep's top bit is read.
    if constexpr (selective) d &= static_cast<number>(number{0} - (keep[i] >> 7));
    // The style is settled at compile time, so the loop carries no branch on it. In an overlay, a
    // sample of 200 within tolerance is drawn as 50.
    if constexpr (style == diff_style::abs)
      store(out[i], d);
    else if constexpr (style == diff_style::mask)
      store(out[i], d > tolerance ? maxval : number{0});
    else
      store(out[i], d > tolerance ? maxval : static_cast<number>(y >> 2));
  }
}

// Turns the null check on keep into a template argument, so it is made once per run and the
// unmasked loop never touches keep.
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
  // ~ works on a promoted int and gives -1; the cast back to number makes that 255 or 65535.
  constexpr unsigned top = number(~number{0});
  // The clamp must come before the narrowing: a tolerance of 300 cast straight to a byte would
  // become 44 and mark differences it should allow. Clamped to 255, d > t can't hold.
  const auto t = static_cast<number>(std::min(tolerance, top));
  // Narrowed without a clamp, so maxval has to fit the sample type already.
  const auto m = static_cast<number>(maxval);
  // Maps the run-time style to one of the compiled loops. Each enumerator needs its case: a style
  // without one would leave out unwritten.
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
