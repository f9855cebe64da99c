// graycmp -r: two trees of images compared pair by pair on every core, in
// the bytewise order of their relative paths, optionally one shard of them.
#pragma once

#include <optional>
#include <string>

#include "compare.h"

struct tree_options {
  std::string expected_dir, actual_dir;
  unsigned jobs = 1;
  unsigned shard = 0, shards = 0;  // K and N of --shard=K/N; 0 when not sharded
  std::optional<std::string> diff_dir;
  bool json = false;
  bool quiet = false;
  compare_settings settings;
};

// Compares the trees, printing a line per pair that does not pass (or a
// JSON line per pair) and the summary. Returns the exit status: 0 when
// every pair passes, 1 when any fails, is missing or extra, 2 when any is
// in trouble. mask, when given, applies to every pair.
int compare_trees(const tree_options& options, const pgm_image* mask);
