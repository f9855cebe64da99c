#include "html_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "output_file.h"
#include "png_io.h"
#include "temporaries.h"

namespace {

// The list of what a report made, in its folder: the next report removes
// what it lists and nothing else, and replaces no folder that holds
// anything it does not list.
const char* const manifest_name = "graycmp-report.txt";
const char* const manifest_head =
    "# The files of a graycmp report, which the next report in this folder replaces.\n";
// A report's folders go two deep; a list that names deeper ones was not
// written by a report.
constexpr int report_depth = 3;
constexpr std::size_t manifest_limit = std::size_t{64} << 20;

const char* const role_names[] = {"expected", "actual", "difference"};

std::string image_folder(std::size_t index) {
  return "images/" + std::to_string(index % image_folders);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in a folder, but . and ..; the folder's descriptor is taken.
std::vector<std::string> entries_of(file_descriptor fd) {
  std::vector<std::string> names;
  const folder_stream dir = open_folder(std::move(fd));
  if (dir == nullptr) return names;
  for (const dirent* entry; (entry = ::readdir(dir.get())) != nullptr;)
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  return names;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() < 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a report makes a file or folder of this name: its page, its list,
// its folder of images, their folders and the images in them.
bool report_name(std::string_view name) {
  if (name == "index.html" || name == manifest_name || name == "images/") return true;
  if (name.substr(0, 7) != "images/") return false;
  name.remove_prefix(7);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || !all_digits(name.substr(0, slash))) return false;
  const std::string_view folder = name.substr(0, slash), file = name.substr(slash + 1);
  const unsigned long k = std::stoul(std::string(folder));
  if (k >= image_folders || std::to_string(k) != folder) return false;
  if (file.empty()) return true;
  const std::size_t dash = file.find('-');
  if (dash == std::string_view::npos || !all_digits(file.substr(0, dash)) ||
      std::stoull(std::string(file.substr(0, dash))) % image_folders != k)
    return false;
  for (const char* role : role_names)
    if (file.substr(dash + 1) == std::string(role) + ".png") return true;
  return false;
}

// What a report lists of its folder (open at fd): its files by name, its
// folders with a slash after. Empty where there is no list; bad is set
// where a list names what no report makes.
std::unordered_set<std::string> read_manifest(int fd, bool& bad) {
  std::unordered_set<std::string> listed;
  bad = false;
  const file_descriptor list(::openat(fd, manifest_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (list.get() < 0 || ::fstat(list.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > manifest_limit)
    return listed;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t got = read_retrying(list.get(), text.data(), text.size());
  if (got != info.st_size || text.rfind(manifest_head, 0) != 0) return listed;
  for (std::size_t at = std::strlen(manifest_head); at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string name = text.substr(at, end - at);
    bad = bad || !report_name(name);
    listed.insert(std::move(name));
    at = end + 1;
  }
  listed.insert(manifest_name);
  return listed;
}

// Goes through the folder open at fd (taken), whose path in the report is
// prefix: every entry that listed names, as the file or folder it is, is
// the report's; anything else is not, and its path goes to foreign. With
// remove, the report's files and folders are removed, and what is not
// the report's stays. False where the folder holds anything foreign.
// What cannot be removed is not checked for here: it stays, and so the
// report's folder does (remove_report's rmdir fails).
bool sweep(file_descriptor fd, const std::string& prefix,
           const std::unordered_set<std::string>& listed, bool remove, std::string& foreign,
           int depth = report_depth) {
  bool own = true;
  const file_descriptor at(::dup(fd.get()));
  for (const std::string& name : entries_of(std::move(fd))) {
    const std::string path = prefix + name;
    struct stat info {};
    if (at.get() < 0 || ::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      own = false;
      continue;
    }
    if (S_ISDIR(info.st_mode) && depth > 0 && listed.count(path + "/") != 0) {
      file_descriptor inner(
          ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() < 0 ||
          !sweep(std::move(inner), path + "/", listed, remove, foreign, depth - 1)) {
        own = false;
      } else if (remove) {
        ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
      }
    } else if (S_ISREG(info.st_mode) && listed.count(path) != 0) {
      if (remove) ::unlinkat(at.get(), name.c_str(), 0);
    } else {
      if (foreign.empty()) foreign = path;
      own = false;
    }
  }
  return own;
}

// Why the folder may not be replaced by a report, or nothing: it must be
// empty, or hold nothing but what its report's list names.
error refusal(const std::string& folder) {
  file_descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {error_kind::open, "Unable to open folder"};
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd.get(), bad);
  std::string foreign;
  const error not_ours(error_kind::foreign, "Report folder holds files that graycmp did not write");
  if (bad) return not_ours;
  if (listed.empty()) {
    if (entries_of(std::move(fd)).empty()) return {};
    return {error_kind::foreign, "Folder is neither empty nor a report of graycmp"};
  }
  if (!sweep(std::move(fd), "", listed, false, foreign)) return not_ours;
  return {};
}

// Removes what an old report's list names of its folder, and the folder:
// its image folders each on a thread of their own, then the rest. False
// where something that it does not list is left.
bool remove_report(const std::string& folder) {
  file_descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd.get(), bad);
  if (bad) return false;
  // No list: the folder was empty when the run began, and goes if it
  // still is.
  if (listed.empty()) return ::rmdir(folder.c_str()) == 0;
  std::vector<std::thread> threads;
  std::string foreign[image_folders];
  const file_descriptor images(
      ::openat(fd.get(), "images", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (std::size_t k = 0; images.get() >= 0 && k < image_folders; ++k) {
    const std::string name = image_folder(k);
    if (listed.count(name + "/") == 0) continue;
    file_descriptor inner(::openat(images.get(), std::to_string(k).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    try {
      threads.emplace_back([inner = std::move(inner), name, k, &listed, &foreign]() mutable {
        sweep(std::move(inner), name + "/", listed, true, foreign[k], report_depth - 2);
      });
    } catch (const std::system_error&) {
      break;  // the rest with the folder
    }
  }
  for (std::thread& t : threads) t.join();
  // The image folders, emptied, go with the rest.
  std::string left;
  const bool whole = sweep(std::move(fd), "", listed, true, left);
  return whole && ::rmdir(folder.c_str()) == 0;
}

}  // namespace

const char* role_name(image_role role) {
  return role_names[static_cast<int>(role)];
}

std::string image_name(std::size_t index, image_role role) {
  return image_folder(index) + "/" + std::to_string(index) + "-" + role_name(role) + ".png";
}

report_folder::report_folder() = default;

report_folder::~report_folder() {
  if (published_ || hidden_.empty()) return;
  const critical_section held;
  remove_folder(hidden_.c_str());
  untrack_temporary(slot_);
}

error report_folder::open(const std::string& dir) {
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) return {error_kind::open, "Unable to open folder", dir};
    target = real;
    std::free(real);
  }
  const std::string base = base_of(target);
  if (base.empty() || base == "." || base == ".." || target == "/")
    return {error_kind::wrong_type, "Not a folder that can be replaced whole", dir};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISDIR(info.st_mode)) return {error_kind::wrong_type, "Not a folder", dir};
  if (exists) {
    if (error e = refusal(target)) return std::move(e).named(dir);
  }
  target_ = target;
  hidden_ = hidden_name_beside(target, ".XXXXXX");
  {
    // The folder and its entry in the list that signals clean up come into
    // being together.
    const critical_section held;
    if (::mkdtemp(hidden_.data()) == nullptr) {
      hidden_.clear();
    } else {
      slot_ = track_temporary_folder(hidden_);
    }
  }
  if (hidden_.empty())
    return {error_kind::open, "Unable to make folder", hidden_name_beside(target, "")};
  // As an old report's folder was, or as a new folder would be.
  if (::chmod(hidden_.c_str(), exists ? info.st_mode & 07777 : 0777 & ~process_umask()) != 0)
    return {error_kind::write, "Unable to make folder", hidden_};
  if (::mkdir((hidden_ + "/images").c_str(), 0777) != 0)
    return {error_kind::open, "Unable to make folder", hidden_};
  made("images/");
  return {};
}

void report_folder::made(const std::string& name) const {
  const std::lock_guard<std::mutex> hold(made_lock_);
  made_names_ += name;
  made_names_ += '\n';
}

std::string report_folder::path_of(const std::string& name) const {
  return hidden_ + "/" + name;
}

error report_folder::write_list() const {
  output_file list(path_of(manifest_name));
  if (list.failure() || !list.write(manifest_head, made_names_.data(), made_names_.size()) ||
      !list.commit())
    return list.failure() ? list.failure() : error(error_kind::write, "Unable to write file");
  return {};
}

error report_folder::write_image(std::size_t index, image_role role, const pgm_header& header,
                                 const raster_producer& produce) const {
  // The folder is put in place whole: each file in it is simply made, in a
  // critical section, so that a signal that removes the folder meanwhile
  // finds every file that will be there.
  const std::string name = image_name(index, role);
  const std::string folder = hidden_ + "/" + image_folder(index);
  const std::string path = hidden_ + "/" + name;
  std::atomic<bool>& made = made_folders_[index % image_folders];
  file_descriptor fd;
  bool folder_made = true, folder_new = false;
  {
    const critical_section held;
    if (!made.load()) {
      folder_new = ::mkdir(folder.c_str(), 0777) == 0;
      folder_made = folder_new || errno == EEXIST;
      made.store(folder_made);
    }
    if (folder_made)
      fd = file_descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  // Listed once made, whether or not its image is then written whole.
  if (folder_new) this->made(image_folder(index) + "/");
  if (!folder_made) return {error_kind::open, "Unable to make folder"};
  if (fd.get() < 0) return {error_kind::open, "Unable to open file"};
  this->made(name);
  const pgm_header shown{header.width, header.height, 255};
  // Runs alone find nothing in an image that repeats itself in other ways
  // (a texture, text, a pattern), nor in the overlay of one that the
  // difference is: matches at any distance pack those too, and took a
  // third less time for the whole report (bench/tree --report).
  const png_packing packing = png_packing::matches;
  if (header.maxval == 255)
    return try_write_png(fd.get(), name, shown, std::nullopt, produce, packing);
  const bool wide = header.maxval > 255;
  const auto maxval = static_cast<unsigned>(header.maxval);
  return try_write_png(
      fd.get(), name, shown, std::nullopt,
      [&produce, wide, maxval](std::size_t first, std::size_t count, unsigned char* out) {
        std::vector<unsigned char> raw(count * (wide ? 2 : 1));
        produce(first, count, raw.data());
        for (std::size_t i = 0; i < count; ++i) {
          const unsigned v = wide ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i];
          out[i] = static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
        }
      },
      packing);
}

error report_folder::put_in_place() {
  // What was put in the old report's folder since the run began is not
  // the report's either.
  if (struct stat info{}; ::lstat(target_.c_str(), &info) == 0) {
    if (error e = refusal(target_)) return e;
  }
  return swap_in();
}

// In place whole: swapped with an old report in one step, or moved in
// where there is none. Where the filesystem cannot swap, the old report
// goes aside, then the new one in. The old one, at a hidden name that a
// signal removes, is removed after.
error report_folder::swap_in() {
  std::string aside = hidden_name_beside(target_, ".old.XXXXXX");
  const std::string* old = nullptr;  // where the old report is
  int old_slot = -1;
  {
    const critical_section held;
    if (::renameat2(AT_FDCWD, hidden_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      old = &hidden_;
      old_slot = std::exchange(slot_, -1);
    } else if (::rename(hidden_.c_str(), target_.c_str()) == 0) {
      // There was none, or an empty folder.
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
      return {error_kind::write, "Unable to replace folder"};
    } else {
      if (::mkdtemp(aside.data()) == nullptr || ::rename(target_.c_str(), aside.c_str()) != 0)
        return {error_kind::write, "Unable to replace folder"};
      old = &aside;
      old_slot = track_temporary_folder(aside);
      if (::rename(hidden_.c_str(), target_.c_str()) != 0) {
        // The old report back at its name, where that can be done; else
        // it stays aside, whole. Best effort: the failure is returned all
        // the same.
        (void)::rename(aside.c_str(), target_.c_str());
        return {error_kind::write, "Unable to replace folder"};
      }
    }
    published_ = true;
    untrack_temporary(std::exchange(slot_, -1));
  }
  if (old == nullptr) return {};
  // Anything put in the old folder meanwhile stays, and the folder with it.
  const bool removed = remove_report(*old);
  {
    const critical_section held;
    untrack_temporary(old_slot);
  }
  if (!removed)
    std::fprintf(stderr, "Old report's folder kept, it holds files graycmp did not write: %s\n",
                 old->c_str());
  return {};
}
