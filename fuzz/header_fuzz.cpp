// Fuzzes the readers from memory: the header grammar as the five programs
// take it, and graycmp's images (PGM up to maxval 65535, or PNG through
// libpng). Any input either reads to sane values, with the raster start
// inside the data and a PNG's samples within its maxval, or is refused
// with a one-line reason; never a crash, a hang or a read past the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"
#include "pgm.h"
#include "png_io.h"

namespace {

void check_header(const std::uint8_t* data, std::size_t size, int maxval_limit) {
  byte_source in(data, size);
  pgm_header header;
  const error refused = parse_pgm_header(in, header, maxval_limit);
  if (!refused) {
    if (header.width < 1 || header.height < 1) __builtin_trap();
    if (header.maxval < 1 || header.maxval > maxval_limit) __builtin_trap();
    if (in.offset() > size || !sample_count(header)) __builtin_trap();
  } else if (refused.what().find('\n') != std::string::npos) {
    __builtin_trap();  // a refusal is one line
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_header(data, size, max_maxval);
  check_header(data, size, max_wide_maxval);

  gray_image image;
  if (const error refused = try_read_image(data, size, image)) {
    if (refused.what().find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  const pgm_header& h = image.header;
  if (h.width < 1 || h.height < 1 || h.maxval < 1 || h.maxval > max_wide_maxval) __builtin_trap();
  if (image.samples() != *sample_count(h)) __builtin_trap();
  if (size != 0 && data[0] == png_first_byte) {
    // A PNG's samples are taken as stored, each within 2^depth - 1.
    for (std::size_t i = 0; i < image.samples(); ++i) {
      if (image.sample(i) > static_cast<unsigned>(h.maxval)) __builtin_trap();
    }
  }
  return 0;
}
