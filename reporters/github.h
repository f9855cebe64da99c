// --github: GitHub Actions workflow commands, an error annotation for each
// pair that does not pass, as many as GitHub shows, and a notice of the
// rest.
#pragma once

#include <cstdio>

#include "reporter.h"

class github_reporter final : public reporter {
 public:
  // The commands go to console, as they come.
  explicit github_reporter(std::FILE* console) : console_(console) {}

  pair_detail needs() const override { return pair_detail::everything; }
  bool prints() const override { return true; }
  void format(const pair_outcome& pair, std::string& out) const override;
  error add(verdict kind, std::string_view part) override;
  error finish(const run_totals& totals) override;

 private:
  std::FILE* console_;
  std::size_t annotated_ = 0, not_annotated_ = 0;
};
