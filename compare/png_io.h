// PNG through libpng 1.6's low-level API: greyscale images decoded from a
// whole file in memory, grey images written to an output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pgm.h"

// The first byte of every PNG file (of its eight-byte signature); no PGM
// starts with it.
constexpr int png_first_byte = 0x89;

// Deflate turns a byte into at most 1032: what a file's compressed data
// can hold at the very most.
constexpr unsigned deflate_expansion = 1032;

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

// Writes a grey PNG of header's size at path, 8 bits a sample up to maxval
// 255 and 16 above, with comment (if any) as a "Comment" text chunk. The
// samples come from produce as write_pgm's do (bytes, or two bytes a
// sample, most significant first), some rows at a time, from several
// threads at once for a large image: bands of rows are deflated in
// parallel, joined into one zlib stream. Made for speed: a
// difference image is mostly zero, which deflate's run-length strategy
// without row filters packs well at a fraction of the default's time.
// The file appears whole or not at all (see output_file). Returns what
// went wrong, if anything, to be followed by the name.
//
// packing: runs (deflate's run-length strategy, as above), or matches at
// any distance (its fastest level as it is), which takes a quarter longer
// on a mostly zero image but packs an image that repeats itself in other
// ways (a pattern, a texture, text) where runs find nothing.
enum class png_packing { runs, matches };
error try_write_png(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing = png_packing::runs);
// The same written to the open descriptor fd, as a stream, called name in
// messages: for a file that is one of many in a folder that is itself put
// in place whole (graycmp --report), where making each file whole on its
// own would cost more than writing it.
error try_write_png(int fd, const std::string& name, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing = png_packing::runs);
