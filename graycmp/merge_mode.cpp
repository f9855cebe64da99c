#include "merge_mode.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "html.h"
#include "merge.h"
#include "overlap.h"
#include "pair_mode.h"
#include "reports.h"
#include "tree.h"
#include "verdict.h"

namespace {

// The merge's reporters, in the order they are told and begun: its lines
// on standard output (unless -q), the CI reports, the page. The lines come
// first, so that a merge whose reader has gone leaves the rest unmade.
void merge_reporters(const options& o, reporter_set& reporters) {
  add_lines_and_ci_reporters(o, stdout, "standard output", reporters);
  if (o.report_dir) {
    html_setup setup;
    setup.dir = *o.report_dir;
    reporters.add_reporter(std::make_unique<html_reporter>(std::move(setup)));
  }
}

// --merge --report: the report reads the images of the run that the
// shards are of from the files that the pair lines name in the trees of
// their settings, relative to where the merge runs, as the shards were,
// and its mask: all checked, and the mask read, before the merge.
error check_trees(const options& o, const merged_run& run, std::optional<gray_image>& mask) {
  for (const std::string* dir : {&run.expected, &run.actual}) {
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return {error_kind::wrong_type, "Not a folder, a tree of the shards that the report reads",
              *dir};
  }
  if (error e = refuse_overlaps(o, &run)) return e;
  return load_mask(run.mask, mask);
}

}  // namespace

error merge_mode(const options& o, int& status) {
  if (error e = refuse_overlaps(o)) return e;
  opened_shards shards;
  if (error e = open_shards(o.shard_files, shards)) return e;
  merged_run run;
  std::optional<gray_image> mask;
  std::optional<merged_images> images;
  if (o.report_dir) {
    if (error e = read_merged_run(shards, run)) return e;
    if (error e = check_trees(o, run, mask)) return e;
    images.emplace(run, mask ? &*mask : nullptr);
  }
  reporter_set reporters;
  merge_reporters(o, reporters);
  // A text merge reads each failure's figures even where -q prints none.
  const pair_detail least = o.json ? pair_detail::path_only : pair_detail::failures;
  run_totals totals;
  if (error e = merge_pairs(shards, reporters, images ? &*images : nullptr, least, default_jobs(),
                            totals)) {
    // Standard output failed: stop() says so, or ends as SIGPIPE does.
    if (e.kind() != error_kind::write || !std::ferror(stdout)) return e;
    status = status_trouble;
    return {};
  }
  status = run_status(totals.counts, totals.updated);
  return {};
}
