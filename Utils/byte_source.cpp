/*
 * Serves bytes from the window between pos_ and end_, refilled from the descriptor once drained;
 * bulk reads empty that window first, then bypass it.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>

#include "descriptor.h"

namespace {

constexpr std::size_t buffer_size = std::size_t{4} << 10;

}  // namespace

byte_source::byte_source(int fd)
    : fd_(fd),
      storage_(new unsigned char[buffer_size]),
      begin_(storage_.get()),
      pos_(begin_),
      end_(begin_) {}

// The bytes are not copied, so data must outlive this object; the negative fd_ makes refill()
// report the end.
byte_source::byte_source(const unsigned char* data, std::size_t size)
    : fd_(-1), begin_(data), pos_(data), end_(data + size) {}

bool byte_source::refill() {
  if (fd_ < 0 || failed_) return false;
  consumed_ += static_cast<std::size_t>(end_ - begin_);
  pos_ = end_ = begin_;
  const ssize_t got = read_retrying(fd_, storage_.get(), buffer_size);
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
    const ssize_t got = read_retrying(fd_, dest + done, size - done);
    if (got < 0) failed_ = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    // The drained buffer still counts through pos_ - begin_, so offset() stays right: 4096
    // buffered plus 1000 direct bytes give 5096.
    consumed_ += static_cast<std::size_t>(got);
  }
  return done;
}
