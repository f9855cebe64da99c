/*
 * Closes a held descriptor on reassignment or destruction, and keeps interrupted reads and
 * positioned writes from surfacing as errors.
 */
#include "descriptor.h"

#include <unistd.h>

#include <cerrno>

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  // Without this check, a self-move would close the descriptor yet keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t read_retrying(int fd, void* dest, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, dest, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const ssize_t put = ::pwrite(fd, p, size, offset);
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (put <= 0) return false;
    p += put;
    size -= static_cast<std::size_t>(put);
    offset += put;
  }
  return true;
}
