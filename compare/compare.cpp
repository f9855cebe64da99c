/*
 * Compares two 8-bit grey images sample by sample and reports the outcome as a verdict, a
 * difference picture, a JSON object or a line of text. compare_images goes down the rows, lets
 * fill_keep blank out samples left out by the mask or the ignore rectangles, sums up the row with
 * add_run, and calls differing_span where the count of differing samples grew. The totals gathered
 * in one run_stats then become a compare_result, which json_result and text_details print.
 * difference_image takes the same mask, rectangles and tolerance, but returns a producer that
 * draws samples on demand. Ratio limits stay decimal digits from parse_ratio through within_ratio
 * to ratio_text, so no rounding enters the verdict.
 */
#include "compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif


namespace {

// Totals of one comparison. add_run adds to them without resetting, so a single object carries the
// whole image, and compare_images can tell whether a row held differences by reading differing
// before and after it.
struct run_stats {
  std::uint64_t sum = 0, sum_squares = 0, differing = 0;
  unsigned max = 0;
  // Both stay 0 under add_run<false>, which does not look for them.
  unsigned peak_e = 0, peak_a = 0;  // the largest samples, compared or not
};

// |e - a| (zero where keep is 0, when keep is given) over n samples, one
// at a time. Sums are taken in blocks small enough for 32-bit sums of
// squares (4096 x 255^2 < 2^32). With peaks, the largest samples of e and
// a too: only a maxval below 255 leaves room for a sample above it, and
// the common 255 is spared the work.
template <bool peaks>
void add_run_plain(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                   std::size_t n, unsigned tolerance, run_stats& stats) {
  constexpr std::size_t block = 4096;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t m = std::min(block, n - at);
    std::uint32_t sum = 0, squares = 0, count = 0;
    unsigned char max = 0, peak_e = 0, peak_a = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const unsigned char x = e[at + i];
      const unsigned char y = a[at + i];
      // The smaller is taken from the larger, so the result fits a byte without a sign: 10 and 14
      // give 4 in either order.
      unsigned char d = static_cast<unsigned char>((x > y ? x : y) - (x > y ? y : x));
      // The keep bytes are 0xff or 0, so the AND leaves d alone or clears it. A cleared d adds
      // nothing to the sums and cannot exceed an unsigned tolerance, so a left-out sample needs no
      // branch of its own. The peaks below read x and y, not d, and so still see it.
      if (keep != nullptr) d &= keep[at + i];
      sum += d;
      squares += static_cast<std::uint32_t>(d) * d;
      count += d > tolerance;
      max = d > max ? d : max;
      if constexpr (peaks) {
        peak_e = x > peak_e ? x : peak_e;
        peak_a = y > peak_a ? y : peak_a;
      }
    }
    stats.sum += sum;
    stats.sum_squares += squares;
    stats.differing += count;
    stats.max = std::max<unsigned>(stats.max, max);
    stats.peak_e = std::max<unsigned>(stats.peak_e, peak_e);
    stats.peak_a = std::max<unsigned>(stats.peak_a, peak_a);
  }
}

