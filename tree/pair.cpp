#include "pair.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "difference.h"
#include "image_bytes.h"
#include "text_result.h"

file_descriptor open_tree_folder(const std::string& path) {
  return file_descriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int at_folder(const file_descriptor& folder) {
  return folder.get() >= 0 ? folder.get() : AT_FDCWD;
}

namespace {

bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Where to look the file at relative (within tree, or at path where the
// tree is not open) up: the folder to look it up in, into at, and the
// name to look up, from the pair's folder (cache) where it can be opened.
const char* look_up(const file_descriptor& tree, const std::string& relative,
                    const std::string& path, pair_folder& cache, int& at) {
  at = at_folder(tree);
  if (tree.get() < 0) return path.c_str();
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string::npos || slash == 0) return relative.c_str();
  if (!cache.tried || relative.compare(0, slash, cache.name) != 0 || cache.name.size() != slash) {
    cache.name.assign(relative, 0, slash);
    cache.fd =
        file_descriptor(::openat(tree.get(), cache.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    cache.tried = true;
  }
  if (cache.fd.get() < 0) return relative.c_str();
  at = cache.fd.get();
  return relative.c_str() + slash + 1;
}

// Reads the actual image at name (within the actual tree) to be accepted.
error read_accepted(const tree_folders& folders, const char* name, std::string& kept,
                    gray_image& image) {
  error why;
  const file_descriptor file = open_regular(at_folder(folders.actual), name, why);
  if (file.get() < 0) return why;
  return read_to_accept(file.get(), kept, image);
}

// Reads and compares a pair found on both sides, writing its difference
// image if it fails and one is asked for: what went wrong, named by the
// file it concerns.
// With keep, the actual image is read to be accepted (see read_to_accept),
// its bytes into the worker's kept. The images and their names are the
// worker's (own).
error measure(const tree_options& o, const gray_image* mask, const pair_entry& pair,
              const tree_folders& folders, pair_worker& own, bool keep, compare_result& result,
              std::string& diff) {
  const std::string& expected_path = own.expected_path;
  const std::string& actual_path = own.actual_path;
  gray_image& expected = own.expected;
  gray_image& actual = own.actual;
  int at = AT_FDCWD;
  const char* name = look_up(folders.expected, pair.path, expected_path, own.expected_folder, at);
  if (const error e = read_image_at(at, name, expected_path, own.reader, expected))
    return error(e.kind(), e.what(), expected_path);
  if (keep) {
    name = folders.actual.get() >= 0 ? pair.path.c_str() : actual_path.c_str();
  } else {
    name = look_up(folders.actual, pair.path, actual_path, own.actual_folder, at);
  }
  if (const error e = keep ? read_accepted(folders, name, own.kept, actual)
                           : read_image_at(at, name, actual_path, own.reader, actual))
    return error(e.kind(), e.what(), actual_path);
  std::string refused;
  if (const error e = measure_pair(expected, actual, mask, o.settings,
                                   {expected_path, actual_path, expected_path}, result, refused))
    return error(e.kind(), e.what(), refused);
  if (!result.pass && result.headers_agree() && o.diff_dir) {
    // Under the pair's own name, and so in its format, or with the suffix
    // of the format asked for added to it (x.pgm and x.pgm.png are both
    // pairs, so nothing is taken away).
    const std::string diff_path = *o.diff_dir + "/" + pair.path + o.diff_suffix;
    const error e = make_folders(diff_path) ? write_difference_image(diff_path, expected, actual,
                                                                     mask, o.settings, result)
                                            : error(error_kind::open, "Unable to open file");
    if (e) return error(e.kind(), e.what(), diff_path);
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
                 const std::string& kept, verdict& kind, std::string& details, bool& updated) {
  const bool extra = kind == verdict::extra;
  if (!(extra ? updates_new(o.update) : kind == verdict::fail && updates_failed(o.update))) return;
  std::string culprit;
  const error e = store_tree_baseline(folders.expected.get(), o.expected_dir, pair.path, extra,
                                      !extra, kept, culprit);
  if (e) {
    kind = verdict::trouble;
    details = e.what() + ": " + culprit;
  } else {
    updated = true;
  }
}

// folder + "/" + path, into out.
const std::string& joined(std::string& out, const std::string& folder, const std::string& path) {
  out.assign(folder).append(1, '/').append(path);
  return out;
}

// One pair's steps, in turn: read (and compare) its sides, show them to
// the reporters, accept the actual image, and tell the pair.
class pair_steps {
 public:
  pair_steps(const tree_options& o, const gray_image* mask, const reporter_set& reporters,
             const pair_entry& pair, const tree_folders& folders, pair_worker& own)
      : o_(o),
        mask_(mask),
        reporters_(reporters),
        pair_(pair),
        folders_(folders),
        own_(own),
        expected_path_(joined(own.expected_path, o.expected_dir, pair.path)),
        actual_path_(joined(own.actual_path, o.actual_dir, pair.path)) {}

  // Reads what the pair's verdict needs: both sides compared, or the one
  // side there is where the reporters or the update want it.
  void read_sides() {
    switch (pair_.where) {
      case side::unreadable:
        trouble("Unable to read folder: " + pair_.folder);
        break;
      case side::neither:
        trouble("Not in either tree");
        break;
      case side::expected_only:
        kind_ = verdict::missing;
        if (reporters_.shows_images()) read_side(expected_path_, own_.expected);
        break;
      case side::actual_only:
        kind_ = verdict::extra;
        if (updates_new(o_.update)) {
          const char* name = folders_.actual.get() >= 0 ? pair_.path.c_str() : actual_path_.c_str();
          const error e = read_accepted(folders_, name, own_.kept, own_.actual);
          one_side_ = !e;
          if (e) trouble(e.what() + ": " + actual_path_);
        } else if (reporters_.shows_images()) {
          read_side(actual_path_, own_.actual);
        }
        break;
      case side::both:
        read_both();
    }
  }

  // Gives the reporters that show images the images as they were read,
  // before any baseline is replaced.
  void capture(std::size_t index) {
    told_.index = index;
    if (!reporters_.shows_images() || kind_ == verdict::pass) return;
    told_.kind = kind_;
    told_.path = pair_.path;
    told_.expected = expected_path_;
    told_.actual = actual_path_;
    told_.note = kind_ == verdict::trouble ? std::string() : unread_;
    const bool expected_read = compared_ || (one_side_ && kind_ == verdict::missing);
    const bool actual_read = compared_ || (one_side_ && kind_ == verdict::extra);
    const pair_images images{expected_read ? &own_.expected : nullptr,
                             actual_read ? &own_.actual : nullptr, mask_, &o_.settings,
                             compared_ ? &result_ : nullptr};
    reporters_.capture(images, told_);
  }

  void accept() { accept_pair(o_, pair_, folders_, own_.kept, kind_, details_, updated_); }

  // The pair's parts of the reports.
  pair_count tell(std::string& parts, std::vector<std::uint32_t>& ends) {
    told_.kind = kind_;
    told_.path = pair_.path;
    told_.expected = expected_path_;
    told_.actual = actual_path_;
    const bool measured = kind_ == verdict::pass || kind_ == verdict::fail;
    told_.result = measured ? &result_ : nullptr;
    told_.details = details_;
    told_.diff = diff_;
    told_.updated = updated_;
    if (timed_)
      told_.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    reporters_.format(told_, parts, ends);
    return {kind_, updated_};
  }

 private:
  void trouble(const std::string& error) {
    kind_ = verdict::trouble;
    details_ = error;
  }

  // The one side of a missing or extra pair, read for the reporters.
  void read_side(const std::string& path, gray_image& image) {
    error why;
    const file_descriptor file = open_regular(AT_FDCWD, path.c_str(), why);
    const error e = file.get() < 0 ? why : try_read_image(file.get(), path, image, never_map);
    one_side_ = !e;
    if (e) unread_ = e.what() + ": " + path;
  }

  void read_both() {
    if (const error e =
            measure(o_, mask_, pair_, folders_, own_, updates_failed(o_.update), result_, diff_)) {
      trouble(e.text());
      return;
    }
    compared_ = true;
    kind_ = result_.pass ? verdict::pass : verdict::fail;
    if (!result_.pass && reporters_.needs() >= pair_detail::failures)
      details_ = text_details(result_);
  }

  const tree_options& o_;
  const gray_image* mask_;
  const reporter_set& reporters_;
  const pair_entry& pair_;
  const tree_folders& folders_;
  pair_worker& own_;
  // The time a pair takes, for the reporters that read everything of it.
  const bool timed_ = reporters_.needs() == pair_detail::everything;
  const std::chrono::steady_clock::time_point began_ =
      timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  // The pair's two files, in the worker's strings, reused from pair to pair.
  const std::string &expected_path_, &actual_path_;
  verdict kind_ = verdict::pass;
  std::string details_;  // a failure's text_details, a trouble's message
  std::string diff_;     // the difference image written
  bool updated_ = false;
  compare_result result_;
  pair_outcome told_;
  bool compared_ = false;
  // The one side of a missing or extra pair, read for the reporters or
  // before it becomes a baseline: a file that is no image is not accepted.
  bool one_side_ = false;
  std::string unread_;  // why it could not be
};

}  // namespace

pair_count compare_pair(const tree_options& o, const gray_image* mask,
                        const reporter_set& reporters, std::size_t index, const pair_entry& pair,
                        const tree_folders& folders, pair_worker& own, std::string& parts,
                        std::vector<std::uint32_t>& ends) {
  pair_steps steps(o, mask, reporters, pair, folders, own);
  steps.read_sides();
  steps.capture(index);
  // Only once the report has the images as compared is a baseline replaced.
  steps.accept();
  return steps.tell(parts, ends);
}
