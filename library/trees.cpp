// graytools::compare_trees: graycmp -r --json in process, its lines told
// by graycmp's own JSON lines reporter into memory.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "graytools/compare.h"
#include "image.h"
#include "json_lines.h"
#include "library_settings.h"
#include "tree.h"

namespace graytools {

error compare_trees(const tree_run& run, const options& settings, std::string& lines) {
  lines.clear();
  tree_options tree;
  if (error e = settings_of(settings, tree.settings)) return e;
  if (settings.mask) return {error_kind::option, "mask: a tree takes the mask's file (tree_run)"};
  if (settings.diff != diff_style::none)
    return {error_kind::option, "diff: a tree's comparison makes no difference images"};
  for (const std::string* dir : {&run.expected_dir, &run.actual_dir}) {
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return {error_kind::open, "Not a folder: " + *dir};
  }
  tree.expected_dir = run.expected_dir;
  tree.actual_dir = run.actual_dir;
  tree.jobs = run.jobs != 0 ? run.jobs : default_jobs();
  tree.default_jobs = run.jobs == 0;
  tree.quiet = true;
  tree.settings.threads = 1;  // the pairs already share the cores
  tree.settings.ssim_threads = 1;
  tree.mask = run.mask;
  gray_image mask;
  if (run.mask) {
    if (const ::error e = try_read_image(*run.mask, mask)) return told(::error(e).named(*run.mask));
  }
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&text, &size);
  if (memory == nullptr) return {error_kind::memory, "Not enough memory for the run's lines"};
  ::error stopped;
  {
    reporter_set reporters;
    reporters.add_reporter(std::make_unique<json_lines_reporter>(memory, "memory"));
    run_totals totals;
    stopped = ::compare_trees(tree, run.mask ? &mask : nullptr, reporters, totals);
  }
  const bool closed = std::fclose(memory) == 0;
  if (text != nullptr) lines.assign(text, size);
  std::free(text);
  if (stopped) return told(stopped);
  if (!closed) return {error_kind::memory, "Not enough memory for the run's lines"};
  return {};
}

}  // namespace graytools
