// What the text lines and the JSON Lines share: a stream that each pair's
// lines are written to in path order, flushed after each batch so that
// they reach their reader, and in a tree (and its merge) the summary's
// line last.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "reporter.h"

class line_stream_reporter : public reporter {
 public:
  // Writes to out; name is how a message names it ("standard output").
  line_stream_reporter(std::FILE* out, std::string name);

  error begin(const run_header& header) override;
  bool prints() const override { return true; }
  error add(verdict kind, std::string_view part) override;
  error flush() override;
  error finish(const run_totals& totals) override;

 protected:
  // The run's, as begin() was told it.
  const run_header& header() const { return header_; }

 private:
  // The summary's line, without the newline. updated, the count of pairs
  // whose baseline was replaced, is given when the run was to update.
  virtual std::string summary_line(const run_totals& totals,
                                   std::optional<std::size_t> updated) const = 0;

  std::FILE* out_;
  std::string name_;
  run_header header_;
};
