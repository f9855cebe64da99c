#include "pgm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fail.h"
#include "mapped_input.h"
#include "output_file.h"

// ---------------------------------------------------------------------------
// Header grammar

namespace {

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Why the data ended: a read error, or simply the end of the file.
error ended(const byte_source& in) {
  return in.failed() ? error(error_kind::read, "Unable to read file")
                     : error(error_kind::truncated, "Truncated header");
}

// Skips a comment from its "#" up to its end (LF or CR, which stays unread).
bool skip_comment(byte_source& in) {
  for (int c = in.peek(); c != '\n' && c != '\r'; c = in.peek()) {
    if (c < 0) return false;
    in.next();
  }
  return true;
}

// Skips white space and comments up to the next field. Counts the newlines
// passed in line. False when the data ends first.
bool skip_separators(byte_source& in, int& line) {
  for (;;) {
    const int c = in.peek();
    if (c < 0) return false;
    if (c == '#') {
      if (!skip_comment(in)) return false;
    } else if (is_space(c)) {
      in.next();
      if (c == '\n') ++line;
    } else {
      return true;
    }
  }
}

// One decimal field, with an optional sign ("+4" reads as 4, as a %d scan
// would). The digits as written are kept (up to a point) for the message
// when the value is out of range.
struct field {
  std::int64_t value = 0;
  bool overflow = false;
  std::string text;
};

constexpr std::size_t shown_digits = 24;

error malformed(const char* name) {
  return error(error_kind::malformed, std::string("Malformed header at the ") + name);
}

error read_field(byte_source& in, const char* name, field& out) {
  int c = in.peek();
  if (c == '+' || c == '-') {
    out.text.push_back(static_cast<char>(in.next()));
    c = in.peek();
  }
  if (!is_digit(c)) return c < 0 ? ended(in) : malformed(name);
  while (is_digit(c)) {
    in.next();
    const std::int64_t next = out.value * 10 + (c - '0');
    if (out.overflow || next > max_dimension)
      out.overflow = true;
    else
      out.value = next;
    if (out.text.size() < shown_digits) {
      out.text.push_back(static_cast<char>(c));
    } else if (out.text.size() == shown_digits) {
      out.text += "...";
    }
    c = in.peek();
  }
  if (out.text[0] == '-') out.value = -out.value;
  // A number ends at white space or a comment.
  if (c >= 0 && !is_space(c) && c != '#') return malformed(name);
  return {};
}

error out_of_range(error_kind kind, const char* what, const field& f, std::int64_t limit) {
  return error(kind, std::string(what) + " " + f.text + " (1 to " + std::to_string(limit) + ")");
}

error check_dimension(const field& f, const char* name, int& out) {
  if (f.overflow || f.value < 1 || f.value > max_dimension)
    return out_of_range(error_kind::malformed, (std::string("Invalid ") + name).c_str(), f,
                        max_dimension);
  out = static_cast<int>(f.value);
  return {};
}

// The rest of a size line after its maxval: blanks, a comment, then the
// newline (CR LF too). Anything else would be read as samples by some
// programs and skipped by others, so it is refused.
error skip_to_end_of_size_line(byte_source& in) {
  for (;;) {
    int c = in.next();
    if (c < 0) return ended(in);
    if (c == '\n') return {};
    if (c == '#') {
      if (!skip_comment(in)) return ended(in);
      c = in.next();
      if (c == '\n') return {};
    }
    if (c == '\r') {
      c = in.next();
      if (c == '\n') return {};
      return c < 0 ? ended(in) : malformed("maxval");
    }
    if (!is_blank(c)) return malformed("maxval");
  }
}

}  // namespace

