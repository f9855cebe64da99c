/* What the probes that go over many pairs share: the options they take
 * first, the list of relative paths, and threads that all run one
 * function. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* argv[1] as the flag, taken off the arguments when it is there. */
static inline int take_flag(int* argc, char*** argv, const char* flag) {
  if (*argc < 2 || strcmp((*argv)[1], flag) != 0) return 0;
  ++*argv;
  --*argc;
  return 1;
}

/* "-j N" from the front of the arguments, or fallback (the online cores
   where it is 0). */
static inline int take_threads(int* argc, char*** argv, int fallback) {
  int threads = fallback != 0 ? fallback : (int)sysconf(_SC_NPROCESSORS_ONLN);
  if (*argc > 2 && strcmp((*argv)[1], "-j") == 0) {
    threads = atoi((*argv)[2]);
    *argv += 2;
    *argc -= 2;
  }
  return threads < 1 ? 1 : threads > 1024 ? 1024 : threads;
}

/* The lines of the file at path, each a relative path; exits on trouble. */
static inline char** read_list(const char* path, size_t* total) {
  FILE* list = fopen(path, "r");
  if (list == NULL) exit(2);
  size_t room = 1024;
  char** paths = malloc(room * sizeof *paths);
  char line[4096];
  *total = 0;
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = 0;
    if (*total == room) paths = realloc(paths, (room *= 2) * sizeof *paths);
    paths[(*total)++] = strdup(line);
  }
  fclose(list);
  return paths;
}

/* work on threads threads, this one among them, until all return. */
static inline void run_threads(int threads, void* (*work)(void*)) {
  pthread_t ids[1024];
  for (int t = 1; t < threads; ++t)
    if (pthread_create(&ids[t], NULL, work, NULL) != 0) exit(2);
  work(NULL);
  for (int t = 1; t < threads; ++t) pthread_join(ids[t], NULL);
}
