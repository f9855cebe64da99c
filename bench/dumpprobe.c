/* The yardstick for graydump: maps the image and writes its samples as
 * "%d " text, a row a line, from a table of the 256 strings, in 1 MiB
 * blocks to probe.int. It checks nothing beyond what it needs to run.
 *
 *     dumpprobe A.pgm
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define BLOCK (1 << 20)

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  const unsigned char *p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return 2;
  char head[64];
  long w, h;
  int used = 0;
  memcpy(head, p, 63);
  head[63] = 0;
  if (sscanf(head, "P5 %ld %ld 255%n", &w, &h, &used) != 2) return 2;
  p += used + 1;
  char text[256][4];
  int length[256];
  for (int v = 0; v < 256; ++v) {
    char digits[8];
    length[v] = snprintf(digits, sizeof digits, "%d ", v);
    memcpy(text[v], digits, 4);
  }
  int out = open("probe.int", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  static char block[BLOCK + 8];
  size_t used_block = 0;
  for (long r = 0; r < h; ++r) {
    for (long c = 0; c < w; ++c) {
      const unsigned v = p[r * w + c];
      memcpy(block + used_block, text[v], 4);
      used_block += (size_t)length[v];
      if (used_block >= BLOCK - 8) {
        if (write(out, block, used_block) != (ssize_t)used_block) return 2;
        used_block = 0;
      }
    }
    block[used_block++] = '\n';
  }
  if (write(out, block, used_block) != (ssize_t)used_block) return 2;
  return close(out) == 0 ? 0 : 2;
}