#ifdef __SSE2__
// The same sixteen samples a step, every figure in vector registers: the
// sum by psadbw, the squares by pmaddwd, the count in byte lanes emptied
// every 255 steps (a lane holds no more), the maxima by pmaxub.
template <bool peaks>
void add_run(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
             std::size_t n, unsigned tolerance, run_stats& stats) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  // The cast keeps the low eight bits, so tolerance has to lie within 0 to 255 for this path to
  // agree with the plain one.
  const __m128i limit = _mm_set1_epi8(static_cast<char>(tolerance));
  __m128i sum = zero, max = zero, peak_e = zero, peak_a = zero;
  std::size_t i = 0;
  while (i + 16 <= n) {
    // The cap of 255 protects both short accumulators: a byte lane of count gains at most 1 a
    // step, and a 32-bit lane of squares at most 4 x 255^2 = 260100, which makes 66325500 after
    // 255 steps. Both are emptied into stats before the next round.
    const std::size_t steps = std::min<std::size_t>(255, (n - i) / 16);
    __m128i count = zero, squares = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      if constexpr (peaks) {
        peak_e = _mm_max_epu8(peak_e, x);
        peak_a = _mm_max_epu8(peak_a, y);
      }
      // Saturated subtraction gives 0 in the direction that would go negative, so one of the two
      // terms is 0 and the OR is the absolute difference. For x = 10 and y = 14 the terms are 0
      // and 4.
      __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
      if (keep != nullptr)
        d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + i)));
      // psadbw leaves two 64-bit partial sums, each at most 8 x 255 = 2040 a step, so unlike count
      // and squares this register can run to the end of the row before it is read.
      sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
      // The bytes are widened to 16 bits because pmaddwd multiplies 16-bit lanes; it also adds
      // neighbouring products, which is how four squares land in each 32-bit lane per step.
      const __m128i low = _mm_unpacklo_epi8(d, zero);
      const __m128i high = _mm_unpackhi_epi8(d, zero);
      squares = _mm_add_epi32(squares,
                              _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
      // d > tolerance exactly when d - tolerance, saturated, is not 0.
      const __m128i within = _mm_cmpeq_epi8(_mm_subs_epu8(d, limit), zero);
      // A differing lane holds 0xff after the XOR, which is -1 as a byte, so subtracting it raises
      // the count by 1; the other lanes subtract 0.
      count = _mm_sub_epi8(count, _mm_xor_si128(within, ones));
      max = _mm_max_epu8(max, d);
    }
    // Against zero, psadbw adds up the byte counts into two 64-bit halves. The upper half has to
    // be shifted down by 8 bytes before it can be read.
    const __m128i counted = _mm_sad_epu8(count, zero);
    stats.differing += static_cast<std::uint64_t>(_mm_cvtsi128_si64(counted)) +
                       static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(counted, 8)));
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), squares);
    stats.sum_squares += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
  stats.sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sum, 8)));
  auto fold = [](__m128i lanes, unsigned& into) {
    alignas(16) unsigned char top[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(top), lanes);
    for (unsigned char m : top) into = std::max<unsigned>(into, m);
  };
  fold(max, stats.max);
  fold(peak_e, stats.peak_e);
  fold(peak_a, stats.peak_a);
  // The last n - i samples, fewer than sixteen, go through the plain loop and into the same stats.
  // A row shorter than sixteen is handled here entirely, and no load reaches beyond the row.
  add_run_plain<peaks>(e + i, a + i, keep != nullptr ? keep + i : nullptr, n - i, tolerance, stats);
}
#else
// Without SSE2 the plain loop does the whole run, under the same name and signature, so
// compare_images needs no condition of its own.
template <bool peaks>
void add_run(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
             std::size_t n, unsigned tolerance, run_stats& stats) {
  add_run_plain<peaks>(e, a, keep, n, tolerance, stats);
}
#endif

// The test for one sample, which has to give the same answer as the count in add_run:
// differing_span is called because that count rose, and its closing loops stop only where this
// returns true.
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
  // movemask sets a bit for each lane within the tolerance, so the bits are inverted; the AND
  // drops the sixteen upper bits that the inversion also sets. With no lane differing, 0xffff
  // becomes 0.
  return ~static_cast<unsigned>(_mm_movemask_epi8(within)) & 0xffff;
}
#endif