error parse_pgm_header(byte_source& in, pgm_header& header, int maxval_limit,
                       std::string* maxval_written) {
  const int m0 = in.next();
  const int m1 = in.next();
  const int m2 = in.next();
  if (m0 != 'P' || m1 != '5' || !is_space(m2)) {
    if (in.failed()) return error(error_kind::read, "Unable to read file");
    return m0 == 'P' && m1 == '5' && m2 < 0
               ? error(error_kind::truncated, "Truncated header")
               : error(error_kind::not_format, "Not a binary PGM (P5) file");
  }
  int line = m2 == '\n' ? 1 : 0;

  const char* names[3] = {"width", "height", "maxval"};
  field fields[3];
  int lines[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!skip_separators(in, line)) return ended(in);
    lines[i] = line;
    if (error e = read_field(in, names[i], fields[i])) return e;
  }

  if (error e = check_dimension(fields[0], "width", header.width)) return e;
  if (error e = check_dimension(fields[1], "height", header.height)) return e;
  const field& maxval = fields[2];
  if (maxval.overflow || maxval.value < 1 || maxval.value > maxval_limit) {
    // Kept for the caller, who may say more of a maxval above its limit.
    if (!maxval.overflow && maxval.value > 0) header.maxval = static_cast<int>(maxval.value);
    if (maxval_written != nullptr) *maxval_written = maxval.text;
    return out_of_range(error_kind::unsupported, "Unsupported maxval", maxval, maxval_limit);
  }
  header.maxval = static_cast<int>(maxval.value);

  // All three numbers on one size line: the raster starts after its newline.
  if (lines[0] > 0 && lines[0] == lines[2]) return skip_to_end_of_size_line(in);
  // Otherwise exactly one white-space byte separates maxval from the raster.
  const int c = in.next();
  if (c < 0) return ended(in);
  if (!is_space(c)) return malformed("maxval");
  return {};
}

bool shapes_agree(const pgm_header& a, const pgm_header& b) {
  return a.width == b.width && a.height == b.height;
}

bool images_agree(const pgm_header& a, const pgm_header& b) {
  return shapes_agree(a, b) && a.maxval == b.maxval;
}

std::optional<std::size_t> sample_count(const pgm_header& header) {
  if (header.width < 1 || header.height < 1) return std::nullopt;
  const auto width = static_cast<std::size_t>(header.width);
  const auto height = static_cast<std::size_t>(header.height);
  if (width > SIZE_MAX / height) return std::nullopt;
  return width * height;
}

std::optional<std::size_t> raster_size(const pgm_header& header) {
  const std::optional<std::size_t> count = sample_count(header);
  const std::size_t bytes = sample_bytes(header);
  if (!count || *count > SIZE_MAX / bytes) return std::nullopt;
  return *count * bytes;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Inputs of unknown length (pipes) are read in chunks that start here and
// double up to the size the header claims, so a false claim costs nothing.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

}  // namespace

namespace {

// Reads the image at fd's offset through in, which has taken nothing yet;
// a descriptor of the caller's (own is false) is left just after the image.
error read_from(int fd, byte_source& in, const std::string& name, pgm_image& image,
                std::size_t map_from, bool own, int maxval_limit,
                std::string* maxval_written = nullptr) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return error(error_kind::read, "Unable to read file");
  // Where this image starts: standard input may be a file read part way,
  // and in may have read ahead. A file that cannot tell its offset is read
  // as a pipe is.
  off_t start = !S_ISREG(info.st_mode) ? -1 : own ? 0 : ::lseek(fd, 0, SEEK_CUR);
  if (start > 0) start -= static_cast<off_t>(in.buffered());
  image.header = pgm_header();
  if (error e = parse_pgm_header(in, image.header, maxval_limit, maxval_written)) return e;
  const std::optional<std::size_t> count = raster_size(image.header);
  if (!count) return error(error_kind::too_large, "Image too large");
  const std::size_t n = *count;  // bytes

  std::size_t got = 0;
  if (start >= 0) {
    // What is left of the file bounds the raster before anything is
    // allocated or mapped.
    const auto raster = static_cast<std::uintmax_t>(start) + in.offset();
    const auto length = static_cast<std::uintmax_t>(info.st_size);
    if (length < raster || length - raster < n)
      return error(error_kind::truncated, "Truncated image data");
    const auto end = static_cast<off_t>(raster + n);
#ifdef GRAY_EXACT_BUFFERS
    map_from = SIZE_MAX;  // valgrind sees overruns only in buffers of the exact size
#endif
    // Large enough to pay: the raster is read where it lies, never copied.
    // The caller's descriptor is left just after the image, or the image
    // is not read: the next one would start in the wrong place.
    if (n >= map_from && map_input(image.pixels, fd, static_cast<off_t>(raster), n, name, true)) {
      if (!own && ::lseek(fd, end, SEEK_SET) != end)
        return error(error_kind::read, "Unable to read file");
      return {};
    }
    if (!resize_pixels(image.pixels, n))
      return error(error_kind::memory, "Not enough memory for the image");
    got = in.read(image.pixels.data(), n);
    // The buffer may have read past the image.
    if (got == n && !own && ::lseek(fd, end, SEEK_SET) != end)
      return error(error_kind::read, "Unable to read file");
  } else {
    if (!resize_pixels(image.pixels, std::min(n, first_chunk)))
      return error(error_kind::memory, "Not enough memory for the image");
    for (std::size_t chunk = std::min(n, first_chunk);; chunk = std::min(n, chunk * 2)) {
      if (!grow_pixels(image.pixels, chunk))
        return error(error_kind::memory, "Not enough memory for the image");
      got += in.read(image.pixels.data() + got, chunk - got);
      if (got < chunk || chunk == n) break;
    }
  }
  if (in.failed()) return error(error_kind::read, "Unable to read file");
  if (got < n) return error(error_kind::truncated, "Truncated image data");
  return {};
}

}  // namespace

