#include "pgm_io.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fail.h"

// ---------------------------------------------------------------------------
// Descriptors

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Pixel buffers

namespace {

constexpr std::size_t page_size = 4096;
constexpr std::size_t huge_page_size = std::size_t{2} << 20;
// From a megabyte up, one huge page costs less than the faults of 256
// small ones; below, it would be mostly waste.
constexpr std::size_t huge_page_threshold = std::size_t{1} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) {
  return size > SIZE_MAX - unit ? 0 : (size + unit - 1) / unit * unit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names that signal handlers read

namespace {

// An entry of a fixed list that a signal handler may walk: no allocation
// and no lock, each entry filled in before it is marked live.
struct named_entry {
  std::atomic<int> state{0};          // 0 free, 1 being filled in, 2 live
  std::uintptr_t begin = 0, end = 0;  // a mapped input's addresses
  char name[PATH_MAX] = {};
};
constexpr int list_length = 64;
using named_list = named_entry[list_length];

named_list mappings;     // mapped inputs, for the SIGBUS handler
named_list temporaries;  // hidden temporaries, for the catchable signals and exit

// Adds name (and the addresses from begin, length bytes) to list: its slot,
// or -1 when none is free or the name too long for one.
int add_entry(named_list& list, const std::string& name, std::uintptr_t begin = 0,
              std::size_t length = 0) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < list_length; ++i) {
    int expected = 0;
    if (!list[i].state.compare_exchange_strong(expected, 1)) continue;
    list[i].begin = begin;
    list[i].end = begin + length;
    std::memcpy(list[i].name, name.c_str(), name.size() + 1);
    list[i].state.store(2);
    return i;
  }
  return -1;
}

void drop_entry(named_list& list, int slot) {
  if (slot >= 0) list[slot].state.store(0);
}

