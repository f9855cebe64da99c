/* libvips as a peer of graycmp, through its C API: one process, the images
 * loaded by libvips, and its own operations for the figures that graycmp
 * --json prints: vips_subtract and vips_abs for |E - A|, vips_stats for its
 * largest value, its sum and its sum of squares in one pass, and the count
 * of differing samples as the mean of a vips_relational_const1 image. (No
 * bounds: libvips's vips_find_trim filters the image first, so its box is
 * not the exact one.) Each pair prints a JSON line.
 *
 *     vipscmp E.pgm A.pgm
 *         one pair, libvips's own threads (as many as it likes)
 *     vipscmp -r [-j THREADS] EXPECTED_DIR ACTUAL_DIR LIST
 *         every pair of LIST (relative paths, one a line), THREADS threads
 *         taking them in turn, each pair on one thread (vips_concurrency_set(1))
 *
 * Built by the bench scripts with gcc -O2 and pkg-config's flags for vips.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vips/vips.h>

#include "pairs.h"

/* The pair's JSON line into out; 0 when the pair could not be compared. */
static int compare(const char* e_path, const char* a_path, const char* path, char* out,
                   size_t size) {
  VipsImage* e = vips_image_new_from_file(e_path, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
  VipsImage* a = vips_image_new_from_file(a_path, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
  VipsImage *d = NULL, *ad = NULL, *stats = NULL, *ne = NULL;
  int ok = 0;
  double ratio = 0;
  if (e != NULL && a != NULL && vips_subtract(e, a, &d, NULL) == 0 && vips_abs(d, &ad, NULL) == 0 &&
      vips_stats(ad, &stats, NULL) == 0 &&
      vips_relational_const1(ad, &ne, VIPS_OPERATION_RELATIONAL_MORE, 0, NULL) == 0 &&
      vips_avg(ne, &ratio, NULL) == 0) {
    const double n = (double)e->Xsize * e->Ysize;
    /* vips_stats' first row: min, max, sum, sum of squares, mean, deviation. */
    const double max = *VIPS_MATRIX(stats, 1, 0), sum = *VIPS_MATRIX(stats, 2, 0);
    const double squares = *VIPS_MATRIX(stats, 3, 0);
    snprintf(out, size,
             "{\"path\":\"%s\",\"expected\":\"%s\",\"actual\":\"%s\",\"width\":%d,\"height\":%d,"
             "\"differing\":%.0f,\"sum\":%.0f,\"sum_squares\":%.0f,\"max_difference\":%.0f}\n",
             path, e_path, a_path, e->Xsize, e->Ysize, ratio / 255 * n, sum, squares, max);
    ok = 1;
  }
  VipsImage* all[] = {e, a, d, ad, stats, ne};
  for (size_t i = 0; i < sizeof all / sizeof *all; ++i)
    if (all[i] != NULL) g_object_unref(all[i]);
  return ok;
}

static const char *expected_dir, *actual_dir;
static char** paths;
static size_t total;
static atomic_size_t next_pair;
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void* work(void* arg) {
  (void)arg;
  char e[4096], a[4096], line[8192];
  for (size_t i; (i = atomic_fetch_add(&next_pair, 1)) < total;) {
    snprintf(e, sizeof e, "%s/%s", expected_dir, paths[i]);
    snprintf(a, sizeof a, "%s/%s", actual_dir, paths[i]);
    if (!compare(e, a, paths[i], line, sizeof line))
      snprintf(line, sizeof line, "{\"path\":\"%s\",\"verdict\":\"trouble\"}\n", paths[i]);
    pthread_mutex_lock(&out_lock);
    fputs(line, stdout);
    pthread_mutex_unlock(&out_lock);
    vips_error_clear();
  }
  vips_thread_shutdown();
  return NULL;
}

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 2;
  if (argc == 3) {
    char line[8192];
    if (!compare(argv[1], argv[2], argv[2], line, sizeof line)) return 2;
    fputs(line, stdout);
    return 0;
  }
  if (!take_flag(&argc, &argv, "-r")) return 2;
  const int threads = take_threads(&argc, &argv, 0);
  if (argc < 4) return 2;
  expected_dir = argv[1];
  actual_dir = argv[2];
  paths = read_list(argv[3], &total);
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  run_threads(threads, work);
  return 0;
}
