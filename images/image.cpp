#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "mapped_input.h"
#include "png_io.h"

namespace {

// A pipe's PNG is gathered in chunks that start here and double.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

error read_failed() {
  return error(error_kind::read, "Unable to read file");
}
error out_of_memory() {
  return error(error_kind::memory, "Not enough memory for the image");
}

// The PGM reader's refusal of what is no PGM says that PNG was looked for
// too.
error finish_pgm(error refused, pgm_image& raw, gray_image& image) {
  if (refused.kind() == error_kind::not_format)
    refused = error(error_kind::not_format, "Not a PGM (P5) or PNG file");
  image.header = raw.header;
  image.pixels = std::move(raw.pixels);
  return refused;
}

// The rest of fd, whose first bytes in has read ahead, into image.encoded:
// mapped where it is a regular file of map_from bytes or more, otherwise
// read. Sets data and size to the bytes.
error gather(int fd, byte_source& in, const std::string& name, gray_image& image,
             std::size_t map_from, const unsigned char*& data, std::size_t& size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return read_failed();
  // A regular file that cannot tell its offset is read as a pipe is.
  const off_t at = S_ISREG(info.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (at >= 0) {
    const off_t start = at - static_cast<off_t>(in.buffered());
    if (info.st_size < start) return error(error_kind::truncated, "Truncated PNG file");
    size = static_cast<std::size_t>(info.st_size - start);
#ifdef GRAY_EXACT_BUFFERS
    map_from = SIZE_MAX;  // checkers see overruns only in buffers of the exact size
#endif
    if (size >= map_from && map_input(image.encoded, fd, start, size, name)) {
      // The descriptor is left at the file's end, as a read would leave it.
      if (::lseek(fd, info.st_size, SEEK_SET) != info.st_size) return read_failed();
      data = image.encoded.data();
      return {};
    }
    if (!resize_pixels(image.encoded, size)) return out_of_memory();
    if (in.read(image.encoded.data(), size) != size)
      return in.failed() ? read_failed() : error(error_kind::truncated, "Truncated PNG file");
    data = image.encoded.data();
    return {};
  }
  // A pipe: up to the file's end (see png_stream_end), in memory that
  // grows as the bytes come, a piece at a time so that the chunks are
  // followed as they come.
  std::size_t got = 0;
  png_stream_end png;
  std::optional<std::size_t> end;
  for (std::size_t chunk = first_chunk; !end; chunk *= 2) {
    if (!grow_pixels(image.encoded, chunk)) return out_of_memory();
    while (!end && got < chunk) {
      const std::size_t piece = std::min(chunk - got, first_chunk);
      const std::size_t came = in.read(image.encoded.data() + got, piece);
      got += came;
      if (in.failed()) return read_failed();
      end = png.seen(image.encoded.data(), got);
      if (png.too_long()) return error(error_kind::too_large, png_too_long);
      if (came < piece) end = got;  // the end of the stream
    }
  }
  data = image.encoded.data();
  size = std::min(got, *end);
  return {};
}

}  // namespace

error try_read_image(int fd, const std::string& name, gray_image& image, std::size_t map_from) {
  byte_source in(fd);
  if (in.peek() == png_first_byte) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    error refused = gather(fd, in, name, image, map_from, data, size);
    if (!refused) refused = try_read_png(data, size, image.header, image.pixels);
    // A mapped file is let go at once; memory of its own is kept for the next.
    if (image.encoded.is_view()) image.encoded = pixel_buffer();
    return refused;
  }
  pgm_image raw;
  raw.pixels = std::move(image.pixels);
  error refused = try_read_pgm(fd, in, name, raw, map_from, max_wide_maxval);
  return finish_pgm(std::move(refused), raw, image);
}

error try_read_image(const std::string& path, gray_image& image, std::size_t map_from) {
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return open_refused(errno);
  return try_read_image(file.get(), path, image, map_from);
}

error try_read_image(const unsigned char* data, std::size_t size, gray_image& image) {
  if (size != 0 && data[0] == png_first_byte)
    return try_read_png(data, size, image.header, image.pixels);
  byte_source in(data, size);
  pgm_image raw;
  error refused = parse_pgm_header(in, raw.header, max_wide_maxval);
  if (!refused) {
    const std::optional<std::size_t> n = raster_size(raw.header);
    if (!n) {
      refused = error(error_kind::too_large, "Image too large");
    } else if (size - in.offset() < *n) {
      refused = error(error_kind::truncated, "Truncated image data");
    } else if (!resize_pixels(raw.pixels, *n)) {
      refused = out_of_memory();
    } else {
      (void)in.read(raw.pixels.data(), *n);
    }
  }
  return finish_pgm(std::move(refused), raw, image);
}

namespace {

// The format that the last four of a name's n bytes name: ".pgm" or
// ".png", in any case; nullopt for any other ending.
std::optional<image_format> format_suffix(const char* name, std::size_t n) {
  if (n < 4) return std::nullopt;
  const char* end = name + n - 4;
  if (end[0] != '.' || (end[1] | 0x20) != 'p') return std::nullopt;
  if ((end[2] | 0x20) == 'n' && (end[3] | 0x20) == 'g') return image_format::png;
  if ((end[2] | 0x20) == 'g' && (end[3] | 0x20) == 'm') return image_format::pgm;
  return std::nullopt;
}

}  // namespace

image_format format_for(const std::string& name) {
  return format_suffix(name.data(), name.size()).value_or(image_format::pgm);
}

bool has_image_name(const char* name) {
  return format_suffix(name, std::strlen(name)).has_value();
}

error try_write_image(const std::string& path, const pgm_header& header,
                      std::optional<std::string_view> comment, const raster_producer& produce) {
  if (format_for(path) == image_format::png) return try_write_png(path, header, comment, produce);
  return try_write_pgm(path, header, comment, produce);
}
