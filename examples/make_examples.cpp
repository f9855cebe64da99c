// Writes the example pair: before.pgm, a shaded scene, and after.pgm, the
// same scene with a few things changed, as a regression check would see.
#include <cmath>
#include <vector>

#include "fail.h"
#include "pgm.h"

namespace {

constexpr int width = 160;
constexpr int height = 120;

std::vector<unsigned char> scene(bool changed) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A diagonal gradient with a bright disc and a dark bar.
      double v = 40 + 120.0 * (x + y) / (width + height);
      const double dx = x - (changed ? 62 : 56), dy = y - 54;
      if (dx * dx + dy * dy < 26 * 26) v = 230 - 0.8 * std::sqrt(dx * dx + dy * dy);
      if (x >= 104 && x < 144 && y >= 20 && y < 30) v = 20;
      if (changed && x >= 110 && x < 140 && y >= 80 && y < 100) v = 250;
      pixels[static_cast<std::size_t>(y) * width + x] = static_cast<unsigned char>(v);
    }
  return pixels;
}

}  // namespace

int main() {
  write_pgm("before.pgm", {width, height, 255}, scene(false).data(), "example: before");
  write_pgm("after.pgm", {width, height, 255}, scene(true).data(), "example: after");
  return status_ok;
}
