// The structural similarity index (SSIM, Wang, Bovik, Sheikh and
// Simoncelli 2004) of two greyscale images, as scikit-image 0.19's
// structural_similarity computes it. For a window around each position,
// with means mx and my, variances vx and vy and covariance vxy,
//
//   S = (2 mx my + C1) (2 vxy + C2) / ((mx^2 + my^2 + C1) (vx + vy + C2)),
//   C1 = (0.01 L)^2, C2 = (0.03 L)^2, L = maxval,
//
// and the result is the mean of S over the positions whose window lies
// inside the image (at least the window's radius from every edge).
//
// The uniform window's sums are exact integers, kept as running sums down
// the columns and summed across each row; the map is then taken in double
// from exact integer products. The Gaussian window is a separable 11-tap
// filter in double, down the columns, then across, in strips of columns a
// few rows at a time. Rows are split into chunks, which the threads take;
// the result does not depend on how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "simd.h"

enum class ssim_window {
  uniform,   // 7 x 7 equal weights, sample covariance (scaled by 49/48)
  gaussian,  // 11 x 11, sigma 1.5 truncated at 3.5 sigma, population covariance
};

// How far a position must be from every edge: 3 or 5.
constexpr std::size_t ssim_radius(ssim_window window) {
  return window == ssim_window::uniform ? 3 : 5;
}

// Two images of one size, row by row without padding, and their maxval,
// the data range L (1 to 65535; Sample is std::uint8_t or std::uint16_t).
template <typename Sample>
struct ssim_pair {
  const Sample* expected = nullptr;
  const Sample* actual = nullptr;
  std::size_t width = 0, height = 0;
  unsigned maxval = 0;
};

// Which positions of row y count towards the mean: either fills
// keep[0, width) with 0 where a position is left out (anything else where
// it counts) and returns true, or returns false, keep untouched, when the
// whole row counts. Called from several threads at once. The windows see
// every sample whatever it says.
using ssim_selection = std::function<bool(std::size_t y, unsigned char* keep)>;

// The mean SSIM over the positions that count (all of them when selection
// is null) and lie far enough from every edge; nullopt when there is none,
// as in an image smaller than the window. threads: at most this many (1 or
// more); a small image takes fewer. The copy of the passes that runs is
// that of the level of simd.h in use: each gives the same bits.
template <typename Sample>
std::optional<double> ssim(const ssim_pair<Sample>& pair, ssim_window window,
                           const ssim_selection* selection, unsigned threads);

// The same one position at a time on one thread: each window's sums taken
// afresh, each filter tap a scalar operation. It gives the same double as
// ssim(), bit for bit, and stands beside it as the reference for the
// tests and the differential fuzzer.
template <typename Sample>
std::optional<double> ssim_plain(const ssim_pair<Sample>& pair, ssim_window window,
                                 const ssim_selection* selection);

extern template std::optional<double> ssim(const ssim_pair<std::uint8_t>&, ssim_window,
                                           const ssim_selection*, unsigned);
extern template std::optional<double> ssim(const ssim_pair<std::uint16_t>&, ssim_window,
                                           const ssim_selection*, unsigned);
extern template std::optional<double> ssim_plain(const ssim_pair<std::uint8_t>&, ssim_window,
                                                 const ssim_selection*);
extern template std::optional<double> ssim_plain(const ssim_pair<std::uint16_t>&, ssim_window,
                                                 const ssim_selection*);
