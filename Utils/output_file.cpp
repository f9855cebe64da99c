#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "fail.h"
#include "temporaries.h"

// The states an output passes through, and the calls that move it between
// them, are described at the top of output_file.h.

namespace {

error open_failed() {
  return error(error_kind::open, "Unable to open file");
}
error write_failed() {
  return error(error_kind::write, "Unable to write file");
}
error not_regular() {
  return error(error_kind::wrong_type, "Not a regular file");
}

// Follows symbolic links at the end of path, taken from the folder dir, to
// the name that a new file should take; false on a loop. A relative
// target is taken from the link's folder.
bool follow_links(int dir, std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::fstatat(dir, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
      return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(dir, path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    path = target[0] == '/' || slash == std::string::npos ? target
                                                          : path.substr(0, slash + 1) + target;
  }
  return false;
}

// ".NAME.XXXXXX" beside path, the Xs to be filled by randomize().
std::string hidden_beside(const std::string& path) {
  return hidden_name_beside(path, ".XXXXXX");
}

// New letters for the last six characters of name, in place.
void randomize(std::string& name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A name taken already is simply drawn again (see link_hidden).
  thread_local std::minstd_rand random(std::random_device{}());
  for (std::size_t i = name.size() - 6; i < name.size(); ++i)
    name[i] = letters[random() % (sizeof letters - 1)];
}

// The directory takes no new name (read-only, immutable, or the
// filesystem is), or the old name may not be taken over (a sticky folder).
bool no_new_name(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The filesystem or kernel has no unnamed files.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Links the unnamed file fd at hidden within the folder dir, whose last six
// characters are chosen anew until the name is free. Returns 0, or the
// errno.
int link_hidden(int fd, int dir, std::string& hidden) {
  char self[32];
  // The calling thread's own table: a worker may have one of its own.
  std::snprintf(self, sizeof self, "/proc/thread-self/fd/%d", fd);
  for (int tries = 0; tries < 100; ++tries) {
    randomize(hidden);
    if (::linkat(AT_FDCWD, self, dir, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc, the descriptor itself (which needs privilege).
    if (errno == ENOENT && ::linkat(fd, "", dir, hidden.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// A new hidden file at name within dir (its last six characters chosen
// anew until the name is free), of mode 0600, as mkostemp makes one.
int make_hidden(int dir, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    randomize(name);
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the size bytes of from over the whole of to, as the last step of
// an output whose folder takes no new name. Nothing of to is touched until
// the file-size limit and the room for the new content are known to hold,
// and the catchable signals wait until it is done.
bool write_over(int from, std::size_t size, int to) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur)
    return false;
  // Reserves the blocks without changing the length: a full disk fails
  // here, not half way.
  if (size != 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return false;
  void* source = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, from, 0);
  const critical_section held;
  bool done = true;
  if (source != MAP_FAILED) {
    done = pwrite_all(to, source, size, 0);
    ::munmap(source, size);  // fails only on arguments it never gets
  } else {
    unsigned char buffer[64 << 10];
    for (std::size_t at = 0; done && at < size;) {
      const ssize_t got = ::pread(from, buffer, sizeof buffer, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      done =
          got > 0 && pwrite_all(to, buffer, static_cast<std::size_t>(got), static_cast<off_t>(at));
      at += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }
  return done && ::ftruncate(to, static_cast<off_t>(size)) == 0;
}

// Gives the new file fd the owner and mode of the old file, or, with none,
// those an ordinary creation would: a named temporary was made at 0600.
bool take_mode(int fd, const struct stat* old, bool named) {
  if (old == nullptr) return !named || ::fchmod(fd, 0666 & ~process_umask()) == 0;
  // Owner first: changing it clears the set-user-ID bits that fchmod sets.
  // Giving a file away takes privilege: without it, the new file is the
  // writer's, as a file rewritten by any editor is, and that is no error.
  if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
    (void)!::fchown(fd, old->st_uid, old->st_gid);
  return ::fchmod(fd, old->st_mode & 07777) == 0;
}

}  // namespace

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hidden_name_beside(const std::string& path, std::string_view tail) {
  const std::size_t slash = path.rfind('/');
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // A name of NAME_MAX bytes has no room for the dot and the tail: its
  // hidden twin takes as much of it as fits.
  if (const std::size_t room = NAME_MAX - 1 - tail.size(); base.size() > room) base.resize(room);
  std::string hidden = folder_of(path) + "/." + base;
  hidden += tail;
  return hidden;
}

std::string output_target(const std::string& path) {
  std::string target = path;
  return follow_links(AT_FDCWD, target) ? target : path;
}

output_file::output_file(int fd, std::string name)
    : path_(std::move(name)), fd_(fd), kind_(kind::stream), own_fd_(false) {
  guard_outputs();
}

output_file::output_file(std::string path) : path_(std::move(path)), target_(path_) {
  guard_outputs();
  open_replacement();
  if (error_) undo();
}

output_file::output_file(const place& where, std::string name, std::string shown)
    : path_(std::move(shown)),
      target_(std::move(name)),
      follow_(where.follow_link),
      regular_only_(true) {
  guard_outputs();
  if (where.folder != AT_FDCWD) {
    folder_ = file_descriptor(::fcntl(where.folder, F_DUPFD_CLOEXEC, 0));
    dir_ = folder_.get();
  }
  if (dir_ >= 0 || dir_ == AT_FDCWD)
    open_replacement();
  else
    error_ = open_failed();
  if (error_) undo();
}

void output_file::open_replacement() {
  error_ = open_failed();  // until it is open
  struct stat old {};
  const bool found = ::fstatat(dir_, target_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  const bool linked = found && S_ISLNK(old.st_mode);
  if (linked && !follow_) {
    error_ = not_regular();
    return;
  }
  // Whatever a link leads to, as the kernel resolves it.
  bool exists = linked ? ::fstatat(dir_, target_.c_str(), &old, 0) == 0 : found;
  // A FIFO, a device or the pipe behind /dev/stdout is written as a
  // stream, unless only a regular file will do; a directory is refused.
  if (exists && !S_ISREG(old.st_mode)) {
    if (regular_only_) {
      error_ = not_regular();
      return;
    }
    fd_ = file_descriptor(::openat(dir_, target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd_.get() < 0) return;
    kind_ = kind::stream;
    error_ = {};
    return;
  }
  if (linked) {
    if (!follow_links(dir_, target_)) return;
    exists = ::fstatat(dir_, target_.c_str(), &old, 0) == 0;
    if (exists && !S_ISREG(old.st_mode)) return;  // changed meanwhile
  }
  // As with fopen's "w", a file that may not be written is not replaced.
  if (exists && ::faccessat(dir_, target_.c_str(), W_OK, 0) != 0) {
    if (errno != ENOENT) return;
    exists = false;  // gone meanwhile
  }

  const std::string folder = folder_of(target_);
#ifdef GRAY_NAMED_TEMPORARIES
  // Test builds: as on a filesystem without unnamed files.
  fd_ = file_descriptor(-1);
  errno = EOPNOTSUPP;
#else
  fd_ = file_descriptor(::openat(dir_, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
#endif
  if (fd_.get() >= 0) {
    kind_ = kind::unnamed;
  } else if (no_unnamed_files(errno)) {
    temporary_ = hidden_beside(target_);
    // What a signal removes, taken from the working folder: within a
    // folder of its own, the name through the folder as it was named.
    std::string tracked =
        dir_ == AT_FDCWD || temporary_[0] == '/' ? temporary_ : folder_of(path_) + "/" + temporary_;
    int error = 0;
    {
      // The file and its entry in the list that signals clean up come into
      // being together.
      const critical_section held;
      fd_ = file_descriptor(make_hidden(dir_, temporary_));
      error = errno;
      // The letters drawn, copied in place: nothing here may allocate.
      tracked.replace(tracked.size() - 6, 6, temporary_, temporary_.size() - 6, 6);
      if (fd_.get() >= 0) slot_ = track_temporary(tracked);
    }
    if (fd_.get() < 0) {
      temporary_.clear();
      if (exists && no_new_name(error)) open_over_old();
      return;
    }
    kind_ = kind::named_temporary;
  } else if (exists && no_new_name(errno)) {
    open_over_old();
    return;
  } else {
    return;
  }
  // A file that would not get the mode it is due is not used: undo()
  // removes it.
  if (take_mode(fd_.get(), exists ? &old : nullptr, kind_ == kind::named_temporary))
    error_ = {};
  else
    error_ = write_failed();
}

// The last resort of a directory that takes no new name: the old file is
// opened now, so that a file that may not be written is refused before any
// work, but only written at commit().
// The old file, to be written over. Where only a regular file will do, it
// is opened without blocking (a FIFO put there meanwhile), not through a
// link unless links are followed, and refused unless it is one: why says
// so.
file_descriptor output_file::open_old(::error& why) const {
  why = open_failed();
  int flags = O_WRONLY | O_CLOEXEC;
  if (regular_only_) flags |= O_NONBLOCK | (follow_ ? 0 : O_NOFOLLOW);
  file_descriptor old(::openat(dir_, target_.c_str(), flags));
  struct stat info {};
  if (old.get() < 0 && errno == ELOOP && regular_only_) why = not_regular();
  if (old.get() < 0 || !regular_only_) return old;
  if (::fstat(old.get(), &info) != 0) return file_descriptor();
  if (!S_ISREG(info.st_mode)) {
    why = not_regular();
    return file_descriptor();
  }
  // Written as a whole later: no need to wait then. O_NONBLOCK changes
  // nothing of a regular file's writes, so one left set is no failure.
  if (const int flags = ::fcntl(old.get(), F_GETFL); flags >= 0)
    ::fcntl(old.get(), F_SETFL, flags & ~O_NONBLOCK);
  return old;
}

void output_file::open_over_old() {
  ::error why;
  old_ = open_old(why);
  if (old_.get() < 0) {
    error_ = std::move(why);
    return;
  }
  fd_ = file_descriptor(::memfd_create("graytools-output", MFD_CLOEXEC));
  if (fd_.get() < 0) fd_ = unnamed_temporary();
  if (fd_.get() < 0) return;
  kind_ = kind::over_old;
  error_ = {};
}

output_file::~output_file() {
  undo();
}

void output_file::undo() {
  if (std::exchange(kind_, kind::stream) == kind::named_temporary) {
    const critical_section held;
    // Nothing more can be done should this fail (the folder made read-only
    // meanwhile): the output has failed already or is given up, and the
    // hidden name is all that is left of it.
    ::unlinkat(dir_, temporary_.c_str(), 0);
    untrack_temporary(std::exchange(slot_, -1));
  }
  // An unnamed file, or the content meant for an old file, vanishes with
  // its descriptor; the old file was never touched.
  if (own_fd_)
    fd_ = file_descriptor();
  else
    fd_.release();
  old_ = file_descriptor();
}

bool output_file::abandon(::error why) {
  undo();
  error_ = std::move(why);
  return false;
}

// A write or a commit once the output is in place is the caller's mistake,
// which no caller could handle: it would write to a descriptor closed (or
// by then another file's), or claim a second time that the content is in
// place. It is checked in every build, not by assert(), since the builds
// that run, and that CI tests, are optimised ones; the check costs a test
// a call. It ends the run through fail(), as a failure does, so that the
// hidden temporaries of other outputs are still removed, which abort()
// would skip.
void output_file::check_open(const char* call) const {
  if (committed_)
    fail(std::string("Internal error (output_file: ") + call + " after commit)", path_);
}

bool output_file::write(const void* data, std::size_t size) {
  return write({}, data, size);
}

bool output_file::write(std::string_view head, const void* data, std::size_t size) {
  check_open("write");
  if (error_) return false;
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(data), size}};
  int first = parts[0].iov_len == 0 ? 1 : 0;
  while (first < 2) {
    const ssize_t put = ::writev(fd_.get(), parts + first, 2 - first);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return abandon(write_failed());
    written_ += static_cast<std::size_t>(put);
    auto left = static_cast<std::size_t>(put);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// Opens the old file and writes the complete new content from over it.
bool output_file::write_over_old(int from) {
  ::error why = open_failed();
  if (old_.get() < 0) old_ = open_old(why);
  if (old_.get() < 0) return abandon(std::move(why));
  if (!write_over(from, written_, old_.get())) return abandon(write_failed());
  if (::close(old_.release()) != 0 && errno != EINTR) return abandon(write_failed());
  return true;
}

// Every step that can fail comes before the name changes hands, and the
// old file is never removed before the new one holds the name.
bool output_file::commit_unnamed() {
  std::string hidden = hidden_beside(target_);  // made before the section: it must not allocate
  const critical_section held;
  const int linked = link_hidden(fd_.get(), dir_, hidden);
  if (linked != 0) {
    if (no_new_name(linked)) return write_over_old(fd_.get());
    return abandon(write_failed());
  }
  // Named now, and so reachable: close it and see that all went well.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    ::unlinkat(dir_, hidden.c_str(), 0);  // best effort, as in undo()
    return abandon(write_failed());
  }
  if (::renameat2(dir_, hidden.c_str(), dir_, target_.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlinkat(dir_, hidden.c_str(), 0) == 0 || errno != EISDIR) return true;  // the old file
    // A folder made at the name meanwhile (another output's, say) is no
    // old file: it goes back to its name, whole, and this output fails.
    if (::renameat2(dir_, hidden.c_str(), dir_, target_.c_str(), RENAME_EXCHANGE) == 0)
      ::unlinkat(dir_, hidden.c_str(), 0);  // best effort, as in undo()
    return abandon(write_failed());
  }
  int error = errno;
  // No old file to swap with, or a filesystem that cannot swap: a plain
  // rename puts the new file in place in one step all the same.
  if (error == ENOENT || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    if (::renameat(dir_, hidden.c_str(), dir_, target_.c_str()) == 0) return true;
    error = errno;
  }
  bool done = false;
  if (no_new_name(error)) {
    // The old name may not be taken over (a sticky folder, an immutable or
    // append-only file): its file may still be written.
    const file_descriptor content(::openat(dir_, hidden.c_str(), O_RDONLY | O_CLOEXEC));
    done = content.get() >= 0 && write_over_old(content.get());
  }
  ::unlinkat(dir_, hidden.c_str(), 0);  // best effort, as in undo()
  return done || (!error_ && abandon(write_failed()));
}

bool output_file::commit_named() {
  if (::close(fd_.release()) != 0 && errno != EINTR) return abandon(write_failed());
  const critical_section held;
  if (::renameat(dir_, temporary_.c_str(), dir_, target_.c_str()) == 0) {
    untrack_temporary(std::exchange(slot_, -1));
    kind_ = kind::stream;
    return true;
  }
  bool done = false;
  if (no_new_name(errno)) {
    const file_descriptor content(::openat(dir_, temporary_.c_str(), O_RDONLY | O_CLOEXEC));
    done = content.get() >= 0 && write_over_old(content.get());
  }
  if (!done && !error_) abandon(write_failed());
  if (kind_ == kind::named_temporary) undo();
  return done;
}

bool output_file::commit() {
  check_open("commit");
  if (error_) return false;
  bool done = true;
  switch (kind_) {
    case kind::unnamed:
      done = commit_unnamed();
      break;
    case kind::named_temporary:
      done = commit_named();
      break;
    case kind::over_old:
      done = write_over_old(fd_.get());
      break;
    case kind::stream:
      break;
  }
  if (!done) return false;
  kind_ = kind::stream;  // in place now: nothing to undo
  const int fd = own_fd_ ? fd_.release() : -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) error_ = write_failed();
  old_ = file_descriptor();
  committed_ = !error_;
  return committed_;
}
