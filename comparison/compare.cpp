#include "compare.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

// [at, at + length) within [0, limit), or an empty span; any 64-bit values,
// without overflow (at + length is only formed where it cannot).
std::pair<std::int64_t, std::int64_t> clip_span(std::int64_t at, std::int64_t length,
                                                std::int64_t limit) {
  if (length <= 0 || at >= limit) return {0, 0};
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
bool fill_keep(const gray_image* mask, const std::vector<rectangle>& ignore, std::int64_t width,
               std::int64_t y, std::int64_t x0, std::int64_t x1, unsigned char* keep) {
  bool partial = false;
  if (mask != nullptr && mask->wide()) {
    const wide_sample* row = mask->wide_samples() + y * width;
    for (std::int64_t x = x0; x < x1; ++x)
      keep[x - x0] = (row[x].high | row[x].low) != 0 ? 0xff : 0;
    partial = true;
  } else if (mask != nullptr) {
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

unsigned largest_sample(const gray_image& image) {
  unsigned peak = 0;
  for (std::size_t i = 0; i < image.samples(); ++i) peak = std::max(peak, image.sample(i));
  return peak;
}

const unsigned char* samples_of(const gray_image& image, unsigned char) {
  return image.pixels.data();
}
const wide_sample* samples_of(const gray_image& image, wide_sample) {
  return image.wide_samples();
}

std::size_t count_kept(const unsigned char* keep, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += keep[i] != 0;
  return count;
}

// The SSIM of a pair whose headers agree, taken on other threads while
// this one takes the other figures; on this one, when the result is
// wanted, when asked or when no thread can be had. ignore: the rectangles
// clipped to the image.
// The samples of an image of two-byte samples in the machine's order, as
// the SSIM takes them.
std::vector<std::uint16_t> wide_values(const gray_image& image) {
  std::vector<std::uint16_t> values(image.samples());
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint16_t>(value_of(image.wide_samples()[i]));
  return values;
}

template <typename sample>
std::optional<double> ssim_of(const sample* e, const sample* a, const gray_image* mask,
                              const pgm_header& header, const std::vector<rectangle>& ignore,
                              const compare_settings& settings) {
  const std::int64_t width = header.width;
  const ssim_pair<sample> pair{e, a, static_cast<std::size_t>(width),
                               static_cast<std::size_t>(header.height),
                               static_cast<unsigned>(header.maxval)};
  const ssim_selection select = [&](std::size_t y, unsigned char* keep) {
    return fill_keep(mask, ignore, width, static_cast<std::int64_t>(y), 0, width, keep);
  };
  const bool selective = mask != nullptr || !ignore.empty();
  unsigned threads = settings.ssim_threads;
  if (threads == 0) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    threads = cores > 0 ? static_cast<unsigned>(cores) : 1;
  }
  return ssim(pair, *settings.ssim, selective ? &select : nullptr, threads);
}

std::future<std::optional<double>> start_ssim(const gray_image& expected, const gray_image& actual,
                                              const gray_image* mask,
                                              const std::vector<rectangle>& ignore,
                                              const compare_settings& settings) {
  auto task = [&expected, &actual, mask, &ignore, &settings] {
    if (!expected.wide())
      return ssim_of(expected.pixels.data(), actual.pixels.data(), mask, expected.header, ignore,
                     settings);
    // Copies in the machine's order: the SSIM's own passes are far
    // slower than the copy.
    const std::vector<std::uint16_t> e = wide_values(expected), a = wide_values(actual);
    return ssim_of(e.data(), a.data(), mask, expected.header, ignore, settings);
  };
  if (settings.ssim_threads != 1) {
    try {
      return std::async(std::launch::async, task);
    } catch (const std::system_error&) {
    }
  }
  return std::async(std::launch::deferred, task);
}

}  // namespace

error check_mask(const gray_image* mask, const pgm_header& expected) {
  if (mask != nullptr && !shapes_agree(mask->header, expected))
    return "Mask is not the size of the expected image";
  return {};
}

bool compare_result::headers_agree() const {
  return images_agree(expected, actual);
}

double compare_result::ratio() const {
  return nearest_ratio(differing, compared);
}

namespace {

// What a band of rows adds to a comparison: its figures, and the bounds of
// its differences (valid when any).
struct band_figures {
  std::uint64_t compared = 0, differing = 0;
  exact_sum sum = 0, sum_squares = 0;
  unsigned max = 0, peak_e = 0, peak_a = 0;
  bool any = false;
  std::int64_t left = 0, right = 0, top = 0, bottom = 0, first_x = 0;
};

// The figures of a band or of a run of the pass, sums and maxima, added to
// band's.
template <typename figures>
void add_sums(band_figures& band, const figures& f) {
  band.differing += f.differing;
  band.sum += f.sum;
  band.sum_squares += f.sum_squares;
  band.max = std::max(band.max, f.max);
  band.peak_e = std::max(band.peak_e, f.peak_e);
  band.peak_a = std::max(band.peak_a, f.peak_a);
}

// The bounds of differences in rows after band's, added to its bounds.
void add_bounds_below(band_figures& band, std::int64_t top, std::int64_t bottom, std::int64_t left,
                      std::int64_t right, std::int64_t first_x) {
  if (!band.any) {
    band.any = true;
    band.top = top;
    band.first_x = first_x;
    band.left = left;
    band.right = right;
  }
  band.left = std::min(band.left, left);
  band.right = std::max(band.right, right);
  band.bottom = bottom;
}

// below's figures, of the rows after those of above, added to above.
void add_below(band_figures& above, const band_figures& below) {
  above.compared += below.compared;
  add_sums(above, below);
  if (below.any)
    add_bounds_below(above, below.top, below.bottom, below.left, below.right, below.first_x);
}

// The figures of rows [from, to), added to the band's exact sums, with
// the bounds of their differences, found in the pass that makes the
// figures: where every sample of a byte is compared, the rows in one pass;
// with a mask, ignored rectangles or samples of two bytes, row by row.
template <typename sample>
band_figures measure_rows(const gray_image& expected, const gray_image& actual,
                          const gray_image* mask, const std::vector<rectangle>& ignore,
                          unsigned tolerance, bool peaks, std::int64_t from, std::int64_t to) {
  const std::int64_t width = expected.header.width;
  const auto n = static_cast<std::size_t>(width);
  const bool selective = mask != nullptr || !ignore.empty();
  band_figures band;
  if constexpr (std::is_same_v<sample, unsigned char>) {
    if (!selective) {
      // Every sample compared: the rows in one pass, in runs of up to
      // 2^32 samples so that the run's sums fit its figures.
      const auto most = static_cast<std::int64_t>(
          std::max<std::size_t>(1, (std::size_t{1} << 32) / std::max<std::size_t>(n, 1)));
      for (std::int64_t y = from; y < to; y += most) {
        const std::int64_t rows = std::min(most, to - y);
        run_figures figures;
        rows_bounds bounds;
        add_row_figures(expected.pixels.data() + y * width, actual.pixels.data() + y * width, n,
                        static_cast<std::size_t>(rows), tolerance, peaks, figures, bounds);
        band.compared += n * static_cast<std::size_t>(rows);
        add_sums(band, figures);
        if (bounds.top != rows_bounds::none)
          add_bounds_below(
              band, y + static_cast<std::int64_t>(bounds.top),
              y + static_cast<std::int64_t>(bounds.bottom), static_cast<std::int64_t>(bounds.left),
              static_cast<std::int64_t>(bounds.right), static_cast<std::int64_t>(bounds.first_x));
      }
      return band;
    }
  }
  std::vector<unsigned char> keep(selective ? n : 0);
  for (std::int64_t y = from; y < to; ++y) {
    const sample* e = samples_of(expected, sample{}) + y * width;
    const sample* a = samples_of(actual, sample{}) + y * width;
    const unsigned char* k = selective && fill_keep(mask, ignore, width, y, 0, width, keep.data())
                                 ? keep.data()
                                 : nullptr;
    run_figures figures;
    run_span span;
    add_figures(e, a, k, n, tolerance, peaks, figures, &span);
    // Added to the band's figures in place: on rows of a few hundred
    // samples a band_figures a row had cost a quarter of the pass.
    band.compared += k != nullptr ? count_kept(k, n) : n;
    add_sums(band, figures);
    if (span.first != run_span::none)
      add_bounds_below(band, y, y, static_cast<std::int64_t>(span.first),
                       static_cast<std::int64_t>(span.last), static_cast<std::int64_t>(span.first));
  }
  return band;
}

// How many threads share one pair's figures: a thread for each
// samples_a_thread samples, up to 8 and the online cores. Measured on 15
// cores, a pair of 4 Mi samples took as long on 2 threads as on 1 (thread
// starts and page faults eat the gain), 8 Mi as long on 4; 16 and 64 Mi
// took 0.55 and 0.4 of the time on 8, and more threads gave no more
// (bench/README.md).
constexpr unsigned figure_threads_most = 8;

unsigned figure_threads(unsigned asked, std::size_t samples) {
  if (asked != 0) return asked;
  static const unsigned cores = [] {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
  }();
  const std::size_t wanted = std::min<std::size_t>(samples / samples_a_thread, figure_threads_most);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(wanted, cores)));
}

