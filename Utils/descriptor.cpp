#include "descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// A descriptor closed here is one whose writes, if any, are done with: an
// output that must know its close went well (output_file) releases it and
// closes it itself. close() fails then only for a descriptor that was never
// open or with EINTR, after which Linux has closed it all the same.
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

folder_stream open_folder(const char* path) {
  return folder_stream(::opendir(path), ::closedir);
}

folder_stream open_folder(file_descriptor fd) {
  folder_stream dir(::fdopendir(fd.get()), ::closedir);
  if (dir != nullptr) fd.release();  // closed with the stream
  return dir;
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

namespace {

// strerror_r in either of its forms: the XSI one fills the buffer, the GNU
// one may return a text of its own.
[[maybe_unused]] const char* reason_text(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* reason_text(const char* result, const char*) {
  return result;
}

}  // namespace

error open_refused(int errno_value) {
  char buffer[128] = "";
  const char* reason = reason_text(::strerror_r(errno_value, buffer, sizeof buffer), buffer);
  if (reason == nullptr || *reason == '\0') return error(error_kind::open, "Unable to open file");
  return error(error_kind::open, std::string("Unable to open file (") + reason + ")");
}

namespace {

file_descriptor open_regular_file(int folder, const char* name, error& why, bool block) {
  why = {};
  // Without blocking: opening a FIFO waits for a writer.
  file_descriptor file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    why = open_refused(errno);
    return file;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    why = error(error_kind::read, "Unable to read file");
    return file_descriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    why = error(error_kind::wrong_type, "Not a regular file");
    return file_descriptor();
  }
  // Read as a whole later: no need to wait then. O_NONBLOCK changes nothing
  // of a regular file's reads, so one left set is no failure.
  if (block) (void)blocking(file.get());
  return file;
}

}  // namespace

bool blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 &&
         ((flags & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0);
}

file_descriptor open_regular(int folder, const char* name, error& why) {
  return open_regular_file(folder, name, why, true);
}

file_descriptor open_regular_nonblocking(int folder, const char* name, error& why) {
  return open_regular_file(folder, name, why, false);
}
