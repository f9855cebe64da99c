// Helpers for the tests: scratch directories, files, PGM bytes, and
// running the tools as processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using bytes = std::string;

// The bytes of a binary PGM as the suite writes it.
bytes pgm(int width, int height, int maxval, const bytes& samples, const char* comment = nullptr);
// Reproducible noise: width x height samples.
bytes noise(int width, int height, std::uint32_t seed);

// Equal byte strings; otherwise says where they first differ, without
// printing megabytes of samples.
::testing::AssertionResult same_bytes(const bytes& actual, const bytes& expected);

bytes read_file(const fs::path& path);
// The lines of text, without their newlines.
std::vector<std::string> lines_of(const bytes& text);
// Names of the entries in dir, hidden ones too, sorted.
std::vector<std::string> names_in(const fs::path& dir);
void write_file(const fs::path& path, const bytes& content);

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bytes out;
  bytes err;
};

// Runs argv[0] (a path, or a name looked up on PATH) in cwd, with standard
// input from /dev/null, and captures standard output and error.
run_result run(const std::vector<std::string>& argv, const fs::path& cwd);
// The same with standard output a pipe that no one reads (as in
// "graycmp ... | head -1" once head has gone), and SIGPIPE ignored or not,
// as a caller may leave it: the status, and what it wrote to standard error.
run_result run_unread(const std::vector<std::string>& argv, const fs::path& cwd, bool ignore_pipe);
// Starts argv[0] in cwd with standard input and output on /dev/null, and
// returns its process id at once; its standard error is kept.
int start(const std::vector<std::string>& argv, const fs::path& cwd);
// Waits for a process from start(): its status as run() gives it, and what
// it wrote to standard error (out stays empty).
run_result reap(int pid);
// The status alone; what the process wrote to standard error, if anything,
// is printed, so that a check failing after it shows the tool's message.
int wait_for(int pid);
// Runs a shell command line in cwd.
run_result shell(const std::string& command, const fs::path& cwd);

// Where the tools were built.
std::string tool(const std::string& name);
// True when name is found on PATH (or is an existing path).
bool have_program(const std::string& name);

// A fresh directory per test, removed afterwards. work() is the tools'
// working directory and holds nothing but what the test puts there.
class scratch_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path work() const { return root_ / "work"; }
  fs::path root() const { return root_; }
  // Names of the entries in work(), sorted.
  std::vector<std::string> listing() const;
  void put(const std::string& name, const bytes& content) { write_file(work() / name, content); }
  bytes get(const std::string& name) const { return read_file(work() / name); }
  run_result run_tool(const std::string& name, const std::vector<std::string>& args) const;
  // The same with the address space limited to kib KiB, where a checker
  // (a sanitizer or GRAY_TOOL_WRAPPER) does not need the room itself.
  run_result run_tool_limited(const std::string& name, const std::vector<std::string>& args,
                              long kib) const;
  // The same as an ordinary user (nobody, through setpriv) when the tests
  // run as root, so that file permissions hold; the scratch directory is
  // opened to others for it, and the program is run from a copy in it, so
  // that nobody need enter the folders above it.
  run_result run_tool_unprivileged(const std::string& name,
                                   const std::vector<std::string>& args) const;
  // Whether run_tool_limited does limit the memory here.
  static bool memory_can_be_limited();

 private:
  fs::path root_;
};

// Two trees in the scratch folder, e/ and a/, for graycmp -r.
class tree_scratch : public scratch_test {
 protected:
  // Writes content at work()/side/name, making its folders.
  void add(const std::string& side, const std::string& name, const bytes& content) const;
  // Adds one pair of each kind but a pass: nested/fail.pgm fails on a
  // sample, size.pgm on its size, gone.pgm is missing, new.pgm extra, and
  // cut.pgm in trouble. same is a 3 x 2 image; other differs from it.
  void add_every_kind() const;
  // Adds two pairs large enough for an SSIM (12 x 12): big/alike.pgm, one
  // image twice, and big/unlike.pgm, two noise images.
  void add_ssim_pairs() const;
  // graycmp -r ARGS e a.
  run_result cmp(std::vector<std::string> args) const;

  const bytes same = pgm(3, 2, 255, "abcdef");
  const bytes other = pgm(3, 2, 255, "abcdeg");
};

// Names each case of a parameterised test after its name member.
struct param_name {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// Prints a case of a parameterised test as its name in test and failure
// messages (gtest finds PrintTo beside the type).
#define PRINTS_AS_ITS_NAME(type)                                    \
  [[maybe_unused]] void PrintTo(const type& c, std::ostream* out) { \
    *out << c.name;                                                 \
  }

// Skips the test, saying why, when a reference program is missing.
#define REQUIRE_PROGRAM(name)                                                       \
  do {                                                                              \
    if (!have_program(name)) GTEST_SKIP() << "reference not installed: " << (name); \
  } while (0)
