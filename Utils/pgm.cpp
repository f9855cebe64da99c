#include "pgm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

[[noreturn]] void stop(int status) {
#ifdef PGM_FAIL_THROWS
  std::fflush(stdout);
  throw tool_exit{status};
#else
  std::exit(status);
#endif
}

}  // namespace

void fail(std::string_view what, std::string_view name) {
  std::string line;
  line.reserve(what.size() + name.size() + 3);
  line.append(what).append(": ").append(name).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  stop(status_trouble);
}

// ---------------------------------------------------------------------------
// Pixel buffers

namespace {

constexpr std::size_t page_size = 4096;
constexpr std::size_t huge_page_size = std::size_t{2} << 20;
// From a megabyte up, one huge page costs less than the faults of 256
// small ones; below, it would be mostly waste.
constexpr std::size_t huge_page_threshold = std::size_t{1} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) {
  return size > SIZE_MAX - unit ? 0 : (size + unit - 1) / unit * unit;
}

}  // namespace

pixel_buffer pixel_buffer::allocate(std::size_t size) {
  pixel_buffer buffer;
  if (size == 0) return buffer;
#ifdef PGM_EXACT_BUFFERS
  try {
    buffer.exact_ = std::make_unique<unsigned char[]>(size);
  } catch (const std::bad_alloc&) {
    return buffer;
  }
  buffer.data_ = buffer.exact_.get();
  buffer.size_ = buffer.mapped_ = size;
  return buffer;
#endif
  const bool huge = size >= huge_page_threshold;
  const std::size_t mapped = round_up(size, huge ? huge_page_size : page_size);
  if (mapped == 0) return buffer;
  // Huge pages need an aligned start: map one extra huge page and trim.
  const std::size_t slack = huge ? huge_page_size : 0;
  if (mapped > SIZE_MAX - slack) return buffer;
  void* raw =
      ::mmap(nullptr, mapped + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return buffer;
  auto* start = static_cast<unsigned char*>(raw);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (huge_page_size - address % huge_page_size) % huge_page_size;
    if (head != 0) ::munmap(start, head);
    if (slack - head != 0) ::munmap(start + head + mapped, slack - head);
    start += head;
    ::madvise(start, mapped, MADV_HUGEPAGE);
  }
  buffer.data_ = start;
  buffer.size_ = size;
  buffer.mapped_ = mapped;
  return buffer;
}

pixel_buffer new_pixels(std::size_t size, std::string_view name) {
  pixel_buffer buffer = pixel_buffer::allocate(size);
  if (buffer.empty()) fail("Not enough memory for the image", name);
  return buffer;
}

pixel_buffer::pixel_buffer(pixel_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      exact_(std::move(other.exact_)) {}

pixel_buffer& pixel_buffer::operator=(pixel_buffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    exact_ = std::move(other.exact_);
  }
  return *this;
}

pixel_buffer::~pixel_buffer() {
  reset();
}

