// graycmp -r: two trees of images compared pair by pair on every core, in
// the bytewise order of their relative paths, optionally one shard of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "reporter.h"
#include "update.h"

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
  bool quiet = false;  // no progress line
  compare_settings settings;
  std::optional<std::string> mask;  // its name, for the summary's settings
  update_mode update = update_mode::none;
  std::optional<std::vector<std::string>> only;  // --only and --only-from: these pairs alone
};

// Compares the trees, telling every pair to the reporters in path order
// (begun here, with the run's header, and finished at the end), and
// counting them into totals. mask, when given, applies to every pair.
// What stopped the run, if anything: a reporter that cannot begin, add,
// flush or finish. The run is then cancelled, its workers and its walk
// joined, and the reporters not yet finished are left unfinished, so that
// nothing of them is put in place. The exit status of the counts is
// run_status(totals.counts, totals.updated).
error compare_trees(const tree_options& options, const gray_image* mask, reporter_set& reporters,
                    run_totals& totals);

// The default number of workers: the CPUs this process may run on.
unsigned default_jobs();
