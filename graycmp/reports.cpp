#include "reports.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "escape.h"
#include "github.h"
#include "html.h"
#include "json_lines.h"
#include "junit.h"
#include "markdown.h"
#include "text_lines.h"

namespace {

// Those that chose its pairs. A list read from standard input cannot be
// read again: its paths, from_stdin, are given one by one.
std::string selection_options(const options& o, const std::vector<std::string>& from_stdin) {
  std::string words;
  auto add = [&](const std::string& word) { words += (words.empty() ? "" : " ") + word; };
  if (o.shards != 0) add("--shard=" + std::to_string(o.shard) + "/" + std::to_string(o.shards));
  for (const std::string& path : o.only_paths) add(shell_word("--only=" + path));
  for (const std::string& file : o.only_from)
    if (file != "-") add(shell_word("--only-from=" + file));
  for (const std::string& path : from_stdin) add(shell_word("--only=" + path));
  return words;
}

// Whether a file a command names could be read again as this run read
// it: not standard input, a pipe, <(command) or a device, nor a name for
// one of this run's descriptors (/dev/stdin, /dev/fd/3, which in the
// shell a command is pasted into name others); a file not there yet is
// there to be made.
bool read_again(const std::string& path) {
  struct stat info {};
  if (path == "-" || path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) return false;
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

// What --report takes from the command line: DIR, the selection, and the
// first file it names that the run reads as a stream.
html_setup report_setup(const options& o, const std::vector<std::string>& from_stdin) {
  html_setup setup;
  setup.dir = *o.report_dir;
  setup.selection = selection_options(o, from_stdin);
  std::vector<std::string> named = {o.expected, o.actual};
  if (o.mask) named.push_back(*o.mask);
  for (const std::string& file : o.only_from)
    if (file != "-") named.push_back(file);
  for (const std::string& path : named)
    if (setup.stream.empty() && !read_again(path)) setup.stream = path;
  return setup;
}

}  // namespace

void add_lines_and_ci_reporters(const options& o, std::FILE* lines, const char* lines_name,
                                reporter_set& set) {
  if (o.quiet) {
  } else if (o.json) {
    set.add_reporter(std::make_unique<json_lines_reporter>(lines, lines_name));
  } else {
    set.add_reporter(std::make_unique<text_lines_reporter>(lines, lines_name));
  }
  if (o.github) set.add_reporter(std::make_unique<github_reporter>(o.json ? stderr : lines));
  if (o.junit) set.add_reporter(std::make_unique<junit_reporter>(*o.junit));
  if (o.summary) set.add_reporter(std::make_unique<markdown_reporter>(*o.summary));
}

void make_reporters(const options& o, std::FILE* lines, const char* lines_name,
                    const std::vector<std::string>& from_stdin, reporter_set& set) {
  add_lines_and_ci_reporters(o, lines, lines_name, set);
  // The report's folder is checked first, and put in place last.
  if (o.report_dir)
    set.add_reporter(std::make_unique<html_reporter>(report_setup(o, from_stdin)), true);
}

run_header pair_header(const options& o) {
  run_header header;
  header.mode = run_mode::pair;
  header.expected = o.expected;
  header.actual = o.actual;
  header.mask = o.mask;
  header.settings = o.settings;
  header.updating = o.update != update_mode::none;
  return header;
}
