// graycmp -r: one pair's policy in a tree. Read both sides (or the one
// there is), compare them, write the difference image, show them to the
// report, accept the actual image where the update asks, and make the
// pair's line.
#pragma once

#include <cstddef>
#include <string>

#include "descriptor.h"
#include "read_at.h"
#include "tree.h"

// What a pair gives the run.
struct outcome {
  verdict kind = verdict::pass;
  std::string line;  // what to print, newline included; empty for nothing
  // For the reports: what did not pass, the difference image written, and
  // the pair's part of each report.
  std::string details;
  std::string diff;
  formatted_pair report;
  bool updated = false;  // its baseline was replaced
  std::string html;      // its part of the HTML report
};

// The tree's two folders, open for the workers' reads: each file is then
// looked up from its tree, not from the working folder. A folder that
// cannot be opened so is named whole in each path instead.
struct tree_folders {
  file_descriptor expected, actual;
};

// A tree's folder opened for looking files up in it (O_PATH); not open
// where it cannot be.
file_descriptor open_tree_folder(const std::string& path);
// The folder to look names up in: folder, or the working folder where
// folder is not open.
int at_folder(const file_descriptor& folder);

// What each worker reads its pairs into, reused from pair to pair.
struct pair_worker {
  file_reader reader;
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
};

// The two images are the worker's own, reused from pair to pair: fresh
// memory for each would be zeroed by the kernel, and unmapping it stalls
// every other thread of the process. index is the pair's place in the run.
outcome compare_pair(const tree_options& o, const gray_image* mask, std::size_t index,
                     const pair_entry& pair, const tree_folders& folders, pair_worker& own);
