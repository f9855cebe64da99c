// An open file descriptor, closed when it goes.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "error.h"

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

// An open folder's stream of entries, closed when it goes; empty where the
// folder could not be opened.
using folder_stream = std::unique_ptr<DIR, int (*)(DIR*)>;
// The folder at path (opendir).
folder_stream open_folder(const char* path);
// The folder open at fd, which the stream takes (fdopendir): closed with
// it, or at once where it cannot be read as a folder.
folder_stream open_folder(file_descriptor fd);

// read(2) and write(2) that retry after a signal: the count moved, or -1.
ssize_t read_retrying(int fd, void* dest, std::size_t size);
// Writes all of size bytes at offset; false on any failure.
bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset);

// "Unable to open file (REASON)": why an open() failed with errno_value, in
// the system's words ("No such file or directory", "Permission denied"),
// so that a missing file and a refused one read apart. Safe from any
// thread.
error open_refused(int errno_value);

// Opens name within the folder descriptor folder (AT_FDCWD: the working
// folder) for reading, a link followed, only where it is a regular file:
// a FIFO put there after a walk saw a file is refused at once, never
// waited on, and a device is never read. On failure the descriptor is
// empty and why says what to tell (open_refused's "Unable to open file
// (REASON)", or "Not a regular file").
file_descriptor open_regular(int folder, const char* name, error& why);
// As open_regular, but the descriptor is left with O_NONBLOCK set, which
// changes nothing of a regular file's reads on Linux: two calls fewer a
// file, for a reader of many small files, which clears it itself
// (blocking) should a read ever say EAGAIN.
file_descriptor open_regular_nonblocking(int folder, const char* name, error& why);
// Clears O_NONBLOCK on fd; false where it cannot.
bool blocking(int fd);
