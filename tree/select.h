// graycmp -r --only and --only-from: the pairs a run covers, named by
// their relative paths, as a person types them or as a run's own JSON
// Lines give them back (a list of the failures, say, to look at again or
// to accept).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "walk.h"

// A relative path as a tree's pairs are named: "." parts, empty parts and
// a trailing "/" left out ("./a//b.pgm" is "a/b.pgm"). nullopt for a path
// that no pair can have: absolute, with a ".." part, or nothing at all.
std::optional<std::string> normal_path(std::string_view text);

// Adds the paths that an --only-from file lists, read from fd: one a line, or, when its first line
// that is not empty is a JSON object, the JSON Lines of graycmp -r --json, taking the path of each
// pair line and leaving out the summary. Empty lines are left out; what else is not a path (or, in
// JSON Lines, not a line of such a run) is an error naming its line.
error read_path_list(int fd, std::vector<std::string>& paths);

// Keeps the pairs that a listed path names or holds (a folder's path holds
// every pair under it), and an unreadable folder that holds a listed path;
// a listed path that selects nothing becomes a pair of its own, in trouble
// (side::neither). listed need not be sorted; pairs are, and stay so.
void select_pairs(std::vector<pair_entry>& pairs, std::vector<std::string> listed);