// The first and the last differing sample of a row of n that holds one,
// sixteen samples a step where it can: a row with a few differences is
// searched at the speed of the pass, not a sample at a time.
std::pair<std::size_t, std::size_t> differing_span(const unsigned char* e, const unsigned char* a,
                                                   const unsigned char* keep, std::size_t n,
                                                   unsigned tolerance) {
  // The row must hold at least one differing sample, since the loops at the end have no bound of
  // their own.
  std::size_t first = 0, end = n;  // end: one past the last
#ifdef __SSE2__
  const __m128i limit = _mm_set1_epi8(static_cast<char>(tolerance));
  unsigned bits = 0;
  while (first + 16 <= n && (bits = differing_lanes(e, a, keep, first, limit)) == 0) first += 16;
  // The lowest set bit is the earliest differing lane: for a first difference at sample 20, the
  // loop stops at first = 16 with bit 4 as the lowest, giving 20.
  if (bits != 0) first += static_cast<std::size_t>(__builtin_ctz(bits));
  while (end >= first + 16 && (bits = differing_lanes(e, a, keep, end - 16, limit)) == 0) end -= 16;
  // bits fits in sixteen bits, so 32 minus the leading zeros is one past its highest set bit. If
  // fewer than sixteen samples remain between first and end, bits may be stale and is not used;
  // the plain loop below finishes the search.
  if (end >= first + 16) end = end - 16 + static_cast<std::size_t>(32 - __builtin_clz(bits));
#endif
  while (!differs(e, a, keep, first, tolerance)) ++first;
  std::size_t last = end - 1;
  while (!differs(e, a, keep, last, tolerance)) --last;
  return {first, last};
}

// [at, at + length) within [0, limit), or an empty span; any 64-bit values,
// without overflow (at + length is only formed where it cannot).
std::pair<std::int64_t, std::int64_t> clip_span(std::int64_t at, std::int64_t length,
                                                std::int64_t limit) {
  if (length <= 0 || at >= limit) return {0, 0};
  // Only a start of 0 or more can overflow the sum, and then the end is held at INT64_MAX and cut
  // to limit below. A negative start plus a positive length stays in range: at = -3 with length 5
  // ends at 2, which leaves [0, 2).
  const std::int64_t end = at >= 0 && length > INT64_MAX - at ? INT64_MAX : at + length;
  const std::int64_t from = std::max<std::int64_t>(at, 0);
  const std::int64_t to = std::min(end, limit);
  return from < to ? std::pair(from, to) : std::pair<std::int64_t, std::int64_t>(0, 0);
}

// The rectangles' parts inside a width x height image, the empty ones left
// out: every sum formed on them afterwards stays within the image.
std::vector<rectangle> clip_rectangles(const std::vector<rectangle>& rectangles, std::int64_t width,
                                       std::int64_t height) {
  std::vector<rectangle> inside;
  for (const rectangle& r : rectangles) {
    const auto [x0, x1] = clip_span(r.x, r.width, width);
    const auto [y0, y1] = clip_span(r.y, r.height, height);
    if (x0 < x1 && y0 < y1) inside.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return inside;
}

// Which samples of a row segment take part: 0xff where compared, 0 where
// the mask is 0 or an ignore rectangle (clipped to the image) covers it.
// Returns false when all take part (keep is then left alone).
bool fill_keep(const pgm_image* mask, const std::vector<rectangle>& ignore, std::int64_t width,
               std::int64_t y, std::int64_t x0, std::int64_t x1, unsigned char* keep) {
  // Tells whether keep has been written yet. The mask fills the whole segment; without one, the
  // first rectangle that touches the segment sets it to 0xff before clearing its own part, and
  // later rectangles only clear. So rectangles may overlap each other and the mask, and rows that
  // none touches cost no writes.
  bool partial = false;
  if (mask != nullptr) {
    // The row is found with the compared images' width, so the mask must have their shape. keep is
    // indexed from x0, not from the start of the row.
    const unsigned char* row = mask->pixels.data() + y * width;
    for (std::int64_t x = x0; x < x1; ++x) keep[x - x0] = row[x] != 0 ? 0xff : 0;
    partial = true;
  }
  for (const rectangle& r : ignore) {
    if (y < r.y || y - r.y >= r.height) continue;
    const std::int64_t from = std::max(x0, r.x);
    const std::int64_t to = std::min(x1, r.x + r.width);
    if (from >= to) continue;
    if (!partial) std::memset(keep, 0xff, static_cast<std::size_t>(x1 - x0));
    partial = true;
    std::memset(keep + (from - x0), 0, static_cast<std::size_t>(to - from));
  }
  return partial;
}

// Reads the samples without regard to mask or rectangles, as the peaks in add_run do. An image
// without samples gives 0.
unsigned largest_sample(const pgm_image& image) {
  const unsigned char* p = image.pixels.data();
  unsigned char peak = 0;
  for (std::size_t i = 0; i < image.samples(); ++i) peak = p[i] > peak ? p[i] : peak;
  return peak;
}

std::size_t count_kept(const unsigned char* keep, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += keep[i] != 0;
  return count;
}

}  // namespace

