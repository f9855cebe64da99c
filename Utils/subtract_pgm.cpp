// grayminus FIRST SECOND: writes FIRST - SECOND, negative results set to 0,
// to sub.pgm, with the two paths as its comment. Exits 0 when done, 2 on
// trouble.
#include <string>

#include "tool.h"

namespace {

constexpr const char* output_name = "sub.pgm";

const usage_text usage = {"grayminus",
                          "images",
                          "two pgm images of equal dimension",
                          "pgm file (sub.pgm) representing the subtraction of the second image "
                          "from the first",
                          "FIRST SECOND",
                          "Write FIRST - SECOND, negative results set to 0, of two 8-bit binary "
                          "PGM images\nof equal width, height and maxval to sub.pgm in the current "
                          "folder.\n"
                          "Images that do not agree get a report on standard output and no "
                          "output.\n"
                          "For 16-bit PGM, PNG, tolerances or whole folders, use graycmp.",
                          "0 done, 2 trouble"};

// Fills out with a - b where it is positive, 0 elsewhere (one saturating
// subtraction a block).
void subtract(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i];
    const unsigned char y = b[i];
    out[i] = x > y ? x - y : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  check_arguments(argc, argv, usage, 2, 2);
  const std::string first = argv[1];
  const std::string second = argv[2];
  const auto [a, b] = read_pgm_pair(first, second, images_agree, "Cannot subtract images");
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  write_pgm(output_name, a.header, first + " - " + second,
            [&](std::size_t at, std::size_t n, unsigned char* out) {
              subtract(pa + at, pb + at, out, n);
            });
  stop(status_ok);
}
