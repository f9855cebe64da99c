// Which samples of a pair take part, for the comparison's own files: the
// ignore rectangles clipped to the image, a row's keep bytes from the mask
// and the rectangles, and the typed samples of an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compare.h"

// The rectangles' parts inside a width x height image, the empty ones left
// out: every sum formed on them afterwards stays within the image.
std::vector<rectangle> clip_rectangles(const std::vector<rectangle>& rectangles, std::int64_t width,
                                       std::int64_t height);

// Which samples of a row segment take part: 0xff where compared, 0 where
// the mask is 0 or an ignore rectangle (clipped to the image) covers it.
// Returns false when all take part (keep is then left alone).
bool fill_keep(const gray_image* mask, const std::vector<rectangle>& ignore, std::int64_t width,
               std::int64_t y, std::int64_t x0, std::int64_t x1, unsigned char* keep);

// The largest sample of the image.
unsigned largest_sample(const gray_image& image);

// The image's samples as the type the pass takes.
inline const unsigned char* samples_of(const gray_image& image, unsigned char) {
  return image.pixels.data();
}
inline const wide_sample* samples_of(const gray_image& image, wide_sample) {
  return image.wide_samples();
}

// How many of the n keep bytes are not 0.
std::size_t count_kept(const unsigned char* keep, std::size_t n);
