#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "byte_source.h"
#include "descriptor.h"
#include "fail.h"
#include "html_report.h"
#include "png_io.h"
#include "select.h"
#include "temporaries.h"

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
      if (type == DT_LNK && is_image_name(entry.name.c_str()) &&
          ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
        type = DT_REG;  // a link to a file stands for it
    }
    whole = type >= 0;
    if (type == DT_DIR)
      kept.emplace_back(entry.name + "/", false);
    else if (type == DT_REG && is_image_name(entry.name.c_str()))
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

bool is_image_name(const char* name) {
  const std::size_t n = std::strlen(name);
  if (n < 4) return false;
  const char* end = name + n - 4;
  const bool pgm = (end[2] | 0x20) == 'g' && (end[3] | 0x20) == 'm';
  const bool png = (end[2] | 0x20) == 'n' && (end[3] | 0x20) == 'g';
  return end[0] == '.' && (end[1] | 0x20) == 'p' && (pgm || png);
}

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

// The pairs of the two trees, given to publish a part at a time in their
// order, so that the workers can start on the first while the walk goes
// on: the folders of the first folder in which the trees branch are
// walked on up to 4 threads, a side of one each at a time, and each
// folder's pairs published once it and those before it are done. Where a
// folder on that way down cannot be read whole, the trees are walked as
// all_pairs does and given in one part.
void walk_in_parts(const std::string& expected, const std::string& actual, const entry_reader& read,
                   unsigned threads, const std::function<void(std::vector<pair_entry>&)>& publish) {
  std::string base;  // where the trees branch, relative, with a "/" at its end
  std::vector<kept_entry> in_e, in_a;
  for (;;) {
    in_e.clear();
    in_a.clear();
    if (!sorted_entries(expected + "/" + base, read, in_e) ||
        !sorted_entries(actual + "/" + base, read, in_a)) {
      std::vector<pair_entry> pairs = all_pairs(expected, actual, read, threads);
      publish(pairs);
      return;
    }
    if (in_e.size() != 1 || in_e != in_a || in_e[0].second) break;
    base += in_e[0].first;  // a single folder on both sides: the trees branch further down
  }
  // The entries of both sides in order: a file or a folder, on either
  // side or both.
  struct item {
    std::string key;  // a folder's with "/"
    bool file, in_e, in_a;
    found parts[2];                  // a folder's, of each side
    std::atomic<int> left{0};        // sides still being walked
    bool own_trouble_shown = false;  // its own folder's trouble lines, shown before it
  };
  std::deque<item> items;  // in place: the walkers hold on to them
  {
    std::size_t i = 0, j = 0;
    while (i < in_e.size() || j < in_a.size()) {
      const bool from_e = j == in_a.size() || (i < in_e.size() && in_e[i] <= in_a[j]);
      const bool from_a = i == in_e.size() || (j < in_a.size() && in_a[j] <= in_e[i]);
      const kept_entry& entry = from_e ? in_e[i] : in_a[j];
      item& it = items.emplace_back();
      it.key = entry.first;
      it.file = entry.second;
      it.in_e = from_e;
      it.in_a = from_a;
      i += from_e;
      j += from_a;
    }
  }
  // The sides' folders to walk, in order.
  std::vector<std::pair<item*, int>> tasks;
  for (item& it : items) {
    if (it.file) continue;
    for (const int k : {0, 1})
      if (k == 0 ? it.in_e : it.in_a) {
        tasks.emplace_back(&it, k);
        ++it.left;
      }
  }
  std::mutex lock;
  std::condition_variable walked;
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t t; (t = next++) < tasks.size();) {
      auto [it, k] = tasks[t];
      const std::string folder = base + it->key.substr(0, it->key.size() - 1);
      walk(k == 0 ? expected : actual, folder, read, it->parts[k], 1);
      if (--it->left == 0) {
        const std::lock_guard<std::mutex> hold(lock);
        walked.notify_all();
      }
    }
  };
  std::vector<std::thread> helpers;
  // A few walkers keep ahead of the workers: more only crowd them (on
  // 20 000 pairs of 64 x 64, 4 walkers beside 15 workers took 28.0 ms, 15
  // took 30.3).
  const unsigned walkers = std::min(threads, 4u);
  for (unsigned t = 0; t < walkers && t < tasks.size(); ++t) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (helpers.empty()) take();
  auto wait_for = [&](item& it) {
    std::unique_lock<std::mutex> hold(lock);
    walked.wait(hold, [&] { return it.left == 0; });
  };
  auto bare = [](const item& it) { return it.key.substr(0, it.key.size() - 1); };
  // An unreadable folder's trouble line sorts by its name, without the
  // "/": before the entries between that name and the name with "/"
  // ("x.pgm" before "x/"), which come before its own.
  std::vector<std::vector<item*>> troubles_before(items.size());
  for (item& it : items) {
    if (it.file) continue;
    const std::string name = bare(it);
    const auto at = static_cast<std::size_t>(
        std::upper_bound(items.begin(), items.end(), name,
                         [](const std::string& n, const item& x) { return n < x.key; }) -
        items.begin());
    if (&items[at] != &it) troubles_before[at].push_back(&it);
  }
  std::vector<pair_entry> part;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<item*>& early = troubles_before[i];
    std::sort(early.begin(), early.end(), [&](item* x, item* y) { return bare(*x) < bare(*y); });
    for (item* it : early) {
      wait_for(*it);
      const std::string name = base + bare(*it);
      for (const int k : {0, 1})
        for (const std::string& folder : it->parts[k].unreadable)
          if (folder == name)
            part.push_back({folder, side::unreadable, (k == 0 ? expected : actual) + "/" + folder});
      it->own_trouble_shown = true;
    }
    item& it = items[i];
    if (it.file) {
      const side where = it.in_e && it.in_a ? side::both
                         : it.in_e          ? side::expected_only
                                            : side::actual_only;
      part.push_back({base + it.key, where, {}});
      continue;
    }
    wait_for(it);
    const std::size_t first = part.size();
    pair_up(it.parts[0], it.parts[1], expected, actual, part);
    if (it.own_trouble_shown) {
      const std::string name = base + bare(it);
      part.erase(std::remove_if(part.begin() + static_cast<std::ptrdiff_t>(first), part.end(),
                                [&](const pair_entry& p) {
                                  return p.where == side::unreadable && p.path == name;
                                }),
                 part.end());
    }
    publish(part);
    part.clear();
  }
  publish(part);
  for (std::thread& t : helpers) t.join();
}

