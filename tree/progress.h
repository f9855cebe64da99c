// graycmp -r: the progress line on a terminal's standard error, the pairs
// done so far, how fast, and how many do not pass. It is the terminal's,
// not a report: never shown where standard error is no terminal, or with
// --quiet.
#pragma once

#include <chrono>
#include <cstddef>

class progress_line {
 public:
  explicit progress_line(bool quiet);
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  ~progress_line() { clear(); }

  // total is 0 while the walk goes on: the count of pairs is not known yet.
  void update(std::size_t done, std::size_t total, std::size_t failing);
  // Off the screen before a line goes to standard output.
  void clear();

 private:
  using clock = std::chrono::steady_clock;
  bool shown_;
  clock::time_point start_, last_;
};
