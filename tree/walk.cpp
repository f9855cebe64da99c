#include "walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "image.h"

namespace {

// ---------------------------------------------------------------------------
// Finding the pairs

// One entry of a folder: type is a DT_ value, DT_UNKNOWN where the
// filesystem does not say.
struct folder_entry {
  std::string name;
  unsigned char type;
};

// Every entry of a folder but "." and ".."; false when the folder cannot
// be opened or read to its end.
bool list_folder(const std::string& folder, const entry_reader& read,
                 std::vector<folder_entry>& entries) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  for (;;) {
    errno = 0;  // set by readdir only on an error, which ends it as the end does
    const dirent* entry = read(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
      entries.push_back({name, entry->d_type});
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  return whole;
}

struct found {
  std::vector<std::string> files;       // relative paths of .pgm and .png regular files
  std::vector<std::string> unreadable;  // relative paths of folders that could not be read
};

// The type of an entry that the folder did not give, looked up (a DT_
// value): a FIFO, a socket or a device is no image, and a FIFO taken for
// one would block the run. DT_UNKNOWN when the entry has gone since; -1
// when it cannot be looked up (a folder that may be listed, not searched).
int entry_type(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0) return IFTODT(link.st_mode);
  return errno == ENOENT ? DT_UNKNOWN : -1;
}

using kept_entry = std::pair<std::string, bool>;  // name (a folder's with "/"), whether a file

// The folder's folders and image files, sorted with a "/" after each
// folder's name; false when it cannot be read whole.
bool sorted_entries(const std::string& folder, const entry_reader& read,
                    std::vector<kept_entry>& kept) {
  std::vector<folder_entry> entries;
  bool whole = list_folder(folder, read, entries);
  for (std::size_t i = 0; whole && i < entries.size(); ++i) {
    const folder_entry& entry = entries[i];
    // The entry's type, where the folder tells it, saves a stat a file.
    int type = entry.type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      const std::string path = folder + "/" + entry.name;
      if (type == DT_UNKNOWN) type = entry_type(path);
      struct stat target {};
      if (type == DT_LNK && has_image_name(entry.name.c_str()) &&
          ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
        type = DT_REG;  // a link to a file stands for it
    }
    whole = type >= 0;
    if (type == DT_DIR)
      kept.emplace_back(entry.name + "/", false);
    else if (type == DT_REG && has_image_name(entry.name.c_str()))
      kept.emplace_back(entry.name, true);
  }
  std::sort(kept.begin(), kept.end());
  return whole;
}

// Every regular .pgm and .png file under root, by relative path, in the bytewise
// order of the paths. Links to files are followed; links to folders are
// not walked, so no loop can form. A folder that cannot be read whole
// gives none of its files: a part of one would make its other files look
// missing or extra.
//
// The order comes from each folder's own entries, sorted with a "/" after
// a folder's name (all its paths start so) and walked depth first: no sort
// of all the paths is needed. With threads above 1, the subfolders of the
// first folder that has several are walked on that many threads, each
// subfolder's paths then taken in their place.
void walk(const std::string& root, const std::string& relative, const entry_reader& read,
          found& out, unsigned threads) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  const std::string prefix = relative.empty() ? std::string() : relative + "/";
  std::vector<kept_entry> kept;
  if (!sorted_entries(folder, read, kept)) {
    out.unreadable.push_back(relative.empty() ? "." : relative);
    return;
  }
  std::vector<std::string> subfolders;
  for (auto& [name, file] : kept)
    if (!file) subfolders.push_back(prefix + name.substr(0, name.size() - 1));
  std::vector<found> parts(subfolders.size());
  if (threads > 1 && subfolders.size() > 1) {
    std::atomic<std::size_t> next{0};
    auto take = [&] {
      for (std::size_t i; (i = next++) < subfolders.size();)
        walk(root, subfolders[i], read, parts[i], 1);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < subfolders.size(); ++t) {
      try {
        helpers.emplace_back(take);
      } catch (const std::system_error&) {
        break;
      }
    }
    take();
    for (std::thread& t : helpers) t.join();
  } else {
    for (std::size_t i = 0; i < subfolders.size(); ++i)
      walk(root, subfolders[i], read, parts[i], threads);
  }
  std::size_t sub = 0;
  for (const auto& [name, file] : kept) {
    if (file) {
      out.files.push_back(prefix + name);
      continue;
    }
    found& part = parts[sub++];
    out.files.insert(out.files.end(), std::make_move_iterator(part.files.begin()),
                     std::make_move_iterator(part.files.end()));
    out.unreadable.insert(out.unreadable.end(), std::make_move_iterator(part.unreadable.begin()),
                          std::make_move_iterator(part.unreadable.end()));
  }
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

// The pairs of what was found in the two trees (or in one folder of each),
// in the bytewise order of their paths, appended to pairs.
void pair_up(found& e, found& a, const std::string& expected, const std::string& actual,
             std::vector<pair_entry>& pairs) {
  drop_unknown(e.files, a);
  drop_unknown(a.files, e);
  const std::size_t first = pairs.size();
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
  if (!e.unreadable.empty() || !a.unreadable.empty())
    std::stable_sort(pairs.begin() + static_cast<std::ptrdiff_t>(first), pairs.end(),
                     [](const pair_entry& x, const pair_entry& y) { return x.path < y.path; });
}

}  // namespace

