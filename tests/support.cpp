#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

extern char** environ;

// The samples are appended as they come, without a check against width and height. Exactly one
// newline follows maxval, since a reader takes the next byte as the first sample.
bytes pgm(int width, int height, int maxval, const bytes& samples, const char* comment) {
  std::ostringstream head;
  head << "P5\n";
  if (comment != nullptr) head << '#' << comment << '\n';
  head << width << ' ' << height << '\n' << maxval << '\n';
  return head.str() + samples;
}

// The standard fixes the sequence of mt19937 but not that of its distributions, so taking the low
// byte of each draw gives the same image for a seed on every platform.
bytes noise(int width, int height, std::uint32_t seed) {
  std::mt19937 random(seed);
  bytes samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), '\0');
  for (char& c : samples) c = static_cast<char>(random() & 0xff);
  return samples;
}

::testing::AssertionResult same_bytes(const bytes& actual, const bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Stops at the shorter end too: ab against abc differs at 2, shown as end instead of 99.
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

namespace {

// A descriptor, closed when it goes out of scope.
class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // After the swap the descriptor held before belongs to other, whose destructor closes it.
  descriptor& operator=(descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file without a name for what a child writes: nothing is left behind
// however the test ends, and two tests running at once cannot share it.
descriptor unnamed_file() {
  std::string pattern = (fs::temp_directory_path() / "graytest-output-XXXXXX").string();
  // mkostemp writes the chosen name into pattern, which the unlink below needs. O_CLOEXEC keeps
  // the file out of children started meanwhile; the copies that dup2 makes in spawn() lack the
  // flag and stay open.
  descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) {
    ADD_FAILURE() << "cannot make a file in " << fs::temp_directory_path() << ": "
                  << std::strerror(errno);
    return file;
  }
  ::unlink(pattern.c_str());
  return file;
}

bytes written_to(const descriptor& file) {
  bytes content;
  char block[65536];
  // The child's copy of the descriptor shares its file offset, which its writes have moved to the
  // end, so the reads give their own offset.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(file.get(), block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  return content;
}

// Forks and runs argv[0] in cwd, standard input from /dev/null, standard
// output and error to out and err (/dev/null where they are not open);
// with ignore_pipe, SIGPIPE ignored (true) or at its default (false),
// else as this process has it.
// Between fork and exec the child only opens, duplicates and changes
// folder: another of the test's threads may hold a lock it would wait for.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const descriptor& out,
            const descriptor& err, std::optional<bool> ignore_pipe = std::nullopt) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out.get() >= 0 ? out.get() : null, 1);
    ::dup2(err.get() >= 0 ? err.get() : null, 2);
    if (ignore_pipe) ::signal(SIGPIPE, *ignore_pipe ? SIG_IGN : SIG_DFL);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
  return pid;
}

// The child's exit status, or 128 + the signal that ended it; -1 when there
// is no such child. Only an interrupted wait is tried again.
int exit_status(pid_t pid) {
  // A failed fork gives -1, and waitpid(-1) would collect whichever child ended first, perhaps one
  // that another test thread is waiting for.
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    ADD_FAILURE() << "cannot wait for process " << pid << ": " << std::strerror(errno);
    return -1;
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What each process from start() writes to standard error, until reap().
std::mutex started_lock;
std::map<int, descriptor> started_errors;

}  // namespace

run_result run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const descriptor out = unnamed_file();
  const descriptor err = unnamed_file();
  run_result result;
  result.status = exit_status(spawn(argv, cwd, out, err));
  result.out = written_to(out);
  result.err = written_to(err);
  return result;
}

run_result run_unread(const std::vector<std::string>& argv, const fs::path& cwd, bool ignore_pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
    return {};
  }
  ::close(ends[0]);  // the reader, gone before the run begins
  const descriptor out(ends[1]);
  const descriptor err = unnamed_file();
  run_result result;
  result.status = exit_status(spawn(argv, cwd, out, err, ignore_pipe));
  result.err = written_to(err);
  return result;
}

int start(const std::vector<std::string>& argv, const fs::path& cwd) {
  descriptor err = unnamed_file();
  // The empty descriptor sends standard output to /dev/null; only standard error is kept.
  const pid_t pid = spawn(argv, cwd, descriptor(), err);
  if (pid > 0) {
    const std::lock_guard<std::mutex> hold(started_lock);
    started_errors[pid] = std::move(err);
  }
  return pid;
}

