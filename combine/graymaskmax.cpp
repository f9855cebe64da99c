// graymaskmax FIRST SECOND: writes the brighter sample of the two images
// where both are brighter than 75, and 0 elsewhere, to comb.pgm, with
// SECOND's header and no comment. Exits 0 when done, 2 on trouble.
#include <string>

#include "pgm.h"

namespace {

constexpr const char* output_name = "comb.pgm";
// A sample counts as bright when it is strictly greater than this.
constexpr unsigned char brightness_threshold = 75;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    print_usage("graymaskmax", output_name,
                "the brighter sample where both images are brighter than 75, black elsewhere");
    return status_trouble;
  }
  const std::string first = argv[1];
  const std::string second = argv[2];
  pgm_image a = read_pgm(first);
  pgm_image b = read_pgm(second);
  if (!shapes_agree(a, b)) {
    print_mismatch("Cannot combine images", first, second, a, b);
    return status_trouble;
  }

  pixel_buffer out = new_pixels(b.samples(), output_name);
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  unsigned char* po = out.data();
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    const bool bright = pa[i] > brightness_threshold && pb[i] > brightness_threshold;
    po[i] = bright ? (pa[i] > pb[i] ? pa[i] : pb[i]) : 0;
  }
  a.pixels.reset();
  b.pixels.reset();
  write_pgm(output_name, out.data(), b.width, b.height, b.maxval);
  return status_ok;
}
