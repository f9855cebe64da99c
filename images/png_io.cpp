#include "png_io.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "output_file.h"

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
template <bool reading>
struct png_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_structs(const png_structs&) = delete;
  png_structs& operator=(const png_structs&) = delete;
  png_structs() = default;
  ~png_structs() {
    png_infopp infos = info != nullptr ? &info : nullptr;
    if constexpr (reading)
      png_destroy_read_struct(&png, infos, nullptr);
    else
      png_destroy_write_struct(&png, infos);
  }
};
using read_structs = png_structs<true>;
using write_structs = png_structs<false>;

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
  const int passes = png_set_interlace_handling(s.png);
  if (!read_rows(s.png, s.info, pixels.data(), row_bytes, height, passes)) return damaged(in);
  return {};
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// What libpng writes goes through a buffer of this size: it hands over
// each chunk in pieces of a few bytes.
constexpr std::size_t write_buffer_size = std::size_t{256} << 10;
// The compressed data of one IDAT chunk.
constexpr std::size_t idat_size = std::size_t{256} << 10;
// Rows are made and deflated in bands of about this many bytes.
constexpr std::size_t band_size = std::size_t{256} << 10;
// An image is deflated in strips of rows, each on a thread of its own, of
// at least this many bytes, and on no more threads than this: deflating
// 16 MB in one piece took longer than decoding a PNG of it.
constexpr std::size_t strip_size = std::size_t{2} << 20;
constexpr std::size_t most_strips = 8;

struct file_output {
  error_note note;
  output_file* out;
  unsigned char* buffer;
  std::size_t used;
};

void flush_output(png_structp png) {
  auto* o = static_cast<file_output*>(png_get_io_ptr(png));
  if (o->used != 0 && !o->out->write(o->buffer, o->used)) png_error(png, "write failed");
  o->used = 0;
}

void write_to_output(png_structp png, png_bytep data, png_size_t length) {
  auto* o = static_cast<file_output*>(png_get_io_ptr(png));
  if (length > write_buffer_size - o->used) flush_output(png);
  if (length >= write_buffer_size) {
    if (!o->out->write(data, length)) png_error(png, "write failed");
    return;
  }
  std::memcpy(o->buffer + o->used, data, length);
  o->used += length;
}

// One strip of rows deflated as a piece of the image's zlib stream: raw
// deflate that ends on a byte boundary (a sync flush), or with the final
// block for the last strip, so that the pieces joined are one stream; the
// Adler-32 of its rows, filter bytes included, to be combined with the
// others'.
struct strip {
  std::size_t first_row = 0, rows = 0;
  bool last = false;
  std::string deflated;
  uLong adler = 1;
  uLong length = 0;  // bytes before deflating
  bool done = false;
};

struct deflater {
  z_stream z{};
  bool open = false;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  deflater() = default;
  ~deflater() {
    if (open) deflateEnd(&z);
  }
};

// Each thread's deflaters and buffers, kept from image to image: a run that
// writes thousands of small images (graycmp --report) would otherwise map
// and unmap their memory for each, and each unmapping stalls every thread
// of the process (on 15 cores, a report of 3000 images of 256 x 256 went
// from 0.48 s to 0.30 s). A strip of up to a megabyte is deflated with a
// smaller hash table, which each new stream clears and each 32 KiB of input
// slides: a fifth less of the CPU time that report adds, files of the same size.
struct writer_memory {
  deflater small, large;
  pixel_buffer band, output;
};
thread_local writer_memory kept;

constexpr std::size_t small_strip = std::size_t{1} << 20;

