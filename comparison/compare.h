// Comparing two images as a regression check: which samples take part
// (a mask and rectangles to ignore), every figure in one pass, the
// difference image in three styles, and the result as JSON or a text line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "passes.h"
#include "ssim.h"

// Any corner and size (x and y may be negative): a rectangle is clipped to
// each image, the part outside it left out.
struct rectangle {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// A ratio as written in decimal, kept exactly: 0.DIGITS x 10^exponent.
// Binary floating point cannot hold 0.007, and a gate a step low fails a
// pair that differs in exactly that share of its samples.
struct decimal_ratio {
  std::string digits;  // significant: no leading or trailing zero; empty for 0
  std::int64_t exponent = 0;
};

// A ratio from 0 to 1 as a decimal fraction ("0.001", ".5", "1", "2.5e-4")
// or, ending in '%', a percentage ("0.1%"); nullopt for anything else
// (signs, hexadecimal, inf and nan, more than 1).
std::optional<decimal_ratio> parse_ratio(const std::string& text);
// differing / compared <= ratio, exactly; true when nothing differs.
bool within_ratio(std::uint64_t differing, std::uint64_t compared, const decimal_ratio& ratio);
// The ratio as a JSON number: its exact decimal, plain or with an exponent,
// whichever is shorter ("0.007", "1e-04", "2.5e-320").
std::string ratio_text(const decimal_ratio& ratio);
// differing / compared rounded to the nearest double (ties to even), 0
// when nothing is compared.
double nearest_ratio(std::uint64_t differing, std::uint64_t compared);
// differing / compared as graycmp prints it: the shortest decimal that
// reads back as nearest_ratio and is not below the exact ratio, so that
// given back as --max-ratio it passes ("0.16666666666666667" for 1 of 6,
// where the shortest form of the double, 0.16666666666666666, is below).
std::string ratio_figure(std::uint64_t differing, std::uint64_t compared);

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
};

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

// The verdict of a comparison whose headers agree from its figures
// (compared, differing, ssim) and the settings' gates: pass, reason,
// ssim_held and min_ssim, as compare_images sets them. The merge of shards
// judges each pair line's figures again so.
void judge(compare_result& result, const compare_settings& settings);

// The difference image of a comparison whose headers agree, chunk by chunk,
// in expected's width of sample (see raster_producer); it may be called
// from several threads at once.
raster_producer difference_image(const gray_image& expected, const gray_image& actual,
                                 const gray_image* mask, const compare_settings& settings);

// The result as one JSON object on one line (no newline), schema 1. In a
// tree comparison, path (the relative path) comes first and verdict may be
// "missing", "extra" or "trouble" (with error, the message).
struct json_pair {
  std::string expected, actual;
  std::optional<std::string> path;
  const char* verdict = nullptr;  // nullptr: "pass" or "fail" from the result
  std::optional<std::string> error;
  // Given when the run was to update baselines: whether it replaced this
  // pair's, after every other key.
  std::optional<bool> updated = std::nullopt;
};
std::string json_result(const json_pair& names, const compare_result* result,
                        const compare_settings& settings);

// The text line for a comparison that failed (no newline): the two names,
// escaped as tree lines escape paths (escape_controls), then text_details.
std::string text_result(const std::string& expected, const std::string& actual,
                        const compare_result& result);
// What failed: "sizes differ: 4x2 and 2x4", "14 of 65536 samples differ ...".
std::string text_details(const compare_result& result);
// The same, appended to out.
void append_text_details(std::string& out, const compare_result& result);

// JSON pieces: a string with everything escaped that must be (see
// append_json_string); a double in the shortest form that reads back as the
// same value.
std::string json_string(const std::string& text);
std::string json_number(double value);

#include "escape.h"  // its escapes, until every user includes escape.h