void pixel_buffer::reset() {
  if (exact_)
    exact_.reset();
  else if (data_ != nullptr)
    ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool pixel_buffer::grow(std::size_t new_size) {
  if (data_ == nullptr) {
    *this = allocate(new_size);
    return !empty();
  }
  if (exact_ && new_size > size_) {
    pixel_buffer bigger = allocate(new_size);
    if (bigger.empty()) return false;
    std::memcpy(bigger.data_, data_, size_);
    *this = std::move(bigger);
    return true;
  }
  if (new_size > mapped_) {
    const std::size_t mapped = round_up(new_size, page_size);
    if (mapped == 0) return false;
    void* moved = ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(moved);
    mapped_ = mapped;
  }
  size_ = std::max(size_, new_size);
  return true;
}

// ---------------------------------------------------------------------------
// Buffered input

namespace {

constexpr std::size_t source_buffer_size = std::size_t{64} << 10;

// read(2) that retries after a signal; -1 on an error.
ssize_t read_some(int fd, unsigned char* dest, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, dest, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

byte_source::byte_source(int fd)
    : fd_(fd), storage_(source_buffer_size), begin_(storage_.data()), pos_(begin_), end_(begin_) {}

byte_source::byte_source(const unsigned char* data, std::size_t size)
    : fd_(-1), begin_(data), pos_(data), end_(data + size) {}

bool byte_source::refill() {
  if (fd_ < 0 || failed_) return false;
  consumed_ += static_cast<std::size_t>(end_ - begin_);
  pos_ = end_ = begin_;
  const ssize_t got = read_some(fd_, storage_.data(), storage_.size());
  if (got < 0) failed_ = true;
  if (got <= 0) return false;
  end_ = begin_ + got;
  return true;
}

std::size_t byte_source::read(unsigned char* dest, std::size_t size) {
  std::size_t done = std::min(size, static_cast<std::size_t>(end_ - pos_));
  if (done != 0) std::memcpy(dest, pos_, done);
  pos_ += done;
  if (fd_ < 0) return done;
  while (done < size && !failed_) {
    const ssize_t got = read_some(fd_, dest + done, size - done);
    if (got < 0) failed_ = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    consumed_ += static_cast<std::size_t>(got);
  }
  return done;
}

// ---------------------------------------------------------------------------
// Header grammar

namespace {

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Why the data ended: a read error, or simply the end of the file.
std::string ended(const byte_source& in) {
  return in.failed() ? "Unable to read file" : "Truncated header";
}

// Skips white space and comments up to the next field. Counts the newlines
// passed in line. False when the data ends first.
bool skip_separators(byte_source& in, int& line) {
  for (;;) {
    int c = in.peek();
    if (c < 0) return false;
    if (c == '#') {
      do {
        c = in.next();
        if (c < 0) return false;
      } while (c != '\n' && c != '\r');
    } else if (is_space(c)) {
      in.next();
    } else {
      return true;
    }
    if (c == '\n') ++line;
  }
}

// One decimal field, with an optional sign. The digits as written are kept
// (up to a point) for the message when the value is out of range.
struct field {
  std::int64_t value = 0;
  bool overflow = false;
  std::string text;
};

constexpr std::size_t shown_digits = 24;

std::string read_field(byte_source& in, const char* name, field& out) {
  int c = in.peek();
  if (c == '+' || c == '-') {
    out.text.push_back(static_cast<char>(in.next()));
    c = in.peek();
  }
  if (!is_digit(c)) return c < 0 ? ended(in) : std::string("Malformed header at the ") + name;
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
  if (c >= 0 && !is_space(c) && c != '#') return std::string("Malformed header at the ") + name;
  return {};
}

std::string check_dimension(const field& f, const char* name, int& out) {
  if (f.overflow || f.value < 1 || f.value > max_dimension)
    return std::string("Invalid ") + name + " " + f.text + " (1 to 2147483647)";
  out = static_cast<int>(f.value);
  return {};
}

}  // namespace

std::string parse_pgm_header(byte_source& in, pgm_header& header) {
  const int m0 = in.next();
  const int m1 = in.next();
  const int m2 = in.next();
  if (m0 != 'P' || m1 != '5' || !is_space(m2)) {
    if (in.failed()) return "Unable to read file";
    return m0 == 'P' && m1 == '5' && m2 < 0 ? "Truncated header" : "Not a binary PGM (P5) file";
  }
  int line = m2 == '\n' ? 1 : 0;

  const char* names[3] = {"width", "height", "maxval"};
  field fields[3];
  int lines[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!skip_separators(in, line)) return ended(in);
    lines[i] = line;
    std::string error = read_field(in, names[i], fields[i]);
    if (!error.empty()) return error;
  }

  std::string error = check_dimension(fields[0], "width", header.width);
  if (error.empty()) error = check_dimension(fields[1], "height", header.height);
  if (!error.empty()) return error;
  const field& maxval = fields[2];
  if (maxval.overflow || maxval.value < 1 || maxval.value > max_maxval)
    return "Unsupported maxval " + maxval.text + " (1 to 255)";
  header.maxval = static_cast<int>(maxval.value);

  if (lines[0] > 0 && lines[0] == lines[2]) {
    // All three numbers on one size line: the raster starts after its newline.
    for (int c = in.next(); c != '\n'; c = in.next())
      if (c < 0) return ended(in);
  } else {
    // Otherwise exactly one white-space byte separates maxval from the raster.
    const int c = in.next();
    if (c < 0) return ended(in);
    if (!is_space(c)) return "Malformed header at the maxval";
  }
  return {};
}

std::optional<std::size_t> sample_count(const pgm_header& header) {
  if (header.width < 1 || header.height < 1) return std::nullopt;
  const auto width = static_cast<std::size_t>(header.width);
  const auto height = static_cast<std::size_t>(header.height);
  if (width > SIZE_MAX / height) return std::nullopt;
  return width * height;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Inputs of unknown length (pipes) are read in chunks that start here and
// double up to the size the header claims, so a false claim costs nothing.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

}  // namespace

pgm_image read_pgm(const std::string& path) {
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("Unable to open file", path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail("Unable to read file", path);

  byte_source in(file.get());
  pgm_header header;
  const std::string error = parse_pgm_header(in, header);
  if (!error.empty()) fail(error, path);
  const std::optional<std::size_t> count = sample_count(header);
  if (!count) fail("Image too large", path);
  const std::size_t n = *count;

  pgm_image image{header.width, header.height, header.maxval, {}};
  std::size_t got = 0;
  if (S_ISREG(info.st_mode)) {
    // The file's length bounds the raster before anything is allocated.
    const std::size_t offset = in.offset();
    const auto length = static_cast<std::size_t>(info.st_size);
    if (length < offset || length - offset < n) fail("Truncated image data", path);
    image.pixels = new_pixels(n, path);
    got = in.read(image.pixels.data(), n);
  } else {
    for (std::size_t chunk = std::min(n, first_chunk);; chunk = std::min(n, chunk * 2)) {
      if (!image.pixels.grow(chunk)) fail("Not enough memory for the image", path);
      got += in.read(image.pixels.data() + got, chunk - got);
      if (got < chunk || chunk == n) break;
    }
  }
  if (in.failed()) fail("Unable to read file", path);
  if (got < n) fail("Truncated image data", path);
  return image;
}

// ---------------------------------------------------------------------------
// Writing

output_file::output_file(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("Unable to open file", path_);
  struct stat opened {};
  struct stat named {};
  regular_ = ::fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode);
  direct_ = regular_ && ::lstat(path_.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino;
  // The old content goes before anything is written, as with "w", so no
  // failure can leave a file that mixes old and new. One byte of it stays
  // until the first write replaces it: truncating a file to nothing makes
  // ext4 (auto_da_alloc) start writing it back to disk when it is closed,
  // which costs a third of a run on large images.
  if (regular_ && opened.st_size > 0) {
    kept_ = 1;
    if (::ftruncate(fd_, 1) != 0) {
      // Refused like a truncating open: the old file stays as it was.
      ::close(std::exchange(fd_, -1));
      fail("Unable to open file", path_);
    }
  }
}

// Left open only when the run was cut short: drop the partial file.
output_file::~output_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    discard();
  }
}

void output_file::discard() {
  // A file reached through a symbolic link is emptied rather than removed,
  // so the link survives; a device is left alone.
  if (direct_) {
    ::unlink(path_.c_str());
  } else if (regular_ && ::truncate(path_.c_str(), 0) != 0) {
    // Nothing more can be done; the failure is reported all the same.
  }
}

void output_file::abandon() {
  ::close(std::exchange(fd_, -1));
  discard();
  fail("Unable to write file", path_);
}

void output_file::write(const void* data, std::size_t size) {
  write({}, data, size);
}

void output_file::write(std::string_view head, const void* data, std::size_t size) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(data), size}};
  int first = parts[0].iov_len == 0 ? 1 : 0;
  while (first < 2) {
    const ssize_t put = ::writev(fd_, parts + first, 2 - first);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) abandon();
    written_ += static_cast<std::uint64_t>(put);
    auto left = static_cast<std::size_t>(put);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

