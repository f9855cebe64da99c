// graycmp's text lines: in a tree (and its merge), a line for each pair
// that does not pass ("fail PATH: DETAILS", "missing PATH", "extra PATH",
// "trouble PATH: ERROR"), the line that says a baseline was replaced, and
// the summary; in pair mode, the line of a pair that fails. Names are
// escaped as ls -b escapes them, so that a pair is one line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "line_stream.h"

class text_lines_reporter final : public line_stream_reporter {
 public:
  using line_stream_reporter::line_stream_reporter;

  pair_detail needs() const override { return pair_detail::failures; }
  void format(const pair_outcome& pair, std::string& out) const override;

 private:
  std::string summary_line(const run_totals& totals,
                           std::optional<std::size_t> updated) const override;
};

// The text line of a pair in a tree that does not pass, without the
// newline, appended to out: "fail PATH: DETAILS", "missing PATH", "extra
// PATH" or "trouble PATH: ERROR", its control characters escaped.
void append_text_line(std::string& out, verdict kind, std::string_view path,
                      std::string_view details);
// The line that says a pair's baseline was replaced, without the newline,
// appended to out.
void append_updated_line(std::string& out, std::string_view path);
// The run's last line, without the newline. updated, the count of pairs
// whose baseline was replaced, is given when the run was to update: it
// ends the line, after everything else.
std::string text_summary_line(const verdict_counts& counts, std::optional<std::size_t> updated);