// Every figure, in bands of rows on threads threads, the bands' figures
// added in order so that the result is the same on any number.
template <typename sample>
band_figures measure(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                     const std::vector<rectangle>& ignore, unsigned tolerance, bool peaks,
                     unsigned threads) {
  const std::int64_t height = expected.header.height;
  const auto bands = static_cast<std::int64_t>(std::max(1u, threads));
  if (bands == 1 || height < bands)
    return measure_rows<sample>(expected, actual, mask, ignore, tolerance, peaks, 0, height);
  std::vector<band_figures> figures(static_cast<std::size_t>(bands));
  auto band = [&](std::int64_t b) {
    figures[static_cast<std::size_t>(b)] =
        measure_rows<sample>(expected, actual, mask, ignore, tolerance, peaks, height * b / bands,
                             height * (b + 1) / bands);
  };
  std::vector<std::thread> helpers;
  std::int64_t started = 1;
  for (; started < bands; ++started) {
    try {
      helpers.emplace_back(band, started);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one does the rest
    }
  }
  band(0);
  for (std::int64_t b = started; b < bands; ++b) band(b);
  for (std::thread& t : helpers) t.join();
  band_figures all = figures[0];
  for (std::size_t b = 1; b < figures.size(); ++b) add_below(all, figures[b]);
  return all;
}

}  // namespace

