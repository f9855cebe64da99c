#include "reports.h"

#include <sys/stat.h>

#include <cerrno>

#include "github.h"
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

}  // namespace

report_options ci_options(const options& o) {
  report_options reports;
  reports.junit = o.junit;
  reports.summary = o.summary;
  reports.github = o.github;
  return reports;
}

std::string verdict_options(const compare_settings& s, const std::optional<std::string>& mask) {
  return verdict_words(s, mask);
}

namespace {

// --report's setup but what a run's header gives it: DIR, the selection,
// and the stream no command can read again.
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

std::unique_ptr<html_report> open_report(const options& o,
                                         const std::vector<std::string>& from_stdin) {
  if (!o.report_dir) return nullptr;
  html_setup setup = report_setup(o, from_stdin);
  setup.expected = o.expected;
  setup.actual = o.actual;
  setup.tree = o.recursive;
  setup.options = verdict_options(o.settings, o.mask);
  return std::make_unique<html_report>(setup);
}

void make_reporters(const options& o, std::FILE* lines, const char* lines_name,
                    const std::vector<std::string>& from_stdin, reporter_set& set) {
  if (!o.quiet && o.json)
    set.add_reporter(std::make_unique<json_lines_reporter>(lines, lines_name));
  else if (!o.quiet)
    set.add_reporter(std::make_unique<text_lines_reporter>(lines, lines_name));
  if (o.junit) set.add_reporter(std::make_unique<junit_reporter>(*o.junit));
  if (o.github) set.add_reporter(std::make_unique<github_reporter>(o.json ? stderr : lines));
  if (o.summary) set.add_reporter(std::make_unique<markdown_reporter>(*o.summary));
  if (o.report_dir) set.add_reporter(std::make_unique<html_reporter>(report_setup(o, from_stdin)));
}