bool compare_result::headers_agree() const {
  return images_agree(expected, actual);
}

// A rounded figure for the reports; the verdict uses within_ratio on the two counts instead. With
// nothing compared it is 0 rather than a division by zero.
double compare_result::ratio() const {
  return compared == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(compared);
}

compare_result compare_images(const pgm_image& expected, const pgm_image& actual,
                              const pgm_image* mask, const compare_settings& settings) {
  compare_result result;
  result.expected = expected.header;
  result.actual = actual.header;
  if (!result.headers_agree()) {
    result.reason = shapes_agree(result.expected, result.actual) ? "maxval" : "size";
    // No pass over the samples: the check for samples above maxval still needs them.
    result.expected_peak = largest_sample(expected);
    result.actual_peak = largest_sample(actual);
    return result;
  }
  const std::int64_t width = expected.header.width;
  const std::int64_t height = expected.header.height;
  const auto tolerance = static_cast<unsigned>(settings.tolerance);
  const std::vector<rectangle> ignore = clip_rectangles(settings.ignore, width, height);
  const bool selective = mask != nullptr || !ignore.empty();
  // At max_maxval itself the search is left out and both peaks in the result are 0, which then
  // does not mean that the images are black.
  const bool peaks = expected.header.maxval < max_maxval;  // both maxvals are the same here
  // One row's worth of keep bytes, reused down the image. It stays empty when neither a mask nor a
  // clipped rectangle exists, and fill_keep is then not called.
  std::vector<unsigned char> keep(selective ? static_cast<std::size_t>(width) : 0);
  run_stats stats;
  bool any = false;
  for (std::int64_t y = 0; y < height; ++y) {
    const unsigned char* e = expected.pixels.data() + y * width;
    const unsigned char* a = actual.pixels.data() + y * width;
    const unsigned char* k = selective && fill_keep(mask, ignore, width, y, 0, width, keep.data())
                                 ? keep.data()
                                 : nullptr;
    result.compared += k != nullptr ? count_kept(k, static_cast<std::size_t>(width))
                                    : static_cast<std::size_t>(width);
    const std::uint64_t before = stats.differing;
    if (peaks)
      add_run<true>(e, a, k, static_cast<std::size_t>(width), tolerance, stats);
    else
      add_run<false>(e, a, k, static_cast<std::size_t>(width), tolerance, stats);
    // The count moves only when this row added to it, so matching rows skip the second search.
    if (stats.differing == before) continue;
    // This row holds differences: find its first and last.
    const auto [from, to] = differing_span(e, a, k, static_cast<std::size_t>(width), tolerance);
    const auto first = static_cast<std::int64_t>(from);
    const auto last = static_cast<std::int64_t>(to);
    // Rows are visited from the top, so the first one with a difference fixes first and top for
    // good, while left, right and bottom may still move. With differences at x 5 to 9 in row 2 and
    // x 3 to 6 in row 4, first is (5, 2) and the box spans x 3 to 9 and y 2 to 4.
    if (!any) {
      result.first_x = first;
      result.first_y = result.top = y;
      result.left = first;
      result.right = last;
      any = true;
    }
    result.left = std::min(result.left, first);
    result.right = std::max(result.right, last);
    result.bottom = y;
  }
  result.differing = stats.differing;
  result.max_difference = stats.max;
  result.sum = stats.sum;
  result.sum_squares = stats.sum_squares;
  result.expected_peak = stats.peak_e;
  result.actual_peak = stats.peak_a;
  // When both limits are given, both must hold. With neither, a single differing sample fails the
  // pair, whereas a given max_pixels of 3 still passes three.
  bool pass = true;
  if (settings.max_pixels) pass = pass && result.differing <= *settings.max_pixels;
  if (settings.max_ratio)
    pass = pass && within_ratio(result.differing, result.compared, *settings.max_ratio);
  if (!settings.max_pixels && !settings.max_ratio) pass = result.differing == 0;
  result.pass = pass;
  result.reason = pass ? nullptr : "pixels";
  return result;
}