compare_result compare_images(const gray_image& expected, const gray_image& actual,
                              const gray_image* mask, const compare_settings& settings) {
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
  const auto tolerance = static_cast<unsigned>(settings.tolerance);
  const std::vector<rectangle> ignore =
      clip_rectangles(settings.ignore, expected.header.width, std::int64_t{expected.header.height});
  // Both maxvals are the same here: only one below its width's largest
  // sample leaves room for a sample above it.
  const bool peaks = expected.header.maxval < (expected.wide() ? max_wide_maxval : max_maxval);
  std::future<std::optional<double>> ssim_value;
  if (settings.ssim) ssim_value = start_ssim(expected, actual, mask, ignore, settings);
  const unsigned threads = figure_threads(settings.threads, expected.samples());
  const band_figures all =
      expected.wide()
          ? measure<wide_sample>(expected, actual, mask, ignore, tolerance, peaks, threads)
          : measure<unsigned char>(expected, actual, mask, ignore, tolerance, peaks, threads);
  result.compared = all.compared;
  result.differing = all.differing;
  result.sum = all.sum;
  result.sum_squares = all.sum_squares;
  result.max_difference = all.max;
  result.expected_peak = all.peak_e;
  result.actual_peak = all.peak_a;
  if (all.any) {
    result.left = all.left;
    result.right = all.right;
    result.top = all.top;
    result.bottom = all.bottom;
    result.first_x = all.first_x;
    result.first_y = all.top;
  }
  if (ssim_value.valid()) {
    result.ssim_taken = true;
    result.ssim = ssim_value.get();
  }
  judge(result, settings);
  return result;
}

void judge(compare_result& result, const compare_settings& settings) {
  bool pass = true;
  if (settings.max_pixels) pass = pass && result.differing <= *settings.max_pixels;
  if (settings.max_ratio)
    pass = pass && within_ratio(result.differing, result.compared, *settings.max_ratio);
  if (!settings.max_pixels && !settings.max_ratio && !settings.min_ssim)
    pass = result.differing == 0;
  result.ssim_held = true;
  if (settings.min_ssim) {
    result.min_ssim = *settings.min_ssim;
    // An image too small for one window gives no SSIM to judge by: the
    // bound then stands for the exact check, stricter, never laxer.
    result.ssim_held = result.ssim ? *result.ssim >= *settings.min_ssim : result.differing == 0;
  }
  result.pass = pass && result.ssim_held;
  result.reason = !pass ? "pixels" : !result.ssim_held ? "ssim" : nullptr;
}

