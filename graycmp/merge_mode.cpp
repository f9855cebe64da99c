#include "merge_mode.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fail.h"
#include "merge.h"
#include "overlap.h"
#include "pair_mode.h"
#include "reports.h"
#include "tree_mode.h"

namespace {

// --merge --report: the report of the whole run that the shards are of, as
// -r --report would have made it, its images read from the files that the
// pair lines name in the trees of their settings, relative to where the
// merge runs, as the shards were.
class merged_report final : public merge_sink {
 public:
  explicit merged_report(const options& o) : o_(o) {}

  void start(const merged_run& run) override {
    run_ = run;
    for (const std::string* dir : {&run.expected, &run.actual}) {
      struct stat info {};
      if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fail("Not a folder, a tree of the shards that the report reads", *dir);
    }
    if (const error e = refuse_overlaps(o_, &run)) fail(e.what(), e.name());
    if (const error e = load_mask(run.mask, mask_)) fail(e.what(), e.name());
    again_ = run.settings;
    again_.ssim.reset();  // the counts tell the images, not the SSIM
    again_.min_ssim.reset();
    again_.ssim_threads = again_.threads = 1;  // the shards' readers share the cores
    html_setup setup;
    setup.dir = *o_.report_dir;
    setup.expected = run.expected;
    setup.actual = run.actual;
    setup.tree = true;
    setup.options = verdict_options(run.settings, run.mask);
    page_ = std::make_unique<html_report>(setup);
  }

  std::string part(const merged_pair& pair) const override {
    html_pair shown;
    shown.kind = pair.kind;
    shown.path = pair.path;
    shown.expected = pair.expected;
    shown.actual = pair.actual;
    shown.details = pair.details;
    shown.updated = pair.updated;
    shown.index = pair.index;
    gray_image expected, actual;
    auto read = [&](const std::string& path, gray_image& image) {
      const error e = try_read_image(path, image, SIZE_MAX);  // never mapped: it may change
      if (e) shown.note = e.what() + ": " + path;
      return !e;
    };
    const gray_image* mask = mask_ ? &*mask_ : nullptr;
    if (pair.kind == verdict::missing && read(shown.expected, expected)) {
      show_images(*page_, &expected, nullptr, nullptr, run_.settings, nullptr, shown);
    } else if (pair.kind == verdict::extra && read(shown.actual, actual)) {
      show_images(*page_, nullptr, &actual, nullptr, run_.settings, nullptr, shown);
    } else if (pair.kind == verdict::fail && pair.updated) {
      // Its baseline is the actual image now: the expected one compared is gone.
      if (read(shown.actual, actual)) {
        if (same_header(actual.header, pair.figures->actual))
          show_images(*page_, nullptr, &actual, nullptr, run_.settings, nullptr, shown);
        else
          shown.note = not_compared;
        if (shown.note.empty()) shown.note = "the expected image compared, which the run replaced";
      }
    } else if (pair.kind == verdict::fail && read(shown.expected, expected) &&
               read(shown.actual, actual)) {
      compare_result result;
      if (compared_so(expected, actual, mask, *pair.figures, result))
        show_images(*page_, &expected, &actual, mask, run_.settings, &result, shown);
      else
        shown.note = not_compared;
    }
    return page_->format(shown);
  }

  void add(verdict kind, std::string part) override { page_->add(kind, std::move(part)); }
  void finish(const verdict_counts& counts, std::size_t updated) override {
    if (const error e = page_->finish(counts, updated)) fail(e.what(), page_->folder());
  }

 private:
  static constexpr const char* not_compared = "the files are no longer the images compared";

  static bool same_header(const pgm_header& a, const pgm_header& b) {
    return a.width == b.width && a.height == b.height && a.maxval == b.maxval;
  }

  // Whether the two images are still those whose figures the shard gives:
  // their headers, and compared again by the run's settings, their counts,
  // largest difference and bounds. result is the comparison.
  bool compared_so(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                   const compare_result& figures, compare_result& result) const {
    if (!same_header(expected.header, figures.expected) ||
        !same_header(actual.header, figures.actual))
      return false;
    if (!figures.headers_agree()) {
      result = figures;
      return true;
    }
    if (check_mask(mask, expected.header)) return false;
    result = compare_images(expected, actual, mask, again_);
    return result.compared == figures.compared && result.differing == figures.differing &&
           result.max_difference == figures.max_difference &&
           (figures.differing == 0 ||
            (result.left == figures.left && result.top == figures.top &&
             result.right == figures.right && result.bottom == figures.bottom));
  }

  const options& o_;
  merged_run run_;
  std::optional<gray_image> mask_;
  compare_settings again_;
  std::unique_ptr<html_report> page_;
};

}  // namespace

error merge_mode(const options& o, int& status) {
  if (const error e = refuse_overlaps(o)) return e;
  std::optional<merged_report> page;
  if (o.report_dir) page.emplace(o);
  if (error e = merge_shards(o.shard_files, o.json, o.quiet, ci_options(o), default_jobs(), status,
                             page ? &*page : nullptr)) {
    // Standard output failed: stop() says so, or ends as SIGPIPE does.
    if (e.kind() != error_kind::write || !std::ferror(stdout)) return e;
    status = status_trouble;
  }
  return {};
}
