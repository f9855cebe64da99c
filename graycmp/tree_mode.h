// graycmp -r EXPECTED_DIR ACTUAL_DIR: every pair of two trees.
#pragma once

#include "options.h"

// Compares the trees of o; status is the run's (see compare_trees).
// Returns what stopped the run before the first pair instead, naming the
// file.
error tree_mode(const options& o, int& status);
