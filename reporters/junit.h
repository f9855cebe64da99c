// --junit=FILE: the run as a JUnit XML file (Jenkins, GitLab, CircleCI,
// Azure, Buildkite), a test case a pair, put in place whole at the end.
#pragma once

#include <optional>
#include <string>

#include "output_file.h"
#include "reporter.h"
#include "spilled_text.h"

class junit_reporter final : public reporter {
 public:
  explicit junit_reporter(std::string file);

  // Opens the file's replacement, so that a name that cannot be written
  // is refused before anything is compared. Where the header has the
  // counts (a merge has them from its shards' summaries), the file's head
  // is written at once, and the test cases follow it as they come, rather
  // than waiting for finish() in a temporary file; finish() must then be
  // given the same counts.
  error begin(const run_header& header) override;
  pair_detail needs() const override { return pair_detail::everything; }
  void format(const pair_outcome& pair, std::string& out) const override;
  error add(verdict kind, std::string_view part) override;
  error finish(const run_totals& totals) override;

 private:
  // The head written at once, for counts and seconds known before the
  // pairs (see begin).
  void announce(const verdict_counts& counts, double seconds);
  std::string file_;
  std::optional<output_file> out_;
  std::string started_;  // the timestamp
  spilled_text testcases_;
  // With the counts announced: the test cases not yet written after the
  // head, which is.
  bool announced_ = false;
  std::string unwritten_;
};
