/* The limit probe: what a two-image tool costs on this machine when it does
 * nothing but the work. It maps both inputs, makes one fused pass (|a - b|
 * and the count of non-zero results) in 256 KiB chunks, writes each chunk
 * as it is made to a new probe.pgm (the old one unlinked first, which costs
 * less than cutting it), and writes the header with the count last, padded
 * to a fixed width. It checks nothing beyond what it needs to run: it is a
 * yardstick, not a tool.
 *
 *     probe A.pgm B.pgm
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK (256 << 10)

static const unsigned char *map(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) exit(2);
  *size = (size_t)st.st_size;
  void *p = mmap(NULL, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) exit(2);
  close(fd);
  return p;
}

/* Width, height and the raster's offset of the simple "P5\nW H\n255\n" layout. */
static size_t raster(const unsigned char *p, size_t size, long *w, long *h) {
  char head[64];
  int used = 0;
  memcpy(head, p, size < 63 ? size : 63);
  head[63] = 0;
  if (sscanf(head, "P5 %ld %ld 255%n", w, h, &used) != 2) exit(2);
  return (size_t)used + 1;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  size_t sa, sb;
  long w, h;
  const unsigned char *a = map(argv[1], &sa), *b = map(argv[2], &sb);
  a += raster(a, sa, &w, &h);
  b += raster(b, sb, &w, &h);
  const size_t n = (size_t)w * (size_t)h;
  static unsigned char out[CHUNK];
  unlink("probe.pgm");
  int fd = open("probe.pgm", O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 2;
  char head[128];
  const int len = snprintf(head, sizeof head, "P5\n#Number of differing pixels = %-20s\n%ld %ld\n255\n",
                           "", w, h);
  size_t count = 0;
  /* Chunks after the first start on chunk boundaries of the file, so that
     the copies into the page cache are page-aligned. */
  for (size_t at = 0, m = CHUNK - (size_t)len; at < n; at += m, m = CHUNK) {
    if (m > n - at) m = n - at;
    for (size_t i = 0; i < m; ++i) {
      unsigned char x = a[at + i], y = b[at + i];
      unsigned char d = x > y ? x - y : y - x;
      out[i] = d;
      count += d != 0;
    }
    if (pwrite(fd, out, m, (off_t)(len + at)) != (ssize_t)m) return 2;
  }
  snprintf(head, sizeof head, "P5\n#Number of differing pixels = %-20zu\n%ld %ld\n255\n", count, w, h);
  if (pwrite(fd, head, (size_t)len, 0) != len) return 2;
  return close(fd) == 0 ? (count != 0) : 2;
}
