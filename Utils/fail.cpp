#include "fail.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

bool throwing = false;

// Running out of memory anywhere (a std::string, a vector) ends the run
// with a message like any other failure, never with std::terminate.
[[noreturn]] void out_of_memory() {
  fail("Not enough memory", program_invocation_short_name);
}

const bool new_handler_installed = (std::set_new_handler(out_of_memory), true);

}  // namespace

void throw_on_stop(bool on) {
  throwing = on;
}

void stop(int status) {
  std::fflush(stdout);
  if (throwing) throw tool_exit{status};
  std::exit(status);
}

int finish(int status) {
#ifdef GRAY_EXACT_BUFFERS
  return status;
#else
  if (std::fflush(stdout) != 0) fail("Unable to write file", "standard output");
  ::_exit(status);
#endif
}

void fail(std::string_view what, std::string_view name) {
  (void)new_handler_installed;
  // One write, and no allocation: this is also the out-of-memory path.
  iovec parts[] = {{const_cast<char*>(what.data()), what.size()},
                   {const_cast<char*>(": "), 2},
                   {const_cast<char*>(name.data()), name.size()},
                   {const_cast<char*>("\n"), 1}};
  while (::writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
  }
  stop(status_trouble);
}
