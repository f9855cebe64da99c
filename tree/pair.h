// graycmp -r: one pair's policy in a tree. Read both sides (or the one
// there is), compare them, write the difference image, show them to the
// reporters, accept the actual image where the update asks, and make the
// pair's parts of the reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptor.h"
#include "read_at.h"
#include "tree.h"
#include "walk.h"

// What a pair gives the run besides its parts of the reports.
struct pair_count {
  verdict kind = verdict::pass;
  bool updated = false;  // its baseline was replaced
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

// A folder within a tree, open for looking its files up in: the folder
// of the worker's last pair on that side. A file is then found by its own
// name alone, not by every folder of its path again. Where the folder
// cannot be opened so (fd empty), files are looked up from the tree.
struct pair_folder {
  std::string name;  // relative to the tree, without a '/' at its end
  file_descriptor fd;
  bool tried = false;
};

// What each worker reads its pairs into, reused from pair to pair.
struct pair_worker {
  file_reader reader;
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
  pair_folder expected_folder, actual_folder;
  std::string expected_path, actual_path;  // the pair's two files, as named
};

// Compares the pair, and appends each reporter's part of it to parts and
// where each ends to ends (reporter_set::format). The two images are the
// worker's own, reused from pair to pair: fresh memory for each would be
// zeroed by the kernel, and unmapping it stalls every other thread of the
// process. index is the pair's place in the run.
pair_count compare_pair(const tree_options& o, const gray_image* mask,
                        const reporter_set& reporters, std::size_t index, const pair_entry& pair,
                        const tree_folders& folders, pair_worker& own, std::string& parts,
                        std::vector<std::uint32_t>& ends);
