// PNG files for the tests and the fuzzers' seeds, made with libpng's
// writer or chunk by chunk, and the pieces that a damaged file is made
// from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::string;

struct png_shape {
  int width = 1, height = 1;
  int depth = 8;
  int colour = 0;  // PNG colour type
  bool interlaced = false;
  int filters = 0xf8;  // libpng's choice among all five row filters (PNG_ALL_FILTERS)
};

// A PNG of shape, written by libpng. samples holds width x height x
// channels values, each below 2^depth; a palette image gets a grey palette.
bytes encode_png(const png_shape& shape, const std::vector<std::uint16_t>& samples);

// Reproducible samples below 2^depth.
std::vector<std::uint16_t> noise_samples(std::size_t count, int depth, std::uint32_t seed);

// One chunk: length, type, data, CRC.
bytes png_chunk(const std::string& type, const bytes& data);
// The signature, an IHDR chunk for a grey image and the chunks that follow.
bytes png_file(std::uint32_t width, std::uint32_t height, int depth, int colour,
               const bytes& chunks);
// The zlib stream of rows, each led by filter byte 0.
bytes png_idat_data(const bytes& rows_without_filter_bytes, std::size_t row_bytes);
// Two-byte samples as PGM and PNG store them, most significant first.
bytes big_endian(const std::vector<std::uint16_t>& samples);
// The four bytes of a PNG integer.
bytes png_uint32(std::uint32_t value);
