/* The limit probe for graycmp -r: what comparing a tree of pairs costs on
 * this machine when a program does nothing but the work. THREADS threads
 * take the pairs of LIST (relative paths, one a line; no folder is walked)
 * a few at a time from a shared counter; each reads both files into
 * buffers of its own, reused from pair to pair (open, fstat, read, close:
 * never mapped), makes the figures in one pass of 32-byte vectors
 * (figures.h), and formats the pair's JSON line into a buffer of its own,
 * written to standard output whenever it holds 64 KiB. No thread waits
 * for another, and the lines come out in no particular order. Each thread
 * has a descriptor table of its own (unshare(CLONE_FILES)): with one table
 * for all, as with --shared-table, opening and closing files waits on the
 * table's lock, and past 4 to 8 threads the process gets slower.
 *
 * It checks nothing beyond what it needs to run: it is a yardstick, not a
 * tool. Built with gcc -O3 -march=native -pthread.
 *
 *     treeprobe [-j THREADS] [--shared-table] EXPECTED_DIR ACTUAL_DIR LIST
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "figures.h"
#include "pairs.h"

#define BATCH 8
#define OUT (64 << 10)

static const char *expected_dir, *actual_dir;
static char** paths;
static size_t total;
static atomic_size_t next_pair;

struct buffer {
  unsigned char* data;
  size_t size;
};

/* The raster of path into buf; its width and height. NULL when unreadable.
   The header comes through a 4 KiB read, the raster into memory of the
   thread's own, as graycmp's workers read. */
static const unsigned char* read_image(const char* path, struct buffer* buf, long* w, long* h) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  char head[4097];
  ssize_t got = fstat(fd, &st) == 0 ? read(fd, head, 4096) : -1;
  int used = 0;
  long maxval;
  if (got > 0) head[got] = 0;
  if (got <= 0 || sscanf(head, "P5 %ld %ld %ld%n", w, h, &maxval, &used) != 3) {
    close(fd);
    return NULL;
  }
  const size_t n = (size_t)*w * (size_t)*h, start = (size_t)used + 1;
  if (n > buf->size) {
    /* As the tools allocate an image: from 1 MiB up aligned for huge pages
       and asked for them, smaller ones in small pages. */
    const size_t huge = 2 << 20, page = 4096;
    const size_t size =
        n >= (1 << 20) ? (n + huge - 1) / huge * huge : (n + page - 1) / page * page;
    if (buf->data != NULL) munmap(buf->data, buf->size);
    buf->data = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf->data == MAP_FAILED) exit(2);
    if (size >= huge) madvise(buf->data, size, MADV_HUGEPAGE);
    buf->size = size;
  }
  size_t have = (size_t)got - start < n ? (size_t)got - start : n;
  memcpy(buf->data, head + start, have);
  for (ssize_t r; have < n && (r = read(fd, buf->data + have, n - have)) > 0;) have += (size_t)r;
  close(fd);
  return have == n ? buf->data : NULL;
}

static void flush(char* out, size_t* used) {
  for (size_t at = 0; at < *used;) {
    const ssize_t put = write(STDOUT_FILENO, out + at, *used - at);
    if (put <= 0) exit(2);
    at += (size_t)put;
  }
  *used = 0;
}

static int shared_table = 0; /* --shared-table */

static void* work(void* arg) {
  (void)arg;
  /* A descriptor table of the thread's own: with one for all, every open
     and close waits on its lock. */
  if (!shared_table) unshare(CLONE_FILES);
  struct buffer e = {NULL, 0}, a = {NULL, 0};
  static _Thread_local char out[OUT + 8192];
  size_t used = 0;
  char path_e[4096], path_a[4096];
  for (;;) {
    const size_t from = atomic_fetch_add(&next_pair, BATCH);
    if (from >= total) break;
    for (size_t i = from; i < from + BATCH && i < total; ++i) {
      snprintf(path_e, sizeof path_e, "%s/%s", expected_dir, paths[i]);
      snprintf(path_a, sizeof path_a, "%s/%s", actual_dir, paths[i]);
      long we, he, wa, ha;
      const unsigned char* pe = read_image(path_e, &e, &we, &he);
      const unsigned char* pa = pe ? read_image(path_a, &a, &wa, &ha) : NULL;
      char figures[512];
      if (pa == NULL || we != wa || he != ha) {
        used += (size_t)snprintf(out + used, 8192, "{\"path\":\"%s\",\"verdict\":\"trouble\"}\n",
                                 paths[i]);
      } else {
        const struct figures f = figures_of_rows(pe, pa, we, 0, he);
        figures_json(figures, sizeof figures, &f);
        used += (size_t)snprintf(out + used, 8192,
                                 "{\"path\":\"%s\",\"expected\":\"%s\",\"actual\":\"%s\","
                                 "\"verdict\":\"%s\",\"width\":%ld,\"height\":%ld,%s}\n",
                                 paths[i], path_e, path_a, f.differing ? "fail" : "pass", we, he,
                                 figures);
      }
      if (used >= OUT) flush(out, &used);
    }
  }
  flush(out, &used);
  return NULL;
}

int main(int argc, char** argv) {
  const int threads = take_threads(&argc, &argv, 0);
  shared_table = take_flag(&argc, &argv, "--shared-table");
  if (argc < 4) return 2;
  expected_dir = argv[1];
  actual_dir = argv[2];
  paths = read_list(argv[3], &total);
  run_threads(threads, work);
  return 0;
}
