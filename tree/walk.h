// graycmp -r: the walk of the two trees, giving their pairs in the
// bytewise order of their relative paths.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Seams for the tests: the walk, with readdir replaceable.

// Reads a folder's next entry as readdir does: nullptr at the end, and
// also on an error, with errno set then. The trees' folders are walked on
// several threads at once, so it is called from several, each with folders
// of its own.
using entry_reader = std::function<dirent*(DIR*)>;

// neither: a path that --only named and neither tree holds.
enum class side { both, expected_only, actual_only, unreadable, neither };

struct pair_entry {
  std::string path;
  side where;
  std::string folder;  // for an unreadable folder, as named on the command line
};

// Every pair of the two trees, in the bytewise order of their paths,
// walked on up to threads threads.
std::vector<pair_entry> all_pairs(const std::string& expected, const std::string& actual,
                                  const entry_reader& read = ::readdir, unsigned threads = 1);

// Whether path lies inside folder ("." holds everything).
bool is_under(const std::string& path, const std::string& folder);

// The pairs of the two trees, given to publish a part at a time in their
// order, so that the workers can start on the first while the walk goes
// on: the folders of the first folder in which the trees branch are
// walked on up to 4 threads, a side of one each at a time, and each
// folder's pairs published once it and those before it are done. Where a
// folder on that way down cannot be read whole, the trees are walked as
// all_pairs does and given in one part.
void walk_in_parts(const std::string& expected, const std::string& actual, const entry_reader& read,
                   unsigned threads, const std::function<void(std::vector<pair_entry>&)>& publish);
