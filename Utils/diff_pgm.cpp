// graydelta FIRST SECOND: writes the absolute difference of two images to
// diffed.pgm, with the number of differing samples as its comment.
// Exits 0 when the images are identical, 1 when they differ, 2 on trouble.
#include <cstdint>
#include <string>

#include "pgm.h"

namespace {

constexpr const char* output_name = "diffed.pgm";

// Fills out with |a - b| and returns the number of non-zero results.
std::uint64_t diff(const unsigned char* a, const unsigned char* b, unsigned char* out,
                   std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    out[i] = d;
    count += d != 0;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    print_usage("graydelta", output_name, "the absolute difference of the two images");
    return status_trouble;
  }
  const std::string first = argv[1];
  const std::string second = argv[2];
  pgm_image a = read_pgm(first);
  pgm_image b = read_pgm(second);
  if (!images_agree(a, b)) {
    print_mismatch("Cannot diff images", first, second, a, b);
    return status_trouble;
  }

  pixel_buffer out = new_pixels(a.samples(), output_name);
  const std::uint64_t count = diff(a.pixels.data(), b.pixels.data(), out.data(), out.size());
  a.pixels.reset();
  b.pixels.reset();
  write_pgm(output_name, out.data(), a.width, a.height, a.maxval,
            "Number of differing pixels = " + std::to_string(count));
  return count == 0 ? status_ok : status_differ;
}
