/* The limit probe for graydump: the listing of an image's samples ("%d "
 * text, a row a line) written byte for byte as graydump writes it, to the
 * same name (A.pgm gives A.int) and the same way (output.h): the raster
 * mapped, the text made in 1 MiB blocks from a table of the 256 strings,
 * two samples joined in one 8-byte store, each block written to an unnamed
 * file that is then put in place. It checks nothing beyond what it needs to
 * run: it is a yardstick, not a tool.
 *
 *     dumpprobe A.pgm
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "output.h"

#define BLOCK (1 << 20)

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long w, h, maxval;
  const unsigned char* p = map_raster(argv[1], &w, &h, &maxval);
  uint32_t word[256];
  unsigned length[256];
  for (int v = 0; v < 256; ++v) {
    char digits[8] = {0};
    length[v] = (unsigned)snprintf(digits, sizeof digits, "%d ", v);
    memcpy(&word[v], digits, 4);
  }
  char name[4096];
  const char* slash = strrchr(argv[1], '/');
  snprintf(name, sizeof name, "%.*sint", (int)strlen(slash ? slash + 1 : argv[1]) - 3,
           slash ? slash + 1 : argv[1]);
  const int out = open_output();
  static char block[BLOCK + 16];
  size_t used = 0;
  for (long r = 0; r < h; ++r, p += w) {
    long c = 0;
    while (c < w) {
      /* Whole samples of four bytes, and the row's newline. */
      long stop = c + (long)((BLOCK - used - 1) / 4);
      if (stop > w) stop = w;
      for (; c + 2 <= stop; c += 2) {
        const uint64_t joined = word[p[c]] | (uint64_t)word[p[c + 1]] << (8 * length[p[c]]);
        memcpy(block + used, &joined, 8);
        used += length[p[c]] + length[p[c + 1]];
      }
      for (; c < stop; ++c) {
        memcpy(block + used, &word[p[c]], 4);
        used += length[p[c]];
      }
      if (c < w) {
        put(out, "", 0, block, used);
        used = 0;
      }
    }
    block[used++] = '\n';
  }
  put(out, "", 0, block, used);
  commit(out, name);
  _exit(0);
}