void output_file::close() {
  if (written_ < kept_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) abandon();
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    discard();
    fail("Unable to write file", path_);
  }
}

namespace {

// Small enough to stay in the cache between being made and being written.
constexpr std::size_t chunk_size = std::size_t{256} << 10;

std::string pgm_head(int width, int height, int maxval, std::optional<std::string_view> comment) {
  std::string head = "P5\n";
  if (comment) {
    head.push_back('#');
    for (char c : *comment) head.push_back(c == '\n' || c == '\r' ? ' ' : c);
    head.push_back('\n');
  }
  return head + std::to_string(width) + ' ' + std::to_string(height) + '\n' +
         std::to_string(maxval) + '\n';
}

}  // namespace

void write_pgm(const std::string& path, int width, int height, int maxval,
               std::optional<std::string_view> comment, const raster_producer& produce) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::string head = pgm_head(width, height, maxval, comment);
  // Every chunk after the first starts on a chunk boundary of the file, so
  // that the page-aligned buffer and the page cache line up: copying
  // between the two at different offsets within a page takes half as long
  // again.
  pixel_buffer chunk = new_pixels(chunk_size, path);
  output_file out(path);
  std::size_t count = std::min(n, chunk_size - head.size() % chunk_size);
  for (std::size_t first = 0; first < n; first += count, count = std::min(chunk_size, n - first)) {
    produce(first, count, chunk.data());
    out.write(head, chunk.data(), count);
    head.clear();
  }
  out.close();
}

