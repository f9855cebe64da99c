// graycmp --json: a JSON line for each pair (schema 1, json_result), and in
// a tree (and its merge) the summary's line last.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "reporter.h"

class json_lines_reporter final : public reporter {
 public:
  // Writes to out; name is how a message names it ("standard output").
  json_lines_reporter(std::FILE* out, std::string name);

  error begin(const run_header& header) override;
  bool prints() const override { return true; }
  // A merge's pairs are given back as their shards' lines (pair.line).
  void format(const pair_outcome& pair, std::string& out) const override;
  error add(verdict kind, std::string_view part) override;
  error flush() override;
  error finish(const run_totals& totals) override;

 private:
  std::FILE* out_;
  std::string name_;
  run_header header_;
};
