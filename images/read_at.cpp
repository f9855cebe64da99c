/*
 * Reads an image of a folder, aiming at a single system call when files of the same layout follow
 * one another. The header length remembered in the reader splits one scattered read, so that the
 * header lands in the reader's head and the samples directly in the pixel buffer left from the
 * previous image. A wrong guess costs positioned reads of the raster; whatever the header parser
 * does not accept is read again from the start by the general reader.
 */
#include "read_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "byte_source.h"
#include "descriptor.h"
#include "pgm.h"
#include "png_io.h"

// The old pixels may be overwritten even when an error is returned, so they do not outlast a
// failed call.
error read_image_at(int folder, const char* name, const std::string& path, file_reader& reader,
                    gray_image& image) {
  error why;
  const file_descriptor file = open_regular_nonblocking(folder, name, why);
  const int fd = file.get();
  if (fd < 0) return why;
  pixel_buffer& pixels = image.pixels;
  const std::size_t guess = reader.header != 0 ? reader.header : sizeof reader.head;
  // With 15 remembered for "P5\n256 256\n255\n", bytes 0 to 14 go to head and the 65536 samples
  // start exactly at pixels.data().
  iovec parts[2] = {{reader.head, guess}, {pixels.data(), pixels.size()}};
  const bool two_parts = pixels.size() != 0 && !pixels.is_view();
  // Opened without blocking, which a file system might yet heed: the read
  // then waits, once, as a file opened otherwise would.
  bool nonblocking = true;
  // The exchange lets this succeed once; a second EAGAIN counts as a read error.
  auto waited = [&](ssize_t result) {
    return result < 0 && errno == EAGAIN && std::exchange(nonblocking, false) && blocking(fd);
  };
  ssize_t got;
  do {
    got = ::readv(fd, parts, two_parts ? 2 : 1);
  } while (got < 0 && (errno == EINTR || waited(got)));
  auto whole_file = [&]() -> error {  // from the start, as one file is read
    if (std::exchange(nonblocking, false)) (void)blocking(fd);
    if (::lseek(fd, 0, SEEK_SET) != 0) return error(error_kind::read, "Unable to read file");
    return try_read_image(fd, path, image, never_map);
  };
  if (got <= 0 || reader.head[0] == png_first_byte) return whole_file();
  const auto got_bytes = static_cast<std::size_t>(got);
  byte_source in(reader.head, std::min(got_bytes, guess));
  pgm_header header;
  std::optional<std::size_t> raster;
  if (parse_pgm_header(in, header, max_wide_maxval) || !(raster = raster_size(header))) {
    reader.header = 0;  // perhaps a longer header than the last: a whole head the next time
    return whole_file();
  }
  const std::size_t start = in.offset(), n = *raster;
  const bool in_place = two_parts && start == guess && n == pixels.size();
  // Cannot wrap: start == guess means the parser consumed guess bytes, so at least that many came.
  if (in_place && got_bytes - guess >= n) {
    image.header = header;
    return {};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return whole_file();
  const auto length = static_cast<std::uintmax_t>(info.st_size);
  // Testing length < start first keeps the unsigned subtraction from wrapping; a short file is
  // refused before pixels is resized.
  if (length < start || length - start < n)
    return error(error_kind::truncated, "Truncated image data");
  // Samples count as read only if they landed in place; otherwise the raster is read anew from
  // start.
  std::size_t have = in_place && got_bytes > guess ? got_bytes - guess : 0;
  if (have == 0 && !resize_pixels(pixels, n))
    return error(error_kind::memory, "Not enough memory for the image");
  while (have < n) {
    const ssize_t r = ::pread(fd, pixels.data() + have, n - have, static_cast<off_t>(start + have));
    if (r < 0 && (errno == EINTR || waited(r))) continue;
    if (r < 0) return error(error_kind::read, "Unable to read file");
    if (r == 0) return error(error_kind::truncated, "Truncated image data");
    have += static_cast<std::size_t>(r);
  }
  reader.header = start;
  image.header = header;
  return {};
}