namespace {

// The difference image's samples first to first + count in out.
template <typename sample>
void draw_chunk(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                const std::vector<rectangle>& ignore, diff_style style, unsigned tolerance,
                std::size_t first, std::size_t count, sample* out) {
  const std::int64_t width = expected.header.width;
  const auto maxval = static_cast<unsigned>(expected.header.maxval);
  const sample* e = samples_of(expected, sample{});
  const sample* a = samples_of(actual, sample{});
  if (mask == nullptr && ignore.empty())
    return draw_difference(style, e + first, a + first, nullptr, count, tolerance, maxval, out);
  // Row by row, so that the mask and the rectangles apply.
  std::vector<unsigned char> keep;
  for (std::size_t at = first; at < first + count;) {
    const auto y = static_cast<std::int64_t>(at / static_cast<std::size_t>(width));
    const auto x0 = static_cast<std::int64_t>(at % static_cast<std::size_t>(width));
    const std::int64_t x1 =
        std::min<std::int64_t>(width, x0 + static_cast<std::int64_t>(first + count - at));
    const auto n = static_cast<std::size_t>(x1 - x0);
    if (keep.size() < n) keep.resize(n);
    const unsigned char* k =
        fill_keep(mask, ignore, width, y, x0, x1, keep.data()) ? keep.data() : nullptr;
    draw_difference(style, e + at, a + at, k, n, tolerance, maxval, out + (at - first));
    at += n;
  }
}

}  // namespace

raster_producer difference_image(const gray_image& expected, const gray_image& actual,
                                 const gray_image* mask, const compare_settings& settings) {
  std::vector<rectangle> ignore =
      clip_rectangles(settings.ignore, expected.header.width, std::int64_t{expected.header.height});
  // Nothing changes from call to call: a PNG writer calls it from several
  // threads at once.
  return [&expected, &actual, mask, style = settings.style,
          tolerance = static_cast<unsigned>(settings.tolerance),
          ignore = std::move(ignore)](std::size_t first, std::size_t count, unsigned char* out) {
    if (expected.wide())
      draw_chunk(expected, actual, mask, ignore, style, tolerance, first, count,
                 reinterpret_cast<wide_sample*>(out));
    else
      draw_chunk(expected, actual, mask, ignore, style, tolerance, first, count, out);
  };
}

// ---------------------------------------------------------------------------
// Decimal ratios

std::optional<decimal_ratio> parse_ratio(const std::string& text) {
  std::string_view rest = text;
  const bool percent = !rest.empty() && rest.back() == '%';
  if (percent) rest.remove_suffix(1);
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
  ratio.digits = digits.substr(first, last + 1 - first);
  ratio.exponent = point - static_cast<std::int64_t>(first) + exponent - (percent ? 2 : 0);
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
  if (static_cast<std::uint64_t>(zeros) + 2 + d.size() <= scientific)
    return "0." + std::string(static_cast<std::size_t>(zeros), '0') + d;
  return d.substr(0, 1) + (d.size() > 1 ? "." + d.substr(1) : "") + "e-" + power;
}

double nearest_ratio(std::uint64_t differing, std::uint64_t compared) {
  if (differing == 0 || compared == 0) return 0.0;
  if (differing >= compared)
    return differing == compared ? 1.0
                                 : static_cast<double>(differing) / static_cast<double>(compared);
  // Binary long division, each doubling of the remainder formed without
  // overflow: 54 bits from the first 1 (53 and the rounding bit), and
  // whether anything is left.
  std::uint64_t remainder = differing;
  auto next_bit = [&] {
    if (remainder >= compared - remainder) {
      remainder -= compared - remainder;
      return 1u;
    }
    remainder += remainder;
    return 0u;
  };
  int place = 1;  // of the bit next_bit gives, 2^-place
  while (next_bit() == 0) ++place;
  std::uint64_t mantissa = 1;
  for (int k = 1; k < 53; ++k) mantissa = mantissa << 1 | next_bit();
  const unsigned round = next_bit();
  if (round != 0 && (remainder != 0 || (mantissa & 1) != 0)) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), -(place + 52));
}

namespace {

bool reads_as(const std::string& text, double value) {
  double read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  return error == std::errc() && end == text.data() + text.size() && read == value;
}

}  // namespace

