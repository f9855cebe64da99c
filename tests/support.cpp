#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

extern char** environ;

bytes pgm(int width, int height, int maxval, const bytes& samples, const char* comment) {
  std::ostringstream head;
  head << "P5\n";
  if (comment != nullptr) head << '#' << comment << '\n';
  head << width << ' ' << height << '\n' << maxval << '\n';
  return head.str() + samples;
}

bytes noise(int width, int height, std::uint32_t seed) {
  std::mt19937 random(seed);
  bytes samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), '\0');
  for (char& c : samples) c = static_cast<char>(random() & 0xff);
  return samples;
}

::testing::AssertionResult same_bytes(const bytes& actual, const bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto byte = [](const bytes& b, std::size_t i) {
    return i < b.size() ? std::to_string(static_cast<unsigned char>(b[i])) : std::string("end");
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": " << byte(actual, at) << " instead of " << byte(expected, at);
}

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

run_result run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const fs::path capture = fs::temp_directory_path() / ("capture-" + std::to_string(::getpid()));
  fs::create_directories(capture);
  const std::string out_path = (capture / "out").string();
  const std::string err_path = (capture / "err").string();

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  run_result result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove_all(capture);
  return result;
}

int start(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_result shell(const std::string& command, const fs::path& cwd) {
  return run({"/bin/sh", "-c", command}, cwd);
}

std::string tool(const std::string& name) {
  return std::string(GRAY_TOOL_DIR) + "/" + name;
}

bool have_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

void scratch_test::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "graytest-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  fs::create_directories(work());
}

void scratch_test::TearDown() {
  std::error_code ignored;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

std::vector<std::string> scratch_test::listing() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// GRAY_TOOL_WRAPPER runs each tool under a checker such as valgrind.
std::vector<std::string> wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("GRAY_TOOL_WRAPPER");
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool scratch_test::memory_can_be_limited() {
#ifdef GRAY_NO_MEMORY_LIMIT
  return false;
#else
  return wrapper().empty();
#endif
}

run_result scratch_test::run_tool_limited(const std::string& name,
                                          const std::vector<std::string>& args, long kib) const {
#ifndef GRAY_NO_MEMORY_LIMIT
  if (wrapper().empty()) {
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                                  std::to_string(kib), tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, work());
  }
#endif
  (void)kib;
  return run_tool(name, args);
}

run_result scratch_test::run_tool_unprivileged(const std::string& name,
                                               const std::vector<std::string>& args) const {
  if (::geteuid() != 0) return run_tool(name, args);
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::vector<std::string> checker = wrapper();
  argv.insert(argv.end(), checker.begin(), checker.end());
  argv.push_back(tool(name));
  argv.insert(argv.end(), args.begin(), args.end());
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return run(argv, work());
}

run_result scratch_test::run_tool(const std::string& name,
                                  const std::vector<std::string>& args) const {
  std::vector<std::string> argv = wrapper();
  argv.push_back(tool(name));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, work());
}