namespace {

// One style over n samples, in a loop of its own so that it vectorises.
template <diff_style style, bool selective>
void draw_run(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
              std::size_t n, unsigned char tolerance, unsigned char maxval, unsigned char* out) {
  // Samples left out have d = 0, so they come out as 0 in the abs and mask styles, but in the
  // overlay as the actual image's sample at a quarter of its value, like the other samples within
  // tolerance: 200 becomes 50.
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

// Turns the null test on keep into a template argument once per run, so that the loop in draw_run
// carries no such branch.
template <diff_style style>
void draw_style(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                std::size_t n, unsigned char tolerance, unsigned char maxval, unsigned char* out) {
  if (keep != nullptr)
    draw_run<style, true>(e, a, keep, n, tolerance, maxval, out);
  else
    draw_run<style, false>(e, a, keep, n, tolerance, maxval, out);
}

// Turns the run-time style into a template argument; each case leads to its own copy of the loop.
void draw(diff_style style, const unsigned char* e, const unsigned char* a,
          const unsigned char* keep, std::size_t n, unsigned char tolerance, unsigned char maxval,
          unsigned char* out) {
  switch (style) {
    case diff_style::abs:
      return draw_style<diff_style::abs>(e, a, keep, n, tolerance, maxval, out);
    case diff_style::mask:
      return draw_style<diff_style::mask>(e, a, keep, n, tolerance, maxval, out);
    case diff_style::overlay:
      return draw_style<diff_style::overlay>(e, a, keep, n, tolerance, maxval, out);
  }
}

}  // namespace

// The returned producer refers to both images and the mask rather than copying them, so they must
// outlive it; the clipped rectangles are its own. Offsets come from expected's width, so actual
// and the mask need the same shape. Its keep buffer is reused from call to call, so one producer
// must not run on two threads at once.
raster_producer difference_image(const pgm_image& expected, const pgm_image& actual,
                                 const pgm_image* mask, const compare_settings& settings) {
  const std::int64_t width = expected.header.width;
  const auto maxval = static_cast<unsigned char>(expected.header.maxval);
  const auto tolerance = static_cast<unsigned char>(settings.tolerance);
  std::vector<rectangle> ignore =
      clip_rectangles(settings.ignore, width, std::int64_t{expected.header.height});
  const bool selective = mask != nullptr || !ignore.empty();
  return [&expected, &actual, mask, style = settings.style, width, maxval, tolerance, selective,
          ignore = std::move(ignore), keep = std::vector<unsigned char>()](
             std::size_t first, std::size_t count, unsigned char* out) mutable {
    const unsigned char* e = expected.pixels.data();
    const unsigned char* a = actual.pixels.data();
    if (!selective)
      return draw(style, e + first, a + first, nullptr, count, tolerance, maxval, out);
    // Row by row, so that the mask and the rectangles apply.
    for (std::size_t at = first; at < first + count;) {
      const auto y = static_cast<std::int64_t>(at / static_cast<std::size_t>(width));
      const auto x0 = static_cast<std::int64_t>(at % static_cast<std::size_t>(width));
      // A request may begin and end inside a row. With width 100, first = 250 and count = 100, the
      // first turn draws row 2 from x = 50 to 100, and the second draws row 3 from x = 0 to 50.
      const std::int64_t x1 =
          std::min<std::int64_t>(width, x0 + static_cast<std::int64_t>(first + count - at));
      const auto n = static_cast<std::size_t>(x1 - x0);
      if (keep.size() < n) keep.resize(n);
      const unsigned char* k =
          fill_keep(mask, ignore, width, y, x0, x1, keep.data()) ? keep.data() : nullptr;
      draw(style, e + at, a + at, k, n, tolerance, maxval, out + (at - first));
      at += n;
    }
  };
}

// ---------------------------------------------------------------------------
// Decimal ratios

std::optional<decimal_ratio> parse_ratio(const std::string& text) {
  std::string_view rest = text;
  const bool percent = !rest.empty() && rest.back() == '%';
  if (percent) rest.remove_suffix(1);
  // The value is held as 0.digits x 10^exponent. "2.5%" gives digits "25" and point 1, and the
  // percent sign takes 2 off, so the exponent is -1: 0.025. Signs before the number are refused,
  // because the digit loop stops there with digits empty.
  std::string digits;      // every digit of the number before any exponent
  std::int64_t point = 0;  // how many of them stand before the point
  bool after_point = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    if (rest[i] >= '0' && rest[i] <= '9') {
      digits.push_back(rest[i]);
      point += after_point ? 0 : 1;
    } else if (rest[i] == '.' && !after_point) {
      after_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    const bool negative = ++i < rest.size() && rest[i] == '-';
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    const std::size_t from = i;
    // Held at 2^40: past that a ratio is 0, 1 or refused all the same, and
    // the sums below stay far from overflow.
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (rest[i] - '0'), std::int64_t{1} << 40);
    if (i == from) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != rest.size()) return std::nullopt;

