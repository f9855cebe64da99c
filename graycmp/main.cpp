// graycmp [OPTION]... EXPECTED ACTUAL
//   or:  graycmp [OPTION]... -r EXPECTED_DIR ACTUAL_DIR
//   or:  graycmp [OPTION]... --merge SHARD_FILE...
// A regression check of two greyscale images, of two trees of them, or
// the merge of a sharded tree's JSON Lines. Exits 0 when the check passes,
// 1 when it fails, 2 on trouble. The one place where a run of graycmp ends:
// the modes return what went wrong.
#include <chrono>
#include <cstdio>

#include "fail.h"
#include "merge_mode.h"
#include "options.h"
#include "pair_mode.h"
#include "tool.h"
#include "tree_mode.h"

namespace {

// A command line graycmp does not take: what is wrong, where getopt has
// not said it already, and where to read more.
[[noreturn]] void bad_usage(const error& e) {
  if (!e.what().empty()) std::fprintf(stderr, "graycmp: %s\n", e.what().c_str());
  std::fputs("Try 'graycmp --help' for more information.\n", stderr);
  stop(status_trouble);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  options o;
  if (const error e = parse_options(argc, argv, o)) bad_usage(e);
  if (o.asked == request::help) {
    std::fputs(help_text, stdout);
    stop(status_ok);
  }
  if (o.asked == request::version) print_version("graycmp");
  int status = status_trouble;
  const error e = o.merge       ? merge_mode(o, status)
                  : o.recursive ? tree_mode(o, status)
                                : pair_mode(o, started, status);
  if (e) fail(e.what(), e.name());
  stop(status);
}
