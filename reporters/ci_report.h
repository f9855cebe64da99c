// The reports for CI systems (junit.h, github.h, markdown.h) by their old
// entry points, for the drivers that do not yet tell them through a
// reporter_set: made from the options, stopping the run where one of them
// cannot be written.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "escape.h"
#include "verdict.h"

class github_reporter;
class junit_reporter;
class markdown_reporter;

// What the reports say of one pair.
struct pair_report {
  verdict kind = verdict::pass;
  std::string path;              // the test case's name: the relative path in a tree
  std::string expected, actual;  // the pair's two files
  std::string details;           // text_details() of a failure, the message of a trouble
  std::string diff;              // the difference image written for it, or empty
  double seconds = 0;            // the time it took
};

// The report of a pair, made in report, whose memory is kept; missing and
// extra pairs are described from the two paths (pair_message).
void make_pair_report(pair_report& report, verdict kind, const std::string& path,
                      const std::string& expected, const std::string& actual,
                      const std::string& details);
// The same, returned.
pair_report make_pair_report(verdict kind, const std::string& path, const std::string& expected,
                             const std::string& actual, const std::string& details);

struct report_options {
  std::optional<std::string> junit;    // --junit=FILE
  std::optional<std::string> summary;  // --summary=FILE
  bool github = false;                 // --github
  bool any() const { return junit || summary || github; }
};

// A pair's part of each report asked for, made on any thread.
struct formatted_pair {
  verdict kind = verdict::pass;
  std::string junit;    // its test case
  std::string github;   // its workflow command, when it does not pass
  std::string summary;  // its row, when it does not pass
};

// The reports of one run, made as the pairs come in path order.
class ci_reports {
 public:
  // Opens the reports' files: one that cannot be written stops the run
  // (status 2) before anything is compared. The workflow commands go to
  // console.
  ci_reports(const report_options& options, std::FILE* console);
  ci_reports(const ci_reports&) = delete;
  ci_reports& operator=(const ci_reports&) = delete;
  ~ci_reports();

  // The pair's part of the reports, made in out, whose memory is kept. On
  // any thread.
  void format(const pair_report& pair, formatted_pair& out) const;
  formatted_pair format(const pair_report& pair) const;
  // Takes the next pair in path order.
  void add(const formatted_pair& pair);
  void add(const pair_report& pair) { add(format(pair)); }
  // Where the counts and the time are known before the pairs come: see
  // junit_reporter::announce.
  void announce(const verdict_counts& counts, double seconds);
  // Ends the reports; any failure stops the run with status 2, naming the
  // file.
  void finish(const verdict_counts& counts, double seconds);

 private:
  std::unique_ptr<junit_reporter> junit_;
  std::unique_ptr<github_reporter> github_;
  std::unique_ptr<markdown_reporter> summary_;
};
