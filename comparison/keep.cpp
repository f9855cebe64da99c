/*
 * Decides which samples of an image row take part in a comparison. Rectangles pass through
 * clip_rectangles first, since fill_keep adds their x and width unchecked. fill_keep then writes a
 * segment's bytes from the mask and zeroes what the rectangles cover. When it returns false it has
 * written nothing, so count_kept has no bytes to total.
 */
#include "keep.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// [at, at + length) within [0, limit), or an empty span; any 64-bit values,
// without overflow (at + length is only formed where it cannot).
std::pair<std::int64_t, std::int64_t> clip_span(std::int64_t at, std::int64_t length,
                                                std::int64_t limit) {
  if (length <= 0 || at >= limit) return {0, 0};
  // Only a start of 0 or more can overflow, and its end is then held at INT64_MAX. A negative
  // start just shortens the span: at -3, length 5, limit 10 gives [0, 2).
  const std::int64_t end = at >= 0 && length > INT64_MAX - at ? INT64_MAX : at + length;
  const std::int64_t from = std::max<std::int64_t>(at, 0);
  const std::int64_t to = std::min(end, limit);
  return from < to ? std::pair(from, to) : std::pair<std::int64_t, std::int64_t>(0, 0);
}

}  // namespace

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

bool fill_keep(const gray_image* mask, const std::vector<rectangle>& ignore, std::int64_t width,
               std::int64_t y, std::int64_t x0, std::int64_t x1, unsigned char* keep) {
  bool partial = false;
  if (mask != nullptr && mask->wide()) {
    const wide_sample* row = mask->wide_samples() + y * width;
    for (std::int64_t x = x0; x < x1; ++x)
      keep[x - x0] = (row[x].high | row[x].low) != 0 ? 0xff : 0;
    // Set even if no mask sample here is 0, as keep has been written.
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
    // Without a mask, the first rectangle to reach the segment sets every byte; doing so again
    // would undo earlier rectangles' zeros.
    if (!partial) std::memset(keep, 0xff, static_cast<std::size_t>(x1 - x0));
    partial = true;
    // keep starts at x0: with x0 10, columns 12 to 14 are keep[2] to keep[4].
    std::memset(keep + (from - x0), 0, static_cast<std::size_t>(to - from));
  }
  return partial;
}

unsigned largest_sample(const gray_image& image) {
  unsigned peak = 0;
  for (std::size_t i = 0; i < image.samples(); ++i) peak = std::max(peak, image.sample(i));
  return peak;
}

std::size_t count_kept(const unsigned char* keep, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += keep[i] != 0;
  return count;
}