// ---------------------------------------------------------------------------
// One pair

struct outcome {
  verdict kind = verdict::pass;
  std::string line;  // what to print, newline included; empty for nothing
  // For the reports: what did not pass, the difference image written, and
  // the pair's part of each report.
  std::string details;
  std::string diff;
  formatted_pair report;
  bool updated = false;  // its baseline was replaced
  std::string html;      // its part of the HTML report
};

bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Tree mode reads every file into the worker's own buffers, never maps
// one. A mapped file cut short by another process raises SIGBUS at its
// next page, which ends the whole run; a file cut while it is read is a
// short read, and only its pair is in trouble. Reading is also what small
// files want: each unmapping stalls every thread of the process (on 15
// cores, 256 KiB pairs went 6 800 a second mapped against 17 000 read,
// 1 MiB pairs 3 200 against 4 200: bench/tree).
constexpr std::size_t never_map = SIZE_MAX;

// What a worker keeps from file to file for reading: the header's length
// in the last file, and room for a header. Files of a tree mostly share
// their headers' length and their size, so a file is read with one readv
// straight into the image's own memory: the header into head, the raster
// where it is compared. Anything else (another length, another size, a
// file cut short, a PNG) takes the slower way, which checks all that the
// reader of a single file checks.
struct file_reader {
  std::size_t header = 0;  // the last file's header length; 0 before the first
  unsigned char head[4096];
};

