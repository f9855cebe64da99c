#include "compare.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>

#include "keep.h"
#include "sift.h"
#include "verdict.h"

namespace {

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

// The SSIM of a pair whose headers agree, taken on other threads while
// this one takes the other figures; on this one, when the result is
// wanted, when asked or when no thread can be had. ignore: the rectangles
// clipped to the image.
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
    return error(error_kind::mismatch, "Mask is not the size of the expected image");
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
  const unsigned tolerance = settings.tolerance_for(expected.header.maxval);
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
  // The samples that count, when the settings sift them, in place of the
  // plain difference's (its sums, largest and SSIM stay).
  if (settings.sifts())
    sift_samples(expected, actual, mask, ignore, settings, threads,
                 settings.style != diff_style::abs, result);
  if (ssim_value.valid()) {
    result.ssim_taken = true;
    result.ssim = ssim_value.get();
  }
  judge(result, settings);
  return result;
}

error check_peaks(const compare_result& result, const pair_names& names, std::string& refused) {
  if (result.expected_peak > static_cast<unsigned>(result.expected.maxval))
    refused = names.expected;
  else if (result.actual_peak > static_cast<unsigned>(result.actual.maxval))
    refused = names.actual;
  else
    return {};
  return error(error_kind::malformed, "Sample above maxval");
}

error measure_pair(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                   const compare_settings& settings, const pair_names& names,
                   compare_result& result, std::string& refused) {
  if (error e = check_mask(mask, expected.header)) {
    refused = names.mask;
    return e;
  }
  result = compare_images(expected, actual, mask, settings);
  return check_peaks(result, names, refused);
}
