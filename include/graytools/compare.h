// graytools' comparison as a library: what `graycmp EXPECTED ACTUAL` and
// `graycmp --json` compute, for images in the caller's memory or read from
// PGM and PNG files. Errors are values (no exception leaves a call, and
// nothing ends the process); the calls may run on several threads at once.
//
// Link graytools::compare (CMake: find_package(graytools)) or
// `pkg-config --cflags --libs graytools`. C++17.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace graytools {

// What went wrong, of which kind; the message says it in graycmp's words
// ("Mask is not the size of the expected image", "Sample above maxval:
// actual", "Truncated image data: a.pgm").
enum class error_kind {
  none,         // nothing went wrong
  option,       // an option out of its range, or a view that is not one
  open,         // a file that cannot be opened
  read,         // a read that failed
  truncated,    // a file that ends before it says
  not_format,   // neither PGM (P5) nor PNG
  malformed,    // the format's rules broken, or a sample above maxval
  unsupported,  // well formed, not taken (a colour PNG)
  too_large,    // an image larger than the formats' 2^31 - 1 a side
  memory,       // not enough memory
  mismatch,     // a mask that is not the size of the expected image
  internal,     // anything else
};

struct error {
  error_kind kind = error_kind::none;
  // What went wrong, ending in ": " and name when name is not empty.
  std::string message;
  // The file, or the view (its name), that it concerns, if any.
  std::string name = {};
  explicit operator bool() const { return kind != error_kind::none; }
};

// Samples in memory that the caller owns and keeps alive during the call:
// height rows of width samples, of one byte each, or two. row_stride is the
// bytes from one row's first sample to the next row's (0: the rows follow
// one another, width * sample_bytes); it may be negative.
//
// maxval: 0 for 255 with one byte a sample and 65535 with two; otherwise 1
// to 255 with one byte, 256 to 65535 with two (as a PGM's maxval says its
// width of sample). A sample above maxval is refused, as graycmp refuses
// such a file.
//
// Two-byte samples are in the machine's order unless big_endian (most
// significant first, as PGM and PNG files hold them).
//
// name: what a refusal of this image calls it ("Sample above maxval:
// NAME"); empty for "expected", "actual" or "mask".
//
// Copies: the passes take whole images of contiguous rows, two-byte
// samples most significant first. A view of one-byte samples whose rows
// follow one another (row_stride 0 or width), or of big-endian two-byte
// ones (row_stride 0 or 2 * width), is compared where it lies; any other
// (padded or negative strides, two-byte samples in a little-endian
// machine's order) is first copied into contiguous rows, most significant
// byte first.
struct view {
  const void* data = nullptr;
  std::size_t width = 0, height = 0;
  std::ptrdiff_t row_stride = 0;
  unsigned sample_bytes = 1;
  unsigned maxval = 0;
  bool big_endian = false;
  std::string_view name = {};
};

// A rectangle left out of the comparison, as --ignore=X,Y,W,H: any corner,
// clipped to the image.
struct rectangle {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

enum class ssim_window { none, uniform, gaussian };  // --ssim, --ssim-gaussian
enum class diff_style { none, abs, mask, overlay };  // the difference image, --style

// graycmp's pair options, by their long names.
struct options {
  unsigned tolerance = 0;                   // 0 to 65535
  std::optional<std::uint64_t> max_pixels;  // a gate
  // A gate, a decimal as --max-ratio takes it ("0.001", "1e-3", "0.1%"),
  // kept exactly.
  std::optional<std::string> max_ratio;
  std::optional<view> mask;  // the expected image's width and height
  std::vector<rectangle> ignore;
  ssim_window ssim = ssim_window::none;
  std::optional<double> min_ssim;  // -1 to 1; implies the uniform SSIM
  unsigned radius = 0;             // 0 to 16
  std::size_t min_cluster = 1;     // 1 and up
  bool regions = false;
  unsigned contrast = 0;     // --contrast, a percentage: 0 to 100
  unsigned mean_radius = 0;  // --mean-radius: 0 to 16
  // The tolerance in 255ths of each pair's maxval, as --robust takes its
  // own (4 is 1028 at maxval 65535).
  bool scaled_tolerance = false;
  diff_style diff = diff_style::none;  // make the difference image too
  // false: with diff, the image is not made; the result keeps what
  // drawing it needs instead (for graycmp, which draws its own as it
  // writes it).
  bool draw_diff = true;
  unsigned threads = 0;  // 0: as graycmp chooses
};

// What --robust stands for: a tolerance of 4 in 255ths of maxval, a
// window of radius 1, local means of radius 1, a contrast of 8% and
// clusters of 8 samples; change any of them after, as graycmp takes
// --robust with options given beside it.
options robust_options();

// An image in memory of its own, as read from a file.
class image {
 public:
  image();
  image(image&&) noexcept;
  image& operator=(image&&) noexcept;
  ~image();