bool is_under(const std::string& path, const std::string& folder) {
  return folder == "." || (path.size() > folder.size() && path[folder.size()] == '/' &&
                           path.compare(0, folder.size(), folder) == 0);
}

std::vector<pair_entry> all_pairs(const std::string& expected, const std::string& actual,
                                  const entry_reader& read, unsigned threads) {
  found e, a;
  // The two trees are walked at once, the actual one on a thread of its
  // own where one can be had, each on half the threads: on a tree of small
  // pairs the walk is a good part of the run, and no worker starts before
  // it ends.
  const unsigned each = std::max(1u, threads / 2);
  auto walk_actual = [&] { walk(actual, "", read, a, each); };
  std::thread other;
  try {
    other = std::thread(walk_actual);
  } catch (const std::system_error&) {
  }
  walk(expected, "", read, e, each);
  if (other.joinable())
    other.join();
  else
    walk_actual();
  std::vector<pair_entry> pairs;
  pair_up(e, a, expected, actual, pairs);
  return pairs;
}

namespace {

// ---------------------------------------------------------------------------
// The walk in parts

// One entry of the folder where the trees branch, on either side or both:
// a file, or a folder whose sides are walked on their own.
struct branch_item {
  std::string key;  // a folder's with "/"
  bool file, in_e, in_a;
  found parts[2];                  // a folder's, of each side
  std::atomic<int> left{0};        // sides still being walked
  bool own_trouble_shown = false;  // its own folder's trouble lines, shown before it
};

// The name of a folder's item, without its "/".
std::string bare(const branch_item& it) {
  return it.key.substr(0, it.key.size() - 1);
}

// The walk of walk_in_parts, in its steps: where the trees branch, the
// entries of both sides there, the walkers of their folders, and the
// parts published in order as the walkers finish them.
class parted_walk {
 public:
  parted_walk(const std::string& expected, const std::string& actual, const entry_reader& read)
      : expected_(expected), actual_(actual), read_(read) {}

  // Goes down from the trees' roots while both sides hold the one same
  // folder and nothing else; false when a folder on the way cannot be read
  // whole.
  bool find_branch() {
    for (;;) {
      in_e_.clear();
      in_a_.clear();
      if (!sorted_entries(expected_ + "/" + base_, read_, in_e_) ||
          !sorted_entries(actual_ + "/" + base_, read_, in_a_))
        return false;
      if (in_e_.size() != 1 || in_e_ != in_a_ || in_e_[0].second) return true;
      base_ += in_e_[0].first;  // a single folder on both sides: the trees branch further down
    }
  }

  // The entries of both sides in order, each once: a file or a folder, on
  // either side or both; and the sides' folders to walk, in order.
  void merge_sides() {
    std::size_t i = 0, j = 0;
    while (i < in_e_.size() || j < in_a_.size()) {
      const bool from_e = j == in_a_.size() || (i < in_e_.size() && in_e_[i] <= in_a_[j]);
      const bool from_a = i == in_e_.size() || (j < in_a_.size() && in_a_[j] <= in_e_[i]);
      const kept_entry& entry = from_e ? in_e_[i] : in_a_[j];
      branch_item& it = items_.emplace_back();
      it.key = entry.first;
      it.file = entry.second;
      it.in_e = from_e;
      it.in_a = from_a;
      i += from_e;
      j += from_a;
    }
    for (branch_item& it : items_) {
      if (it.file) continue;
      for (const int k : {0, 1})
        if (k == 0 ? it.in_e : it.in_a) {
          tasks_.emplace_back(&it, k);
          ++it.left;
        }
    }
  }

