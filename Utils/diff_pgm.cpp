// graydelta FIRST SECOND: writes the absolute difference of two images to
// diffed.pgm, with the number of differing samples as its comment.
// Exits 0 when the images are identical, 1 when they differ, 2 on trouble.
#include <cstdint>
#include <string>

#include "tool.h"

namespace {

constexpr const char* output_name = "diffed.pgm";

const usage_text usage = {"graydelta", "images", "two pgm images of equal dimension",
                          "pgm file (diffed.pgm) representing the absolute difference of the two "
                          "images"};

// The number of positions where a and b differ, which the output's comment
// states before its raster. It is counted in byte-wide lanes, 255 rounds at
// a time (a byte lane holds no more), so that the compiler keeps the counters in vector registers
// instead of widening every comparison to 64 bits.
std::uint64_t count_differences(const unsigned char* a, const unsigned char* b, std::size_t n) {
  constexpr std::size_t lanes = 64;
  constexpr std::size_t block = 255 * lanes;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + block <= n; i += block) {
    unsigned char lane[lanes] = {};
    for (std::size_t r = 0; r < block; r += lanes)
      for (std::size_t j = 0; j < lanes; ++j) lane[j] += a[i + r + j] != b[i + r + j];
    for (unsigned char c : lane) count += c;
  }
  for (; i < n; ++i) count += a[i] != b[i];
  return count;
}

// Fills out with |a - b|, as the larger minus the smaller: three vector
// operations a block.
void diff(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i];
    const unsigned char y = b[i];
    const unsigned char larger = x > y ? x : y;
    const unsigned char smaller = x > y ? y : x;
    out[i] = larger - smaller;
  }
}

}  // namespace

int main(int argc, char** argv) {
  check_arguments(argc, argv, usage, 2, any_more);
  const auto [a, b] = read_pgm_pair(argv[1], argv[2], images_agree, "Cannot diff images");
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  const std::uint64_t count = count_differences(pa, pb, a.samples());
  write_pgm(
      output_name, a.header, "Number of differing pixels = " + std::to_string(count),
      [&](std::size_t at, std::size_t n, unsigned char* out) { diff(pa + at, pb + at, out, n); });
  stop(count == 0 ? status_ok : status_differ);
}