  decimal_ratio ratio;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return ratio;  // 0
  const std::size_t last = digits.find_last_not_of('0');
  // Zeros at both ends are dropped so that equal ratios get equal digits, and the leading ones are
  // taken off the exponent. "0.001" has digits "0001" with point 1 and first 3, which leaves "1"
  // with exponent -2.
  ratio.digits = digits.substr(first, last + 1 - first);
  ratio.exponent = point - static_cast<std::int64_t>(first) + exponent - (percent ? 2 : 0);
  // An exponent of 1 means a value from 1 up to 10, of which only exactly 1 is accepted: "100%"
  // gives "1" with exponent 1, while "1.5" gives "15" and is refused.
  if (ratio.exponent > 1 || (ratio.exponent == 1 && ratio.digits != "1")) return std::nullopt;
  return ratio;
}

namespace {

// The next decimal digit of remainder / divisor (remainder < divisor),
// remainder becoming what is left: 10 x remainder is formed by ten
// additions modulo divisor, which no divisor can overflow.
unsigned next_digit(std::uint64_t& remainder, std::uint64_t divisor) {
  std::uint64_t sum = 0;
  unsigned digit = 0;
  for (int k = 0; k < 10; ++k) {
    // Asks whether sum + remainder reaches the divisor without forming that sum. For 1 / 8 the
    // eighth addition wraps and counts one, and two more leave 2: the digit is 1 and the remainder
    // 2, as in 0.125.
    if (sum >= divisor - remainder) {
      sum -= divisor - remainder;
      ++digit;
    } else {
      sum += remainder;
    }
  }
  remainder = sum;
  return digit;
}

}  // namespace

