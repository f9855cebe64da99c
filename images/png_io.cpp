#include "png_io.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// libpng reports an error by a longjmp to the setjmp of the call that led
// to it. Every setjmp here stands in a function of its own whose locals
// are plain values, so the jump skips no destructor; the C++ objects (the
// buffers, the output, the libpng structures' owners) live in the callers.

namespace {

error out_of_memory() {
  return error(error_kind::memory, "Not enough memory for the image");
}

// What an error handler leaves for the caller: libpng's message.
struct error_note {
  char message[160] = {};
};

void note_error(png_structp png, png_const_charp message) {
  auto* note = static_cast<error_note*>(png_get_error_ptr(png));
  std::snprintf(note->message, sizeof note->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are about what nothing here uses (ancillary chunks).
void ignore_warning(png_structp, png_const_charp) {}

// ---------------------------------------------------------------------------
// Reading

struct memory_input {
  error_note note;
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  bool cut;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<memory_input*>(png_get_io_ptr(png));
  if (length > in->size - in->at) {
    in->cut = true;
    png_error(png, "cut short");
  }
  std::memcpy(out, in->data + in->at, length);
  in->at += length;
}

// libpng's structures for one file, destroyed with their owner.
struct read_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  read_structs(const read_structs&) = delete;
  read_structs& operator=(const read_structs&) = delete;
  read_structs() = default;
  ~read_structs() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

bool read_info(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Every row of every pass straight into the samples, then the chunks up to
// IEND, so that damage after the image data is found too.
bool read_rows(png_structp png, png_infop info, unsigned char* samples, std::size_t row_bytes,
               std::uint32_t height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row length");
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y)
      png_read_row(png, samples + static_cast<std::size_t>(y) * row_bytes, nullptr);
  png_read_end(png, nullptr);
  return true;
}

const char* colour_name(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_RGB:
      return "RGB";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grey with alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGB with alpha";
    default:
      return "unknown";
  }
}

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// What the chunk headers say of the image data, walked up to IEND, or up
// to where they stop making sense, which libpng then reports.
struct chunk_walk {
  // The IDAT chunks stand one after another, as PNG requires: libpng
  // reports one split by another chunk as "Not enough image data" when it
  // splits the image, and takes it silently after the image.
  bool idat_consecutive = true;
  // Where the header of an IEND that no IDAT comes before ends (0: none):
  // libpng, reading the chunks before the image data, stops there.
  std::size_t early_iend = 0;
};

chunk_walk walk_chunks(const unsigned char* data, std::size_t size) {
  chunk_walk walk;
  bool seen = false, ended = false;
  for (std::size_t at = 8; size - at >= 8;) {
    const std::uint32_t length = big_endian(data + at);
    const unsigned char* type = data + at + 4;
    // Its header alone, as libpng reads it: a length past 2^31 - 1 is
    // refused for that first.
    if (std::memcmp(type, "IEND", 4) == 0) {
      if (!seen && length <= 0x7fffffffu) walk.early_iend = at + 8;
      break;
    }
    if (size - at < 12 || length > 0x7fffffffu || length > size - at - 12) break;
    const bool idat = std::memcmp(type, "IDAT", 4) == 0;
    if (idat && ended) {
      walk.idat_consecutive = false;
      break;
    }
    if (seen && !idat) ended = true;
    seen = seen || idat;
    at += std::size_t{12} + length;
  }
  return walk;
}

// ---------------------------------------------------------------------------
// The image data of a plain file, decoded here rather than by libpng

// libpng unfilters a row byte by byte and, for two-byte samples, reads each
// sample's neighbour back from the row it has just written; these keep the
// neighbours in registers. Over a render at 16 MP the whole decode takes
// 0.87 of libpng's CPU time at 8 bits and 0.69 at 16 (bench/README.md).

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

template <std::size_t bpp>
void unpaeth(unsigned char* row, const unsigned char* prev, std::size_t n) {
  int a[bpp] = {}, c[bpp] = {};
  for (std::size_t i = 0; i < n; i += bpp)
    for (std::size_t k = 0; k < bpp; ++k) {
      const int b = prev[i + k];
      a[k] = (row[i + k] + paeth(a[k], b, c[k])) & 0xff;
      row[i + k] = static_cast<unsigned char>(a[k]);
      c[k] = b;
    }
}

// Undoes a row's filter in place; prev is the row above, already
// unfiltered (zeros above the first). False for a filter type past 4.
bool unfilter(unsigned filter, unsigned char* row, const unsigned char* prev, std::size_t n,
              std::size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prev[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bpp; ++i)
        row[i] = static_cast<unsigned char>(row[i] + prev[i] / 2);
      for (std::size_t i = bpp; i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + (row[i - bpp] + prev[i]) / 2);
      return true;
    case 4:
      if (bpp == 1)
        unpaeth<1>(row, prev, n);
      else
        unpaeth<2>(row, prev, n);
      return true;
    default:
      return false;
  }
}

bool chunk_crc_good(const unsigned char* chunk, std::uint32_t length) {
  const uLong crc = crc32(crc32(0, chunk + 4, 4), chunk + 8, length);
  return crc == big_endian(chunk + 8 + length);
}

bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct inflater {
  z_stream z{};
  bool ready = false;
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  inflater() { ready = inflateInit2(&z, 0) == Z_OK; }
  ~inflater() {
    if (ready) inflateEnd(&z);
  }
};

// The image data from the first IDAT to IEND of a file libpng has read the
// header of (png_read_info) and found non-interlaced grey of 8 or 16 bits,
// decoded into samples: every chunk's CRC, zlib's Adler-32 and the length
// of the data checked as libpng checks them. False wherever the file is
// anything but plain (a CRC error, damaged or extra compressed data, a
// chunk after the data that is critical, long or not named in letters, a
// zlib window below 32 KiB, ...): libpng then decodes it again from the
// start of its image data, and refuses it or takes it as it always has.
bool decode_plain(const unsigned char* data, std::size_t size, unsigned char* samples,
                  std::size_t row_bytes, std::uint32_t height, std::size_t bpp) {
  std::size_t at = 8;
  for (;;) {  // the chunks before the image data, which libpng has checked
    if (size - at < 12) return false;
    const std::uint32_t length = big_endian(data + at);
    if (length > 0x7fffffffu || length > size - at - 12) return false;
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) break;
    at += std::size_t{12} + length;
  }
  if (big_endian(data + at) < 2 || data[at + 8] >> 4 != 7) return false;
  inflater inf;
  if (!inf.ready) return false;
  z_stream& z = inf.z;
  const std::uint64_t filtered = std::uint64_t{height} * (row_bytes + 1);
  std::uint32_t y = 0;
  unsigned char filter = 0, spare = 0;
  bool in_row = false, ended = false;
  z.next_out = &filter;
  z.avail_out = 1;
  while (size - at >= 12 && std::memcmp(data + at + 4, "IDAT", 4) == 0) {
    const std::uint32_t length = big_endian(data + at);
    if (ended || length > filtered || length > size - at - 12 || !chunk_crc_good(data + at, length))
      return false;
    z.next_in = const_cast<unsigned char*>(data + at + 8);
    z.avail_in = length;
    while (!ended && z.avail_in > 0) {
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return false;
      ended = status == Z_STREAM_END;
      if (z.avail_out != 0) continue;
      if (y == height) return false;  // more data than the image holds
      if (!in_row) {
        in_row = true;
        z.next_out = samples + std::size_t{y} * row_bytes;
        z.avail_out = static_cast<uInt>(row_bytes);
        continue;
      }
      unsigned char* row = samples + std::size_t{y} * row_bytes;
      if (y == 0) {
        // No row above: Up adds nothing, Average half the left, Paeth
        // the left.
        if (filter == 3 || filter == 4) {
          for (std::size_t i = bpp; i < row_bytes; ++i)
            row[i] = static_cast<unsigned char>(row[i] +
                                                (filter == 3 ? row[i - bpp] / 2 : row[i - bpp]));
        } else if (!unfilter(filter == 2 ? 0 : filter, row, row, row_bytes, bpp)) {
          return false;
        }
      } else if (!unfilter(filter, row, row - row_bytes, row_bytes, bpp)) {
        return false;
      }
      ++y;
      in_row = false;
      z.next_out = y == height ? &spare : &filter;
      z.avail_out = 1;
    }
    at += std::size_t{12} + length;
  }
  if (!ended || y != height || z.avail_in != 0 || z.avail_out == 0) return false;
  for (int chunks = 0; chunks < 100; ++chunks) {  // after the image data, up to IEND
    if (size - at < 12) return false;
    const unsigned char* type = data + at + 4;
    const std::uint32_t length = big_endian(data + at);
    if (!std::all_of(type, type + 4, is_letter) || length > size - at - 12) return false;
    if (std::memcmp(type, "IEND", 4) == 0) return length == 0 && chunk_crc_good(data + at, 0);
    if ((type[0] & 0x20) == 0 || length > (1u << 20) || !chunk_crc_good(data + at, length))
      return false;
    at += std::size_t{12} + length;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> png_stream_end::seen(const unsigned char* data, std::size_t size) {
  if (too_long_) return size;
  if (size < 8) return std::nullopt;
  if (png_sig_cmp(data, 0, 8) != 0) return size;
  // Each chunk: a length, a type, the data, a CRC; walked by its header
  // alone, its data skipped unread.
  while (size - std::min(size, at_) >= 8) {
    const std::uint32_t length = big_endian(data + at_);
    const unsigned char* type = data + at_ + 4;
    if (length > 0x7fffffffu) return size;
    if (at_ == 8) {
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return size;
      if (size - at_ < 8 + 13) return std::nullopt;
      const std::uint64_t width = big_endian(data + at_ + 8), height = big_endian(data + at_ + 12);
      const unsigned depth = data[at_ + 16];
      if (width > 0x7fffffffu || height > 0x7fffffffu || depth > 16) return size;
      // Each row's filter byte and samples (below 2^64); an interlaced
      // image's passes add at most a row's filter bytes each, well within
      // twice this.
      const std::uint64_t rows = height * (1 + (width * depth + 7) / 8);
      bound_ = rows > UINT64_MAX / 4 ? UINT64_MAX : 2 * rows + (std::uint64_t{64} << 20);
    }
    const std::size_t next = at_ + 12 + length;
    if (std::memcmp(type, "IEND", 4) == 0) return next;
    if (next > bound_) {
      too_long_ = true;
      return size;
    }
    at_ = next;
  }
  return std::nullopt;
}

namespace {

error damaged(const memory_input& in) {
  if (in.cut) return error(error_kind::truncated, "Truncated PNG file");
  return error(error_kind::malformed, std::string("Damaged PNG file (") + in.note.message + ")");
}

}  // namespace

error try_read_png(const unsigned char* data, std::size_t size, pgm_header& header,
                   pixel_buffer& pixels) {
  header = pgm_header();
  memory_input in{{}, data, size, 0, false};
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0)
    return size < 8 && png_sig_cmp(data, 0, size) == 0
               ? error(error_kind::truncated, "Truncated PNG file")
               : error(error_kind::not_format, "Not a PNG file");
  const chunk_walk walk = walk_chunks(data, size);
  if (!walk.idat_consecutive)
    return error(error_kind::malformed, "Damaged PNG file (IDAT not consecutive)");
  read_structs s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in.note, note_error, ignore_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return out_of_memory();
  png_set_read_fn(s.png, &in, read_from_memory);
  // Width and height as large as a PGM's; the ancillary chunks, which
  // nothing here uses, skipped unread (their CRCs still checked: a damaged
  // file is refused whole). A skipped chunk is never buffered and IDAT is
  // streamed, so no chunk needs a bound on its buffer: what libpng holds
  // whole are IHDR, PLTE and tRNS, of a few bytes each in a grey image.
  png_set_user_limits(s.png, static_cast<png_uint_32>(max_dimension),
                      static_cast<png_uint_32>(max_dimension));
  png_set_chunk_cache_max(s.png, 128);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_crc_action(s.png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  if (!read_info(s.png, s.info)) {
    // libpng stopped just after the header of an IEND that no IDAT came
    // before, for being out of place: the file has no image data.
    if (walk.early_iend != 0 && in.at == walk.early_iend)
      std::snprintf(in.note.message, sizeof in.note.message, "no image data");
    return damaged(in);
  }

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (colour != PNG_COLOR_TYPE_GRAY)
    return error(error_kind::unsupported, "Not a greyscale image (PNG colour type " +
                                              std::to_string(colour) + ", " + colour_name(colour) +
                                              ")");
  // The compressed data, less than the file, cannot make more than this;
  // width x height < 2^62, so neither side overflows.
  const std::uint64_t claimed = std::uint64_t{width} * height / 8 * static_cast<unsigned>(depth);
  if (claimed / deflate_expansion > size)
    return error(error_kind::truncated, "Truncated image data");

  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  header.maxval = depth == 16 ? 65535 : (1 << depth) - 1;
  const std::size_t row_bytes = std::size_t{width} * (depth == 16 ? 2 : 1);
  if (!resize_pixels(pixels, row_bytes * height)) return out_of_memory();
  if (depth < 8) png_set_packing(s.png);  // a sample a byte, as stored
  if (interlace == PNG_INTERLACE_NONE && depth >= 8 &&
      decode_plain(data, size, pixels.data(), row_bytes, height, depth == 16 ? 2 : 1))
    return {};
  const int passes = png_set_interlace_handling(s.png);
  if (!read_rows(s.png, s.info, pixels.data(), row_bytes, height, passes)) return damaged(in);
  return {};
}
