/*
 * Merges two images by giving the writer a callback that runs the kernel on each stretch of
 * samples requested.
 */
#include "combine.h"

namespace {

constexpr const char* output_name = "comb.pgm";

}  // namespace

void combine_main(int argc, char** argv, const usage_text& usage, combine_kernel kernel) {
  check_arguments(argc, argv, usage, 2, any_more);
  const auto [a, b] = read_pgm_pair(argv[1], argv[2], shapes_agree, "Cannot combine images");
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  // Only the inputs are shifted by at; the kernel fills out from index 0.
  write_pgm(
      output_name, b.header, std::nullopt,
      [&](std::size_t at, std::size_t n, unsigned char* out) { kernel(pa + at, pb + at, out, n); });
  stop(status_ok);
}
