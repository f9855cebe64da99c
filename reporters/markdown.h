// --summary=FILE: the run as a Markdown step summary (GitHub's
// $GITHUB_STEP_SUMMARY): the counts, then a row for each pair that does
// not pass, as many as fit in 1 MiB with what the file holds already,
// appended in one write at the end.
#pragma once

#include <optional>
#include <string>

#include "descriptor.h"
#include "reporter.h"

class markdown_reporter final : public reporter {
 public:
  explicit markdown_reporter(std::string file);

  // Opens the file, refusing one that nothing reads (a FIFO) or that holds
  // 1 MiB already, before anything is compared.
  error begin(const run_header& header) override;
  pair_detail needs() const override { return pair_detail::everything; }
  void format(const pair_outcome& pair, std::string& out) const override;
  error add(verdict kind, std::string_view part) override;
  error finish(const run_totals& totals) override;

 private:
  std::string file_;
  file_descriptor fd_;
  std::string rows_;                      // the rows of the pairs that do not pass
  std::optional<std::size_t> rows_room_;  // how many bytes of them fit in the file
  std::size_t left_out_ = 0;
};
