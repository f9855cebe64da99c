#include "merged_images.h"

#include <cstdint>
#include <string>

namespace {

constexpr const char* not_compared = "the files are no longer the images compared";

bool same_header(const pgm_header& a, const pgm_header& b) {
  return a.width == b.width && a.height == b.height && a.maxval == b.maxval;
}

// Reads the image at path, or notes in pair why it cannot.
bool read(std::string_view path, gray_image& image, pair_outcome& pair) {
  const std::string name(path);
  const error e = try_read_image(name, image, SIZE_MAX);  // never mapped: it may change
  if (e) pair.note = e.what() + ": " + name;
  return !e;
}

}  // namespace

merged_images::merged_images(const merged_run& run, const gray_image* mask)
    : run_(run), mask_(mask), again_(run.settings) {
  again_.ssim.reset();  // the counts tell the images, not the SSIM
  again_.min_ssim.reset();
  again_.ssim_threads = again_.threads = 1;  // the shards' readers share the cores
}

void merged_images::capture(const reporter_set& reporters, pair_outcome& pair) const {
  gray_image expected, actual;
  auto show = [&](const gray_image* e, const gray_image* a, const gray_image* mask,
                  const compare_result* result) {
    reporters.capture(pair_images{e, a, mask, &run_.settings, result}, pair);
  };
  if (pair.kind == verdict::missing && read(pair.expected, expected, pair)) {
    show(&expected, nullptr, nullptr, nullptr);
  } else if (pair.kind == verdict::extra && read(pair.actual, actual, pair)) {
    show(nullptr, &actual, nullptr, nullptr);
  } else if (pair.kind == verdict::fail && pair.updated) {
    // Its baseline is the actual image now: the expected one compared is gone.
    if (read(pair.actual, actual, pair)) {
      if (same_header(actual.header, pair.result->actual))
        show(nullptr, &actual, nullptr, nullptr);
      else
        pair.note = not_compared;
      if (pair.note.empty()) pair.note = "the expected image compared, which the run replaced";
    }
  } else if (pair.kind == verdict::fail && read(pair.expected, expected, pair) &&
             read(pair.actual, actual, pair)) {
    compare_result result;
    if (compared_so(expected, actual, *pair.result, result))
      show(&expected, &actual, mask_, &result);
    else
      pair.note = not_compared;
  }
}

// Their headers, and compared again by the run's settings, their counts,
// largest difference and bounds.
bool merged_images::compared_so(const gray_image& expected, const gray_image& actual,
                                const compare_result& figures, compare_result& result) const {
  if (!same_header(expected.header, figures.expected) ||
      !same_header(actual.header, figures.actual))
    return false;
  if (!figures.headers_agree()) {
    result = figures;
    return true;
  }
  if (check_mask(mask_, expected.header)) return false;
  result = compare_images(expected, actual, mask_, again_);
  return result.compared == figures.compared && result.differing == figures.differing &&
         result.max_difference == figures.max_difference &&
         (figures.differing == 0 ||
          (result.left == figures.left && result.top == figures.top &&
           result.right == figures.right && result.bottom == figures.bottom));
}