run_result reap(int pid) {
  run_result result;
  // The wait comes before the lock is taken, so that other threads can start and reap processes
  // meanwhile.
  result.status = exit_status(pid);
  const std::lock_guard<std::mutex> hold(started_lock);
  const auto found = started_errors.find(pid);
  if (found != started_errors.end()) {
    result.err = written_to(found->second);
    // Closes the file and frees the entry, as the system may give the same process id to a later
    // child.
    started_errors.erase(found);
  }
  return result;
}

int wait_for(int pid) {
  const run_result result = reap(pid);
  if (!result.err.empty())
    std::cout << "process " << pid << " (status " << result.status << ") wrote: " << result.err;
  return result.status;
}

run_result shell(const std::string& command, const fs::path& cwd) {
  return run({"/bin/sh", "-c", command}, cwd);
}

std::string tool(const std::string& name) {
  // GRAY_TOOL_DIR in the environment names the same programs by another
  // path (as check-private-checkout does).
  const char* dir = std::getenv("GRAY_TOOL_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : GRAY_TOOL_DIR) + "/" + name;
}

bool have_program(const std::string& name) {
  // As with execvp, a name with a slash is a path and is not looked up in PATH.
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
  // A test may have taken away its own rights to the folder, without which its contents could not
  // be removed.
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
  // Under a wrapper the limit would bind the checker as well as the tool.
  return wrapper().empty();
#endif
}

run_result scratch_test::run_tool_limited(const std::string& name,
                                          const std::vector<std::string>& args, long kib) const {
#ifndef GRAY_NO_MEMORY_LIMIT
  if (wrapper().empty()) {
    // After the script, sh takes the first argument as $0, here the limit in KiB (65536 is 64
    // MiB), and the rest as "$@", so nothing needs quoting. exec puts the tool in the shell's
    // place, and a signal that ends it is seen by exit_status() itself.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                                  std::to_string(kib), tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, work());
  }
#endif
  (void)kib;
  // Runs without a limit, so a test that counts on one has to ask memory_can_be_limited() first.
  return run_tool(name, args);
}

run_result scratch_test::run_tool_unprivileged(const std::string& name,
                                               const std::vector<std::string>& args) const {
  if (::geteuid() != 0) return run_tool(name, args);
  // The checkout and the temporary folder may lie under a folder nobody
  // cannot enter (a home of mode 0700, a TMPDIR from mktemp -d): the
  // program is copied into the scratch folder and named from the working
  // directory, so that nobody reaches it without passing through either.
  const fs::path programs = root_ / "programs";
  fs::create_directories(programs);
  // Made under another name and renamed over the last copy: a program that
  // has just ended may keep its file busy for a moment yet (a tree run's
  // threads), and a busy file cannot be written over.
  const fs::path fresh = programs / ("." + name + ".new");
  fs::copy_file(tool(name), fresh, fs::copy_options::overwrite_existing);
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(programs, open);
  fs::permissions(fresh, open);
  fs::rename(fresh, programs / name);
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::vector<std::string> checker = wrapper();
  argv.insert(argv.end(), checker.begin(), checker.end());
  argv.push_back("../programs/" + name);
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

void tree_scratch::add(const std::string& side, const std::string& name,
                       const bytes& content) const {
  fs::create_directories((work() / side / name).parent_path());
  write_file(work() / side / name, content);
}

void tree_scratch::add_every_kind() const {
  add("e", "nested/fail.pgm", same);
  add("a", "nested/fail.pgm", other);
  add("e", "size.pgm", same);
  add("a", "size.pgm", pgm(2, 3, 255, "abcdef"));
  add("e", "gone.pgm", same);
  add("a", "new.pgm", same);
  // The header promises 3 x 2 = 6 samples and two follow.
  add("e", "cut.pgm", "P5\n3 2\n255\nab");
  add("a", "cut.pgm", same);
}

void tree_scratch::add_ssim_pairs() const {
  // 12 x 12 leaves room for an 11 x 11 window, at 2 x 2 positions.
  const bytes image = pgm(12, 12, 255, noise(12, 12, 5));
  add("e", "big/alike.pgm", image);
  add("a", "big/alike.pgm", image);
  add("e", "big/unlike.pgm", image);
  add("a", "big/unlike.pgm", pgm(12, 12, 255, noise(12, 12, 6)));
}

run_result tree_scratch::cmp(std::vector<std::string> args) const {
  args.insert(args.begin(), "-r");
  args.insert(args.end(), {"e", "a"});
  return run_tool("graycmp", args);
}

std::vector<std::string> lines_of(const bytes& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: a\n gives one line, a\n\nb three.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
