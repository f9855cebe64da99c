// Files and memory: the layer between the PGM format and the operating
// system. Descriptors and buffers are owned here (RAII), every read is
// bounded, and an output appears at its name whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An open file descriptor, closed when it goes.
class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor();

  int get() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Samples owned by one image: size bytes, row-major, no padding.
//
// The memory is an anonymous mapping, zero-filled by the kernel; from a
// megabyte up it is aligned for huge pages, where one fault costs less than
// the 512 that small pages would take. Checking builds (GRAY_EXACT_BUFFERS)
// take exactly size bytes from the heap instead, so that valgrind and ASan
// see any access past the end. A buffer made by map_pixels is a read-only
// view of a file's raster instead.
class pixel_buffer {
 public:
  pixel_buffer() = default;
  pixel_buffer(pixel_buffer&& other) noexcept;
  pixel_buffer& operator=(pixel_buffer&& other) noexcept;
  pixel_buffer(const pixel_buffer&) = delete;
  pixel_buffer& operator=(const pixel_buffer&) = delete;
  ~pixel_buffer();

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  friend pixel_buffer allocate_pixels(std::size_t);
  friend bool grow_pixels(pixel_buffer&, std::size_t);
  friend bool resize_pixels(pixel_buffer&, std::size_t);
  friend bool map_pixels(pixel_buffer&, int, std::size_t, const std::string&);
  friend void pixel_view(pixel_buffer&, std::size_t, std::size_t);
  void release();

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // room in an anonymous mapping
  std::unique_ptr<unsigned char[]> exact_;
  unsigned char* file_ = nullptr;  // a file mapped whole, and its length
  std::size_t file_length_ = 0;
  int watch_ = -1;  // its entry in the list the SIGBUS handler reads
};

// A buffer of size samples, or an empty one when the memory cannot be had.
pixel_buffer allocate_pixels(std::size_t size);
// Grows buffer to at least size, keeping its content; false when out of memory.
bool grow_pixels(pixel_buffer& buffer, std::size_t size);
// Makes buffer hold exactly size samples of any content, in its own memory
// when that is large enough (a program reading many images reuses one
// buffer, and so its pages); false when out of memory.
bool resize_pixels(pixel_buffer& buffer, std::size_t size);

// Maps the whole regular file fd, of length bytes, read-only into buffer,
// with its pages read in (the raster is then a view at an offset in it:
// see pixel_view). A file cut short by another process while it is mapped
// would raise SIGBUS on the next read of a page past its new end; here
// that ends the run with "Input changed while being read: NAME" and status
// 2, with no output replaced. False when it cannot be mapped (read it
// instead).
bool map_pixels(pixel_buffer& buffer, int fd, std::size_t length, const std::string& name);
// Narrows a mapped buffer to count samples from offset (offset + count
// within the file).
void pixel_view(pixel_buffer& buffer, std::size_t offset, std::size_t count);

// Reads bytes from a file descriptor through a small buffer, or from bytes
// already in memory (fd < 0). The buffer holds a header with the usual
// comments in one read and is not zero-filled; what follows the header
// goes straight to its destination.
class byte_source {
 public:
  explicit byte_source(int fd);
  byte_source(const unsigned char* data, std::size_t size);
  byte_source(const byte_source&) = delete;
  byte_source& operator=(const byte_source&) = delete;

  // The next byte, or -1 at the end of the data or on a read error.
  int next() { return pos_ < end_ || refill() ? *pos_++ : -1; }
  int peek() { return pos_ < end_ || refill() ? *pos_ : -1; }
  // Moves up to size buffered or fresh bytes to dest; returns how many.
  std::size_t read(unsigned char* dest, std::size_t size);
  bool failed() const { return failed_; }
  std::size_t offset() const { return consumed_ + static_cast<std::size_t>(pos_ - begin_); }
  // Bytes read from the descriptor but not yet taken.
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - pos_); }

 private:
  bool refill();

  int fd_;
  std::unique_ptr<unsigned char[]> storage_;
  const unsigned char* begin_;
  const unsigned char* pos_;
  const unsigned char* end_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
};

// A new output for path, replacing any file there only when it is complete.
//
// The content goes to a file with no name yet (O_TMPFILE), in the
// directory of the file it replaces, and is linked at the name by commit().
// Until then the name keeps its old file whole; a run that ends any other
// way, even by SIGKILL, leaves nothing behind. Where the filesystem has no
// O_TMPFILE, a hidden temporary ".NAME.XXXXXX" takes its place, removed on
// SIGTERM, SIGINT and SIGHUP, and renamed over the name at the end.
//
// What fopen(path, "w") would keep is kept: the old file's permission bits
// (and owner, where that may be set); a symbolic link, whose target gets the
// new file; a FIFO or device, written in place as a stream. Where the
// directory takes no new name but the old file may be written, it is
// written in place. A hard-linked file gets a new file at this name; its
// other names keep the old content.
//
// On any failure the old file stays as it was, nothing more is written,
// and error() says what happened ("Unable to open file", "Unable to write
// file"), to be followed by the name.
class output_file {
 public:
  explicit output_file(std::string path);
  // Standard output (or another open descriptor), written as a stream; name
  // is what messages call it.
  output_file(int fd, std::string name);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  // False once anything has failed.
  bool write(const void* data, std::size_t size);
  // Writes head, then data, in as few system calls as the kernel allows.
  bool write(std::string_view head, const void* data, std::size_t size);
  // Puts the new content in place whole. Without it, nothing is replaced.
  bool commit();

  const std::string& error() const { return error_; }

  enum class kind { unnamed, named_temporary, in_place, stream };

 private:
  void open_replacement();
  bool abandon(const char* what);
  void undo();
  void replace_in_place();

  std::string path_;    // as given, for messages
  std::string target_;  // the name the new file takes, links followed
  std::string temporary_;
  std::string error_;
  file_descriptor fd_;
  kind kind_ = kind::stream;
  int slot_ = -1;  // in the list of temporaries that signals remove
  bool own_fd_ = true;
};
