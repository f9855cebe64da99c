#include "image_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>

#include "byte_source.h"
#include "descriptor.h"
#include "pgm.h"
#include "png_io.h"

namespace {

// Where the bytes of an image end, once the first have bytes at data tell:
// a PGM's header and raster, a PNG's IEND (see png_stream_end), or what is
// no image at all (whose reading then stops, to be refused).
std::optional<std::size_t> image_end(const char* data, std::size_t have, png_stream_end& png) {
  if (have == 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (bytes[0] == png_first_byte) return png.seen(bytes, have);
  if (bytes[0] != 'P' || (have > 1 && bytes[1] != '5')) return have;
  if (have < 2) return std::nullopt;
  byte_source in(bytes, have);
  pgm_header header;
  if (parse_pgm_header(in, header, max_wide_maxval)) return std::nullopt;
  // A header that ends where the bytes do may have been cut short.
  if (in.offset() >= have) return std::nullopt;
  const std::optional<std::size_t> raster = raster_size(header);
  if (!raster) return have;
  return in.offset() + *raster;
}

}  // namespace

error read_to_accept(int fd, std::string& bytes, gray_image& image) {
  bytes.clear();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return error(error_kind::read, "Unable to read file");
  // A regular file in one read (and one more that finds its end); a pipe
  // in chunks that double. The room only grows, and only as far as bytes
  // come: a header that claims more than comes takes no more memory.
  std::size_t room =
      S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{1} << 16;
  std::optional<std::size_t> end;
  png_stream_end png;
  std::size_t have = 0;
  try {
    for (;;) {
      if (end && have >= *end) break;
      if (have == room) room = std::max(room * 2, std::size_t{1} << 16);
      const std::size_t want = end ? std::min(*end, room) : room;
      if (bytes.size() < want) bytes.resize(want);
      const ssize_t got = read_retrying(fd, bytes.data() + have, want - have);
      if (got < 0) return error(error_kind::read, "Unable to read file");
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
      if (!end) end = image_end(bytes.data(), have, png);
      if (png.too_long()) {
        bytes = std::string();
        return error(error_kind::too_large, png_too_long);
      }
    }
  } catch (const std::bad_alloc&) {
    bytes = std::string();
    return error(error_kind::memory, "Not enough memory for the image");
  }
  bytes.resize(end ? std::min(have, *end) : have);
  return try_read_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), image);
}
