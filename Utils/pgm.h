// Binary PGM (P5) images: the one reader and writer that every tool of the
// suite links, the suite's exit statuses, and its error-and-exit helper.
//
// Accepted input: "P5", white space, then width, height and maxval as
// decimal numbers separated by white space and "#" comments, then the
// raster of width x height bytes. When width, height and maxval stand
// together on one line after the magic line, the raster starts after that
// line's newline; otherwise exactly one white-space byte follows maxval.
// Written output: "P5\n", an optional "#comment\n", "W H\nM\n", the raster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of every tool.
enum exit_status : int {
  status_ok = 0,       // done (graydelta: the images are identical)
  status_differ = 1,   // graydelta only: output written, the images differ
  status_trouble = 2,  // bad arguments, refused input, images that do not agree, write failure
};

// Prints "WHAT: NAME" on standard error and ends the process with
// status_trouble. Fuzzing builds throw tool_exit instead, so that a run
// can go on after a refusal.
[[noreturn]] void fail(std::string_view what, std::string_view name);

struct tool_exit {
  int status;
};

// Samples owned by one image: width x height bytes, row-major, no padding.
// The memory comes from an anonymous mapping (large buffers ask for huge
// pages), so it starts zero-filled. Checking builds (PGM_EXACT_BUFFERS)
// take exactly size bytes from the heap instead, so that memory checkers
// see any access past the end.
class pixel_buffer {
 public:
  pixel_buffer() = default;
  // An empty buffer when the memory cannot be had.
  static pixel_buffer allocate(std::size_t size);
  pixel_buffer(pixel_buffer&& other) noexcept;
  pixel_buffer& operator=(pixel_buffer&& other) noexcept;
  pixel_buffer(const pixel_buffer&) = delete;
  pixel_buffer& operator=(const pixel_buffer&) = delete;
  ~pixel_buffer();

  // Grows to at least new_size, keeping the content; false when out of memory.
  bool grow(std::size_t new_size);
  void reset();

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  std::unique_ptr<unsigned char[]> exact_;
};

// A buffer of size samples for the image named name, or a refusal when
// the memory cannot be had.
pixel_buffer new_pixels(std::size_t size, std::string_view name);

// The largest width, height and maxval that a header may carry.
constexpr std::int64_t max_dimension = 2147483647;
constexpr int max_maxval = 255;

struct pgm_header {
  int width = 0;
  int height = 0;
  int maxval = 0;
};

// Reads bytes from a file descriptor through a buffer, or from bytes
// already in memory (fd < 0).
class byte_source {
 public:
  explicit byte_source(int fd);
  byte_source(const unsigned char* data, std::size_t size);

  // The next byte, or -1 at the end of the data or on a read error.
  int next() { return pos_ < end_ || refill() ? *pos_++ : -1; }
  int peek() { return pos_ < end_ || refill() ? *pos_ : -1; }
  // Moves up to size buffered or fresh bytes to dest; returns how many.
  std::size_t read(unsigned char* dest, std::size_t size);
  bool failed() const { return failed_; }
  std::size_t offset() const { return consumed_ + static_cast<std::size_t>(pos_ - begin_); }

 private:
  bool refill();

  int fd_;
  std::vector<unsigned char> storage_;
  const unsigned char* begin_;
  const unsigned char* pos_;
  const unsigned char* end_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
};

// Parses the header up to the first raster byte. Returns an empty string on
// success, else what is wrong ("Truncated header", ...), to be followed by
// the file's name.
std::string parse_pgm_header(byte_source& in, pgm_header& header);

// width x height, or nullopt when it does not fit std::size_t.
std::optional<std::size_t> sample_count(const pgm_header& header);

struct pgm_image {
  int width = 0;
  int height = 0;
  int maxval = 0;
  pixel_buffer pixels;

  std::size_t samples() const { return pixels.size(); }
};

// Reads a whole image, or refuses the file with a message and
// status_trouble.
pgm_image read_pgm(const std::string& path);

// Writes a binary PGM, replacing an existing file. A comment, when given,
// stands on its own line after the magic line; CR and LF in it become
// spaces. Any failure is reported and the partial file removed.
void write_pgm(const std::string& path, const unsigned char* pixels, int width, int height,
               int maxval, std::optional<std::string_view> comment = std::nullopt);

// Fills out with the count samples that start at sample first.
using raster_producer =
    std::function<void(std::size_t first, std::size_t count, unsigned char* out)>;

// The same, with the raster made chunk by chunk as it is written, so that
// no buffer of the whole output is needed: each chunk is written while it
// is still in the cache.
void write_pgm(const std::string& path, int width, int height, int maxval,
               std::optional<std::string_view> comment, const raster_producer& produce);

// A new output file, opened like fopen's "w": created or emptied of its
// old content. Every write and the close are checked; on a failure the
// partial file is removed, the failure reported and the process ended.
class output_file {
 public:
  explicit output_file(std::string path);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  void write(const void* data, std::size_t size);
  // Writes head, then data, in as few system calls as the kernel allows.
  void write(std::string_view head, const void* data, std::size_t size);
  void close();

 private:
  void discard();
  [[noreturn]] void abandon();

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;       // a regular file, not a device
  bool direct_ = false;        // path names the file itself, not a link to it
  std::uint64_t kept_ = 0;     // bytes of the old content left at the open
  std::uint64_t written_ = 0;  // bytes written since
};

// Width, height and maxval all equal (graydelta, grayminus).
bool images_agree(const pgm_image& a, const pgm_image& b);
// Width and height equal; maxval may differ (graymax, graymaskmax).
bool shapes_agree(const pgm_image& a, const pgm_image& b);

// The report for images that cannot be combined: the heading, then the two
// paths, widths, heights and maxvals, on standard output.
void print_mismatch(std::string_view heading, const std::string& first, const std::string& second,
                    const pgm_image& a, const pgm_image& b);

struct pgm_pair {
  pgm_image a;
  pgm_image b;
};

// Reads the two inputs of a two-image tool, first then second. When they
// do not agree (images_agree or shapes_agree), prints the report under
// heading and ends the process with status_trouble.
pgm_pair read_pgm_pair(const std::string& first, const std::string& second,
                       bool (*agree)(const pgm_image&, const pgm_image&), std::string_view heading);

// The usage text of the two-image tools, on standard output.
void print_usage(std::string_view tool, std::string_view output, std::string_view what);
