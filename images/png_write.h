// Grey PNGs written to an output: the chunks made here, the image data
// through zlib.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pgm.h"

// Writes a grey PNG of header's size at path, 8 bits a sample up to maxval
// 255 and 16 above, with comment (if any) as a "Comment" text chunk. The
// samples come from produce as write_pgm's do (bytes, or two bytes a
// sample, most significant first), some rows at a time, from several
// threads at once for a large image. Made for speed: rows are never
// filtered, and the image goes in strips, each made on a thread of its own
// and written in turn, at most a few more of them made than written, so
// that the memory a large image takes stays the same whatever its size.
// A sample of each band of rows is deflated first: where it does not
// shrink (a difference image of noise, differences everywhere), the band's
// rows are stored as they are, in deflate's stored blocks, which takes a
// tenth of deflating them for a file larger by a few hundredths; elsewhere
// (a difference image is mostly zero) they are deflated.
// The file appears whole or not at all (see output_file); to a stream, a
// failure can leave part of the file written. Returns what went wrong, if
// anything, to be followed by the name.
//
// packing: runs (deflate's run-length strategy, which packs a mostly zero
// image well at a fraction of the default's time), or matches at any
// distance (its fastest level as it is), which takes a quarter longer on a
// mostly zero image but packs an image that repeats itself in other ways
// (a pattern, a texture, text) where runs find nothing.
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
