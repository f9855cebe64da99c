/*
 * Runs up to three CI reports side by side: each one the options ask for is a non-null pointer,
 * and the calls below skip the others. The constructor begins the two reports that go to files,
 * before any pair is taken. A pair then passes through format, which writes only to its argument,
 * and add, which hands the finished texts on in the order of the calls. An error on beginning or
 * ending a report goes to fail.
 */
#include "ci_report.h"

#include "fail.h"
#include "github.h"
#include "junit.h"
#include "markdown.h"

void make_pair_report(pair_report& report, verdict kind, const std::string& path,
                      const std::string& expected, const std::string& actual,
                      const std::string& details) {
  report.kind = kind;
  report.path = path;
  report.expected = expected;
  report.actual = actual;
  report.details = details;
  // The last two are not arguments, so they are reset here: a report reused for the next pair
  // would otherwise keep the previous one's. A caller that has them sets them after this call.
  report.diff.clear();
  report.seconds = 0;
}

pair_report make_pair_report(verdict kind, const std::string& path, const std::string& expected,
                             const std::string& actual, const std::string& details) {
  pair_report report;
  make_pair_report(report, kind, path, expected, actual, details);
  return report;
}

ci_reports::ci_reports(const report_options& options, std::FILE* console) {
  const run_header header;
  if (options.junit) {
    junit_ = std::make_unique<junit_reporter>(*options.junit);
    if (const error e = junit_->begin(header)) fail(e);
  }
  if (options.github) github_ = std::make_unique<github_reporter>(console);
  if (options.summary) {
    summary_ = std::make_unique<markdown_reporter>(*options.summary);
    if (const error e = summary_->begin(header)) fail(e);
  }
}

// Defined here because the header only declares the three reporter classes, and unique_ptr needs
// the complete type to delete one.
ci_reports::~ci_reports() = default;

void ci_reports::format(const pair_report& pair, formatted_pair& out) const {
  pair_outcome told;
  told.kind = pair.kind;
  told.path = pair.path;
  told.expected = pair.expected;
  told.actual = pair.actual;
  told.details = pair.details;
  told.diff = pair.diff;
  told.seconds = pair.seconds;
  out.kind = pair.kind;
  out.junit.clear();
  out.github.clear();
  out.summary.clear();
  if (junit_) junit_->format(told, out.junit);
  if (github_) github_->format(told, out.github);
  if (summary_) summary_->format(told, out.summary);
}

formatted_pair ci_reports::format(const pair_report& pair) const {
  formatted_pair out;
  format(pair, out);
  return out;
}

void ci_reports::add(const formatted_pair& pair) {
  // None of them fails before the end.
  if (junit_) (void)junit_->add(pair.kind, pair.junit);
  if (github_) (void)github_->add(pair.kind, pair.github);
  if (summary_) (void)summary_->add(pair.kind, pair.summary);
}

void ci_reports::announce(const verdict_counts& counts, double seconds) {
  if (junit_) junit_->announce(counts, seconds);
}

void ci_reports::finish(const verdict_counts& counts, double seconds) {
  run_totals totals;
  totals.counts = counts;
  totals.seconds = seconds;
  // The console's report ends first, so its closing notice is written before an error in ending a
  // file's report can reach fail.
  for (reporter* r : {static_cast<reporter*>(github_.get()), static_cast<reporter*>(junit_.get()),
                      static_cast<reporter*>(summary_.get())})
    if (r != nullptr) {
      if (const error e = r->finish(totals)) fail(e);
    }
}