void remove_temporaries() {
  for (const named_entry& t : temporaries)
    if (t.state.load() == 2) ::unlink(t.name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapped inputs, and what a SIGBUS in one of them means

namespace {

// A page of a mapped input is gone: the file was cut by someone else. No
// output has been put in place yet (that happens after the last read), so
// the run ends here, leaving only what it found.
void input_changed(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const named_entry& m : mappings) {
    if (m.state.load() != 2 || address < m.begin || address >= m.end) continue;
    static const char what[] = "Input changed while being read: ";
    (void)!::write(STDERR_FILENO, what, sizeof what - 1);
    (void)!::write(STDERR_FILENO, m.name, std::strlen(m.name));
    (void)!::write(STDERR_FILENO, "\n", 1);
    remove_temporaries();
    ::_exit(status_trouble);
  }
  // Not an input: the fault is the program's own.
  ::signal(signal, SIG_DFL);
}

int watch_mapping(const unsigned char* begin, std::size_t length, const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = input_changed;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
  return add_entry(mappings, name, reinterpret_cast<std::uintptr_t>(begin), length);
}

}  // namespace

bool map_pixels(pixel_buffer& buffer, int fd, std::size_t length, const std::string& name) {
  buffer = pixel_buffer();
  if (length == 0) return false;
  void* start = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (start == MAP_FAILED) return false;
  auto* begin = static_cast<unsigned char*>(start);
  const int slot = watch_mapping(begin, length, name);
  if (slot < 0) {
    // Unwatched, a cut file would end the run with a bare SIGBUS.
    ::munmap(start, length);
    return false;
  }
  buffer.file_ = buffer.data_ = begin;
  buffer.file_length_ = buffer.size_ = length;
  buffer.watch_ = slot;
  return true;
}

void pixel_view(pixel_buffer& buffer, std::size_t offset, std::size_t count) {
  buffer.data_ = buffer.file_ + offset;
  buffer.size_ = count;
}

pixel_buffer allocate_pixels(std::size_t size) {
  pixel_buffer buffer;
  if (size == 0) return buffer;
#ifdef GRAY_EXACT_BUFFERS
  buffer.exact_.reset(new (std::nothrow) unsigned char[size]());
  if (!buffer.exact_) return buffer;
  buffer.data_ = buffer.exact_.get();
  buffer.size_ = buffer.mapped_ = size;
  return buffer;
#endif
  const bool huge = size >= huge_page_threshold;
  const std::size_t mapped = round_up(size, huge ? huge_page_size : page_size);
  if (mapped == 0) return buffer;
  // Huge pages need an aligned start: map one extra huge page and trim.
  const std::size_t slack = huge ? huge_page_size : 0;
  if (mapped > SIZE_MAX - slack) return buffer;
  void* raw =
      ::mmap(nullptr, mapped + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return buffer;
  auto* start = static_cast<unsigned char*>(raw);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (huge_page_size - address % huge_page_size) % huge_page_size;
    if (head != 0) ::munmap(start, head);
    if (slack - head != 0) ::munmap(start + head + mapped, slack - head);
    start += head;
    ::madvise(start, mapped, MADV_HUGEPAGE);
  }
  buffer.data_ = start;
  buffer.size_ = size;
  buffer.mapped_ = mapped;
  return buffer;
}

bool grow_pixels(pixel_buffer& buffer, std::size_t size) {
  if (buffer.data_ == nullptr || buffer.exact_ || buffer.file_ != nullptr) {
    if (size <= buffer.size_) return true;
    pixel_buffer bigger = allocate_pixels(size);
    if (bigger.empty()) return false;
    if (buffer.size_ != 0) std::memcpy(bigger.data_, buffer.data_, buffer.size_);
    buffer = std::move(bigger);
    return true;
  }
  if (size > buffer.mapped_) {
    const std::size_t mapped = round_up(size, page_size);
    if (mapped == 0) return false;
    void* moved = ::mremap(buffer.data_, buffer.mapped_, mapped, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    buffer.data_ = static_cast<unsigned char*>(moved);
    buffer.mapped_ = mapped;
  }
  buffer.size_ = std::max(buffer.size_, size);
  return true;
}

bool resize_pixels(pixel_buffer& buffer, std::size_t size) {
  // Exact buffers stay exact, so that checkers see every overrun.
  if (buffer.data_ != nullptr && !buffer.exact_ && buffer.file_ == nullptr && size != 0 &&
      size <= buffer.mapped_) {
    buffer.size_ = size;
    return true;
  }
  if (buffer.exact_ && size == buffer.size_) return true;
  buffer = pixel_buffer();
  buffer = allocate_pixels(size);
  return size == 0 || !buffer.empty();
}

pixel_buffer::pixel_buffer(pixel_buffer&& other) noexcept {
  *this = std::move(other);
}

pixel_buffer& pixel_buffer::operator=(pixel_buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    exact_ = std::move(other.exact_);
    file_ = std::exchange(other.file_, nullptr);
    file_length_ = std::exchange(other.file_length_, 0);
    watch_ = std::exchange(other.watch_, -1);
  }
  return *this;
}

pixel_buffer::~pixel_buffer() {
  release();
}

void pixel_buffer::release() {
  if (file_ != nullptr) {
    drop_entry(mappings, watch_);
    ::munmap(file_, file_length_);
  } else if (exact_) {
    exact_.reset();
  } else if (data_ != nullptr) {
    ::munmap(data_, mapped_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  file_ = nullptr;
  file_length_ = 0;
  watch_ = -1;
}

// ---------------------------------------------------------------------------
// Buffered input

namespace {

// Enough for any header but a long comment, in one read.
constexpr std::size_t source_buffer_size = std::size_t{4} << 10;

// read(2) that retries after a signal; -1 on an error.
ssize_t read_some(int fd, unsigned char* dest, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, dest, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

byte_source::byte_source(int fd)
    : fd_(fd),
      storage_(new unsigned char[source_buffer_size]),
      begin_(storage_.get()),
      pos_(begin_),
      end_(begin_) {}

byte_source::byte_source(const unsigned char* data, std::size_t size)
    : fd_(-1), begin_(data), pos_(data), end_(data + size) {}

bool byte_source::refill() {
  if (fd_ < 0 || failed_) return false;
  consumed_ += static_cast<std::size_t>(end_ - begin_);
  pos_ = end_ = begin_;
  const ssize_t got = read_some(fd_, storage_.get(), source_buffer_size);
  if (got < 0) failed_ = true;
  if (got <= 0) return false;
  end_ = begin_ + got;
  return true;
}

std::size_t byte_source::read(unsigned char* dest, std::size_t size) {
  std::size_t done = std::min(size, static_cast<std::size_t>(end_ - pos_));
  if (done != 0) std::memcpy(dest, pos_, done);
  pos_ += done;
  if (fd_ < 0) return done;
  while (done < size && !failed_) {
    const ssize_t got = read_some(fd_, dest + done, size - done);
    if (got < 0) failed_ = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    consumed_ += static_cast<std::size_t>(got);
  }
  return done;
}

// ---------------------------------------------------------------------------
// Hidden temporaries that the catchable signals and exit() remove

namespace {

// Holds SIGTERM, SIGINT and SIGHUP back while it lives.
class signal_block {
 public:
  signal_block() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, &old_);
  }
  signal_block(const signal_block&) = delete;
  signal_block& operator=(const signal_block&) = delete;
  ~signal_block() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void remove_temporaries_and_die(int signal) {
  remove_temporaries();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void watch_for_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(remove_temporaries);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      // A signal the caller ignores (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = remove_temporaries_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  });
}

// Registers name for removal; -1 when no slot is free (or the name too
// long for one), in which case it is simply not removed on a signal.
int watch_temporary(const std::string& name) {
  watch_for_signals();
  return add_entry(temporaries, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Outputs

namespace {

// Read once, before any thread starts: new hidden temporaries get the mode
// that an ordinary creation would.
const mode_t process_umask = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

// Follows symbolic links at the end of path to the name that a new file
// should take; false on a loop.
bool follow_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    path = target[0] == '/' || slash == std::string::npos ? target
                                                          : path.substr(0, slash + 1) + target;
  }
  return false;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory takes no new name (read-only, or the filesystem is).
bool no_new_name(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The filesystem or kernel has no unnamed files.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Copies the whole of from (at offset 0) to to's current offset.
bool copy_file(int from, int to) {
  off_t offset = 0;
  for (;;) {
    const ssize_t moved = ::copy_file_range(from, &offset, to, nullptr, std::size_t{1} << 30, 0);
    if (moved == 0) return true;
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // No in-kernel copy here: through a buffer.
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
      const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0;
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = ::write(to, buffer.data() + put, static_cast<std::size_t>(got - put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += n;
      }
      offset += got;
    }
  }
}

}  // namespace

output_file::output_file(int fd, std::string name)
    : path_(std::move(name)), fd_(fd), kind_(kind::stream), own_fd_(false) {}

output_file::output_file(std::string path) : path_(std::move(path)), target_(path_) {
  open_replacement();
  if (!error_.empty()) undo();
}

void output_file::open_replacement() {
  error_ = "Unable to open file";  // until it is open
  if (!follow_links(target_)) return;
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A FIFO or a device is written as a stream; a directory is refused.
    fd_ = file_descriptor(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd_.get() < 0) return;
    kind_ = kind::stream;
    error_.clear();
    return;
  }
  // As with fopen's "w", a file that may not be written is not replaced.
  if (exists && ::access(target_.c_str(), W_OK) != 0) return;

  const std::string folder = folder_of(target_);
#ifdef GRAY_NAMED_TEMPORARIES
  // Test builds: as on a filesystem without unnamed files.
  fd_ = file_descriptor(-1);
  errno = EOPNOTSUPP;
#else
  fd_ = file_descriptor(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
#endif
  if (fd_.get() >= 0) {
    kind_ = kind::unnamed;
  } else if (no_unnamed_files(errno)) {
    const std::size_t slash = target_.rfind('/');
    temporary_ =
        folder + "/." + target_.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int error = 0;
    {
      // The file and its entry in the list that signals clean up come into
      // being together.
      const signal_block blocked;
      fd_ = file_descriptor(::mkostemp(temporary_.data(), O_CLOEXEC));
      error = errno;
      if (fd_.get() >= 0) slot_ = watch_temporary(temporary_);
    }
    if (fd_.get() < 0) {
      temporary_.clear();
      if (no_new_name(error)) replace_in_place();
      return;
    }
    kind_ = kind::named_temporary;
    if (!exists) ::fchmod(fd_.get(), 0666 & ~process_umask);
  } else if (no_new_name(errno)) {
    replace_in_place();
    return;
  } else {
    return;
  }
  error_.clear();
  if (exists) {
    // Owner first: changing it clears the set-user-ID bits that fchmod sets.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
      (void)!::fchown(fd_.get(), old.st_uid, old.st_gid);
    ::fchmod(fd_.get(), old.st_mode & 07777);
  }
}

// Opens the old file itself, emptied, as the last resort of a directory
// that takes no new name.
void output_file::replace_in_place() {
  fd_ = file_descriptor(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd_.get() < 0) return;
  kind_ = kind::in_place;
  error_.clear();
}

output_file::~output_file() {
  undo();
}

void output_file::undo() {
  switch (std::exchange(kind_, kind::stream)) {
    case kind::named_temporary:
      ::unlink(temporary_.c_str());
      drop_entry(temporaries, std::exchange(slot_, -1));
      break;
    case kind::in_place:
      // Cut short: better empty than a mix of old and new.
      if (::ftruncate(fd_.get(), 0) != 0) {
        // Nothing more can be done; the failure is reported all the same.
      }
      break;
    case kind::unnamed:  // vanishes with its descriptor
    case kind::stream:
      break;
  }
  if (own_fd_)
    fd_ = file_descriptor();
  else
    fd_.release();
}

bool output_file::abandon(const char* what) {
  undo();
  error_ = what;
  return false;
}

bool output_file::write(const void* data, std::size_t size) {
  return write({}, data, size);
}

bool output_file::write(std::string_view head, const void* data, std::size_t size) {
  if (!error_.empty()) return false;
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(data), size}};
  int first = parts[0].iov_len == 0 ? 1 : 0;
  while (first < 2) {
    const ssize_t put = ::writev(fd_.get(), parts + first, 2 - first);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return abandon("Unable to write file");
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

namespace {

// Puts the unnamed file fd at name: the old file's name is removed, then
// the new file linked there, so that the name holds the old file, the new
// one, or for an instant nothing. Unlinking costs less than renaming over
// the old file, which makes ext4 (auto_da_alloc) flush the new one to disk
// first. When another run links its output in between, the last one stays.
// The catchable signals wait until the name holds a file again, so only
// SIGKILL can leave it empty. Returns 0, or the errno of the step that failed.
int link_unnamed(int fd, const std::string& name) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const signal_block blocked;
  for (int tries = 0; tries < 1000; ++tries) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return errno;
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc, the descriptor itself (which needs privilege).
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

bool output_file::commit() {
  if (!error_.empty()) return false;
  int error = 0;
  switch (kind_) {
    case kind::unnamed:
      error = link_unnamed(fd_.get(), target_);
      break;
    case kind::named_temporary:
      if (::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
      break;
    case kind::in_place:
    case kind::stream:
      break;
  }
  if (no_new_name(error)) {
    // The old name may not be removed (a sticky folder, an append-only
    // file), but the file itself may be written: copy the new content over it.
    const file_descriptor old(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (old.get() < 0) return abandon("Unable to open file");
    if (!copy_file(fd_.get(), old.get())) {
      if (::ftruncate(old.get(), 0) != 0) {
        // Reported all the same.
      }
      return abandon("Unable to write file");
    }
  } else if (error != 0) {
    return abandon("Unable to write file");
  }
  if (kind_ == kind::named_temporary) {
    if (error != 0) ::unlink(temporary_.c_str());  // its content was copied instead
    drop_entry(temporaries, std::exchange(slot_, -1));
  }
  kind_ = kind::stream;  // in place now: nothing to undo
  const int fd = own_fd_ ? fd_.release() : -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) error_ = "Unable to write file";
  return error_.empty();
}