error try_read_pgm(int fd, const std::string& name, pgm_image& image, std::size_t map_from) {
  byte_source in(fd);
  return read_from(fd, in, name, image, map_from, false, max_maxval);
}

error try_read_pgm(int fd, byte_source& in, const std::string& name, pgm_image& image,
                   std::size_t map_from, int maxval_limit, std::string* maxval_written) {
  return read_from(fd, in, name, image, map_from, false, maxval_limit, maxval_written);
}

error try_read_pgm(const std::string& path, pgm_image& image, std::size_t map_from) {
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return error(error_kind::open, "Unable to open file");
  byte_source in(file.get());
  return read_from(file.get(), in, path, image, map_from, true, max_maxval);
}

pgm_image read_pgm(int fd, const std::string& name) {
  pgm_image image;
  if (const error e = try_read_pgm(fd, name, image)) fail(e.what(), name);
  return image;
}

pgm_image read_pgm(const std::string& path) {
  pgm_image image;
  if (const error e = try_read_pgm(path, image)) fail(e.what(), path);
  return image;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Small enough to stay in the cache between being made and being written.
constexpr std::size_t chunk_size = std::size_t{256} << 10;

std::string pgm_head(const pgm_header& header, std::optional<std::string_view> comment) {
  std::string head = "P5\n";
  if (comment) {
    head.push_back('#');
    for (char c : *comment) head.push_back(c == '\n' || c == '\r' ? ' ' : c);
    head.push_back('\n');
  }
  return head + std::to_string(header.width) + ' ' + std::to_string(header.height) + '\n' +
         std::to_string(header.maxval) + '\n';
}

// The memory comes first, then the output: running out of memory must not
// cost the old output.
template <typename Open>
error write_chunked(const pgm_header& header, std::optional<std::string_view> comment,
                    const raster_producer& produce, Open open) {
  const std::size_t n = raster_size(header).value_or(0);  // bytes
  const std::size_t width = sample_bytes(header);
  std::string head = pgm_head(header, comment);
  // A small image needs no more than its own size.
  pixel_buffer chunk = allocate_pixels(std::min(chunk_size, n + head.size()));
  if (chunk.empty()) return error(error_kind::memory, "Not enough memory for the image");
  output_file out = open();
  // Every chunk after the first starts on a chunk boundary of the file, so
  // that the page-aligned buffer and the page cache line up: copying
  // between the two at different offsets within a page takes half as long
  // again. (Two-byte samples after a header of odd length are one byte off.)
  std::size_t count = std::min(n, (chunk_size - head.size() % chunk_size) / width * width);
  for (std::size_t first = 0; first < n && out.error().empty();
       first += count, count = std::min(chunk_size, n - first)) {
    produce(first / width, count / width, chunk.data());
    out.write(head, chunk.data(), count);
    head.clear();
  }
  out.commit();
  return out.failure();
}

}  // namespace

error try_write_pgm(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce) {
  return write_chunked(header, comment, produce, [&] { return output_file(path); });
}

void write_pgm(const std::string& path, const pgm_header& header,
               std::optional<std::string_view> comment, const raster_producer& produce) {
  if (const error e = try_write_pgm(path, header, comment, produce)) fail(e.what(), path);
}

error try_write_pgm(int fd, const std::string& name, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce) {
  return write_chunked(header, comment, produce, [&] { return output_file(fd, name); });
}

void write_pgm(int fd, const std::string& name, const pgm_header& header,
               std::optional<std::string_view> comment, const raster_producer& produce) {
  if (const error e = try_write_pgm(fd, name, header, comment, produce)) fail(e.what(), name);
}

void write_pgm(const std::string& path, const pgm_header& header, const unsigned char* pixels,
               std::optional<std::string_view> comment) {
  write_pgm(path, header, comment,
            [pixels, width = sample_bytes(header)](std::size_t first, std::size_t count,
                                                   unsigned char* out) {
              std::memcpy(out, pixels + first * width, count * width);
            });
}
