// Holds every copy of the SSIM passes (SSE2, AVX2, AVX-512, on one
// thread or several) to the one-position-at-a-time twin, bit for bit, on
// images, sample widths, windows and selections from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ssim.h"

namespace {

template <typename Sample>
void check(const std::uint8_t* data, std::size_t size, std::size_t width, unsigned maxval,
           ssim_window window, bool selective, unsigned threads) {
  const std::size_t per_image = size / (2 * sizeof(Sample));
  if (width == 0 || per_image < width) return;
  const std::size_t height = per_image / width;
  const std::size_t n = width * height;
  std::vector<Sample> e(n), a(n);
  std::memcpy(e.data(), data, n * sizeof(Sample));
  std::memcpy(a.data(), data + n * sizeof(Sample), n * sizeof(Sample));
  for (Sample& s : e) s = static_cast<Sample>(s % (maxval + 1));
  for (Sample& s : a) s = static_cast<Sample>(s % (maxval + 1));
  const ssim_pair<Sample> pair{e.data(), a.data(), width, height, maxval};
  // Every third position of a row left out, shifted row by row.
  const ssim_selection every_third = [width](std::size_t y, unsigned char* keep) {
    for (std::size_t x = 0; x < width; ++x) keep[x] = (x + y) % 3 != 0;
    return true;
  };
  const ssim_selection* selection = selective ? &every_third : nullptr;
  const std::optional<double> plain = ssim_plain(pair, window, selection);
  for (const simd_level level : simd_levels) {
    if (!use_simd(level)) continue;
    const std::optional<double> fast = ssim(pair, window, selection, threads);
    if (fast.has_value() != plain.has_value()) __builtin_trap();
    if (fast && std::memcmp(&*fast, &*plain, sizeof(double)) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Up to four of the Gaussian window's strips of 64 positions.
  const std::size_t width = 1 + data[0] % 64 + 64 * ((data[1] >> 5) & 3);
  const bool wide = data[1] & 1;
  const ssim_window window = data[1] & 2 ? ssim_window::gaussian : ssim_window::uniform;
  const bool selective = data[1] & 4;
  const unsigned threads = 1 + (data[1] >> 3) % 4;
  const unsigned maxval = wide ? 256u + data[2] * 257u % 65280u : 1u + data[2];
  data += 3;
  size -= 3;
  if (wide)
    check<std::uint16_t>(data, size, width, maxval, window, selective, threads);
  else
    check<std::uint8_t>(data, size, width, maxval, window, selective, threads);
  return 0;
}
