// Binary PGM (P5) images: the one reader and writer that every program of
// the suite links.
//
// Accepted input: "P5", white space, then width, height and maxval as
// decimal numbers separated by white space and "#" comments, then the
// raster of width x height samples: one byte each up to maxval 255, two
// (most significant first) above, where a reader allows such a maxval. When width, height and
// maxval stand together on one line after the magic line, the raster starts after that line's
// newline, and only blanks or a comment may follow maxval there; otherwise exactly one white-space
// byte follows maxval. Written output: "P5\n", an optional "#comment\n", "W H\nM\n", the raster
// (two bytes a sample, most significant first, above maxval 255).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "error.h"
#include "pixels.h"

// The largest width, height and maxval that a header may carry.
constexpr std::int64_t max_dimension = 2147483647;
constexpr int max_maxval = 255;
// The format's own limit, for readers of two-byte samples.
constexpr int max_wide_maxval = 65535;

struct pgm_header {
  int width = 0;
  int height = 0;
  int maxval = 0;
};

// Width and height equal; maxval may differ.
bool shapes_agree(const pgm_header& a, const pgm_header& b);
// Width, height and maxval all equal.
bool images_agree(const pgm_header& a, const pgm_header& b);

// Bytes a sample takes in the raster: one up to maxval 255, two above.
inline std::size_t sample_bytes(const pgm_header& header) {
  return header.maxval > 255 ? 2 : 1;
}

struct pgm_image {
  pgm_header header;
  // header.width x header.height samples as the file stores them: above
  // maxval 255, two bytes each, most significant first.
  pixel_buffer pixels;

  std::size_t samples() const { return pixels.size() / sample_bytes(header); }
};

// Reads a whole image, or refuses the file with one line naming it and
// status_trouble.
pgm_image read_pgm(const std::string& path);
// The same from an open descriptor (standard input), called name in messages.
pgm_image read_pgm(int fd, const std::string& name);
// The same without stopping: what is wrong, if anything. The memory of the
// image passed in is reused when it is large enough.
//
// A raster of map_from bytes or more in a regular file is mapped rather
// than read (see map_input): its samples are never copied. Below that, and
// for pipes and devices, it is read into memory of the image's own. Only
// the header and the raster are read; a descriptor's offset is left just
// after them, so that images that follow one another in a file can be read
// one by one.
error try_read_pgm(const std::string& path, pgm_image& image, std::size_t map_from = 0);
error try_read_pgm(int fd, const std::string& name, pgm_image& image, std::size_t map_from = 0);
// The same through in, a byte_source on fd that nothing has been taken
// from yet (a peek at the first byte is fine), for a header with a maxval
// up to maxval_limit; maxval_written as for parse_pgm_header.
error try_read_pgm(int fd, byte_source& in, const std::string& name, pgm_image& image,
                   std::size_t map_from, int maxval_limit, std::string* maxval_written = nullptr);

// Fills out with the count samples that start at sample first: bytes, or
// above maxval 255 two bytes a sample, most significant first, as the file
// holds them.
using raster_producer =
    std::function<void(std::size_t first, std::size_t count, unsigned char* out)>;

// Writes a binary PGM at path, replacing an old file there only when the
// new one is complete (see output_file). A comment, when given, stands on
// its own line after the magic line; CR and LF in it become spaces. The
// raster is made chunk by chunk as it is written, so that no buffer of the
// whole output is needed: each chunk is written while it is still in the
// cache. Any failure is reported and stops the run.
void write_pgm(const std::string& path, const pgm_header& header,
               std::optional<std::string_view> comment, const raster_producer& produce);
// The same to an open descriptor (standard output), called name in messages.
void write_pgm(int fd, const std::string& name, const pgm_header& header,
               std::optional<std::string_view> comment, const raster_producer& produce);
// The same without stopping: what went wrong, if anything.
error try_write_pgm(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce);
error try_write_pgm(int fd, const std::string& name, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce);
// The same from a whole raster in memory, as the file holds it.
void write_pgm(const std::string& path, const pgm_header& header, const unsigned char* pixels,
               std::optional<std::string_view> comment = std::nullopt);

// ---------------------------------------------------------------------------
// Seams for the tests and the fuzzers.

// Parses the header up to the first raster byte: what is wrong with it
// ("Truncated header", ...), if anything. A maxval above maxval_limit is
// refused ("Unsupported maxval 256 (1 to 255)", of kind unsupported) and
// left in header.maxval when it is positive, and as the header writes it
// ("0256") in *maxval_written when that is given, for a caller that says
// more of it in a message of its own.
error parse_pgm_header(byte_source& in, pgm_header& header, int maxval_limit = max_maxval,
                       std::string* maxval_written = nullptr);

// width x height, or nullopt when it does not fit std::size_t.
std::optional<std::size_t> sample_count(const pgm_header& header);
// The raster's length in bytes, or nullopt when it does not fit std::size_t.
std::optional<std::size_t> raster_size(const pgm_header& header);