// Reads the image at path, which is name within the folder descriptor
// folder (AT_FDCWD for the working folder), into image.
error read_tree_image(int folder, const char* name, const std::string& path, file_reader& reader,
                      gray_image& image) {
  error why;
  const file_descriptor file = open_regular(folder, name, why);
  const int fd = file.get();
  if (fd < 0) return why;
  pixel_buffer& pixels = image.pixels;
  const std::size_t guess = reader.header != 0 ? reader.header : sizeof reader.head;
  iovec parts[2] = {{reader.head, guess}, {pixels.data(), pixels.size()}};
  const bool two_parts = pixels.size() != 0 && !pixels.is_view();
  ssize_t got;
  do {
    got = ::readv(fd, parts, two_parts ? 2 : 1);
  } while (got < 0 && errno == EINTR);
  auto whole_file = [&]() -> error {  // from the start, as one file is read
    if (::lseek(fd, 0, SEEK_SET) != 0) return "Unable to read file";
    return try_read_image(fd, path, image, never_map);
  };
  if (got <= 0 || reader.head[0] == png_first_byte) return whole_file();
  const auto got_bytes = static_cast<std::size_t>(got);
  byte_source in(reader.head, std::min(got_bytes, guess));
  pgm_header header;
  std::optional<std::size_t> raster;
  if (parse_pgm_header(in, header, max_wide_maxval) || !(raster = raster_size(header))) {
    reader.header = 0;  // perhaps a longer header than the last: a whole head the next time
    return whole_file();
  }
  const std::size_t start = in.offset(), n = *raster;
  const bool in_place = two_parts && start == guess && n == pixels.size();
  if (in_place && got_bytes - guess >= n) {
    image.header = header;
    return {};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return whole_file();
  const auto length = static_cast<std::uintmax_t>(info.st_size);
  if (length < start || length - start < n) return "Truncated image data";
  std::size_t have = in_place && got_bytes > guess ? got_bytes - guess : 0;
  if (have == 0 && !resize_pixels(pixels, n)) return "Not enough memory for the image";
  while (have < n) {
    const ssize_t r = ::pread(fd, pixels.data() + have, n - have, static_cast<off_t>(start + have));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "Unable to read file";
    if (r == 0) return "Truncated image data";
    have += static_cast<std::size_t>(r);
  }
  reader.header = start;
  image.header = header;
  return {};
}

// The tree's two folders, open for the workers' reads: each file is then
// looked up from its tree, not from the working folder. A folder that
// cannot be opened so is named whole in each path instead.
struct tree_folders {
  file_descriptor expected, actual;
};

file_descriptor open_folder(const std::string& path) {
  return file_descriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int folder_of(const file_descriptor& folder) {
  return folder.get() >= 0 ? folder.get() : AT_FDCWD;
}

// Reads the actual image at name (within the actual tree) to be accepted.
error read_accepted(const tree_folders& folders, const char* name, std::string& kept,
                    gray_image& image) {
  error why;
  const file_descriptor file = open_regular(folder_of(folders.actual), name, why);
  if (file.get() < 0) return why;
  return read_to_accept(file.get(), kept, image);
}

// Reads and compares a pair found on both sides, writing its difference
// image if it fails and one is asked for: what went wrong, naming the file.
// With kept, the actual image is read to be accepted (see read_to_accept),
// its bytes into kept.
error measure(const tree_options& o, const gray_image* mask, const pair_entry& pair,
              const std::string& expected_path, const std::string& actual_path,
              const tree_folders& folders, file_reader& reader, gray_image& expected,
              gray_image& actual, std::string* kept, compare_result& result, std::string& diff) {
  const char* relative = pair.path.c_str();
  auto name = [&](const file_descriptor& folder, const std::string& path) {
    return folder.get() >= 0 ? relative : path.c_str();
  };
  if (const error e =
          read_tree_image(folder_of(folders.expected), name(folders.expected, expected_path),
                          expected_path, reader, expected))
    return e.what() + ": " + expected_path;
  if (const error e =
          kept != nullptr
              ? read_accepted(folders, name(folders.actual, actual_path), *kept, actual)
              : read_tree_image(folder_of(folders.actual), name(folders.actual, actual_path),
                                actual_path, reader, actual))
    return e.what() + ": " + actual_path;
  if (const error e = check_mask(mask, expected.header)) return e.what() + ": " + expected_path;
  result = compare_images(expected, actual, mask, o.settings);
  if (result.expected_peak > static_cast<unsigned>(expected.header.maxval))
    return "Sample above maxval: " + expected_path;
  if (result.actual_peak > static_cast<unsigned>(actual.header.maxval))
    return "Sample above maxval: " + actual_path;
  if (!result.pass && result.headers_agree() && o.diff_dir) {
    // Under the pair's own name, and so in its format, or with the suffix
    // of the format asked for added to it (x.pgm and x.pgm.png are both
    // pairs, so nothing is taken away).
    const std::string diff_path = *o.diff_dir + "/" + pair.path + o.diff_suffix;
    const error e = make_folders(diff_path)
                        ? try_write_image(diff_path, expected.header,
                                          differing_pixels_comment(result.differing),
                                          difference_image(expected, actual, mask, o.settings))
                        : error("Unable to open file");
    if (e) return e.what() + ": " + diff_path;
    diff = diff_path;
  }
  return {};
}

// Makes the actual image of a failing or extra pair its baseline, where
// the update asks for it: the bytes compared (kept), not the file at the
// actual name now. The baseline's folders are taken from the tree without
// following a link, and a link at its name only where the walk took it
// for the baseline (a failing pair's). A baseline that cannot be stored
// makes the pair trouble.
void accept_pair(const tree_options& o, const pair_entry& pair, const tree_folders& folders,
                 const std::string& kept, outcome& out) {
  const bool extra = out.kind == verdict::extra;
  if (!(extra ? updates_new(o.update) : out.kind == verdict::fail && updates_failed(o.update)))
    return;
  std::string culprit;
  const error e = store_tree_baseline(folders.expected.get(), o.expected_dir, pair.path, extra,
                                      !extra, kept, culprit);
  if (e) {
    out.kind = verdict::trouble;
    out.details = e.what() + ": " + culprit;
  } else {
    out.updated = true;
  }
}

// What a pair prints: its JSON line, or the text line of one that does not
// pass (and the line that says its baseline was updated), or nothing.
std::string pair_line(const tree_options& o, const std::string& path,
                      const std::string& expected_path, const std::string& actual_path,
                      const compare_result& result, const outcome& out) {
  if (o.json) {
    static const char* const words[] = {nullptr, nullptr, "missing", "extra", "trouble"};
    json_pair names{expected_path, actual_path, path, words[static_cast<int>(out.kind)], {}};
    if (out.kind == verdict::trouble) names.error = out.details;
    if (o.update != update_mode::none) names.updated = out.updated;
    const bool measured = out.kind == verdict::pass || out.kind == verdict::fail;
    return json_result(names, measured ? &result : nullptr, o.settings);
  }
  if (out.kind == verdict::pass) return {};
  std::string line = tree_text_line(out.kind, path, out.details);
  if (out.updated) line += "\n" + updated_line(path);
  return line;
}

// The two images are the worker's own, reused from pair to pair: fresh
// memory for each would be zeroed by the kernel, and unmapping it stalls
// every other thread of the process. index is the pair's place in the run.
outcome compare_pair(const tree_options& o, const gray_image* mask, std::size_t index,
                     const pair_entry& pair, const tree_folders& folders, file_reader& reader,
                     gray_image& expected, gray_image& actual, std::string& kept) {
  const std::string expected_path = o.expected_dir + "/" + pair.path;
  const std::string actual_path = o.actual_dir + "/" + pair.path;
  outcome out;
  compare_result result;
  bool compared = false;
  // The one side of a missing or extra pair, read for the report or
  // before it becomes a baseline: a file that is no image is not accepted.
  bool one_side = false;
  std::string unread;  // why it could not be
  auto trouble = [&](const std::string& error) {
    out.kind = verdict::trouble;
    out.details = error;
  };
  auto read_side = [&](const std::string& path, gray_image& image) {
    error why;
    const file_descriptor file = open_regular(AT_FDCWD, path.c_str(), why);
    const error e = file.get() < 0 ? why : try_read_image(file.get(), path, image, never_map);
    one_side = !e;
    if (e) unread = e.what() + ": " + path;
  };
  auto name = [&](const file_descriptor& folder, const std::string& path) {
    return folder.get() >= 0 ? pair.path.c_str() : path.c_str();
  };
  switch (pair.where) {
    case side::unreadable:
      trouble("Unable to read folder: " + pair.folder);
      break;
    case side::neither:
      trouble("Not in either tree");
      break;
    case side::expected_only:
      out.kind = verdict::missing;
      if (o.report != nullptr) read_side(expected_path, expected);
      break;
    case side::actual_only:
      out.kind = verdict::extra;
      if (updates_new(o.update)) {
        const error e = read_accepted(folders, name(folders.actual, actual_path), kept, actual);
        one_side = !e;
        if (e) trouble(e.what() + ": " + actual_path);
      } else if (o.report != nullptr) {
        read_side(actual_path, actual);
      }
      break;
    case side::both:
      if (const error e =
              measure(o, mask, pair, expected_path, actual_path, folders, reader, expected, actual,
                      updates_failed(o.update) ? &kept : nullptr, result, out.diff)) {
        trouble(e.what());
        break;
      }
      compared = true;
      out.kind = result.pass ? verdict::pass : verdict::fail;
      if (!result.pass && (!o.json || o.reports.any() || o.report != nullptr))
        out.details = text_details(result);
  }
  html_pair shown;
  if (o.report != nullptr && out.kind != verdict::pass) {
    shown.kind = out.kind;
    shown.path = pair.path;
    shown.expected = expected_path;
    shown.actual = actual_path;
    shown.index = index;
    shown.note = out.kind == verdict::trouble ? std::string() : unread;
    const bool expected_read = compared || (one_side && out.kind == verdict::missing);
    const bool actual_read = compared || (one_side && out.kind == verdict::extra);
    show_images(*o.report, expected_read ? &expected : nullptr, actual_read ? &actual : nullptr,
                mask, o.settings, compared ? &result : nullptr, shown);
  }
  // Only once the report has the images as compared is a baseline replaced.
  accept_pair(o, pair, folders, kept, out);
  if (o.report != nullptr && out.kind != verdict::pass) {
    shown.kind = out.kind;
    shown.details = out.details;
    shown.updated = out.updated;
    out.html = o.report->format(shown);
  }
  out.line = pair_line(o, pair.path, expected_path, actual_path, result, out);
  return out;
}

// What each worker reads its pairs into, reused from pair to pair.
struct pair_worker {
  file_reader reader;
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
};

// ---------------------------------------------------------------------------
// The run: workers take the pairs a batch at a time, in order, and make
// each pair's line and report parts into the batch; the main thread prints
// the batches in order as they are done. Workers stay within a window of
// batches ahead of the printer, so memory does not grow with the number of
// pairs, and the two sides meet once a batch, not once a pair: handing
// every pair over on its own had cost the printer and the workers more
// than comparing small pairs did.

// What a batch of pairs gives the printer: their lines, one after another,
// and for each pair its verdict and its parts of the reports.
struct batch {
  std::string text;
  std::vector<std::size_t> line_ends;  // where each pair's line ends in text
  std::vector<verdict> kinds;
  std::vector<formatted_pair> reports;  // with reports only
  std::vector<char> updated;            // whether each pair's baseline was replaced
  std::vector<std::string> pages;       // each pair's part of the HTML report, with one only
  bool done = false;
};

class progress_line {
 public:
  explicit progress_line(bool quiet)
      : shown_(!quiet && ::isatty(STDERR_FILENO) == 1), start_(clock::now()) {}
  // total is 0 while the walk goes on: the count of pairs is not known yet.
  void update(std::size_t done, std::size_t total, std::size_t failing) {
    if (!shown_) return;
    const auto now = clock::now();
    if (done != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string of = total != 0 ? "/" + std::to_string(total) : std::string();
    std::fprintf(stderr, "\r%zu%s pairs, %.0f pairs/s, %zu failing\033[K", done, of.c_str(),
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
  clock::time_point start_, last_;
};

}  // namespace

namespace {

// Gives the calling thread a descriptor table of its own, a copy of the
// process's. Every open and close takes its table's lock, and with one
// table for all the workers that lock held them up more than the reading
// did: on 15 cores, 64 x 64 pairs went 3 times faster with a table each
// (bench/tree). Where it cannot be had (a sandbox may refuse unshare), the
// thread goes on with the shared one.
void own_descriptor_table() {
  (void)::unshare(CLONE_FILES);
}

}  // namespace

int compare_trees(const tree_options& o, const gray_image* mask) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<ci_reports> reports;
  if (o.reports.any()) reports.emplace(o.reports, o.json ? stderr : stdout);
  const tree_folders folders{open_folder(o.expected_dir), open_folder(o.actual_dir)};
  const std::size_t jobs = std::max(1u, o.jobs);
  // The window: workers stay within so many batches, and pairs, of the
  // printer, whatever the size of the batches.
  const std::size_t window = 64 + 16 * jobs, ahead = 64 * (4 + 2 * jobs);
  std::vector<batch> slots(window);
  std::mutex lock;
  std::condition_variable ready, room, listed;
  // The pairs as the walk gives them, in order; in a deque, so that a
  // worker's hold on its batch's pairs outlasts the pairs added behind.
  std::deque<pair_entry> pairs;
  bool walked = false;                // every pair is in pairs
  std::size_t given = 0;              // pairs taken by the workers
  std::size_t next = 0, printed = 0;  // in batches
  std::size_t printed_pairs = 0;
  std::size_t room_waiters = 0;
  std::size_t seen = 0;  // pairs the walk gave, in this shard or not
  // By default half the workers start, and the rest once the first batch
  // has shown its pairs to be small. Large pairs are bound by the memory,
  // and a run on every CPU waits for whichever worker other work holds
  // up: on 15 CPUs, 200 pairs of 2048 x 2048 took 19 to 28 ms on 8 jobs
  // (20 runs, a median of 20.1) and 19 to 166 on 15 (34.2), where 20 000
  // of 64 x 64 took 34.0 on 8 and 27.6 on 15 (bench/tree, hyperfine).
  constexpr std::size_t large_pair = std::size_t{1} << 20;  // a raster's bytes
  enum class pair_sizes { unknown, small, large } sizes = pair_sizes::unknown;
  std::condition_variable sized;

  // Takes each part of the walk in turn, this shard's pairs of it alone.
  auto publish = [&](std::vector<pair_entry>& part) {
    if (part.empty()) return;
    {
      const std::lock_guard<std::mutex> hold(lock);
      for (pair_entry& p : part)
        if (o.shards == 0 || seen++ % o.shards == o.shard - 1) pairs.push_back(std::move(p));
    }
    listed.notify_all();
  };
  auto walk_trees = [&] {
    if (o.only) {
      std::vector<pair_entry> all = all_pairs(o.expected_dir, o.actual_dir, ::readdir, o.jobs);
      select_pairs(all, *o.only);
      publish(all);
    } else {
      walk_in_parts(o.expected_dir, o.actual_dir, ::readdir, o.jobs, publish);
    }
    {
      const std::lock_guard<std::mutex> hold(lock);
      walked = true;
    }
    listed.notify_all();
    ready.notify_one();
    sized.notify_one();  // a run with no pair to size
  };
  // What a worker has taken: batch b, of the pairs from first on.
  struct taken {
    std::size_t b, first;
    std::vector<const pair_entry*> pairs;
  };
  // Pairs a batch at most. With an HTML report a failing pair costs about
  // ten passing ones (its three images), and failures tend to come
  // together, a folder of them: batches of 64 left a few workers with
  // every image while the others waited at the window's end. Batches of
  // 16 took 2 to 10 ms off such a run of 0.05 to 0.065 s (bench/tree
  // --report); runs without a report keep batches of 64.
  const std::size_t batch_most = o.report != nullptr ? 16 : 64;
  // Takes the next batch, waiting for room in the window and for the walk
  // where wait is true; false when there is no batch left. Batches are
  // smaller while few pairs are there to take or few are left, so that
  // every worker has some.
  auto take = [&](std::unique_lock<std::mutex>& hold, bool wait, taken& out) {
    for (;;) {
      auto full = [&] { return next >= printed + window || given >= printed_pairs + ahead; };
      if (wait && full()) {
        ++room_waiters;
        room.wait(hold, [&] { return !full(); });
        --room_waiters;
        continue;
      }
      if (given < pairs.size()) break;
      if (walked || !wait) return false;
      listed.wait(hold);
    }
    const std::size_t left = pairs.size() - given;
    const std::size_t size =
        std::clamp<std::size_t>(left / ((walked ? 8 : 2) * jobs), 1, batch_most);
    out.b = next++;
    out.first = given;
    out.pairs.clear();
    for (std::size_t i = 0; i < size; ++i) out.pairs.push_back(&pairs[given + i]);
    given += size;
    return true;
  };

  // Makes the batch into out.
  auto make = [&](const taken& in, batch& out, pair_worker& own) {
    out.text.clear();
    out.line_ends.clear();
    out.kinds.clear();
    out.reports.clear();
    out.updated.clear();
    out.pages.clear();
    for (std::size_t k = 0; k < in.pairs.size(); ++k) {
      const pair_entry& pair = *in.pairs[k];
      const auto began = std::chrono::steady_clock::now();
      outcome result = compare_pair(o, mask, in.first + k, pair, folders, own.reader, own.expected,
                                    own.actual, own.kept);
      if (!o.quiet && !result.line.empty()) out.text.append(result.line).push_back('\n');
      out.line_ends.push_back(out.text.size());
      out.kinds.push_back(result.kind);
      out.updated.push_back(result.updated);
      if (o.report != nullptr) out.pages.push_back(std::move(result.html));
      if (reports) {
        const std::string& path = pair.path;
        pair_report report = make_pair_report(result.kind, path, o.expected_dir + "/" + path,
                                              o.actual_dir + "/" + path, result.details);
        report.diff = std::move(result.diff);
        report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        out.reports.push_back(reports->format(report));
      }
    }
  };
  // Each side is woken only when it is waited for: the printer for the
  // batch it prints next, a worker only when the window had filled or the
  // walk had not yet given a pair to take.
  auto work = [&] {
    own_descriptor_table();
    pair_worker own;
    batch made;
    taken mine;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (!take(hold, true, mine)) break;
      }
      make(mine, made, own);
      bool told = false;
      bool wanted;
      {
        const std::lock_guard<std::mutex> hold(lock);
        batch& slot = slots[mine.b % slots.size()];
        std::swap(slot, made);  // the worker keeps the old slot's memory for its next batch
        slot.done = true;
        wanted = mine.b == printed;
        if (sizes == pair_sizes::unknown) {
          const bool large = own.expected.pixels.size() >= large_pair;
          sizes = large ? pair_sizes::large : pair_sizes::small;
          told = true;
        }
      }
      if (wanted) ready.notify_one();
      if (told) sized.notify_one();
    }
    ready.notify_one();  // the printer may be waiting for a batch that no one will take
  };
  // A signal waits for every worker to be between its steps.
  const signals_in_one_thread signals;
  // The walk goes on beside the workers, which start on its first pairs
  // while it goes on; without a thread for it, it comes first.
  std::thread walker;
  try {
    walker = std::thread(walk_trees);
  } catch (const std::system_error&) {
    walk_trees();
  }
  // As many workers as can be had: where a limit (of threads, or of
  // address space for their stacks) refuses more, the run goes on with
  // those there are, and with none the main thread does the work itself.
  std::vector<std::thread> workers;
  for (std::size_t j = 0; j < jobs; ++j) {
    try {
      if (j == (jobs + 1) / 2 && o.default_jobs && !workers.empty()) {
        std::unique_lock<std::mutex> hold(lock);
        sized.wait(hold, [&] {
          return sizes != pair_sizes::unknown || (walked && given == pairs.size());
        });
        if (sizes == pair_sizes::large) break;
      }
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (workers.empty() && walker.joinable()) walker.join();
  pair_worker own;  // the main thread's, when it has no worker
  taken mine;

  verdict_counts counts{}, updated{};
  {
    progress_line progress(o.quiet);
    std::size_t shown = 0, found = 0;
    batch current;
    for (std::size_t b = 0;; ++b) {
      bool waiters = false;
      if (workers.empty()) {
        {
          std::unique_lock<std::mutex> hold(lock);
          if (!take(hold, false, mine)) break;
          found = pairs.size();
        }
        make(mine, current, own);
      } else {
        std::unique_lock<std::mutex> hold(lock);
        batch& slot = slots[b % slots.size()];
        // Done, or none left: every pair given out in batches before this one.
        ready.wait(hold,
                   [&] { return slot.done || (walked && given == pairs.size() && b >= next); });
        if (!slot.done) break;
        std::swap(current, slot);
        slot.done = false;
        printed = b + 1;
        printed_pairs += current.kinds.size();
        waiters = room_waiters != 0;
        found = walked ? pairs.size() : 0;
      }
      if (waiters) room.notify_one();  // one batch freed: one worker
      if (!current.text.empty()) {
        progress.clear();
        if (!reports) {
          std::fwrite(current.text.data(), 1, current.text.size(), stdout);
        }
      }
      std::size_t from = 0;
      for (std::size_t k = 0; k < current.kinds.size(); ++k) {
        const verdict kind = current.kinds[k];
        ++counts[static_cast<int>(kind)];
        if (current.updated[k]) ++updated[static_cast<int>(kind)];
        if (o.report != nullptr && kind != verdict::pass)
          o.report->add(kind, std::move(current.pages[k]));
        if (reports) {
          // A pair's report parts follow its line, as they would alone.
          std::fwrite(current.text.data() + from, 1, current.line_ends[k] - from, stdout);
          if (current.kinds[k] != verdict::pass) progress.clear();
          reports->add(current.reports[k]);
        }
        from = current.line_ends[k];
      }
      // Lines that cannot be written end the run at once, as a signal
      // would: nothing of the report is put in place (see stop()).
      if (std::fflush(stdout) != 0) stop(status_trouble);
      shown += current.kinds.size();
      progress.update(shown, found, shown - counts[static_cast<int>(verdict::pass)]);
    }
    for (std::thread& t : workers) t.join();
    if (walker.joinable()) walker.join();
    // The last batch may have come before the walk had said it was the last.
    if (found != shown)
      progress.update(shown, shown, shown - counts[static_cast<int>(verdict::pass)]);
  }
  std::size_t replaced = 0;
  for (const std::size_t n : updated) replaced += n;
  const std::optional<std::size_t> updated_count =
      o.update != update_mode::none ? std::optional(replaced) : std::nullopt;
  if (!o.quiet)
    std::printf("%s\n",
                tree_summary_line(counts, o.json, o.shard, o.shards,
                                  o.json ? tree_settings_json(o) : std::string(), updated_count)
                    .c_str());
  if (std::fflush(stdout) != 0) stop(status_trouble);
  if (reports)
    reports->finish(
        counts, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (o.report != nullptr) {
    if (const error e = o.report->finish(counts, replaced)) fail(e.what(), o.report->folder());
  }
  return tree_status(counts, updated);
}

std::string tree_text_line(verdict kind, const std::string& path, const std::string& details) {
  std::string line;
  append_tree_text_line(line, kind, path, details);
  return line;
}

void append_tree_text_line(std::string& out, verdict kind, std::string_view path,
                           std::string_view details) {
  out += verdict_word(kind);
  out += ' ';
  append_escaped_controls(out, path);
  if (kind != verdict::fail && kind != verdict::trouble) return;
  out += ": ";
  append_escaped_controls(out, details);
}

std::string tree_settings_json(const tree_options& o) {
  const compare_settings& s = o.settings;
  auto optional_string = [](const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
  };
  std::string out =
      "{\"expected\":" + json_string(o.expected_dir) + ",\"actual\":" + json_string(o.actual_dir) +
      ",\"mask\":" + optional_string(o.mask) + ",\"tolerance\":" + std::to_string(s.tolerance) +
      ",\"max_pixels\":" + (s.max_pixels ? std::to_string(*s.max_pixels) : "null") +
      ",\"max_ratio\":" + (s.max_ratio ? ratio_text(*s.max_ratio) : "null") + ",\"ignore\":[";
  for (std::size_t i = 0; i < s.ignore.size(); ++i) {
    const rectangle& r = s.ignore[i];
    out += (i == 0 ? "{\"x\":" : ",{\"x\":") + std::to_string(r.x) +
           ",\"y\":" + std::to_string(r.y) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + "}";
  }
  static const char* const styles[] = {"abs", "mask", "overlay"};
  out += std::string("],\"style\":\"") + styles[static_cast<int>(s.style)] +
         "\",\"diff_dir\":" + optional_string(o.diff_dir) + ",\"diff_format\":\"" +
         (o.diff_suffix.empty() ? std::string("same") : o.diff_suffix.substr(1)) + "\"";
  out += std::string(",\"ssim\":") + (!s.ssim                           ? "null"
                                      : *s.ssim == ssim_window::uniform ? "\"uniform\""
                                                                        : "\"gaussian\"");
  out += ",\"min_ssim\":" + (s.min_ssim ? json_number(*s.min_ssim) : std::string("null")) + "}";
  return out;
}

std::string updated_line(const std::string& path) {
  std::string line = "updated ";
  append_escaped_controls(line, path);
  return line;
}

std::string tree_summary_line(const verdict_counts& counts, bool json, unsigned shard,
                              unsigned shards, const std::string& settings,
                              std::optional<std::size_t> updated) {
  const auto [passed, failed, missing, extra, trouble] = counts;
  const std::size_t total = passed + failed + missing + extra + trouble;
  char line[512];
  if (json) {
    const std::string shard_text =
        shards != 0 ? "\"" + std::to_string(shard) + "/" + std::to_string(shards) + "\"" : "null";
    std::snprintf(line, sizeof line,
                  "{\"schema\":1,\"summary\":{\"pairs\":%zu,\"passed\":%zu,\"failed\":%zu,"
                  "\"missing\":%zu,\"extra\":%zu,\"trouble\":%zu,\"shard\":%s,\"settings\":",
                  total, passed, failed, missing, extra, trouble, shard_text.c_str());
    return line + settings + (updated ? ",\"updated\":" + std::to_string(*updated) : "") + "}}";
  }
  std::snprintf(line, sizeof line,
                "%zu pairs: %zu passed, %zu failed, %zu missing, %zu extra, %zu unreadable", total,
                passed, failed, missing, extra, trouble);
  return line + (updated ? ", " + std::to_string(*updated) + " updated" : "");
}

int tree_status(const verdict_counts& counts, const verdict_counts& updated) {
  auto left = [&](verdict kind) {
    return counts[static_cast<int>(kind)] - updated[static_cast<int>(kind)];
  };
  if (left(verdict::trouble) != 0) return status_trouble;
  return left(verdict::fail) + left(verdict::missing) + left(verdict::extra) != 0 ? status_differ
                                                                                  : status_ok;
}
