#include "fail.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define GRAY_LEAK_CHECK
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRAY_LEAK_CHECK
#endif
#endif
#ifdef GRAY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

bool throwing = false;
std::atomic<stop_hook> hook{nullptr};
std::atomic<bool> stopping{false};

// Running out of memory anywhere (a std::string, a vector) ends the run
// with a message like any other failure, never with std::terminate.
[[noreturn]] void out_of_memory() {
  fail("Not enough memory", program_invocation_short_name);
}

const bool new_handler_installed = (std::set_new_handler(out_of_memory), true);

// One write, and no allocation: this is also the out-of-memory path and
// the signal handlers' one.
std::atomic<bool> said{false};  // a message has been said

void say(const char* what, std::size_t what_size, const char* name, std::size_t name_size,
         bool named = true) {
  said.store(true);
  iovec parts[] = {{const_cast<char*>(what), what_size},
                   {const_cast<char*>(": "), named ? std::size_t{2} : 0},
                   {const_cast<char*>(name), name_size},
                   {const_cast<char*>("\n"), 1}};
  // A message that standard error does not take is lost: there is nowhere
  // else to say it, and the status still tells.
  while (::writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
  }
}

// Whether standard output is a pipe that no one reads any more.
bool reader_gone() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// Whether SIGPIPE would end the run: the caller did not ignore it.
bool pipe_signal_ends() {
  struct sigaction old {};
  return ::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_IGN;
}

// The one way out. Another thread may be stopping already, with its own
// message and status: this one then waits to be ended with the process.
// With signal, the process ends as that signal ends it, once the hook has
// run.
[[noreturn]] void end_process(int status, bool in_handler, int signal = 0) {
  if (stopping.exchange(true)) {
    for (;;) ::pause();
  }
  if (const stop_hook h = hook.load()) h(in_handler);
  if (signal != 0) end_by_signal(signal);
#ifdef GRAY_LEAK_CHECK
  // What nothing points to any more is a leak even when the process ends
  // without freeing the rest.
  if (!in_handler && __lsan_do_recoverable_leak_check() != 0) status = status_trouble;
#endif
  ::_exit(status);
}

}  // namespace

void on_stop(stop_hook h) {
  hook.store(h);
}

void throw_on_stop(bool on) {
  throwing = on;
}

void stop(int status) {
  if (throwing) {
    // The fuzzers look at the status alone: what standard output holds, or
    // whether it could be written, is none of theirs.
    (void)std::fflush(stdout);
    throw tool_exit{status};
  }
  // Flushed under stdout's own lock: a thread printing meanwhile finishes
  // its line first. A write that failed before counts too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Nobody reads the lines any more (graycmp ... | head -1): the run
    // ends as SIGPIPE ends it, its temporaries removed, where a write in a
    // thread that holds SIGPIPE back returned EPIPE instead. Unless the
    // caller ignores SIGPIPE: that is then a failure to write like any.
    if (reader_gone() && pipe_signal_ends()) end_process(status, false, SIGPIPE);
    // Said once: a run that failed to write it and said so says no more.
    if (status != status_trouble || !said.load()) {
      static const char what[] = "Unable to write file";
      say(what, sizeof what - 1, "standard output", 15);
      status = status_trouble;
    }
  }
  end_process(status, false);
}

// None of these calls fails for a signal number that is one: should one
// fail all the same, the _exit() at the end still ends the process.
void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + signal);
}

void fail_in_handler(const char* what, const char* name) {
  say(what, std::strlen(what), name, std::strlen(name));
  end_process(status_trouble, true);
}

namespace {

// A failure is said once: a thread failing while another already does
// (every worker out of memory at once) waits to be ended with the process
// instead of saying it again. Not so where stop() throws: each run of the
// fuzzers fails on its own.
std::atomic<bool> failing{false};

void begin_failing() {
  if (!throwing && failing.exchange(true)) {
    for (;;) ::pause();
  }
}

}  // namespace

void tell(std::string_view what, std::string_view name) {
  (void)new_handler_installed;
  say(what.data(), what.size(), name.data(), name.size());
}

void fail(std::string_view what, std::string_view name) {
  begin_failing();
  tell(what, name);
  stop(status_trouble);
}

void fail(const error& e) {
  (void)new_handler_installed;
  begin_failing();
  say(e.what().data(), e.what().size(), e.name().data(), e.name().size(), !e.name().empty());
  stop(status_trouble);
}
