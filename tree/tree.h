// graycmp -r: two trees of images compared pair by pair on every core, in
// the bytewise order of their relative paths, optionally one shard of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci_report.h"
#include "compare.h"
#include "update.h"
#include "walk.h"

class html_report;

struct tree_options {
  std::string expected_dir, actual_dir;
  unsigned jobs = 1;
  // The jobs were not asked for: half of them go on alone once the first
  // pair turns out large, where memory, not the CPUs, sets the pace.
  bool default_jobs = false;
  unsigned shard = 0, shards = 0;  // K and N of --shard=K/N; 0 when not sharded
  std::optional<std::string> diff_dir;
  // --diff-format: empty for each difference image under its pair's own
  // name and so in its format, else ".png" or ".pgm", added to every name.
  std::string diff_suffix;
  bool json = false;
  bool quiet = false;
  compare_settings settings;
  std::optional<std::string> mask;  // its name, for the summary's settings
  report_options reports;
  update_mode update = update_mode::none;
  std::optional<std::vector<std::string>> only;  // --only and --only-from: these pairs alone
  html_report* report = nullptr;                 // --report
};

// Compares the trees, printing a line per pair that does not pass (or a
// JSON line per pair) and the summary. Returns the exit status: 0 when
// every pair passes, 1 when any fails, is missing or extra, 2 when any is
// in trouble. mask, when given, applies to every pair.
int compare_trees(const tree_options& options, const gray_image* mask);

// What the lines of a run are made of, shared with the merge of shards
// (merge.h), so that a merge prints exactly what one run prints; in
// lines.cpp.

// The settings of a run as the JSON summary's "settings" object: the two
// folders, every pair option and the difference images' folder.
std::string tree_settings_json(const tree_options& options);
// The text line of a pair that does not pass, without the newline: "fail
// PATH: DETAILS", "missing PATH", "extra PATH" or "trouble PATH: ERROR",
// its control characters escaped.
std::string tree_text_line(verdict kind, const std::string& path, const std::string& details);
// The same, appended to out.
void append_tree_text_line(std::string& out, verdict kind, std::string_view path,
                           std::string_view details);
// The line that says a pair's baseline was replaced, without the newline.
std::string updated_line(const std::string& path);
// The run's last line, without the newline; shards is 0 when not sharded.
// updated, the count of pairs whose baseline was replaced, is given when
// the run was to update: it ends the line, after everything else.
std::string tree_summary_line(const verdict_counts& counts, bool json, unsigned shard,
                              unsigned shards, const std::string& settings,
                              std::optional<std::size_t> updated = std::nullopt);
// The exit status of a run with these counts, the pairs whose baselines
// were replaced (by verdict) counting as passed.
int tree_status(const verdict_counts& counts, const verdict_counts& updated = {});
