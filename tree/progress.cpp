/*
 * Keeps one status line on standard error, redrawn in place at most every 100 ms until the last
 * pair.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

progress_line::progress_line(bool quiet)
    : shown_(!quiet && ::isatty(STDERR_FILENO) == 1), start_(clock::now()) {}

void progress_line::update(std::size_t done, std::size_t total, std::size_t failing) {
  if (!shown_) return;
  const auto now = clock::now();
  // While the walk goes on total is 0, so only the interval counts; once done equals total, the
  // final figures are drawn regardless.
  if (done != total && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string of = total != 0 ? "/" + std::to_string(total) : std::string();
  std::fprintf(stderr, "\r%zu%s pairs, %.0f pairs/s, %zu failing\033[K", done, of.c_str(),
               seconds > 0 ? static_cast<double>(done) / seconds : 0.0, failing);
  std::fflush(stderr);
}

void progress_line::clear() {
  if (shown_) std::fputs("\r\033[K", stderr);
}
