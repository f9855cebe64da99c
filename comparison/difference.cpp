/*
 * Draws the difference image of a pair, a range of samples at a time. What holds for the whole
 * image (the clipped rectangles, the tolerance and, in the styles that show them, the runs that
 * count) is settled once in difference_image and kept in the function it returns. That function
 * draws a range, counted in samples in row order, through draw_counted when there are runs and
 * draw_chunk otherwise, with the sample type that expected's width calls for. It holds the images
 * by reference and the mask by pointer, so they must outlive it.
 */
#include "difference.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "keep.h"
#include "sift.h"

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
  // Without a mask or rectangles nothing depends on the row, so one call draws the range even
  // where it runs over row ends.
  if (mask == nullptr && ignore.empty())
    return draw_difference(style, e + first, a + first, nullptr, count, tolerance, maxval, out);
  // Row by row, so that the mask and the rectangles apply.
  std::vector<unsigned char> keep;
  // Each turn draws the part of one row that the range covers. With a width of 10, first 7 and
  // count 15, the pieces are 3 samples of row 0, 10 of row 1 and 2 of row 2.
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

// The same, in the mask or overlay style, where the samples that count are
// counted's runs: every other sample drawn as if E and A agreed there.
template <typename sample>
void draw_counted(const gray_image& expected, const gray_image& actual, diff_style style,
                  const counted_runs& counted, std::size_t first, std::size_t count, sample* out) {
  const auto width = static_cast<std::size_t>(expected.header.width);
  const auto maxval = static_cast<unsigned>(expected.header.maxval);
  const sample* e = samples_of(expected, sample{});
  const sample* a = samples_of(actual, sample{});
  sample top;
  if constexpr (std::is_same_v<sample, wide_sample>)
    top = wide_sample_of(maxval);
  else
    top = static_cast<unsigned char>(maxval);
  // Stays all zeros: as keep flags it leaves out every sample, and the runs are then painted over
  // what was drawn.
  std::vector<unsigned char> none;
  for (std::size_t at = first; at < first + count;) {
    const std::size_t y = at / width, x0 = at % width;
    const std::size_t x1 = std::min(width, x0 + (first + count - at));
    const std::size_t n = x1 - x0;
    if (none.size() < n) none.resize(n, 0);
    sample* o = out + (at - first);
    draw_difference(style, e + at, a + at, none.data(), n, 0, maxval, o);
    // Row y's runs lie from row_start[y] up to row_start[y + 1], so row_start needs an entry past
    // the last row. A run is half open and is cut to this piece: with x0 4 and x1 10, a run from 2
    // to 6 sets o[0] and o[1], and one wholly outside gives from >= to and sets nothing.
    for (std::size_t i = counted.row_start[y]; i < counted.row_start[y + 1]; ++i) {
      const std::size_t from = std::max<std::size_t>(x0, counted.runs[i].x0);
      const std::size_t to = std::min<std::size_t>(x1, counted.runs[i].x1);
      for (std::size_t x = from; x < to; ++x) o[x - x0] = top;
    }
    at += n;
  }
}

}  // namespace

raster_producer difference_image(const gray_image& expected, const gray_image& actual,
                                 const gray_image* mask, const compare_settings& settings,
                                 const compare_result* result) {
  std::vector<rectangle> ignore =
      clip_rectangles(settings.ignore, expected.header.width, std::int64_t{expected.header.height});
  std::shared_ptr<const counted_runs> counted;
  if (settings.sifts() && settings.style != diff_style::abs) {
    if (result != nullptr && result->counted) {
      counted = result->counted;
    } else {
      // Only the runs of this second result are used. hardware_concurrency may return 0 when the
      // number is not known, hence the floor of one thread; the ceiling is 8.
      compare_result again;
      sift_samples(expected, actual, mask, ignore, settings,
                   std::min(8u, std::max(1u, std::thread::hardware_concurrency())), true, again);
      counted = again.counted;
    }
  }
  // Nothing changes from call to call: a PNG writer calls it from several
  // threads at once.
  return [&expected, &actual, mask, style = settings.style,
          tolerance = settings.tolerance_for(expected.header.maxval), ignore = std::move(ignore),
          counted = std::move(counted)](std::size_t first, std::size_t count, unsigned char* out) {
    // first and count are in samples while out is in bytes, so for a wide image out must have room
    // for count wide samples.
    if (counted && expected.wide())
      draw_counted(expected, actual, style, *counted, first, count,
                   reinterpret_cast<wide_sample*>(out));
    else if (counted)
      draw_counted(expected, actual, style, *counted, first, count, out);
    else if (expected.wide())
      draw_chunk(expected, actual, mask, ignore, style, tolerance, first, count,
                 reinterpret_cast<wide_sample*>(out));
    else
      draw_chunk(expected, actual, mask, ignore, style, tolerance, first, count, out);
  };
}

error write_difference_image(const std::string& path, const gray_image& expected,
                             const gray_image& actual, const gray_image* mask,
                             const compare_settings& settings, const compare_result& result) {
  const std::string comment = differing_pixels_comment(result.differing);
  // With the result at hand, the runs it carries are reused instead of being sifted again.
  const raster_producer produce = difference_image(expected, actual, mask, settings, &result);
  if (path == "-") return try_write_pgm(STDOUT_FILENO, path, expected.header, comment, produce);
  return try_write_image(path, expected.header, comment, produce);
}
