#include "png_io.h"

#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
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

// Fills the page tables of a new sample buffer on a thread of its own while
// libpng decodes into it, so that the kernel's zeroing of its pages is off
// the decoder's path: at 16 bits the pages of a 16-megapixel image took
// about a tenth of its decoding. Only what the image before in the same
// memory did not fill is taken (a tree's worker reuses its images, and
// needs no thread for pages it has); on a kernel without
// MADV_POPULATE_WRITE the advice is refused and the decoder faults the
// pages in as before.
class populate_ahead {
 public:
  populate_ahead(unsigned char* data, std::size_t size) {
    if (size < min_size) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (at + page - 1) / page * page, end = (at + size) / page * page;
    if (end <= start) return;
    try {
      thread_ = std::thread([start, end] {
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the decoder faults the pages in itself.
    }
  }
  populate_ahead(const populate_ahead&) = delete;
  populate_ahead& operator=(const populate_ahead&) = delete;
  ~populate_ahead() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t min_size = std::size_t{4} << 20;
  static constexpr std::uintptr_t page = 4096;
  std::thread thread_;
};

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
  const unsigned char* before = pixels.data();
  const std::size_t filled = pixels.size();
  if (!resize_pixels(pixels, row_bytes * height)) return out_of_memory();
  if (depth < 8) png_set_packing(s.png);  // a sample a byte, as stored
  const int passes = png_set_interlace_handling(s.png);
  const std::size_t from = pixels.data() == before ? std::min(filled, pixels.size()) : 0;
  const populate_ahead ahead(pixels.data() + from, pixels.size() - from);
  if (!read_rows(s.png, s.info, pixels.data(), row_bytes, height, passes)) return damaged(in);
  return {};
}