std::string ratio_figure(std::uint64_t differing, std::uint64_t compared) {
  const double nearest = nearest_ratio(differing, compared);
  if (differing == 0 || compared == 0 || differing >= compared) return json_number(nearest);
  // The double's shortest form, when it is not below the exact ratio.
  const std::string shortest = json_number(nearest);
  const std::optional<decimal_ratio> read = parse_ratio(shortest);
  if (read && within_ratio(differing, compared, *read)) return shortest;
  // Otherwise the ratio rounded up at the fewest significant digits that
  // still read back as the same double. The exact ratio reads as it, so
  // rounded up far enough it does: a ratio of two 64-bit counts off the
  // edge of its double's interval lies at least 2^-181 from it (36
  // digits past its first tell), and one on the edge, a tie, is d / 2^s
  // with s < 64, whole in 64 digits.
  constexpr std::size_t most = 64;
  std::uint64_t remainder = differing;
  std::int64_t zeros = 0;  // after the point, before the first digit that is not 0
  unsigned digit = 0;
  while ((digit = next_digit(remainder, compared)) == 0) ++zeros;
  std::string digits(1, static_cast<char>('0' + digit));
  while (digits.size() < most)
    digits.push_back(static_cast<char>('0' + next_digit(remainder, compared)));
  std::string candidate;
  for (std::size_t k = 1; k <= most; ++k) {
    decimal_ratio up{digits.substr(0, k), -zeros};
    const bool beyond = remainder != 0 || digits.find_first_not_of('0', k) != std::string::npos;
    if (beyond) {
      std::size_t at = k;
      while (at > 0 && up.digits[at - 1] == '9') up.digits[--at] = '0';
      if (at == 0) {
        up.digits.insert(0, "1");
        ++up.exponent;
      } else {
        ++up.digits[at - 1];
      }
    }
    up.digits.erase(up.digits.find_last_not_of('0') + 1);
    candidate = ratio_text(up);
    if (reads_as(candidate, nearest)) return candidate;
  }
  return candidate;  // not reached
}

// ---------------------------------------------------------------------------
// JSON and text

std::string json_string(const std::string& text) {
  std::string out = "\"";
  append_json_string(out, text);
  return out + "\"";
}

std::string json_number(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "null";
}

std::string json_result(const json_pair& names, const compare_result* r,
                        const compare_settings& settings) {
  std::string out = names.path ? "{\"path\":" + json_string(*names.path) + ",\"schema\":1"
                               : std::string("{\"schema\":1");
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
    out += ratio_figure(r->differing, r->compared);
    integer("max_difference", r->max_difference);
    const double n = static_cast<double>(r->compared);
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
  key("ssim");
  out += measured && r->ssim ? json_number(*r->ssim) : "null";
  key("min_ssim");
  out += settings.min_ssim ? json_number(*settings.min_ssim) : "null";
  if (names.updated) out += *names.updated ? ",\"updated\":true" : ",\"updated\":false";
  return out + "}";
}

std::string text_result(const std::string& expected, const std::string& actual,
                        const compare_result& r) {
  return escape_controls(expected) + " " + escape_controls(actual) + ": " + text_details(r);
}

namespace {

// Appends a figure as std::to_string, or a real as json_number, writes it.
template <typename T>
void append_figure(std::string& out, T value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error == std::errc())
    out.append(text, end);
  else
    out += "null";
}

}  // namespace

std::string text_details(const compare_result& r) {
  std::string line;
  append_text_details(line, r);
  return line;
}

// Appended piece by piece: a merge makes it for every failing pair, and
// the temporary strings of a sum of them had been half its time.
void append_text_details(std::string& out, const compare_result& r) {
  auto size = [&out](const pgm_header& h) {
    append_figure(out, h.width);
    out += 'x';
    append_figure(out, h.height);
  };
  if (!shapes_agree(r.expected, r.actual)) {
    out += "sizes differ: ";
    size(r.expected);
    out += " and ";
    size(r.actual);
    return;
  }
  if (!r.headers_agree()) {
    out += "maxvals differ: ";
    append_figure(out, r.expected.maxval);
    out += " and ";
    append_figure(out, r.actual.maxval);
    return;
  }
  append_figure(out, r.differing);
  out += " of ";
  append_figure(out, r.compared);
  out += " samples differ (ratio ";
  out += ratio_figure(r.differing, r.compared);
  out += "), largest difference ";
  append_figure(out, r.max_difference);
  if (r.differing != 0) {
    out += ", within ";
    append_figure(out, r.right - r.left + 1);
    out += 'x';
    append_figure(out, r.bottom - r.top + 1);
    out += " at ";
    append_figure(out, r.left);
    out += ',';
    append_figure(out, r.top);
  }
  if (r.ssim_taken) {
    if (r.ssim) {
      out += "; SSIM ";
      append_figure(out, *r.ssim);
    } else {
      out += "; SSIM undefined (no compared position far enough from the edges)";
    }
    if (!r.ssim_held) {
      out += r.ssim ? " below the bound " : ", so no sample may differ for the bound ";
      append_figure(out, r.min_ssim);
    }
  }
}
