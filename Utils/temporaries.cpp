#include "temporaries.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "fail.h"
#include "signal_list.h"

namespace {

signal_list temporaries;

// Critical sections hold it shared; a stop, or the signal thread, holds it
// alone, and never lets go: the process ends.
std::shared_mutex gate;
thread_local int depth = 0;  // critical sections open in this thread

constexpr int catchable[] = {SIGTERM, SIGINT, SIGHUP};

void remove_temporaries() {
  temporaries.each([](const signal_list::entry& t) { ::unlink(t.name); });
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
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The signals this run catches: those its caller did not ignore.
sigset_t caught;

}  // namespace

void guard_outputs() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    on_stop(before_stop);
    sigemptyset(&caught);
    for (const int signal : catchable) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaddset(&caught, signal);
      struct sigaction action {};
      action.sa_handler = remove_temporaries_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  });
}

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

int track_temporary(const std::string& name) {
  return temporaries.add(name);
}

void untrack_temporary(int slot) {
  temporaries.drop(slot);
}

void take_signals_in_one_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    guard_outputs();
    sigset_t held = caught;
    if (::pthread_sigmask(SIG_BLOCK, &held, nullptr) != 0) return;
    try {
      std::thread([held] {
        int signal = 0;
        while (::sigwait(&held, &signal) != 0) {
        }
        gate.lock();
        remove_temporaries();
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::raise(signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::_exit(128 + signal);
      }).detach();
    } catch (...) {
      // No thread to spare: the handlers take the signals, in whichever
      // thread they land.
      ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    }
  });
}
