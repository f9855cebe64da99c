/*
 * Builds PNG files in memory as byte strings, in two ways. encode_png hands samples to libpng,
 * which filters, interlaces and compresses them. The other way stacks pieces: png_idat_data
 * compresses rows, png_chunk frames data with its length and CRC, and png_file puts the signature
 * and header in front. That second way does not check that sizes, depth and data agree, so a file
 * that contradicts itself can be built. No state is kept between calls.
 */
#include "png_support.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <random>

namespace {

// libpng calls this for each piece of output; the io pointer is the string given to
// png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<bytes*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Given because libpng's default flush takes the io pointer for a FILE*.
void no_flush(png_structp) {}

// Grey and palette images both come under default: a palette pixel is a single index.
int channels(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

bytes encode_png(const png_shape& shape, const std::vector<std::uint16_t>& samples) {
  bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(shape.width),
               static_cast<png_uint_32>(shape.height), shape.depth, shape.colour,
               shape.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One entry per index, at most 256: 16 at depth 4, where index 15 is the grey 15, not 255.
  std::vector<png_color> palette(std::size_t{1} << std::min(shape.depth, 8));
  for (std::size_t i = 0; i < palette.size(); ++i)
    palette[i].red = palette[i].green = palette[i].blue = static_cast<png_byte>(i);
  if (shape.colour == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_set_filter(png, PNG_FILTER_TYPE_BASE, shape.filters);
  png_write_info(png, info);
  // Rows hold a byte per sample; below 8 bits libpng packs them, eight to a byte at depth 1.
  if (shape.depth < 8) png_set_packing(png);
  const std::size_t per_row = static_cast<std::size_t>(shape.width) * channels(shape.colour);
  std::vector<png_byte> row(per_row * 2);
  // Seven for Adam7, otherwise one. libpng picks each pass's pixels itself, so every pass is given
  // all rows in full.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < shape.height; ++y) {
      for (std::size_t x = 0; x < per_row; ++x) {
        const std::uint16_t v = samples[static_cast<std::size_t>(y) * per_row + x];
        if (shape.depth == 16) {
          row[2 * x] = static_cast<png_byte>(v >> 8);
          row[2 * x + 1] = static_cast<png_byte>(v & 0xff);
        } else {
          row[x] = static_cast<png_byte>(v);
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The standard fixes mt19937's output, so a seed gives the same samples everywhere. The mask keeps
// the low bits: 15 at depth 4.
std::vector<std::uint16_t> noise_samples(std::size_t count, int depth, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint16_t> samples(count);
  for (std::uint16_t& s : samples)
    s = static_cast<std::uint16_t>(random() & ((std::uint32_t{1} << depth) - 1));
  return samples;
}

bytes big_endian(const std::vector<std::uint16_t>& samples) {
  bytes out;
  for (std::uint16_t s : samples) {
    out.push_back(static_cast<char>(s >> 8));
    out.push_back(static_cast<char>(s & 0xff));
  }
  return out;
}

bytes png_uint32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xff),
          static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

bytes png_chunk(const std::string& type, const bytes& data) {
  const bytes body = type + data;
  // The CRC covers type and data but not the length, which counts data alone.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return png_uint32(static_cast<std::uint32_t>(data.size())) + body + png_uint32(crc);
}

bytes png_file(std::uint32_t width, std::uint32_t height, int depth, int colour,
               const bytes& chunks) {
  bytes header = png_uint32(width) + png_uint32(height);
  header += static_cast<char>(depth);
  header += static_cast<char>(colour);
  header += bytes(3, '\0');  // deflate, adaptive filters, no interlace
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", header) + chunks;
}

bytes png_idat_data(const bytes& rows, std::size_t row_bytes) {
  bytes filtered;
  // row_bytes must be above 0 for the loop to advance. Six bytes in rows of 3 become 8.
  for (std::size_t at = 0; at < rows.size(); at += row_bytes)
    filtered += '\0' + rows.substr(at, row_bytes);
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  bytes out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(filtered.data()), static_cast<uLong>(filtered.size()),
            9);
  // compress2 has replaced the bound in size by the true length.
  out.resize(size);
  return out;
}
