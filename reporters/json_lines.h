// graycmp --json: a JSON line for each pair (schema 1, json_result), and in
// a tree (and its merge) the summary's line last.
#pragma once

#include <optional>
#include <string>

#include "line_stream.h"

class json_lines_reporter final : public line_stream_reporter {
 public:
  using line_stream_reporter::line_stream_reporter;

  // A merge's pairs are given back as their shards' lines (pair.line).
  void format(const pair_outcome& pair, std::string& out) const override;

 private:
  std::string summary_line(const run_totals& totals,
                           std::optional<std::size_t> updated) const override;
};