bool within_ratio(std::uint64_t differing, std::uint64_t compared, const decimal_ratio& ratio) {
  if (differing == 0) return true;
  if (ratio.exponent == 1) return differing <= compared;  // the ratio is 1
  // From here on the limit is below 1, so a quotient of 1 or more fails, and so does a limit of 0,
  // because something differs.
  if (differing >= compared || ratio.digits.empty()) return false;
  // Both below 1: digit by digit, differing / compared against
  // 0.(zeros)(digits). Within the first 20 places the quotient's first
  // digit that is not 0 appears (compared < 10^20), so a long run of zeros
  // ends the loop early.
  const std::int64_t zeros = -ratio.exponent;
  const auto places = zeros + static_cast<std::int64_t>(ratio.digits.size());
  std::uint64_t remainder = differing;
  for (std::int64_t place = 0; place < places; ++place) {
    const unsigned mine = next_digit(remainder, compared);
    const unsigned limit =
        place < zeros
            ? 0u
            : static_cast<unsigned>(ratio.digits[static_cast<std::size_t>(place - zeros)] - '0');
    if (mine != limit) return mine < limit;
  }
  // All places of the limit matched, so the quotient is within it only if nothing is left over. 1
  // of 8 against 0.125 leaves 0 and passes; 1 of 3 against 0.33 leaves 1 and fails.
  return remainder == 0;
}

std::string ratio_text(const decimal_ratio& ratio) {
  if (ratio.digits.empty()) return "0";
  if (ratio.exponent == 1) return "1";
  const std::int64_t zeros = -ratio.exponent;
  const std::string& d = ratio.digits;
  // As std::to_chars writes a double: the shorter form, plain on a tie,
  // the exponent of two digits at least.
  std::string power = std::to_string(zeros + 1);
  if (power.size() < 2) power.insert(0, "0");
  const std::size_t scientific = d.size() + (d.size() > 1 ? 1 : 0) + 2 + power.size();
  // The lengths are compared before a string is built, so a tiny ratio does not create a long run
  // of zeros. 0.001 ties with 1e-03 at five characters and stays plain; 0.0001 takes six against
  // five and becomes 1e-04.
  if (static_cast<std::uint64_t>(zeros) + 2 + d.size() <= scientific)
    return "0." + std::string(static_cast<std::size_t>(zeros), '0') + d;
  return d.substr(0, 1) + (d.size() > 1 ? "." + d.substr(1) : "") + "e-" + power;
}

