/* evict: run before every timed command of bench/run, so that each starts
 * from the same state of the processor's caches. Without it a command
 * inherited what the one before it left: after another tool on the same
 * inputs it found them in the last-level cache (a 1 MP pair is 2 MiB, the
 * cache 32 MiB), after a large Python peer it found them evicted, and the
 * first command of each round, our own tool, always ran after the largest
 * peers: 1.76 ms there against 1.60 two places later, for graydelta at
 * 1 MP. Touches three times the largest last-level cache we run on. */
#include <stdlib.h>
#include <string.h>

int main(void) {
  size_t n = (size_t)96 << 20;
  unsigned char *p = malloc(n);
  if (!p) return 1;
  memset(p, 1, n);
  volatile unsigned sum = 0;
  for (size_t i = 0; i < n; i += 64) sum += p[i];
  free(p);
  return 0;
}