void write_pgm(const std::string& path, const unsigned char* pixels, int width, int height,
               int maxval, std::optional<std::string_view> comment) {
  write_pgm(path, width, height, maxval, comment,
            [pixels](std::size_t first, std::size_t count, unsigned char* out) {
              std::memcpy(out, pixels + first, count);
            });
}

// ---------------------------------------------------------------------------
// Checks and texts shared by the two-image tools

bool shapes_agree(const pgm_image& a, const pgm_image& b) {
  return a.width == b.width && a.height == b.height;
}

bool images_agree(const pgm_image& a, const pgm_image& b) {
  return shapes_agree(a, b) && a.maxval == b.maxval;
}

void print_mismatch(std::string_view heading, const std::string& first, const std::string& second,
                    const pgm_image& a, const pgm_image& b) {
  std::printf("%.*s\n", static_cast<int>(heading.size()), heading.data());
  std::printf("image: \t%s\t%s\n", first.c_str(), second.c_str());
  std::printf("width: \t%d\t%d\n", a.width, b.width);
  std::printf("height:\t%d\t%d\n", a.height, b.height);
  std::printf("max:   \t%d\t%d\n", a.maxval, b.maxval);
}

pgm_pair read_pgm_pair(const std::string& first, const std::string& second,
                       bool (*agree)(const pgm_image&, const pgm_image&),
                       std::string_view heading) {
  pgm_pair pair{read_pgm(first), {}};
  pair.b = read_pgm(second);
  if (!agree(pair.a, pair.b)) {
    print_mismatch(heading, first, second, pair.a, pair.b);
    stop(status_trouble);
  }
  return pair;
}

void print_usage(std::string_view tool, std::string_view output, std::string_view what) {
  std::printf(
      "\nExecutable: %.*s images\n"
      "Input: two pgm images of equal dimension\n"
      "Output: pgm file (%.*s) representing %.*s\n",
      static_cast<int>(tool.size()), tool.data(), static_cast<int>(output.size()), output.data(),
      static_cast<int>(what.size()), what.data());
}