  // Starts the walkers on the folders; with none to be had, walks them
  // all first.
  void start_walkers(unsigned threads) {
    // A few walkers keep ahead of the workers: more only crowd them (on
    // 20 000 pairs of 64 x 64, 4 walkers beside 15 workers took 28.0 ms, 15
    // took 30.3).
    const unsigned walkers = std::min(threads, 4u);
    for (unsigned t = 0; t < walkers && t < tasks_.size(); ++t) {
      try {
        helpers_.emplace_back([this] { take(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (helpers_.empty()) take();
  }

  // For each item, the unreadable folders whose trouble lines come just
  // before it. An unreadable folder's trouble line sorts by its name,
  // without the "/": before the entries between that name and the name
  // with "/" ("x.pgm" before "x/"), which come before its own.
  std::vector<std::vector<branch_item*>> order_troubles() {
    std::vector<std::vector<branch_item*>> troubles_before(items_.size());
    for (branch_item& it : items_) {
      if (it.file) continue;
      const std::string name = bare(it);
      const auto at = static_cast<std::size_t>(
          std::upper_bound(items_.begin(), items_.end(), name,
                           [](const std::string& n, const branch_item& x) { return n < x.key; }) -
          items_.begin());
      if (&items_[at] != &it) troubles_before[at].push_back(&it);
    }
    return troubles_before;
  }

  // Publishes each item's pairs in order, waiting for its walk, the
  // trouble lines that sort before it first; then waits for the walkers.
  void publish_in_order(std::vector<std::vector<branch_item*>>& troubles_before,
                        const std::function<void(std::vector<pair_entry>&)>& publish) {
    std::vector<pair_entry> part;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      std::vector<branch_item*>& early = troubles_before[i];
      std::sort(early.begin(), early.end(),
                [&](branch_item* x, branch_item* y) { return bare(*x) < bare(*y); });
      for (branch_item* it : early) add_own_troubles(*it, part);
      branch_item& it = items_[i];
      if (it.file) {
        const side where = it.in_e && it.in_a ? side::both
                           : it.in_e          ? side::expected_only
                                              : side::actual_only;
        part.push_back({base_ + it.key, where, {}});
        continue;
      }
      add_folder(it, part);
      publish(part);
      part.clear();
    }
    publish(part);
    for (std::thread& t : helpers_) t.join();
  }

 private:
  // Walks the sides' folders, one at a time, until none is left.
  void take() {
    for (std::size_t t; (t = next_++) < tasks_.size();) {
      auto [it, k] = tasks_[t];
      const std::string folder = base_ + it->key.substr(0, it->key.size() - 1);
      walk(k == 0 ? expected_ : actual_, folder, read_, it->parts[k], 1);
      if (--it->left == 0) {
        const std::lock_guard<std::mutex> hold(lock_);
        walked_.notify_all();
      }
    }
  }

  void wait_for(branch_item& it) {
    std::unique_lock<std::mutex> hold(lock_);
    walked_.wait(hold, [&] { return it.left == 0; });
  }

  // The trouble lines of an unreadable folder of it itself, once walked.
  void add_own_troubles(branch_item& it, std::vector<pair_entry>& part) {
    wait_for(it);
    const std::string name = base_ + bare(it);
    for (const int k : {0, 1})
      for (const std::string& folder : it.parts[k].unreadable)
        if (folder == name)
          part.push_back({folder, side::unreadable, (k == 0 ? expected_ : actual_) + "/" + folder});
    it.own_trouble_shown = true;
  }

  // The pairs of a folder's two sides, once walked, without the trouble
  // lines already given before it.
  void add_folder(branch_item& it, std::vector<pair_entry>& part) {
    wait_for(it);
    const std::size_t first = part.size();
    pair_up(it.parts[0], it.parts[1], expected_, actual_, part);
    if (it.own_trouble_shown) {
      const std::string name = base_ + bare(it);
      part.erase(std::remove_if(part.begin() + static_cast<std::ptrdiff_t>(first), part.end(),
                                [&](const pair_entry& p) {
                                  return p.where == side::unreadable && p.path == name;
                                }),
                 part.end());
    }
  }

  const std::string& expected_;
  const std::string& actual_;
  const entry_reader& read_;
  std::string base_;  // where the trees branch, relative, with a "/" at its end
  std::vector<kept_entry> in_e_, in_a_;
  std::deque<branch_item> items_;  // in place: the walkers hold on to them
  std::vector<std::pair<branch_item*, int>> tasks_;
  std::mutex lock_;
  std::condition_variable walked_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> helpers_;
};

}  // namespace

void walk_in_parts(const std::string& expected, const std::string& actual, const entry_reader& read,
                   unsigned threads, const std::function<void(std::vector<pair_entry>&)>& publish) {
  parted_walk parts(expected, actual, read);
  if (!parts.find_branch()) {
    std::vector<pair_entry> pairs = all_pairs(expected, actual, read, threads);
    publish(pairs);
    return;
  }
  parts.merge_sides();
  parts.start_walkers(threads);
  std::vector<std::vector<branch_item*>> troubles_before = parts.order_troubles();
  parts.publish_in_order(troubles_before, publish);
}