// The thread's deflater for a strip of size bytes, ready for a new raw
// stream packed this way.
z_stream* ready_deflater(png_packing packing, std::size_t size) {
  const bool small = size <= small_strip;
  deflater& d = small ? kept.small : kept.large;
  const int strategy = packing == png_packing::runs ? Z_RLE : Z_DEFAULT_STRATEGY;
  if (d.open) {
    if (deflateReset(&d.z) != Z_OK || deflateParams(&d.z, 1, strategy) != Z_OK) return nullptr;
    return &d.z;
  }
  d.z = z_stream{};
  if (deflateInit2(&d.z, 1, Z_DEFLATED, -15, small ? 6 : 8, strategy) != Z_OK) return nullptr;
  d.open = true;
  return &d.z;
}

// The thread's buffer of at least size bytes, or an empty one.
pixel_buffer& kept_buffer(pixel_buffer& buffer, std::size_t size) {
  if (buffer.size() < size) buffer = allocate_pixels(size);
  return buffer;
}

// Gives deflate what it can take of [data, data + size), and keeps what
// it makes.
bool feed(z_stream& z, const unsigned char* data, std::size_t size, int flush, std::string& out) {
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char made[64 << 10];
  for (;;) {
    z.next_out = made;
    z.avail_out = sizeof made;
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) return false;
    out.append(reinterpret_cast<const char*>(made), sizeof made - z.avail_out);
    if (z.avail_out != 0 && z.avail_in == 0) return true;
  }
}

// Runs only (distance 1): as fast as level 1's matches on a mostly zero
// image and a quarter of the size; on differences everywhere, 16-bit
// noise, two fifths less time. Rows unfiltered: choosing filters takes
// longer than the deflating.
// A small strip is deflated in pieces of at most this many bytes, each a
// raw stream of its own that a sync flush ends, as strips are: deflate
// slides its window and its hash chains each time its input passes 64 KiB
// (32 KiB past its 32 KiB window), which cost more than starting anew; an
// image of 256 x 256 is two pieces instead of one slide.
constexpr std::size_t slide_free = (std::size_t{64} << 10) - 1024;

void deflate_strip(const raster_producer& produce, std::size_t width, std::size_t row_bytes,
                   png_packing packing, strip& s) {
  const std::size_t size = s.rows * (row_bytes + 1);
  z_stream* z = ready_deflater(packing, size);
  if (z == nullptr) return;
  const std::size_t piece_limit = size <= small_strip ? slide_free : SIZE_MAX;
  std::size_t piece = 0;
  const std::size_t band_rows = std::min(s.rows, std::max<std::size_t>(1, band_size / row_bytes));
  pixel_buffer& band = kept_buffer(kept.band, band_rows * row_bytes);
  if (band.empty()) return;
  const unsigned char filter = 0;  // none
  try {
    for (std::size_t y = s.first_row; y < s.first_row + s.rows; y += band_rows) {
      const std::size_t rows = std::min(band_rows, s.first_row + s.rows - y);
      produce(y * width, rows * width, band.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* row = band.data() + r * row_bytes;
        if (piece != 0 && piece + row_bytes + 1 > piece_limit) {
          if (!feed(*z, nullptr, 0, Z_SYNC_FLUSH, s.deflated) ||
              (z = ready_deflater(packing, size)) == nullptr)
            return;
          piece = 0;
        }
        piece += row_bytes + 1;
        s.adler = adler32_z(adler32_z(s.adler, &filter, 1), row, row_bytes);
        if (!feed(*z, &filter, 1, Z_NO_FLUSH, s.deflated) ||
            !feed(*z, row, row_bytes, Z_NO_FLUSH, s.deflated))
          return;
      }
    }
    s.done = feed(*z, nullptr, 0, s.last ? Z_FINISH : Z_SYNC_FLUSH, s.deflated);
  } catch (const std::bad_alloc&) {
  }
  s.length = static_cast<uLong>(s.rows * (row_bytes + 1));
}

