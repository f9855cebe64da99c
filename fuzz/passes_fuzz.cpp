// Holds each vector pass, at every level the processor runs, to its plain
// twin on rows, masks and tolerances from the input, for samples of one
// byte and of two: every figure, the count, the first and last difference,
// each style of difference image against a sample-at-a-time drawing, and
// the samples as whole rows in one pass against a row at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "passes.h"

namespace {

unsigned value(unsigned char v) {
  return v;
}
unsigned value(wide_sample v) {
  return value_of(v);
}

// The style's value at one sample, drawn the plain way.
unsigned drawn(diff_style style, unsigned x, unsigned y, unsigned char k, unsigned tolerance,
               unsigned maxval) {
  const unsigned d = k != 0 ? (x > y ? x - y : y - x) : 0;
  switch (style) {
    case diff_style::abs:
      return d;
    case diff_style::mask:
      return d > tolerance ? maxval : 0;
    case diff_style::overlay:
      break;
  }
  return d > tolerance ? maxval : y >> 2;
}

// The first and last difference a sample at a time.
template <typename sample>
std::pair<std::size_t, std::size_t> span_of(const sample* e, const sample* a,
                                            const unsigned char* k, std::size_t n,
                                            unsigned tolerance) {
  std::size_t first = n, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = value(e[i]), y = value(a[i]);
    if ((k == nullptr || k[i] != 0) && (x > y ? x - y : y - x) > tolerance) {
      if (first == n) first = i;
      last = i;
    }
  }
  return {first, last};
}

template <typename sample>
void check(const sample* e, const sample* a, const unsigned char* k, std::size_t n,
           unsigned tolerance, bool peaks, unsigned maxval, diff_style style) {
  run_figures plain;
  add_figures_plain(e, a, k, n, tolerance, peaks, plain);
  // Every level the processor runs.
  for (const simd_level level : simd_levels) {
    if (!use_simd(level)) continue;
    run_figures fast;
    run_span span;
    add_figures(e, a, k, n, tolerance, peaks, fast, &span);
    if (fast.sum != plain.sum || fast.sum_squares != plain.sum_squares ||
        fast.differing != plain.differing || fast.max != plain.max || fast.peak_e != plain.peak_e ||
        fast.peak_a != plain.peak_a)
      __builtin_trap();
    if ((span.first == run_span::none) != (plain.differing == 0)) __builtin_trap();
    if (plain.differing != 0 && span_of(e, a, k, n, tolerance) != std::pair(span.first, span.last))
      __builtin_trap();
  }
  std::vector<sample> out(n);
  draw_difference(style, e, a, k, n, tolerance, maxval, out.data());
  for (std::size_t i = 0; i < n; ++i)
    if (value(out[i]) != drawn(style, value(e[i]), value(a[i]), k != nullptr ? k[i] : 0xff,
                               tolerance, maxval & (sizeof(sample) == 1 ? 0xff : 0xffff)))
      __builtin_trap();
}

}  // namespace

// The input: a tolerance byte, a byte of flags (1 masked, 2 peaks, 4 two
// bytes a sample), a maxval byte, a style byte (a third of it, plus 1, is
// the width of the rows that one-byte samples are passed as), then three
// rows of n: E, A and the keep mask (any non-zero byte keeps). Two-byte
// samples take their tolerance and maxval from the two bytes together.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool masked = data[1] & 1;
  const bool peaks = data[1] & 2;
  const bool wide = data[1] & 4;
  const auto style = static_cast<diff_style>(data[3] % 3);
  const std::size_t row = 1 + data[3] / 3u;
  const unsigned both = unsigned{data[0]} << 8 | data[2];
  const unsigned tolerance = wide ? both : data[0];
  const unsigned maxval = wide ? both | 1 : data[2] == 0 ? 255 : data[2];
  data += 4;
  size -= 4;
  const std::size_t width = wide ? 2 : 1;
  const std::size_t n = size / (2 * width + 1);
  std::vector<unsigned char> keep(n);
  for (std::size_t i = 0; i < n; ++i) keep[i] = data[2 * n * width + i] != 0 ? 0xff : 0;
  const unsigned char* k = masked ? keep.data() : nullptr;
  if (!wide) {
    check(data, data + n, k, n, tolerance, peaks, maxval, style);
    for (const simd_level level : simd_levels)
      if (use_simd(level) &&
          count_differing(data, data + n, n) != count_differing_plain(data, data + n, n))
        __builtin_trap();
    // E and A as whole rows, of a width from the style byte, in one pass.
    const std::size_t rows = n / row;
    run_figures plain;
    rows_bounds plain_bounds;
    add_row_figures_plain(data, data + n, row, rows, tolerance, peaks, plain, plain_bounds);
    for (const simd_level level : simd_levels) {
      if (!use_simd(level)) continue;
      run_figures fast;
      rows_bounds bounds;
      add_row_figures(data, data + n, row, rows, tolerance, peaks, fast, bounds);
      if (fast.sum != plain.sum || fast.sum_squares != plain.sum_squares ||
          fast.differing != plain.differing || fast.max != plain.max ||
          fast.peak_e != plain.peak_e || fast.peak_a != plain.peak_a ||
          bounds.top != plain_bounds.top || bounds.bottom != plain_bounds.bottom ||
          bounds.left != plain_bounds.left || bounds.right != plain_bounds.right ||
          bounds.first_x != plain_bounds.first_x)
        __builtin_trap();
    }
    return 0;
  }
  // Two bytes a sample, most significant first, where they lie.
  const auto* e = reinterpret_cast<const wide_sample*>(data);
  check(e, e + n, k, n, tolerance, peaks, maxval, style);
  return 0;
}