// ---------------------------------------------------------------------------
// JSON and text

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // min is the smallest code that needs n bytes, so longer spellings of smaller codes are refused:
  // e0 80 80 decodes to 0, below 0x800. Surrogates and codes above 0x10ffff are refused at the end
  // too.
  unsigned min = 0, code = 0;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, min = 0x80, code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, min = 0x800, code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, min = 0x10000, code = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    code = code << 6 | (t & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

void append_escape(std::string& out, unsigned code) {
  // Six characters and the closing null fit, as long as code has at most four hex digits; the
  // largest one passed here is 0xdcff.
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      append_escape(out, 0xdc00 + c);  // not UTF-8: the byte, surrogate-escaped
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      append_escape(out, c);
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string json_number(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "null";
}

// r may be null for a pair that was not compared, but names.verdict must then be set, because the
// verdict is otherwise read from r. Figures that do not apply are written as null rather than
// dropped; actual_width, actual_height and actual_maxval are added only when the headers disagree.
std::string json_result(const json_pair& names, const compare_result* r,
                        const compare_settings& settings) {
  std::string out = names.path ? "{\"path\":" + json_string(*names.path) + ",\"schema\":1"
                               : std::string("{\"schema\":1");
  // Puts a comma before the name, which is right because out already holds the schema field by the
  // time it is first called.
  auto key = [&out](const char* name) { out.append(",\"").append(name).append("\":"); };
  auto integer = [&](const char* name, std::uint64_t value) {
    key(name);
    out += std::to_string(value);
  };
  auto null = [&](const char* name) {
    key(name);
    out += "null";
  };
  key("expected");
  out += json_string(names.expected);
  key("actual");
  out += json_string(names.actual);
  key("verdict");
  const char* verdict = names.verdict != nullptr ? names.verdict : r->pass ? "pass" : "fail";
  out += json_string(verdict);
  if (names.error) {
    key("error");
    out += json_string(*names.error);
  }
  key("reason");
  out += r != nullptr && r->reason != nullptr ? json_string(r->reason) : "null";
  if (r != nullptr) {
    integer("width", static_cast<std::uint64_t>(r->expected.width));
    integer("height", static_cast<std::uint64_t>(r->expected.height));
    integer("maxval", static_cast<std::uint64_t>(r->expected.maxval));
  } else {
    null("width");
    null("height");
    null("maxval");
  }
  const bool measured = r != nullptr && r->headers_agree();
  if (r != nullptr && !measured) {
    integer("actual_width", static_cast<std::uint64_t>(r->actual.width));
    integer("actual_height", static_cast<std::uint64_t>(r->actual.height));
    integer("actual_maxval", static_cast<std::uint64_t>(r->actual.maxval));
  }
  if (measured) {
    integer("compared", r->compared);
    integer("differing", r->differing);
    key("ratio");
    out += json_number(r->ratio());
    integer("max_difference", r->max_difference);
    const double n = static_cast<double>(r->compared);
    // With 100 samples compared and one off by 10, the mean absolute error is 0.1, the mean square
    // and rmse are 1, and at maxval 255 psnr is about 48.13. A mean square of 0 would make psnr
    // infinite, so null is written instead.
    const double mse = r->compared == 0 ? 0.0 : static_cast<double>(r->sum_squares) / n;
    key("mean_absolute_error");
    out += json_number(r->compared == 0 ? 0.0 : static_cast<double>(r->sum) / n);
    key("rmse");
    out += json_number(std::sqrt(mse));
    key("psnr");
    const double peak = static_cast<double>(r->expected.maxval);
    out += mse == 0 ? "null" : json_number(10.0 * std::log10(peak * peak / mse));
    key("bounds");
    if (r->differing == 0) {
      out += "null";
    } else {
      // left, right, top and bottom are inclusive, hence the + 1: left 3 and right 7 make a width
      // of 5.
      out += "{\"x\":" + std::to_string(r->left) + ",\"y\":" + std::to_string(r->top) +
             ",\"width\":" + std::to_string(r->right - r->left + 1) +
             ",\"height\":" + std::to_string(r->bottom - r->top + 1) + "}";
    }
    key("first");
    out += r->differing == 0 ? "null"
                             : "{\"x\":" + std::to_string(r->first_x) +
                                   ",\"y\":" + std::to_string(r->first_y) + "}";
  } else {
    for (const char* name : {"compared", "differing", "ratio", "max_difference",
                             "mean_absolute_error", "rmse", "psnr", "bounds", "first"})
      null(name);
  }
  integer("tolerance", static_cast<std::uint64_t>(settings.tolerance));
  if (settings.max_pixels)
    integer("max_pixels", *settings.max_pixels);
  else
    null("max_pixels");
  key("max_ratio");
  out += settings.max_ratio ? ratio_text(*settings.max_ratio) : "null";
  return out + "}";
}

std::string text_result(const std::string& expected, const std::string& actual,
                        const compare_result& r) {
  return expected + " " + actual + ": " + text_details(r);
}

// Shapes are tested before the full headers, so a pair that differs in both size and maxval is
// reported by its size, the same precedence as the reason in compare_images.
std::string text_details(const compare_result& r) {
  auto size = [](const pgm_header& h) {
    return std::to_string(h.width) + "x" + std::to_string(h.height);
  };
  if (!shapes_agree(r.expected, r.actual))
    return "sizes differ: " + size(r.expected) + " and " + size(r.actual);
  if (!r.headers_agree())
    return "maxvals differ: " + std::to_string(r.expected.maxval) + " and " +
           std::to_string(r.actual.maxval);
  std::string line = std::to_string(r.differing) + " of " + std::to_string(r.compared) +
                     " samples differ (ratio " + json_number(r.ratio()) + "), largest difference " +
                     std::to_string(r.max_difference);
  if (r.differing != 0)
    line += ", within " + std::to_string(r.right - r.left + 1) + "x" +
            std::to_string(r.bottom - r.top + 1) + " at " + std::to_string(r.left) + "," +
            std::to_string(r.top);
  return line;
}
