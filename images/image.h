// graycmp's images: greyscale samples of one or two bytes, read from a
// binary PGM (maxval 1 to 65535) or a grey PNG (any bit depth), the format
// known from the first bytes, so that standard input takes either; and
// written as PGM or PNG, as the output's name says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pgm.h"
#include "wide_sample.h"

struct gray_image {
  pgm_header header;  // maxval 1 to 65535
  // width x height samples, row-major: a byte each up to maxval 255, two
  // above, most significant first (see wide_sample), as both formats
  // store them.
  pixel_buffer pixels;
  // A PNG file's bytes while it is decoded, kept so that the next image
  // read into this one reuses the memory.
  pixel_buffer encoded;

  bool wide() const { return header.maxval > 255; }
  std::size_t samples() const { return pixels.size() / (wide() ? 2 : 1); }
  const wide_sample* wide_samples() const {
    return reinterpret_cast<const wide_sample*>(pixels.data());
  }
  // Sample i's value, of either width.
  unsigned sample(std::size_t i) const {
    return wide() ? value_of(wide_samples()[i]) : pixels.data()[i];
  }
};

// Reads a whole image from path, or from an open descriptor (standard
// input) called name in messages. Returns what is wrong, if anything, to
// be followed by the name: the PGM reader's refusals ("Not a PGM
// (P5) or PNG file" for anything else) and the PNG reader's (see
// try_read_png). map_from is as for try_read_pgm: a PGM raster, or a PNG
// file, of that many bytes or more in a regular file is mapped rather than
// read. A PNG from a pipe is read whole into memory first, and checked
// against what its header claims as a file is. The memory of the image
// passed in is reused when it is large enough.
error try_read_image(const std::string& path, gray_image& image, std::size_t map_from = 0);
error try_read_image(int fd, const std::string& name, gray_image& image, std::size_t map_from = 0);
// The same from the size bytes of a whole file in memory.
error try_read_image(const unsigned char* data, std::size_t size, gray_image& image);

// The format an output name asks for: PNG when it ends in ".png", in any
// case; otherwise PGM.
enum class image_format { pgm, png };
image_format format_for(const std::string& name);
// Whether a file's name makes it one of a tree's images: it ends in ".pgm"
// or ".png", in any case.
bool has_image_name(const char* name);

// Writes an image of header's size at path in the format its name asks
// for, whole or not at all, samples from produce (see raster_producer).
// The comment goes on the PGM's comment line, or in the PNG's "Comment"
// text chunk. Returns what went wrong, if anything.
error try_write_image(const std::string& path, const pgm_header& header,
                      std::optional<std::string_view> comment, const raster_producer& produce);
