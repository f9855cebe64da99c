// The process policy of every program in the suite: its exit statuses,
// named once, and the one way to stop on a failure. Everything else in
// Utils/ stands on this file.
#pragma once

#include <string_view>

enum exit_status : int {
  status_ok = 0,       // done; for a check, the images pass
  status_differ = 1,   // output written and the images differ, or a check failed
  status_trouble = 2,  // bad arguments, refused input, images that do not agree, write failure
};

// Prints "WHAT: NAME" on standard error and stops with status_trouble.
[[noreturn]] void fail(std::string_view what, std::string_view name);

// Ends the run with status, standard output flushed.
[[noreturn]] void stop(int status);

// The end of a run that went well: returns status from main as
//     return finish(status);
// Release builds end the process here and then, without unmapping buffers
// or running destructors one by one: the kernel frees it all at once, for
// less than it costs to do it first. Checking builds (GRAY_EXACT_BUFFERS:
// valgrind, the sanitizers, the fuzzers) return, so that every buffer is
// freed where its owner goes and a leak still shows.
int finish(int status);

// What stop() throws instead of ending the process, once throw_on_stop(true)
// has been called: the fuzzers run many tools' mains in one process and go
// on after each refusal.
struct tool_exit {
  int status;
};
void throw_on_stop(bool on);
