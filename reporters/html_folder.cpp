#include "html_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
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
// The hidden folders beside DIR, a new report's while it is made and an old
// one's while it is removed: .DIR.graycmp-report.XXXXXX.
const char* const hidden_tail = ".graycmp-report.XXXXXX";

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

// What of a folder is a report's: what its list names, or, in one of a
// report's own hidden folders that has no list (a run killed before it
// wrote one), what a report makes.
struct ownership {
  const std::unordered_set<std::string>* listed = nullptr;  // null: no list
  bool owns(const std::string& path) const {
    return listed != nullptr ? listed->count(path) != 0 : report_name(path);
  }
};

// A folder open anew at fd: a descriptor of its own, with its own place
// in the entries (a dup() shares it).
file_descriptor reopen(int fd) {
  return file_descriptor(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Goes through the folder open at fd (taken), whose path in the report is
// prefix: every entry that own names, as the file or folder it is, is the
// report's; anything else is not, and its path goes to foreign. With
// remove, the report's files and folders are removed, and what is not the
// report's stays; the list, at the top, is left to the caller, to go last,
// so that a removal cut short leaves a folder that is still known for a
// report's. False where the folder holds anything foreign. What cannot be
// removed is not checked for here: it stays, and so the report's folder
// does (its rmdir fails).
bool sweep(file_descriptor fd, const std::string& prefix, const ownership& own, bool remove,
           std::string& foreign, int depth = report_depth) {
  bool whole = true;
  const file_descriptor at(::dup(fd.get()));
  for (const std::string& name : entries_of(std::move(fd))) {
    const std::string path = prefix + name;
    if (remove && depth == report_depth && name == manifest_name) continue;
    struct stat info {};
    // An entry gone since the folder was read (a cleanup emptying an old
    // report that another run has just swapped aside) is no one's.
    if (at.get() < 0 || ::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = whole && at.get() >= 0 && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(info.st_mode) && depth > 0 && own.owns(path + "/")) {
      file_descriptor inner(
          ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() < 0 && errno == ENOENT) continue;
      if (inner.get() < 0 ||
          !sweep(std::move(inner), path + "/", own, remove, foreign, depth - 1)) {
        whole = false;
      } else if (remove) {
        ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
      }
    } else if (S_ISREG(info.st_mode) && own.owns(path)) {
      if (remove) ::unlinkat(at.get(), name.c_str(), 0);
    } else {
      if (foreign.empty()) foreign = path;
      whole = false;
    }
  }
  return whole;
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
  if (!sweep(std::move(fd), "", ownership{&listed}, false, foreign)) return not_ours;
  return {};
}

// Whether one of a report's hidden folders, open at fd, holds nothing but
// what a report made: what its list names, or without a list what a
// report makes.
bool only_a_reports(int fd) {
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd, bad);
  std::string foreign;
  return !bad &&
         sweep(reopen(fd), "", ownership{listed.empty() ? nullptr : &listed}, false, foreign);
}

// Empties one of a report's hidden folders, open at fd, of what a report
// made (as only_a_reports tells it): its image folders each on a thread of
// their own, then the rest, the list last. False where something is left.
bool empty_report(int fd) {
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd, bad);
  if (bad) return false;
  const ownership own{listed.empty() ? nullptr : &listed};
  std::vector<std::thread> threads;
  std::string foreign[image_folders];
  const file_descriptor images(
      ::openat(fd, "images", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (std::size_t k = 0; images.get() >= 0 && k < image_folders; ++k) {
    const std::string name = image_folder(k);
    if (!own.owns(name + "/")) continue;
    file_descriptor inner(::openat(images.get(), std::to_string(k).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    try {
      threads.emplace_back([inner = std::move(inner), name, k, &own, &foreign]() mutable {
        sweep(std::move(inner), name + "/", own, true, foreign[k], report_depth - 2);
      });
    } catch (const std::exception&) {
      break;  // no thread or no room for one: the rest with the folder
    }
  }
  for (std::thread& t : threads) t.join();
  // The image folders, emptied, go with the rest.
  std::string left;
  if (!sweep(reopen(fd), "", own, true, left)) return false;
  return ::unlinkat(fd, manifest_name, 0) == 0 || errno == ENOENT;
}

// One of a report's hidden folders, to be removed: open, and locked
// (flock) by this run, so that no other run removes it meanwhile.
struct hidden_folder {
  file_descriptor fd;
  std::string path;
};

// Whether the folder open at fd is still the one at path.
bool still_at(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_nlink > 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The folder at path, open and locked by this run: shared while a run
// makes its report in it, alone while a run or its cleanup removes it.
// Empty where it is not a folder or another run holds it. On a filesystem
// that has no locks, a folder that this run made or put aside itself is
// taken unlocked (own), and any other not at all.
file_descriptor lock_folder(const std::string& path, int how, bool own) {
  file_descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  if (::flock(fd.get(), how | LOCK_NB) != 0 && (errno == EWOULDBLOCK || !own)) return {};
  if (!still_at(fd.get(), path)) return {};
  // Never one of the standard streams' numbers (a run started with one of
  // them closed): the cleanup puts /dev/null there. The lock goes with it.
  if (fd.get() < 3) fd = file_descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return fd;
}

// The old report that this run has just swapped aside, locked alone. The
// run that made it may hold it shared for a moment yet (runs at once, the
// one before ending as this one swaps): it is waited for, a little. Held
// alone, it is another run's to remove.
file_descriptor lock_aside(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (file_descriptor fd = lock_folder(path, LOCK_EX, true); fd.get() >= 0) return fd;
    if (lock_folder(path, LOCK_SH, false).get() < 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// Removes a hidden folder: what a report made in it, then the folder.
// False where anything is left.
bool remove_hidden(const hidden_folder& folder) {
  return empty_report(folder.fd.get()) && still_at(folder.fd.get(), folder.path) &&
         ::rmdir(folder.path.c_str()) == 0;
}

// The name of the hidden folders beside a report's folder, but the last
// six letters (mkdtemp's).
std::string hidden_pattern(const std::string& target) {
  const std::string name = base_of(hidden_name_beside(target, hidden_tail));
  return name.substr(0, name.size() - 6);
}

// The hidden folders beside the report's folder target that no run holds,
// locked: left by a run or a removal that was killed, or still being
// removed by none. One that holds anything a report does not make is kept
// and named on standard error.
std::vector<hidden_folder> leftovers_beside(const std::string& target) {
  std::vector<hidden_folder> found;
  const std::string folder = folder_of(target), pattern = hidden_pattern(target);
  const folder_stream dir = open_folder(folder.c_str());
  if (dir == nullptr) return found;
  for (const dirent* entry; (entry = ::readdir(dir.get())) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (name.size() != pattern.size() + 6 || name.substr(0, pattern.size()) != pattern) continue;
    std::string path = folder + "/" + entry->d_name;
    file_descriptor fd = lock_folder(path, LOCK_EX, false);
    if (fd.get() < 0) continue;
    if (!only_a_reports(fd.get())) {
      std::fprintf(stderr, "Old report's folder kept, it holds files graycmp did not write: %s\n",
                   path.c_str());
      continue;
    }
    found.push_back({std::move(fd), std::move(path)});
  }
  return found;
}

// Takes the process out of its caller's sight: a session of its own, no
// terminal, its standard streams on /dev/null (a caller reading its output
// to the end, as $(graycmp ...) does, does not wait for it), no descriptor
// but those of the folders it removes, the signals as they are by default.
void detach(const std::vector<hidden_folder>& folders) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null < 0)
      ::close(fd);
    else if (null != fd)
      (void)::dup2(null, fd);
  std::vector<unsigned> kept = {2};
  for (const hidden_folder& f : folders) kept.push_back(static_cast<unsigned>(f.fd.get()));
  std::sort(kept.begin(), kept.end());
  kept.push_back(~0U);
  for (std::size_t i = 0; i + 1 < kept.size(); ++i)
    if (kept[i] + 1 < kept[i + 1])
      (void)::close_range(kept[i] + 1, kept[i + 1] == ~0U ? ~0U : kept[i + 1] - 1, 0);
  (void)::prctl(PR_SET_NAME, "graycmp-cleanup");
  (void)::setpriority(PRIO_PROCESS, 0, 10);
}

// Removes the hidden folders in a process of their own that the run does
// not wait for: forked twice, so that it is no child of the run's and
// outlives it. A cleanup killed part way leaves the rest of a folder under
// its hidden name, its list last, for the next report beside it to remove.
// False where no such process could be started (the caller removes them).
bool remove_detached(const std::vector<hidden_folder>& folders) {
  // The first process of a PID namespace (a container's command, unshare
  // -fp) takes every other process in it along as it ends: a cleanup
  // would be killed at once, and every run would leave another old report.
  if (::getpid() == 1) return false;
  pid_t child = -1;
  {
    // The children start with the signals held, and let them in only once
    // they are as by default: none of them takes a signal to the run's
    // clean-up of its own outputs.
    const critical_section held;
    child = ::fork();
    if (child == 0) {
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      detach(folders);
      // Out of memory or any other throw ends the cleanup alone, what is
      // left staying under its hidden name for the next run: never the
      // run's own ending, whose clean-up of the run's temporaries (their
      // list inherited by this process) would remove outputs it is writing.
      std::set_new_handler([] { ::_exit(1); });
      try {
        for (const hidden_folder& f : folders) (void)remove_hidden(f);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  if (child < 0) return false;
  int status = 0;
  // A caller that ignores SIGCHLD has its children reaped unseen: the
  // cleanup started, as it almost always does.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return errno == ECHILD;
  // Only its own status 1 says that it could not fork: a checker that runs
  // the children too (valgrind) may end them with a status of its own.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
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
  // Made and locked, that no run cleaning up beside DIR takes it for one
  // left behind. Should one take it in the instant between, it is made
  // again at another name.
  for (int attempt = 0; attempt < 8 && lock_.get() < 0; ++attempt) {
    hidden_ = hidden_name_beside(target, hidden_tail);
    {
      // The folder and its entry in the list that signals clean up come
      // into being together.
      const critical_section held;
      if (::mkdtemp(hidden_.data()) == nullptr) {
        hidden_.clear();
        break;
      }
      slot_ = track_temporary_folder(hidden_);
    }
    lock_ = lock_folder(hidden_, LOCK_SH, true);
    if (lock_.get() < 0) {
      const critical_section held;
      untrack_temporary(std::exchange(slot_, -1));
    }
  }
  if (lock_.get() < 0) hidden_.clear();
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
// goes aside, then the new one in. The old one, at a hidden name beside
// DIR, is removed by a process of its own that the run does not wait for,
// with any hidden folder that an earlier run left there.
error report_folder::swap_in() {
  std::string aside = hidden_name_beside(target_, hidden_tail);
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
        // it stays aside, whole, for the next run to remove. Best effort:
        // the failure is returned all the same.
        (void)::rename(aside.c_str(), target_.c_str());
        untrack_temporary(old_slot);
        return {error_kind::write, "Unable to replace folder"};
      }
    }
    published_ = true;
    untrack_temporary(std::exchange(slot_, -1));
  }
  // The lock went with the new report's folder: let go of it.
  lock_ = file_descriptor();
  // An empty folder (a new report's DIR, made beforehand) goes at once. An
  // old report is locked, that no other run removes it too (should another
  // have taken it already, that one removes it), and a signal removes it
  // until its removal has been handed over.
  std::vector<hidden_folder> removed;
  if (old != nullptr && ::rmdir(old->c_str()) != 0)
    if (file_descriptor fd = lock_aside(*old); fd.get() >= 0)
      removed.push_back({std::move(fd), *old});
  const bool handed_over = removed.empty() || remove_detached(removed);
  {
    const critical_section held;
    untrack_temporary(old_slot);
  }
  // What earlier runs left (their cleanup killed, as a container's end
  // kills every process in it) is removed here, on the run's own time: a
  // cleanup that never lasts then leaves one old report at most, not one
  // more at every run. Where no process could be started, the old report
  // goes here too.
  std::vector<hidden_folder> here = leftovers_beside(target_);
  if (!handed_over) std::move(removed.begin(), removed.end(), std::back_inserter(here));
  for (const hidden_folder& f : here)
    if (!remove_hidden(f))
      std::fprintf(stderr, "Old report's folder kept, it holds files graycmp did not write: %s\n",
                   f.path.c_str());
  return {};
}
