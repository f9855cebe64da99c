/* The limit probe for graycmp on one pair: every figure that graycmp --json
 * prints (the count of differing samples, the sum of |E - A| and of its
 * squares, the largest difference, the bounds of the differences and the
 * first of them), made in one pass of 32-byte vectors by THREADS threads,
 * each over a band of rows, and printed as one JSON line. The first and
 * last difference of a row come from the same vectors as the figures.
 *
 * The inputs are mapped whole without MAP_POPULATE, each thread faulting in
 * the pages of its band as its pass reaches them, so that the page tables
 * are filled in parallel too; with --populate, the mapping is populated
 * first, on one thread. It checks nothing beyond what it needs to run: it
 * is a yardstick, not a tool. Built with gcc -O3 -march=native -pthread.
 *
 *     cmpprobe [-j THREADS] [--populate] E.pgm A.pgm     (4 threads by default)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "figures.h"
#include "pairs.h"

struct input {
  int fd;
  size_t offset; /* of the raster */
  long w, h;
};

static struct input open_input(const char* path) {
  struct input in;
  in.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) exit(2);
  char head[4097];
  const ssize_t got = read(in.fd, head, 4096);
  if (got < 8) exit(2);
  head[got] = 0;
  int used = 0;
  long maxval;
  if (sscanf(head, "P5 %ld %ld %ld%n", &in.w, &in.h, &maxval, &used) != 3) exit(2);
  in.offset = (size_t)used + 1;
  return in;
}

struct band {
  const struct input *e, *a;
  const unsigned char *pe, *pa; /* the whole rasters' addresses */
  long from, to;                /* rows */
  struct figures f;
};

static int populate = 0; /* --populate: the pages mapped in before the pass */

static void* run_band(void* arg) {
  struct band* b = arg;
  b->f = figures_of_rows(b->pe, b->pa, b->e->w, b->from, b->to);
  return NULL;
}

int main(int argc, char** argv) {
  int threads = take_threads(&argc, &argv, 4);
  populate = take_flag(&argc, &argv, "--populate");
  if (argc < 3) return 2;
  const struct input e = open_input(argv[1]), a = open_input(argv[2]);
  const size_t n = (size_t)e.w * (size_t)e.h;
  /* Mapped whole, and not populated: each thread's pass faults in the pages
     of its own band, so that the page tables too are filled in parallel. */
  const unsigned char* pe =
      mmap(NULL, e.offset + n, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), e.fd, 0);
  const unsigned char* pa =
      mmap(NULL, a.offset + n, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), a.fd, 0);
  if (pe == MAP_FAILED || pa == MAP_FAILED) return 2;
  pe += e.offset;
  pa += a.offset;
  struct band bands[64];
  pthread_t ids[64];
  if (threads > 64) threads = 64;
  if (threads > e.h) threads = (int)e.h;
  for (int t = 0; t < threads; ++t) {
    bands[t] = (struct band){&e, &a, pe, pa, e.h * t / threads, e.h * (t + 1) / threads, {0}};
    if (t > 0 && pthread_create(&ids[t], NULL, run_band, &bands[t]) != 0) return 2;
  }
  run_band(&bands[0]);
  struct figures f = no_figures();
  for (int t = 0; t < threads; ++t) {
    if (t > 0) pthread_join(ids[t], NULL);
    add_below(&f, &bands[t].f);
  }
  char figures[512];
  figures_json(figures, sizeof figures, &f);
  printf("{\"expected\":\"%s\",\"actual\":\"%s\",\"width\":%ld,\"height\":%ld,%s}\n", argv[1],
         argv[2], e.w, e.h, figures);
  fflush(stdout);
  _exit(f.differing != 0);
}
