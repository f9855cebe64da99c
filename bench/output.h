/* What the probes share with the tools' way of reading and writing: the
 * raster mapped whole with MAP_POPULATE after a 4 KiB read of the header,
 * and the output made in an unnamed file (O_TMPFILE) in the folder, linked
 * at a hidden name, swapped with the old output and the old one unlinked. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* The raster of a "P5\nW H\nM\n" file, mapped; its header's fields. */
static inline const unsigned char* map_raster(const char* path, long* w, long* h, long* maxval) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) _exit(2);
  char head[4097];
  const ssize_t got = read(fd, head, 4096);
  if (got < 8) _exit(2);
  head[got] = 0;
  int used = 0;
  if (sscanf(head, "P5 %ld %ld %ld%n", w, h, maxval, &used) != 3) _exit(2);
  const size_t offset = (size_t)used + 1, n = (size_t)*w * (size_t)*h;
  /* The raster's offset is not page-aligned: map from the file's start. */
  const unsigned char* p = mmap(NULL, offset + n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) _exit(2);
  close(fd);
  return p + offset;
}

/* A new unnamed file in the working folder. */
static inline int open_output(void) {
  const int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) _exit(2);
  return fd;
}

static inline void put(int fd, const char* head, size_t head_size, const void* data, size_t size) {
  struct iovec parts[2] = {{(void*)head, head_size}, {(void*)data, size}};
  int first = head_size == 0 ? 1 : 0;
  while (first < 2) {
    ssize_t done = writev(fd, parts + first, 2 - first);
    if (done <= 0) _exit(2);
    while (first < 2 && (size_t)done >= parts[first].iov_len)
      done -= (ssize_t)parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = (char*)parts[first].iov_base + done;
      parts[first].iov_len -= (size_t)done;
    }
  }
}

/* The unnamed file's content in place at name, the old file dropped. */
static inline void commit(int fd, const char* name) {
  char self[32], hidden[4200];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  snprintf(hidden, sizeof hidden, "./.%s.%06d", name, (int)(getpid() % 1000000));
  if (linkat(AT_FDCWD, self, AT_FDCWD, hidden, AT_SYMLINK_FOLLOW) != 0) _exit(2);
  if (close(fd) != 0) _exit(2);
  if (renameat2(AT_FDCWD, hidden, AT_FDCWD, name, RENAME_EXCHANGE) == 0)
    unlink(hidden);
  else if (rename(hidden, name) != 0)
    _exit(2);
}
