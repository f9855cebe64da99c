/*
 * Runs a whole-tree comparison by turning the command's options into a tree_options, checking the
 * inputs, and handing both to compare_trees with an optional mask and the reporters. Folders,
 * overlaps, mask and selection are dealt with in that order, and the first error ends the run
 * before a reporter is made. The selection has to be read before the reporters are built, because
 * they also take the paths that came from standard input.
 */
#include "tree_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "descriptor.h"
#include "overlap.h"
#include "pair_mode.h"
#include "reports.h"
#include "select.h"
#include "tree.h"

namespace {

// The trees' options as the tree takes them.
tree_options tree_options_of(const options& o) {
  tree_options tree;
  tree.expected_dir = o.expected;
  tree.actual_dir = o.actual;
  tree.jobs = o.jobs_given.value_or(default_jobs());
  tree.default_jobs = !o.jobs_given;
  tree.shard = o.shard;
  tree.shards = o.shards;
  tree.diff_dir = o.diff_dir;
  tree.diff_suffix = o.diff_suffix;
  tree.quiet = o.quiet;
  tree.settings = o.settings;
  tree.settings.ssim_threads = 1;  // the pairs already share the cores
  tree.settings.threads = 1;
  tree.mask = o.mask;
  tree.update = o.update;
  return tree;
}

// stat follows symbolic links, so a link to a folder passes, while a missing path gets the same
// message as a plain file. If both are wrong, the expected one is named.
error check_folders(const options& o) {
  for (const std::string* dir : {&o.expected, &o.actual}) {
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return error(error_kind::wrong_type, "Not a folder", *dir);
  }
  return {};
}

// --only and --only-from: the pairs the tree is limited to, the lists
// read. from_stdin: those of a list read from standard input.
error read_selection(const options& o, tree_options& tree, std::vector<std::string>& from_stdin) {
  if (o.only_paths.empty() && o.only_from.empty()) return {};
  // Assigned even when only_paths is empty, since the loop and the insert below dereference
  // tree.only.
  tree.only = o.only_paths;
  for (const std::string& file : o.only_from) {
    // Standard input is duplicated so that closing fd leaves descriptor 0 open.
    const file_descriptor fd(file == "-" ? ::dup(STDIN_FILENO)
                                         : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return error(open_refused(errno)).named(file);
    std::vector<std::string>& into = file == "-" ? from_stdin : *tree.only;
    if (const error e = read_path_list(fd.get(), into)) return error(e).named(file);
  }
  // With --only=a, b in a list file and c on standard input, tree.only becomes a, b, c and
  // from_stdin holds just c.
  tree.only->insert(tree.only->end(), from_stdin.begin(), from_stdin.end());
  return {};
}

}  // namespace

error tree_mode(const options& o, int& status) {
  tree_options tree = tree_options_of(o);
  if (const error e = check_folders(o)) return e;
  if (const error e = refuse_overlaps(o)) return e;
  std::optional<gray_image> mask;
  if (const error e = load_mask(o.mask, mask)) return e;
  std::vector<std::string> from_stdin;
  if (const error e = read_selection(o, tree, from_stdin)) return e;
  reporter_set reporters;
  make_reporters(o, stdout, "standard output", from_stdin, reporters);
  run_totals totals;
  if (error e = compare_trees(tree, mask ? &*mask : nullptr, reporters, totals)) {
    // Standard output failed: stop() says so, or ends as SIGPIPE does.
    if (e.kind() != error_kind::write || !std::ferror(stdout)) return e;
    status = status_trouble;
    return {};
  }
  // Set only once the comparison has finished; an error returned earlier leaves the caller's
  // status untouched.
  status = run_status(totals.counts, totals.updated);
  return {};
}
