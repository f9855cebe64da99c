// Holds each vector pass to its plain twin on rows, masks and tolerances
// from the input: every figure, the count, the first and last difference,
// and each style of difference image against a sample-at-a-time drawing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "passes.h"

namespace {

unsigned char drawn(diff_style style, unsigned char x, unsigned char y, unsigned char k,
                    unsigned tolerance, unsigned maxval) {
  const unsigned d = static_cast<unsigned>(std::abs(int{x} - int{y})) & k;
  switch (style) {
    case diff_style::abs:
      return static_cast<unsigned char>(d);
    case diff_style::mask:
      return static_cast<unsigned char>(d > tolerance ? maxval : 0);
    case diff_style::overlay:
      break;
  }
  return static_cast<unsigned char>(d > tolerance ? maxval : y >> 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned tolerance = data[0];
  const bool masked = data[1] & 1;
  const bool peaks = data[1] & 2;
  const unsigned maxval = data[2] == 0 ? 255 : data[2];
  const auto style = static_cast<diff_style>(data[3] % 3);
  data += 4;
  size -= 4;
  // Three rows of n: E, A and the keep mask (any non-zero byte keeps).
  const std::size_t n = size / 3;
  const unsigned char* e = data;
  const unsigned char* a = data + n;
  std::vector<unsigned char> keep(n);
  for (std::size_t i = 0; i < n; ++i) keep[i] = data[2 * n + i] != 0 ? 0xff : 0;
  const unsigned char* k = masked ? keep.data() : nullptr;

  run_figures fast, plain;
  add_figures(e, a, k, n, tolerance, peaks, fast);
  add_figures_plain(e, a, k, n, tolerance, peaks, plain);
  if (fast.sum != plain.sum || fast.sum_squares != plain.sum_squares ||
      fast.differing != plain.differing || fast.max != plain.max ||
      fast.peak_e != plain.peak_e || fast.peak_a != plain.peak_a)
    __builtin_trap();
  if (count_differing(e, a, n) != count_differing_plain(e, a, n)) __builtin_trap();
  if (plain.differing != 0 &&
      differing_span(e, a, k, n, tolerance) != differing_span_plain(e, a, k, n, tolerance))
    __builtin_trap();
  std::vector<unsigned char> out(n);
  draw_difference(style, e, a, k, n, tolerance, maxval, out.data());
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] != drawn(style, e[i], a[i], k != nullptr ? k[i] : 0xff, tolerance, maxval))
      __builtin_trap();
  return 0;
}
