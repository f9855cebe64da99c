#include "tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fail.h"
#include "temporaries.h"

namespace {

// ---------------------------------------------------------------------------
// Finding the pairs

bool is_pgm_name(const char* name) {
  const std::size_t n = std::strlen(name);
  if (n < 4) return false;
  const char* end = name + n - 4;
  return end[0] == '.' && (end[1] | 0x20) == 'p' && (end[2] | 0x20) == 'g' &&
         (end[3] | 0x20) == 'm';
}

struct found {
  std::vector<std::string> files;       // relative paths of .pgm regular files
  std::vector<std::string> unreadable;  // relative paths of folders that could not be read
};

// Every regular .pgm file under root, by relative path. Links to files are
// followed; links to folders are not walked, so no loop can form.
void walk(const std::string& root, const std::string& relative, found& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    out.unreadable.push_back(relative.empty() ? "." : relative);
    return;
  }
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    // The entry's type, where the folder tells it, saves a stat a file.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) != 0) continue;
      type = S_ISDIR(link.st_mode) ? DT_DIR : S_ISLNK(link.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      subfolders.push_back(rel);
      continue;
    }
    if (!is_pgm_name(name)) continue;
    struct stat target {};
    if (type == DT_REG || (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)))
      out.files.push_back(rel);
  }
  ::closedir(dir);
  for (const std::string& sub : subfolders) walk(root, sub, out);
}

enum class side { both, expected_only, actual_only, unreadable };

struct pair_entry {
  std::string path;
  side where;
  std::string folder;  // for an unreadable folder, as named on the command line
};

bool is_under(const std::string& path, const std::string& folder) {
  return folder == "." || (path.size() > folder.size() && path[folder.size()] == '/' &&
                           path.compare(0, folder.size(), folder) == 0);
}

// A file on one side whose folder on the other side could not be read is
// neither missing nor extra: nobody knows. The folder's trouble line
// stands for it.
void drop_unknown(std::vector<std::string>& files, const found& other) {
  for (const std::string& folder : other.unreadable)
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& f) { return is_under(f, folder); }),
                files.end());
}

std::vector<pair_entry> all_pairs(const std::string& expected, const std::string& actual) {
  found e, a;
  walk(expected, "", e);
  walk(actual, "", a);
  drop_unknown(e.files, a);
  drop_unknown(a.files, e);
  std::sort(e.files.begin(), e.files.end());
  std::sort(a.files.begin(), a.files.end());
  std::vector<pair_entry> pairs;
  std::size_t i = 0, j = 0;
  while (i < e.files.size() || j < a.files.size()) {
    if (j == a.files.size() || (i < e.files.size() && e.files[i] < a.files[j])) {
      pairs.push_back({e.files[i++], side::expected_only, {}});
    } else if (i == e.files.size() || a.files[j] < e.files[i]) {
      pairs.push_back({a.files[j++], side::actual_only, {}});
    } else {
      pairs.push_back({e.files[i++], side::both, {}});
      ++j;
    }
  }
  for (const std::string& folder : e.unreadable)
    pairs.push_back({folder, side::unreadable, folder == "." ? expected : expected + "/" + folder});
  for (const std::string& folder : a.unreadable)
    pairs.push_back({folder, side::unreadable, folder == "." ? actual : actual + "/" + folder});
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair_entry& x, const pair_entry& y) { return x.path < y.path; });
  return pairs;
}

// ---------------------------------------------------------------------------
// One pair

enum class verdict { pass, fail, missing, extra, trouble };

struct outcome {
  verdict kind = verdict::pass;
  std::string line;  // what to print, newline included; empty for nothing
};

bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Files from this size up are mapped; smaller ones are read into the
// worker's own buffers. Mapping saves the copy, but each unmapping stalls
// every thread of the process, which files below a few megabytes do not
// repay: on 15 cores, 256 KiB pairs went 6 800 a second mapped against
// 17 000 read, 1 MiB pairs 3 200 against 4 200, 4 MiB pairs 4 800 against
// 1 900 (bench/tree).
constexpr std::size_t map_from = std::size_t{4} << 20;

// The two images are the worker's own, reused from pair to pair: fresh
// memory for each would be zeroed by the kernel, and unmapping it stalls
// every other thread of the process.
outcome compare_pair(const tree_options& o, const pgm_image* mask, const pair_entry& pair,
                     pgm_image& expected, pgm_image& actual) {
  const std::string expected_path = o.expected_dir + "/" + pair.path;
  const std::string actual_path = o.actual_dir + "/" + pair.path;
  outcome out;
  auto trouble = [&](const std::string& error) {
    out.kind = verdict::trouble;
    if (o.json)
      out.line = json_result({expected_path, actual_path, pair.path, "trouble", error}, nullptr,
                             o.settings);
    else
      out.line = "trouble " + pair.path + ": " + error;
  };
  auto absent = [&](verdict kind, const char* word) {
    out.kind = kind;
    out.line =
        o.json ? json_result({expected_path, actual_path, pair.path, word, {}}, nullptr, o.settings)
               : std::string(word) + " " + pair.path;
  };
  switch (pair.where) {
    case side::unreadable:
      trouble("Unable to read folder: " + pair.folder);
      return out;
    case side::expected_only:
      absent(verdict::missing, "missing");
      return out;
    case side::actual_only:
      absent(verdict::extra, "extra");
      return out;
    case side::both:
      break;
  }
  if (const error e = try_read_pgm(expected_path, expected, map_from)) {
    trouble(e.what() + ": " + expected_path);
    return out;
  }
  if (const error e = try_read_pgm(actual_path, actual, map_from)) {
    trouble(e.what() + ": " + actual_path);
    return out;
  }
  if (mask != nullptr && !shapes_agree(mask->header, expected.header)) {
    trouble("Mask is not the size of the expected image: " + expected_path);
    return out;
  }
  const compare_result result = compare_images(expected, actual, mask, o.settings);
  if (result.expected_peak > static_cast<unsigned>(expected.header.maxval)) {
    trouble("Sample above maxval: " + expected_path);
    return out;
  }
  if (result.actual_peak > static_cast<unsigned>(actual.header.maxval)) {
    trouble("Sample above maxval: " + actual_path);
    return out;
  }
  if (!result.pass && result.headers_agree() && o.diff_dir) {
    const std::string diff_path = *o.diff_dir + "/" + pair.path;
    const error e =
        make_folders(diff_path)
            ? try_write_pgm(diff_path, expected.header,
                            "Number of differing pixels = " + std::to_string(result.differing),
                            difference_image(expected, actual, mask, o.settings))
            : error("Unable to open file");
    if (e) {
      trouble(e.what() + ": " + diff_path);
      return out;
    }
  }
  out.kind = result.pass ? verdict::pass : verdict::fail;
  if (o.json)
    out.line =
        json_result({expected_path, actual_path, pair.path, nullptr, {}}, &result, o.settings);
  else if (!result.pass)
    out.line = "fail " + pair.path + ": " + text_details(result);
  return out;
}

