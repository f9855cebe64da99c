// Comparing two images as a regression check: the settings, which samples
// take part (a mask and rectangles to ignore), and every figure in one
// pass. The difference image, the verdict, the JSON and the text of a
// result have files of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clusters.h"
#include "image.h"
#include "passes.h"
#include "ratio.h"
#include "ssim.h"

// Any corner and size (x and y may be negative): a rectangle is clipped to
// each image, the part outside it left out.
struct rectangle {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// A pair's figures are made on a thread for each samples_a_thread samples
// (up to a few; see compare.cpp), each over a band of rows, unless
// compare_settings::threads says otherwise: from figure_threads_from up,
// on more than one.
constexpr std::size_t samples_a_thread = std::size_t{1} << 21;
constexpr std::size_t figure_threads_from = 2 * samples_a_thread;

struct compare_settings {
  int tolerance = 0;  // a sample differs when |E - A| > tolerance (0 to 65535)
  std::optional<std::uint64_t> max_pixels;
  std::optional<decimal_ratio> max_ratio;
  std::vector<rectangle> ignore;
  diff_style style = diff_style::abs;
  std::optional<ssim_window> ssim;  // take the SSIM with this window
  std::optional<double> min_ssim;   // a gate: pass while the SSIM is at least this
  unsigned ssim_threads = 0;        // for the SSIM; 0 for every online core
  unsigned threads = 0;             // for the other figures; 0 to choose by the size
  // A window and clusters (see window.h and clusters.h): a sample differs
  // when it fails the window test of this radius (0 to
  // most_window_radius; at 0, |E - A| > tolerance), and counts only in a
  // cluster of at least min_cluster such samples; regions lists them.
  unsigned radius = 0;
  std::size_t min_cluster = 1;
  bool regions = false;
  // The window test's tolerance widened by contrast % of each window's
  // range, and the test of the local means over (2 mean_radius + 1)^2
  // samples (see local_means.h); 0 leaves either out.
  unsigned contrast = 0;
  unsigned mean_radius = 0;
  // The tolerance in 255ths of maxval (--robust's): each pair takes
  // tolerance x maxval / 255, rounded down (4 is 1028 at maxval 65535).
  bool scaled_tolerance = false;

  // The tolerance a pair of this maxval is compared with.
  unsigned tolerance_for(int maxval) const {
    const auto t = static_cast<unsigned>(tolerance);
    return scaled_tolerance ? t * static_cast<unsigned>(maxval) / 255 : t;
  }

  // Whether the window or the clusters take part: the samples that count
  // are then found in a pass of their own.
  bool sifts() const {
    return radius != 0 || min_cluster > 1 || regions || contrast != 0 || mean_radius != 0;
  }
};

// What --robust stands for (docs/robust.md): the settings for renders,
// scans and depth maps that the labelled sets of tests/labelled/ chose,
// -t 4 of 255 --radius=1 --mean-radius=1 --contrast=8% --min-cluster=8.
inline compare_settings robust_defaults() {
  compare_settings s;
  s.tolerance = 4;
  s.scaled_tolerance = true;
  s.radius = 1;
  s.mean_radius = 1;
  s.contrast = 8;
  s.min_cluster = 8;
  return s;
}

// Sums over a whole image: (2^31 - 1)^2 samples of differences up to 65535
// pass 2^64 by far (the squares from 4.3 x 10^9 samples on), never 2^128.
__extension__ typedef unsigned __int128 exact_sum;

struct compare_result {
  bool pass = false;
  const char* reason = nullptr;  // "pixels", "ssim", "size" or "maxval" when it fails
  pgm_header expected, actual;
  // Over the compared samples; meaningful only when the headers agree.
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;
  unsigned max_difference = 0;
  exact_sum sum = 0;          // of |E - A|
  exact_sum sum_squares = 0;  // of (E - A)^2
  // With compare_settings::sifts(), differing, the bounds and the first
  // are those of the samples that count; isolated is how many differing
  // samples were left out in clusters too small; clusters is how many
  // count (given with min_cluster > 1 or regions) and regions the first
  // most_regions of them (given with regions). The figures of |E - A|
  // (max_difference, the sums, the SSIM) are of every compared sample.
  std::uint64_t isolated = 0;
  std::optional<std::uint64_t> clusters;
  std::optional<std::vector<cluster>> regions;
  // The runs of the samples that count, for a difference image that
  // shows them (mask and overlay), when the settings sift.
  std::shared_ptr<const counted_runs> counted;
  // The smallest rectangle holding every differing sample, and the first
  // of them in row order; valid when differing > 0.
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t first_x = 0, first_y = 0;
  // The largest sample of each image, whatever is compared: above its
  // maxval, the image is not a valid one (the caller refuses it).
  unsigned expected_peak = 0, actual_peak = 0;
  // The SSIM when it was asked for (ssim_taken); nullopt where it is not
  // defined. ssim_held: false when --min-ssim failed, with its bound.
  bool ssim_taken = false;
  std::optional<double> ssim;
  bool ssim_held = true;
  double min_ssim = 0;

  bool headers_agree() const;
  double ratio() const;
};

// Whether mask, when given, may be used with an expected image of this
// header: it must have its width and height (any maxval).
error check_mask(const gray_image* mask, const pgm_header& expected);

// Compares actual with expected, of one or two bytes a sample. mask, when
// given, has expected's width and height (see check_mask) and either
// width of sample; where its sample is 0 nothing is compared.
compare_result compare_images(const gray_image& expected, const gray_image& actual,
                              const gray_image* mask, const compare_settings& settings);

// The names a refusal of a pair gives: of each image, and the one that a
// mask of another size is named after.
struct pair_names {
  const std::string& expected;
  const std::string& actual;
  const std::string& mask;
};

// "Sample above maxval" when an image holds a sample above its maxval
// (compare_result's peaks), refused set to that image's name.
error check_peaks(const compare_result& result, const pair_names& names, std::string& refused);

// A pair whose images are read, measured: check_mask, compare_images and
// check_peaks in turn, as the tree and pair mode both measure one. On a
// refusal, refused is the name of the file it concerns.
error measure_pair(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                   const compare_settings& settings, const pair_names& names,
                   compare_result& result, std::string& refused);