// The image's IDAT data: the zlib stream of its unfiltered rows, deflated
// strip by strip on as many threads as pay; empty when out of memory.
std::string deflate_image(const pgm_header& header, const raster_producer& produce,
                          png_packing packing) {
  const auto width = static_cast<std::size_t>(header.width);
  const auto height = static_cast<std::size_t>(header.height);
  const std::size_t row_bytes = width * (header.maxval > 255 ? 2 : 1);
  const std::size_t count = std::clamp<std::size_t>(height * (row_bytes + 1) / strip_size, 1,
                                                    std::min(most_strips, height));
  std::vector<strip> strips(count);
  for (std::size_t i = 0; i < count; ++i) {
    strips[i].first_row = height * i / count;
    strips[i].rows = height * (i + 1) / count - strips[i].first_row;
    strips[i].last = i + 1 == count;
  }
  std::vector<std::thread> threads;
  std::size_t inline_from = count;  // the strips no thread could be had for
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(deflate_strip, std::cref(produce), width, row_bytes, packing,
                           std::ref(strips[i]));
    } catch (const std::system_error&) {
      inline_from = i;
      break;
    }
  }
  deflate_strip(produce, width, row_bytes, packing, strips[0]);
  for (std::size_t i = inline_from; i < count; ++i)
    deflate_strip(produce, width, row_bytes, packing, strips[i]);
  for (std::thread& t : threads) t.join();

  // A zlib header (a 32 KiB window, the fastest level), the pieces, and
  // the Adler-32 of the whole.
  std::string stream = "\x78\x01";
  uLong adler = 1;
  for (const strip& s : strips) {
    if (!s.done) return {};
    stream += s.deflated;
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.length));
  }
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>(adler >> shift));
  return stream;
}

bool write_all(png_structp png, png_infop info, const pgm_header& header, const char* comment,
               const std::string& idat) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(header.width),
               static_cast<png_uint_32>(header.height), header.maxval > 255 ? 16 : 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (comment != nullptr) {
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>(comment);
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  static const png_byte idat_name[] = "IDAT";
  static const png_byte iend_name[] = "IEND";
  const auto* data = reinterpret_cast<png_const_bytep>(idat.data());
  for (std::size_t at = 0; at < idat.size(); at += idat_size)
    png_write_chunk(png, idat_name, data + at, std::min(idat_size, idat.size() - at));
  png_write_chunk(png, iend_name, nullptr, 0);
  return true;
}

}  // namespace

namespace {

// Makes the whole PNG in memory, then has open put the output in out and
// writes it there.
template <typename Open>
error write_png(const pgm_header& header, std::optional<std::string_view> comment,
                const raster_producer& produce, png_packing packing, Open open) {
  // The memory comes first, then the output: running out of memory must
  // not cost the old output. Everything is made before the output opens.
  std::string text;
  if (comment) {
    // A text chunk holds Latin-1 without control characters but newlines.
    for (char c : *comment) text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  const std::string idat = deflate_image(header, produce, packing);
  pixel_buffer& buffer = kept_buffer(kept.output, write_buffer_size);
  write_structs s;
  file_output sink{{}, nullptr, buffer.data(), 0};
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.note, note_error, ignore_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (idat.empty() || buffer.empty() || s.info == nullptr) return out_of_memory();

  std::optional<output_file> opened;
  open(opened);
  output_file& out = *opened;
  if (out.failure()) return out.failure();
  sink.out = &out;
  png_set_write_fn(s.png, &sink, write_to_output, flush_output);
  if (!write_all(s.png, s.info, header, comment ? text.c_str() : nullptr, idat)) {
    // The output has said what failed, or libpng has (out of memory).
    if (out.failure()) return out.failure();
    return error(error_kind::write,
                 std::string("Unable to write file (") + sink.note.message + ")");
  }
  if (sink.used != 0) out.write(sink.buffer, sink.used);
  out.commit();
  return out.failure();
}

}  // namespace

error try_write_png(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing) {
  return write_png(header, comment, produce, packing,
                   [&](std::optional<output_file>& out) { out.emplace(path); });
}

error try_write_png(int fd, const std::string& name, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing) {
  return write_png(header, comment, produce, packing,
                   [&](std::optional<output_file>& out) { out.emplace(fd, name); });
}
