// PNG through libpng 1.6's low-level API: greyscale images decoded from a
// whole file in memory; grey images written to an output (png_write.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pgm.h"
#include "png_write.h"

// The first byte of every PNG file (of its eight-byte signature); no PGM
// starts with it.
constexpr int png_first_byte = 0x89;

// Deflate turns a byte into at most 1032: what a file's compressed data
// can hold at the very most.
constexpr unsigned deflate_expansion = 1032;

// Follows a PNG's chunks as its bytes come from a stream (a pipe has no
// size to tell), to say where the file ends without reading past it: at
// the end of IEND, or where the chunks stop making sense (the first not an
// IHDR, a length past 2^31 - 1), which the decoder then refuses. A file
// that goes on past what its image could need (twice its filtered rows,
// the compressed data stored at worst, plus 64 MiB of other chunks) is
// too long: an endless stream after a PNG signature is refused once that
// many bytes have come, never gathered without end.
class png_stream_end {
 public:
  // data holds the first size bytes of the file, all that came so far.
  // Returns how long the file is, once that is known; nullopt: read on.
  std::optional<std::size_t> seen(const unsigned char* data, std::size_t size);
  bool too_long() const { return too_long_; }

 private:
  std::size_t at_ = 8;       // the next chunk's start
  std::uint64_t bound_ = 0;  // from IHDR: no longer than this
  bool too_long_ = false;
};

// How a file refused by png_stream_end::too_long is refused (kind
// too_large).
constexpr const char* png_too_long = "PNG file too long for its image";

// Decodes the size bytes at data, a whole PNG file of colour type 0 (grey),
// any bit depth, interlaced or not, any filter. header gets its width,
// height and maxval 2^depth - 1; pixels gets width x height samples, a
// byte each up to 8 bits (samples of 1, 2 and 4 bits as stored, not
// scaled), two bytes most significant first at 16 bits, as PNG stores
// them. The memory of
// pixels is reused when it is large enough.
//
// Returns what is wrong, if anything, to be followed by the file's name:
// "Not a greyscale image (PNG colour type 2, RGB)" and the like,
// "Truncated PNG file", "Damaged PNG file (IDAT: CRC error)" and the like
// (a CRC error in any chunk, a chunk or the compressed data out of order
// or cut short, no image data), and "Truncated image data" for a header
// claiming more samples than size bytes could hold. Every refusal comes
// before memory is taken for the samples.
error try_read_png(const unsigned char* data, std::size_t size, pgm_header& header,
                   pixel_buffer& pixels);
