#include "png_io.h"

#include <png.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output_file.h"

// libpng reports an error by a longjmp to the setjmp of the call that led
// to it. Every setjmp here stands in a function of its own whose locals
// are plain values, so the jump skips no destructor; the C++ objects (the
// buffers, the output, the libpng structures' owners) live in the callers.

namespace {

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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

// libpng's word for an IEND before any IDAT, in plain words.
void say_no_image_data(error_note& note) {
  if (std::strcmp(note.message, "IEND: out of place") == 0)
    std::snprintf(note.message, sizeof note.message, "no image data");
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

std::string damaged(const memory_input& in) {
  if (in.cut) return "Truncated PNG file";
  return std::string("Damaged PNG file (") + in.note.message + ")";
}

}  // namespace

error try_read_png(const unsigned char* data, std::size_t size, pgm_header& header,
                   pixel_buffer& pixels) {
  header = pgm_header();
  memory_input in{{}, data, size, 0, false};
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0)
    return size < 8 && png_sig_cmp(data, 0, size) == 0 ? "Truncated PNG file" : "Not a PNG file";
  read_structs s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in.note, note_error, ignore_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return "Not enough memory for the image";
  png_set_read_fn(s.png, &in, read_from_memory);
  // Width and height as large as a PGM's; the ancillary chunks, which
  // nothing here uses, skipped unread (their CRCs still checked: a damaged
  // file is refused whole), and no chunk buffer beyond 1 MiB.
  png_set_user_limits(s.png, static_cast<png_uint_32>(max_dimension),
                      static_cast<png_uint_32>(max_dimension));
  png_set_chunk_cache_max(s.png, 128);
  png_set_chunk_malloc_max(s.png, png_alloc_size_t{1} << 20);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_crc_action(s.png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  if (!read_info(s.png, s.info)) {
    say_no_image_data(in.note);
    return damaged(in);
  }

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (colour != PNG_COLOR_TYPE_GRAY)
    return "Not a greyscale image (PNG colour type " + std::to_string(colour) + ", " +
           colour_name(colour) + ")";
  // The compressed data, less than the file, cannot make more than this;
  // width x height < 2^62, so neither side overflows.
  const std::uint64_t claimed = std::uint64_t{width} * height / 8 * static_cast<unsigned>(depth);
  if (claimed / deflate_expansion > size) return "Truncated image data";

  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  header.maxval = depth == 16 ? 65535 : (1 << depth) - 1;
  const std::size_t row_bytes = std::size_t{width} * (depth == 16 ? 2 : 1);
  if (!resize_pixels(pixels, row_bytes * height)) return "Not enough memory for the image";
  if (depth < 8) png_set_packing(s.png);  // a sample a byte, as stored
  if (depth == 16 && little_endian) png_set_swap(s.png);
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
constexpr std::size_t idat_size = std::size_t{64} << 10;
// Rows are made in bands of about this many bytes.
constexpr std::size_t band_size = std::size_t{256} << 10;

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

struct write_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  write_structs(const write_structs&) = delete;
  write_structs& operator=(const write_structs&) = delete;
  write_structs() = default;
  ~write_structs() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

struct image_to_write {
  const pgm_header* header;
  const char* comment;  // nullptr: none
  const raster_producer* produce;
  unsigned char* band;
  std::size_t band_rows;
};

bool write_all(png_structp png, png_infop info, const image_to_write& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  const auto width = static_cast<std::size_t>(image.header->width);
  const auto height = static_cast<std::size_t>(image.header->height);
  const bool wide = image.header->maxval > 255;
  const std::size_t row_bytes = width * (wide ? 2 : 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               wide ? 16 : 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (image.comment != nullptr) {
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>(image.comment);
    png_set_text(png, info, &text, 1);
  }
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_buffer_size(png, idat_size);
  png_write_info(png, info);
  if (wide && little_endian) png_set_swap(png);
  for (std::size_t y = 0; y < height; y += image.band_rows) {
    const std::size_t rows = std::min(image.band_rows, height - y);
    (*image.produce)(y * width, rows * width, image.band);
    for (std::size_t r = 0; r < rows; ++r) png_write_row(png, image.band + r * row_bytes);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

error try_write_png(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce) {
  const std::size_t row_bytes =
      static_cast<std::size_t>(header.width) * (header.maxval > 255 ? 2 : 1);
  const std::size_t band_rows = std::min(static_cast<std::size_t>(header.height),
                                         std::max<std::size_t>(1, band_size / row_bytes));
  // The memory comes first, then the output: running out of memory must
  // not cost the old output.
  pixel_buffer band = allocate_pixels(band_rows * row_bytes);
  pixel_buffer buffer = allocate_pixels(write_buffer_size);
  std::string text;
  if (comment) {
    // A text chunk holds Latin-1 without control characters but newlines.
    for (char c : *comment) text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  write_structs s;
  file_output sink{{}, nullptr, buffer.data(), 0};
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.note, note_error, ignore_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (band.empty() || buffer.empty() || s.info == nullptr) return "Not enough memory for the image";

  output_file out(path);
  if (!out.error().empty()) return out.error();
  sink.out = &out;
  png_set_write_fn(s.png, &sink, write_to_output, flush_output);
  const image_to_write image{&header, comment ? text.c_str() : nullptr, &produce, band.data(),
                             band_rows};
  if (!write_all(s.png, s.info, image)) {
    // The output has said what failed, or libpng has (out of memory).
    if (!out.error().empty()) return out.error();
    return std::string("Unable to write file (") + sink.note.message + ")";
  }
  if (sink.used != 0) out.write(sink.buffer, sink.used);
  out.commit();
  return out.error();
}
