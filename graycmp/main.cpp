// graycmp [OPTION]... EXPECTED ACTUAL
//   or:  graycmp [OPTION]... -r EXPECTED_DIR ACTUAL_DIR
//   or:  graycmp [OPTION]... --merge SHARD_FILE...
// A regression check of two greyscale images, of two trees of them, or
// the merge of a sharded tree's JSON Lines. Exits 0 when the check passes,
// 1 when it fails, 2 on trouble. The modes return what went wrong; the run
// ends here.
#include <chrono>
#include <cstdio>

#include "fail.h"
#include "merge_mode.h"
#include "options.h"
#include "pair_mode.h"
#include "tool.h"
#include "tree_mode.h"

// The run of a command line, to its exit status, returned rather than
// ended: what is wrong is said on standard error. Only --version (through
// print_version), running out of memory and the signals end it through
// stop(), which throws tool_exit where throw_on_stop asks for it.
int graycmp_run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  options o;
  if (const error e = parse_options(argc, argv, o)) {
    // What is wrong, where getopt has not said it already, and where to
    // read more.
    if (!e.what().empty()) std::fprintf(stderr, "graycmp: %s\n", e.what().c_str());
    std::fputs("Try 'graycmp --help' for more information.\n", stderr);
    return status_trouble;
  }
  if (o.asked == request::help) {
    std::fputs(help_text, stdout);
    return status_ok;
  }
  if (o.asked == request::version) print_version("graycmp");
  int status = status_trouble;
  const error e = o.merge       ? merge_mode(o, status)
                  : o.recursive ? tree_mode(o, status)
                                : pair_mode(o, started, status);
  if (!e) return status;
  tell(e.what(), e.name());
  return status_trouble;
}

int main(int argc, char** argv) {
  stop(graycmp_run(argc, argv));
}
