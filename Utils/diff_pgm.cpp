// graydelta FIRST SECOND: writes the absolute difference of two images to
// diffed.pgm, with the number of differing samples as its comment.
// Exits 0 when the images are identical, 1 when they differ, 2 on trouble.
#include <cstdint>
#include <string>

#include "passes.h"
#include "tool.h"

namespace {

constexpr const char* output_name = "diffed.pgm";

const usage_text usage = {"graydelta",
                          "images",
                          "two pgm images of equal dimension",
                          "pgm file (diffed.pgm) representing the absolute difference of the two "
                          "images",
                          "FIRST SECOND",
                          "Write the absolute difference of two 8-bit binary PGM images of equal "
                          "width,\nheight and maxval to diffed.pgm in the current folder, with the "
                          "number of\ndiffering pixels in its comment line.\n"
                          "Images that do not agree get a report on standard output and no "
                          "output.\n"
                          "For 16-bit PGM, PNG, tolerances or whole folders, use graycmp.",
                          "0 the images are identical, 1 they differ, 2 trouble"};

}  // namespace

int main(int argc, char** argv) {
  check_arguments(argc, argv, usage, 2, any_more);
  const auto [a, b] = read_pgm_pair(argv[1], argv[2], images_agree, "Cannot diff images");
  const unsigned char* pa = a.pixels.data();
  const unsigned char* pb = b.pixels.data();
  const auto maxval = static_cast<unsigned>(a.header.maxval);
  // The count stands in the comment, before the raster.
  const std::uint64_t count = count_differing(pa, pb, a.samples());
  write_pgm(output_name, a.header, differing_pixels_comment(count),
            [&](std::size_t at, std::size_t n, unsigned char* out) {
              draw_difference(diff_style::abs, pa + at, pb + at, nullptr, n, 0, maxval, out);
            });
  stop(count == 0 ? status_ok : status_differ);
}
