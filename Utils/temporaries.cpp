#include "temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "fail.h"
#include "signal_list.h"

namespace {

signal_list temporaries;

// Critical sections hold it shared; a stop, or the signal thread, holds it
// alone, and never lets go: the process ends.
std::shared_mutex gate;
thread_local int depth = 0;  // critical sections open in this thread

// SIGPIPE too: a run whose reader has gone (graycmp ... | head -1) ends
// as it would, and leaves nothing either. In a thread that holds it back
// the write fails with EPIPE instead, and stop() ends the run so.
constexpr int catchable[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// Read once, before any thread starts: umask() can only be read by
// setting it, which another thread making a file meanwhile would see.
// (umask() always succeeds.)
const mode_t umask_at_start = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

bool remove_entries(int at, const char* name, int depth);

// Removes everything in the folder open at fd, folders down to depth
// levels below it; false when something is left.
bool remove_inside(int fd, int depth) {
  alignas(8) char buffer[4096];
  bool whole = true;
  for (long got; (got = ::getdents64(fd, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (::unlinkat(fd, name, 0) == 0) continue;
      whole = errno == EISDIR && depth > 0 && remove_entries(fd, name, depth - 1) && whole;
    }
  }
  return whole;
}

bool remove_entries(int at, const char* name, int depth) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // Entries removed while the folder is read may hide others from the
  // same read: a second pass finds those. Should the rewind fail, that pass
  // finds nothing, and the folder left behind makes the result false.
  bool whole = remove_inside(fd, depth);
  (void)::lseek(fd, 0, SEEK_SET);
  whole = remove_inside(fd, depth) && whole;
  ::close(fd);  // a folder read, nothing written through it
  return ::unlinkat(at, name, AT_REMOVEDIR) == 0 && whole;
}

void remove_temporaries() {
  temporaries.each([](const signal_list::entry& t) {
    // The run is ending: what cannot be removed now stays, and nothing
    // more could be done about it.
    if (t.folder)
      (void)remove_folder(t.name);
    else
      ::unlink(t.name);
  });
}

// From a handler the section cannot be waited for; there is no need
// either: handlers run only while this thread holds the signals open,
// outside every critical section, and in a one-thread program there is no
// other.
void before_stop(bool in_handler) {
  if (!in_handler && depth == 0) gate.lock();
  remove_temporaries();
}

void remove_temporaries_and_die(int signal) {
  remove_temporaries();
  // Neither fails for a signal that was caught. The signal, held while its
  // handler runs, ends the process as the handler returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The signals this run catches: those its caller did not ignore.
sigset_t caught;

}  // namespace

void guard_outputs() {
  static const bool guarded = [] {
    ::signal(SIGXFSZ, SIG_IGN);  // fails only for a number that is no signal
    on_stop(before_stop);
    return true;
  }();
  (void)guarded;
}

namespace {

// Installs, once, the handlers that remove the temporaries: needed only
// once there may be one.
void catch_signals() {
  static const bool caught_once = [] {
    sigemptyset(&caught);
    for (const int signal : catchable) {
      struct sigaction old {};
      // A signal the caller ignores (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaddset(&caught, signal);
      struct sigaction action {};
      action.sa_handler = remove_temporaries_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);  // fails only for a number that is no signal
    }
    return true;
  }();
  (void)caught_once;
}

}  // namespace

// pthread_sigmask() fails only for a "how" that is none of the three: its
// results, here and in signals_in_one_thread, are not looked at.
critical_section::critical_section() {
  guard_outputs();
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : catchable) sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &signals, &old_mask_);
  if (depth++ == 0) gate.lock_shared();
}

critical_section::~critical_section() {
  if (--depth == 0) gate.unlock_shared();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

mode_t process_umask() {
  return umask_at_start;
}

file_descriptor unnamed_temporary() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  file_descriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    std::string name = folder + "/graytools.XXXXXX";
    // Made and unnamed again with the signals held, so that none leaves it
    // behind.
    const critical_section held;
    fd = file_descriptor(::mkostemp(name.data(), O_CLOEXEC));
    // Just made in a folder it may write, the name can be removed; were it
    // not, the file would still serve, and only its name be left.
    if (fd.get() >= 0) (void)::unlink(name.c_str());
  }
  return fd;
}

int track_temporary(const std::string& name) {
  catch_signals();
  return temporaries.add(name);
}

void untrack_temporary(int slot) {
  temporaries.drop(slot);
}

int track_temporary_folder(const std::string& name) {
  catch_signals();
  return temporaries.add(name, 0, 0, true);
}

bool remove_folder(const char* path, int depth) {
  return remove_entries(AT_FDCWD, path, depth);
}

namespace {

constexpr int threads_ended = 0x67726179;

// Waits for a catchable signal. The one that the owner queues to say the
// threads have ended is told apart from any other by its sender and value
// (a signal sent with kill or raise comes without a value); done is its
// owner's own, so that another owner's taker, in another run of the same
// process, ends only when its own owner says so.
void take_signals(sigset_t held, const std::atomic<bool>* done) {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&held, &info);
    if (signal < 0) continue;
    if (done->load() && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
        info.si_value.sival_int == threads_ended)
      return;
    gate.lock();
    remove_temporaries();
    end_by_signal(signal);
  }
}

}  // namespace

signals_in_one_thread::signals_in_one_thread() {
  guard_outputs();
  catch_signals();
  ::pthread_sigmask(SIG_BLOCK, &caught, &old_mask_);
  if (sigisemptyset(&caught)) return;
  try {
    taker_ = std::thread(take_signals, caught, &done_);
  } catch (const std::system_error&) {
    // No thread to spare: the handlers take the signals, in whichever
    // thread they land.
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
}

signals_in_one_thread::~signals_in_one_thread() {
  if (taker_.joinable()) {
    done_.store(true);
    for (const int signal : catchable) {
      if (!sigismember(&caught, signal)) continue;
      sigval value{};
      value.sival_int = threads_ended;
      // The taker waits for this one signal: should the queue of this
      // user's signals be full, it is sent again once there is room.
      while (::pthread_sigqueue(taker_.native_handle(), signal, value) == EAGAIN)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      break;
    }
    taker_.join();
  }
  // A signal that came meanwhile is taken by its handler now.
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}