// ---------------------------------------------------------------------------
// The run: workers take pairs in order; the main thread prints them in
// order as they are done. Workers stay within a window ahead of the
// printer, so memory does not grow with the number of pairs.

class progress_line {
 public:
  explicit progress_line(std::size_t total)
      : shown_(::isatty(STDERR_FILENO) == 1), total_(total), start_(clock::now()) {}
  void update(std::size_t done, std::size_t failing) {
    if (!shown_) return;
    const auto now = clock::now();
    if (done != total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r%zu/%zu pairs, %.0f pairs/s, %zu failing\033[K", done, total_,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0, failing);
    std::fflush(stderr);
  }
  // Off the screen before a line goes to standard output.
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  ~progress_line() { clear(); }

 private:
  using clock = std::chrono::steady_clock;
  bool shown_;
  std::size_t total_;
  clock::time_point start_, last_;
};

}  // namespace

int compare_trees(const tree_options& o, const pgm_image* mask) {
  std::vector<pair_entry> pairs = all_pairs(o.expected_dir, o.actual_dir);
  if (o.shards != 0) {
    std::vector<pair_entry> mine;
    for (std::size_t i = o.shard - 1; i < pairs.size(); i += o.shards)
      mine.push_back(std::move(pairs[i]));
    pairs = std::move(mine);
  }
  const std::size_t total = pairs.size();
  const std::size_t window = 64 + std::size_t{16} * o.jobs;
  std::vector<std::optional<outcome>> done(total);
  std::mutex lock;
  std::condition_variable ready, room;
  std::size_t next = 0, printed = 0;

  // Each side is woken only when it is waited for: the printer for the
  // pair it prints next, a worker only when the window had filled.
  std::size_t room_waiters = 0;
  auto work = [&] {
    pgm_image expected, actual;
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> hold(lock);
        if (next < total && next >= printed + window) {
          ++room_waiters;
          room.wait(hold, [&] { return next >= total || next < printed + window; });
          --room_waiters;
        }
        if (next >= total) return;
        i = next++;
      }
      outcome result = compare_pair(o, mask, pairs[i], expected, actual);
      bool wanted;
      {
        const std::lock_guard<std::mutex> hold(lock);
        done[i] = std::move(result);
        wanted = i == printed;
      }
      if (wanted) ready.notify_one();
    }
  };
  // A signal waits for every worker to be between its steps.
  const signals_in_one_thread signals;
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < std::max(1u, o.jobs); ++j) workers.emplace_back(work);

  std::size_t counts[5] = {};
  {
    progress_line progress(total);
    for (std::size_t shown = 0; shown < total; ++shown) {
      outcome result;
      bool waiters;
      {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return done[shown].has_value(); });
        result = std::move(*done[shown]);
        done[shown].reset();
        printed = shown + 1;
        waiters = room_waiters != 0;
      }
      if (waiters) room.notify_one();  // one slot freed: one worker
      ++counts[static_cast<int>(result.kind)];
      if (!o.quiet && !result.line.empty()) {
        progress.clear();
        std::printf("%s\n", result.line.c_str());
        std::fflush(stdout);
      }
      progress.update(shown + 1, shown + 1 - counts[static_cast<int>(verdict::pass)]);
    }
    for (std::thread& t : workers) t.join();
  }
  const auto [passed, failed, missing, extra, trouble] = counts;
  if (!o.quiet) {
    if (o.json) {
      const std::string shard =
          o.shards != 0 ? "\"" + std::to_string(o.shard) + "/" + std::to_string(o.shards) + "\""
                        : "null";
      std::printf(
          "{\"schema\":1,\"summary\":{\"pairs\":%zu,\"passed\":%zu,\"failed\":%zu,"
          "\"missing\":%zu,\"extra\":%zu,\"trouble\":%zu,\"shard\":%s}}\n",
          total, passed, failed, missing, extra, trouble, shard.c_str());
    } else {
      std::printf("%zu pairs: %zu passed, %zu failed, %zu missing, %zu extra, %zu unreadable\n",
                  total, passed, failed, missing, extra, trouble);
    }
  }
  if (trouble != 0) return status_trouble;
  return failed + missing + extra != 0 ? status_differ : status_ok;
}
