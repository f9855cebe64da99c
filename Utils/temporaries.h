// Hidden temporaries: files that stand at a name of their own until they
// take an output's name, removed however the run ends before then: by
// SIGTERM, SIGINT, SIGHUP or SIGPIPE (a signal the caller ignores, as
// nohup does, stays ignored), or by any stop(). SIGKILL alone can leave
// one behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "descriptor.h"

// Installs, once, what outputs rely on: the catchable signals remove the
// hidden temporaries before they end the run as they would have, and
// SIGXFSZ is ignored, so that a write past the file-size limit (ulimit -f)
// fails with EFBIG and is reported instead of killing the run.
void guard_outputs();

// Holds the catchable signals back in this thread, and any stop() of the
// run by another thread, while a few steps happen that must not be cut: a
// file and its entry in the list coming into being together, a name
// changing hands, an old file being written over. What happens inside
// must not allocate (running out of memory stops the run, which would
// wait for this section to end).
class critical_section {
 public:
  critical_section();
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  ~critical_section();

 private:
  sigset_t old_mask_;  // the thread's signal mask, as it was
};

// The process's umask, as it was read once before any thread started: what
// makes a new file's mode where the file is made at another mode first.
mode_t process_umask();

// A file open for reading and writing with no name, in $TMPDIR or /tmp,
// gone when it is closed; -1 when none can be made. Where the filesystem
// has no unnamed files, it is made with a name that is removed at once.
file_descriptor unnamed_temporary();

// Registers a hidden temporary, inside a critical_section: its slot, or -1
// when the list is full (or the name too long for it), in which case a
// signal leaves it behind.
int track_temporary(const std::string& name);
// Forgets it again, inside a critical_section.
void untrack_temporary(int slot);
// Registers a hidden folder that is being filled, to be removed with all
// it holds (two levels of folders deep at most), as track_temporary does.
int track_temporary_folder(const std::string& name);

// Removes the folder at path with everything in it, down to depth levels
// of folders below it, with nothing but async-signal-safe calls; false
// when something is left.
bool remove_folder(const char* path, int depth = 2);

// For a program with threads of its own: while one lives, the catchable
// signals are held in every thread started meanwhile and taken by a thread
// of their own, which waits until no critical section is open before it
// removes the temporaries and ends the run as the signal would. Make it
// before starting the threads, and let it go after they have ended. Runs
// in threads of one process (the library's) may each hold one at once.
class signals_in_one_thread {
 public:
  signals_in_one_thread();
  signals_in_one_thread(const signals_in_one_thread&) = delete;
  signals_in_one_thread& operator=(const signals_in_one_thread&) = delete;
  ~signals_in_one_thread();

 private:
  std::thread taker_;
  std::atomic<bool> done_{false};  // this one's taker is to end
  sigset_t old_mask_;
};
