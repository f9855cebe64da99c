/*
 * Turns pair outcomes and the run's counts into text. The reporter's format chooses the pieces by
 * verdict and run mode and adds the newlines that the append functions leave off. The summary is
 * built from the totals alone, whatever lines came before.
 */
#include "text_lines.h"

#include "escape.h"
#include "text_result.h"

void append_text_line(std::string& out, verdict kind, std::string_view path,
                      std::string_view details) {
  out += verdict_word(kind);
  out += ' ';
  append_escaped_controls(out, path);
  // Missing and extra end at the path, so details passed with them are dropped.
  if (kind != verdict::fail && kind != verdict::trouble) return;
  out += ": ";
  append_escaped_controls(out, details);
}

void append_updated_line(std::string& out, std::string_view path) {
  out += "updated ";
  append_escaped_controls(out, path);
}

std::string text_summary_line(const verdict_counts& counts, std::optional<std::size_t> updated) {
  // Bound by position: reordering the counts would mislabel them without a compile error.
  const auto [passed, failed, missing, extra, trouble] = counts;
  const std::size_t total = passed + failed + missing + extra + trouble;
  // Six counts of at most 20 digits each and the fixed words stay well under 512.
  char line[512];
  std::snprintf(line, sizeof line,
                "%zu pairs: %zu passed, %zu failed, %zu missing, %zu extra, %zu trouble", total,
                passed, failed, missing, extra, trouble);
  // A given zero still prints ", 0 updated"; only nullopt prints nothing.
  return line + (updated ? ", " + std::to_string(*updated) + " updated" : "");
}

void text_lines_reporter::format(const pair_outcome& pair, std::string& out) const {
  if (pair.kind == verdict::pass) return;
  if (header().mode != run_mode::pair) {
    append_text_line(out, pair.kind, pair.path, pair.details);
    out.push_back('\n');
  } else if (pair.kind == verdict::fail && pair.result != nullptr) {
    // The two names, then what failed; a baseline made where there was
    // none (an extra pair) is told by its updated line alone.
    out += text_result(std::string(pair.expected), std::string(pair.actual), *pair.result);
    out.push_back('\n');
  }
  // Not an else: a failed pair whose baseline was replaced gets both lines.
  if (pair.updated) {
    append_updated_line(out, pair.path);
    out.push_back('\n');
  }
}

std::string text_lines_reporter::summary_line(const run_totals& totals,
                                              std::optional<std::size_t> updated) const {
  return text_summary_line(totals.counts, updated);
}
