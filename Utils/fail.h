// The process policy of every program in the suite: its exit statuses,
// named once, and the ways a run ends. Everything else in Utils/ stands on
// this file and error.h.
#pragma once

#include <string_view>

#include "error.h"

enum exit_status : int {
  status_ok = 0,       // done; for a check, the images pass
  status_differ = 1,   // output written and the images differ, or a check failed
  status_trouble = 2,  // bad arguments, refused input, images that do not agree, write failure
};

// The one way a run ends: with status, standard output flushed (a failure
// to flush it turns status into status_trouble). Safe from any thread: the
// first to stop ends the process, and the others wait for it. The process
// ends at once, without unmapping buffers or running destructors one by
// one: the kernel frees it all for less than it costs to do it first.
// Checking builds look for leaks first.
//
// [[noreturn]] says that it never returns to its caller, and it never does:
// once throw_on_stop(true) has been called (the fuzzers), it leaves by
// throwing tool_exit instead, which [[noreturn]] allows. So does every
// [[noreturn]] function here that ends in it (fail() and the mains' own);
// code after such a call is never reached either way, and what a caller
// holds is still destroyed as the exception passes. Where no exception may
// pass (a destructor, a noexcept function, a thread of its own), the throw
// ends the process through std::terminate instead.
[[noreturn]] void stop(int status);

// Prints "WHAT: NAME" on standard error and stops with status_trouble.
[[noreturn]] void fail(std::string_view what, std::string_view name);
// The same for an error: its text(), "WHAT: NAME", or WHAT alone when it
// names no file.
[[noreturn]] void fail(const error& e);
// "WHAT: NAME" on standard error as fail() prints it, without stopping:
// for a caller that hands status_trouble back to the one that stops.
void tell(std::string_view what, std::string_view name);

// The same from a signal handler: "WHAT: NAME" on standard error and
// status_trouble, with nothing but async-signal-safe calls.
[[noreturn]] void fail_in_handler(const char* what, const char* name);

// Ends the process as signal ends it (its default action, raised again and
// let through), or with 128 + signal where that action does not end it.
// Async-signal-safe; nothing is flushed, and no hook is called.
[[noreturn]] void end_by_signal(int signal);

// What must be undone however a run stops (the files layer's hidden
// temporaries). The hook is called once, just before the process ends,
// with in_handler true when that is from a signal handler.
using stop_hook = void (*)(bool in_handler);
void on_stop(stop_hook hook);

// What stop() throws instead of ending the process, once throw_on_stop(true)
// has been called: the fuzzers run many tools' mains in one process and go
// on after each refusal.
struct tool_exit {
  int status;
};
void throw_on_stop(bool on);