  std::size_t width() const;
  std::size_t height() const;
  unsigned maxval() const;
  unsigned sample_bytes() const;  // 1 up to maxval 255, 2 above
  // The samples where they lie, two-byte ones most significant first
  // (big_endian).
  view samples() const;
  // Copies the samples into rows at out, row_stride bytes apart (0: width
  // * sample_bytes()), two-byte ones in the machine's order.
  void copy_to(void* out, std::ptrdiff_t row_stride = 0) const;

  struct impl;
  explicit image(std::unique_ptr<impl> own);
  impl* internals() const { return own_.get(); }

 private:
  std::unique_ptr<impl> own_;
};

// Reads a binary PGM (maxval 1 to 65535) or a grey PNG (any bit depth)
// from path into picture, as graycmp reads it; what is wrong, if anything.
error read_image(const std::string& path, image& picture);

// A cluster of differing samples that counts (--regions).
struct region {
  std::size_t samples = 0;
  std::size_t x = 0, y = 0, width = 0, height = 0;  // the smallest rectangle
  std::size_t first_x = 0, first_y = 0;             // the first in row order
};

// Sums over a whole image, exact: 2^62 samples of differences up to 65535
// square to below 2^94.
__extension__ typedef unsigned __int128 exact_sum;

struct result {
  // Nothing when the pair was compared; otherwise why not (and the rest
  // of the result is empty).
  error problem;
  bool pass = false;
  // Why a pair fails: "pixels", "ssim", "size" or "maxval"; empty when it
  // passes. With "size" or "maxval" no sample was compared.
  std::string reason;
  std::size_t width = 0, height = 0;  // the expected image's
  unsigned maxval = 0;
  std::size_t actual_width = 0, actual_height = 0;
  unsigned actual_maxval = 0;

  // The figures. Each is a sum, a count or an extreme over the compared
  // samples, so that the figures of bands of rows add up to the whole's
  // exactly (counts and sums added, maxima taken, bounds joined, the first
  // of the topmost band with one kept), as graycmp's threads add theirs.
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;  // with a window or clusters, those that count
  unsigned max_difference = 0;
  exact_sum sum = 0;          // of |E - A|
  exact_sum sum_squares = 0;  // of (E - A)^2
  // The smallest rectangle holding every differing sample (inclusive),
  // and the first in row order: valid when differing > 0.
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t first_x = 0, first_y = 0;
  // With a window or clusters: the differing samples left out in
  // clusters too small; how many clusters count (with min_cluster > 1 or
  // regions) and the first 1000 of them (with regions).
  std::uint64_t isolated = 0;
  std::optional<std::uint64_t> clusters;
  std::optional<std::vector<region>> regions;
  // The SSIM when asked for (nullopt where it is not defined, as for an
  // image smaller than the window); ssim_held false when min_ssim failed.
  bool ssim_taken = false;
  std::optional<double> ssim;
  bool ssim_held = true;
  // The difference image, when options.diff asked for it and the sizes
  // and maxvals agree.
  std::optional<image> diff;
  // With options.draw_diff false, what drawing that image needs (the
  // samples that count, under a window or clusters); the library's own.
  struct drawing;
  std::shared_ptr<const drawing> for_diff;

  double ratio() const;                // differing / compared
  double mean_absolute_error() const;  // sum / compared
  double rmse() const;
  std::optional<double> psnr() const;  // nullopt when nothing differs
};

// Compares actual with expected as graycmp does. Different sizes or
// maxvals are a failing result (reason "size" or "maxval"), not an error.
result compare(const view& expected, const view& actual, const options& settings = {});

// The result as `graycmp --json` prints it: one JSON object, schema 1,
// with expected_name and actual_name as "expected" and "actual".
std::string to_json(const result& outcome, const options& settings, std::string_view expected_name,
                    std::string_view actual_name);

// `graycmp -r --json EXPECTED_DIR ACTUAL_DIR` in process: the two trees'
// pairs compared on jobs threads (0: every CPU this process may use), mask
// (-m's file, when given) applying to every pair; with shards set, shard K
// of N alone, as --shard=K/N (1 <= shard <= shards).
struct tree_run {
  std::string expected_dir, actual_dir;
  std::optional<std::string> mask;
  unsigned jobs = 0;
  unsigned shard = 0, shards = 0;  // K and N; 0 for the whole tree
};
// Sets lines to the run's JSON lines as graycmp prints them: one a pair in
// the bytewise order of their paths, then the summary's. settings as for
// compare, but for mask and diff (refused: the tree writes no images).
// What stopped the run, if anything (a folder that is not one, a mask that
// cannot be read); a pair that cannot be read is a line of its own,
// verdict "trouble".
error compare_trees(const tree_run& run, const options& settings, std::string& lines);

// `graycmp --merge --json` in process: shards, the lines of compare_trees
// for shards 1 to N of one run (in any order), merged into lines, the
// lines of the whole run. The error, when they are not the shards of one
// run (another split, other settings, a shard missing or twice, a line
// that is not JSON Lines), is --merge's, naming the shard as "shard I"
// (I its place in shards, from 1).
error merge_trees(const std::vector<std::string>& shards, std::string& lines);

}  // namespace graytools
