// Buffered input for the header parser: bytes from a file descriptor, or
// from bytes already in memory.
#pragma once

#include <cstddef>
#include <memory>

class byte_source {
 public:
  // Reads fd (fd < 0: nothing) through a buffer of 4 KiB: a header with the
  // usual comments in one read. The buffer is not zero-filled; what
  // follows the header goes straight to its destination.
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
  // Bytes taken so far.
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
  std::size_t consumed_ = 0;  // bytes before begin_
  bool failed_ = false;
};
