#include "difference.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "keep.h"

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

error write_difference_image(const std::string& path, const gray_image& expected,
                             const gray_image& actual, const gray_image* mask,
                             const compare_settings& settings, const compare_result& result) {
  const std::string comment = differing_pixels_comment(result.differing);
  const raster_producer produce = difference_image(expected, actual, mask, settings);
  if (path == "-") return try_write_pgm(STDOUT_FILENO, path, expected.header, comment, produce);
  return try_write_image(path, expected.header, comment, produce);
}
