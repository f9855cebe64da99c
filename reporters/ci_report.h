// The results of a comparison in the forms CI systems read: a JUnit XML
// file (Jenkins, GitLab, CircleCI, Azure, Buildkite), GitHub Actions
// workflow commands, and a Markdown step summary.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "output_file.h"
#include "verdict.h"

// What the reports say of one pair.
struct pair_report {
  verdict kind = verdict::pass;
  std::string path;     // the test case's name: the relative path in a tree
  std::string file;     // the file an annotation points at
  std::string message;  // why it does not pass; empty when it passes
  std::string diff;     // the difference image written for it, or empty
  double seconds = 0;   // the time it took
};

// The report of a pair. details is text_details() for a pair that fails
// and the message for one in trouble; missing and extra pairs are
// described from the two paths.
pair_report make_pair_report(verdict kind, const std::string& path, const std::string& expected,
                             const std::string& actual, const std::string& details);
// The same, made in report, whose memory is kept.
void make_pair_report(pair_report& report, verdict kind, const std::string& path,
                      const std::string& expected, const std::string& actual,
                      const std::string& details);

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
  // Opens the JUnit file's replacement, so that a name that cannot be
  // written stops the run (status 2) before anything is compared. The
  // workflow commands go to console.
  ci_reports(const report_options& options, std::FILE* console);
  ci_reports(const ci_reports&) = delete;
  ci_reports& operator=(const ci_reports&) = delete;
  ~ci_reports();

  // The pair's part of the reports. It reads nothing but the options, so
  // the workers of a tree make it for their pairs, not the one thread that
  // takes them in order.
  formatted_pair format(const pair_report& pair) const;
  // The same, made in out, whose memory is kept.
  void format(const pair_report& pair, formatted_pair& out) const;
  // Takes the next pair in path order, writing its workflow command, if
  // GitHub is to show it, to the console.
  void add(const formatted_pair& pair);
  void add(const pair_report& pair) { add(format(pair)); }
  // Where the counts and the time are known before the pairs come (a
  // merge has them from its shards' summaries): the JUnit file's head is
  // written at once, and the test cases follow it as they come, rather
  // than waiting for finish() in a temporary file. finish() must then be
  // given the same counts.
  void announce(const verdict_counts& counts, double seconds);
  // Ends the reports: the workflow notice of errors left out, the JUnit
  // file put in place whole, the summary appended to its file in one
  // write. Any failure stops the run with status 2, naming the file.
  void finish(const verdict_counts& counts, double seconds);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Appends a path as a link's destination: everything but unreserved
// characters and "/" percent-encoded.
void append_url_path(std::string& out, const std::string& path);
