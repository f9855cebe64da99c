// graytools::compare_trees: graycmp -r --json in process, its lines told
// by graycmp's own JSON lines reporter into memory; graytools::merge_trees:
// graycmp --merge --json over shards' lines held in memory.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "descriptor.h"
#include "graytools/compare.h"
#include "image.h"
#include "json_lines.h"
#include "library_settings.h"
#include "merge.h"
#include "tree.h"

namespace graytools {

namespace {

// Runs tell on a JSON lines reporter writing into lines; what tell
// returned, or that memory ran out.
error lines_in_memory(const std::function<::error(reporter_set&)>& tell, std::string& lines) {
  lines.clear();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&text, &size);
  if (memory == nullptr) return {error_kind::memory, "Not enough memory for the run's lines"};
  ::error stopped;
  {
    reporter_set reporters;
    reporters.add_reporter(std::make_unique<json_lines_reporter>(memory, "memory"));
    stopped = tell(reporters);
  }
  const bool closed = std::fclose(memory) == 0;
  if (text != nullptr) lines.assign(text, size);
  std::free(text);
  if (stopped) return told(stopped);
  if (!closed) return {error_kind::memory, "Not enough memory for the run's lines"};
  return {};
}

// text in a file of memory alone, to be opened by name as --merge opens
// its shards.
::error memory_file(const std::string& text, file_descriptor& fd) {
  fd = file_descriptor(::memfd_create("graytools-shard", MFD_CLOEXEC));
  if (fd.get() < 0) return {::error_kind::memory, "Not enough memory for a shard's lines"};
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return {::error_kind::memory, "Not enough memory for a shard's lines"};
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace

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
  if (run.shards != 0 || run.shard != 0) {
    if (run.shard < 1 || run.shard > run.shards)
      return {error_kind::option, "shard: K of N shards, 1 <= K <= N"};
    tree.shard = run.shard;
    tree.shards = run.shards;
  }
  tree.mask = run.mask;
  gray_image mask;
  if (run.mask) {
    if (const ::error e = try_read_image(*run.mask, mask)) return told(::error(e).named(*run.mask));
  }
  return lines_in_memory(
      [&](reporter_set& reporters) {
        run_totals totals;
        return ::compare_trees(tree, run.mask ? &mask : nullptr, reporters, totals);
      },
      lines);
}

error merge_trees(const std::vector<std::string>& shards, std::string& lines) {
  lines.clear();
  std::vector<file_descriptor> held(shards.size());
  std::vector<std::string> names, labels;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (const ::error e = memory_file(shards[i], held[i])) return told(e);
    names.push_back("/proc/self/fd/" + std::to_string(held[i].get()));
    labels.push_back("shard " + std::to_string(i + 1));
  }
  // The errors name a shard by its place, not by the file that held it
  // (the longer names first, so that fd/1 is not taken for fd/12's start).
  std::vector<std::size_t> longest(names.size());
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = i;
  std::sort(longest.begin(), longest.end(),
            [&](std::size_t x, std::size_t y) { return names[x].size() > names[y].size(); });
  const auto relabelled = [&](const ::error& e) {
    std::string what = e.what(), name = e.name();
    for (const std::size_t i : longest) {
      for (std::string* text : {&what, &name}) {
        for (std::size_t at = text->find(names[i]); at != std::string::npos;
             at = text->find(names[i], at + labels[i].size()))
          text->replace(at, names[i].size(), labels[i]);
      }
    }
    return ::error(e.kind(), what, name);
  };
  const auto labelled = [&](const ::error& e) { return told(relabelled(e)); };
  opened_shards opened;
  if (const ::error e = open_shards(names, opened)) return labelled(e);
  held.clear();  // opened holds its own descriptors
  const error merged = lines_in_memory(
      [&](reporter_set& reporters) {
        run_totals totals;
        const ::error e =
            merge_pairs(opened, reporters, nullptr, pair_detail::path_only, default_jobs(), totals);
        return e ? relabelled(e) : ::error();
      },
      lines);
  return merged;
}

}  // namespace graytools
