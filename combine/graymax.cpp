// graymax FIRST SECOND: writes the brighter sample of the two images at
// every position to comb.pgm, with SECOND's header and no comment.
// Exits 0 when done, 2 on trouble.
#include <string>

#include "pgm.h"

namespace {

constexpr const char* output_name = "comb.pgm";

void brighter(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    print_usage("graymax", output_name, "the brighter sample of the two images at every position");
    return status_trouble;
  }
  const auto [a, b] = read_pgm_pair(argv[1], argv[2], shapes_agree, "Cannot combine images");
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  write_pgm(output_name, b.width, b.height, b.maxval, std::nullopt,
            [&](std::size_t at, std::size_t n, unsigned char* out) {
              brighter(pa + at, pb + at, out, n);
            });
  return status_ok;
}
