// Fuzzes the header grammar from memory: any input either parses to sane
// values with the raster start inside the data, or is refused with a
// reason; never a crash, a hang or a read past the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  byte_source in(data, size);
  pgm_header header;
  const error refused = parse_pgm_header(in, header);
  if (!refused) {
    if (header.width < 1 || header.height < 1) __builtin_trap();
    if (header.maxval < 1 || header.maxval > max_maxval) __builtin_trap();
    if (in.offset() > size || !sample_count(header)) __builtin_trap();
  } else if (refused.what().find('\n') != std::string::npos) {
    __builtin_trap();  // a refusal is one line
  }
  return 0;
}
