// Replacing an output: at every moment its name holds the old file whole
// or a new output whole, however the run ends and whatever else runs
// beside it; and what fopen's "w" kept is kept.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "support.h"

namespace {

class replace_test : public scratch_test {
 protected:
  void kill_at_spread_moments(const std::string& tool, const std::vector<int>& signals,
                              const fs::path& dir);
};

// A folder made immutable for as long as it lives: no name in it may be
// added or removed, even by root, while its files may still be written.
class immutable_folder {
 public:
  explicit immutable_folder(const fs::path& dir) : dir_(dir) {
    made_ = run({"chattr", "+i", dir.string()}, dir.parent_path()).status == 0;
  }
  ~immutable_folder() {
    if (made_) run({"chattr", "-i", dir_.string()}, dir_.parent_path());
  }
  bool made() const { return made_; }

 private:
  fs::path dir_;
  bool made_;
};

// Runs killed part way or racing each other: what they reach depends on
// when things happen, so ctest runs them alone (a fixture named
// *_timing_test), not beside other tests that load the machine.
class replace_timing_test : public replace_test {};

constexpr int side = 2048;  // 4 MiB outputs: a write takes a few milliseconds

// The content of path, or nullopt when the name holds nothing.
std::optional<bytes> content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tool, and how its output follows from inputs (x, x) or, for graydelta, (x, zeros).
struct replacing_tool {
  const char* name;
  const char* output;
  bytes (*expected)(const bytes& x);
};

bytes count_comment(const bytes& x) {
  std::size_t count = 0;
  for (char c : x) count += c != 0;
  return pgm(side, side, 255, x, ("Number of differing pixels = " + std::to_string(count)).c_str());
}

const replacing_tool replacing_tools[] = {
    {"graymax", "comb.pgm", [](const bytes& x) { return pgm(side, side, 255, x); }},
    {"graymaskmax", "comb.pgm",
     [](const bytes& x) {
       bytes out = x;
       for (char& c : out) c = static_cast<unsigned char>(c) > 75 ? c : '\0';
       return pgm(side, side, 255, out);
     }},
    {"graydelta", "diffed.pgm", count_comment},
};

std::vector<std::string> arguments(const replacing_tool& tool, int i) {
  const std::string x = "x" + std::to_string(i) + ".pgm";
  return {::tool(tool.name), x, std::string(tool.name) == "graydelta" ? "zeros.pgm" : x};
}

TEST_F(replace_timing_test, runs_at_once_leave_one_whole_output_and_readers_see_only_whole_files) {
  constexpr int runs = 4;
  std::vector<bytes> inputs;
  for (int i = 0; i < runs; ++i) {
    inputs.push_back(noise(side, side, 100 + i));
    put("x" + std::to_string(i) + ".pgm", pgm(side, side, 255, inputs.back()));
  }
  put("zeros.pgm", pgm(side, side, 255, bytes(std::size_t{side} * side, '\0')));
  for (const replacing_tool& tool : replacing_tools) {
    std::set<bytes> allowed = {"old"};
    for (const bytes& x : inputs) allowed.insert(tool.expected(x));
    put(tool.output, "old");
    for (int round = 0; round < 3; ++round) {
      std::vector<int> pids;
      for (int i = 0; i < runs; ++i) pids.push_back(start(arguments(tool, i), work()));
      std::atomic<bool> done{false};
      int seen = 0, torn = 0, missing = 0;
      std::thread reader([&] {
        while (!done) {
          const std::optional<bytes> now = content_of(work() / tool.output);
          ++seen;
          if (!now)
            ++missing;
          else
            torn += allowed.count(*now) == 0;
        }
      });
      for (int pid : pids) {
        const run_result r = reap(pid);
        EXPECT_EQ(r.status, std::string(tool.name) == "graydelta" ? 1 : 0)
            << tool.name << ": " << r.err;
      }
      done = true;
      reader.join();
      EXPECT_EQ(torn, 0) << tool.name << ": " << torn << " of " << seen << " reads saw a mix";
      EXPECT_EQ(missing, 0) << tool.name << ": " << missing << " of " << seen
                            << " reads found no file";
      const std::optional<bytes> last = content_of(work() / tool.output);
      ASSERT_TRUE(last.has_value());
      EXPECT_TRUE(allowed.count(*last) == 1 && *last != "old") << tool.name;
    }
    fs::remove(work() / tool.output);
  }
  // Nothing but the inputs: no temporary left behind.
  EXPECT_EQ(listing().size(), runs + 1);
}

// Kills runs of tool in dir at moments spread over a run and after it, with
// each signal; afterwards the output is the old one or the new one, whole,
// and the folder holds nothing else, but for SIGKILL, which may leave the
// hidden file of a name changing hands.
void replace_test::kill_at_spread_moments(const std::string& tool, const std::vector<int>& signals,
                                          const fs::path& dir) {
  const bytes x = noise(side, side, 7);
  const bytes fresh = pgm(side, side, 255, x);
  const std::vector<std::string> argv = {tool, "x.pgm", "x.pgm"};
  write_file(dir / "comb.pgm", "old");
  const auto begin = std::chrono::steady_clock::now();
  const run_result first = reap(start(argv, dir));
  ASSERT_EQ(first.status, 0) << first.err;
  const auto run_time = std::chrono::steady_clock::now() - begin;
  int old_kept = 0, replaced = 0;
  for (const int signal : signals) {
    for (int step = 0; step < 8; ++step) {
      write_file(dir / "comb.pgm", "old");
      const int pid = start(argv, dir);
      std::this_thread::sleep_for(run_time * step / 6);
      ::kill(pid, signal);
      wait_for(pid);
      const std::optional<bytes> now = content_of(dir / "comb.pgm");
      ASSERT_TRUE(now.has_value()) << signal << " " << step;
      EXPECT_TRUE(*now == "old" || *now == fresh) << "signal " << signal << " at step " << step;
      (*now == "old" ? old_kept : replaced) += 1;
      std::vector<std::string> names = names_in(dir);
      if (signal == SIGKILL && names.size() == 3 && names[0].rfind(".comb.pgm.", 0) == 0) {
        fs::remove(dir / names[0]);
        names.erase(names.begin());
      }
      EXPECT_EQ(names, (std::vector<std::string>{"comb.pgm", "x.pgm"})) << signal << " " << step;
    }
  }
  std::cout << "old output kept " << old_kept << " times, replaced " << replaced << " times\n";
}

TEST_F(replace_timing_test, a_run_killed_at_any_moment_leaves_the_old_output_or_the_new_one) {
  put("x.pgm", pgm(side, side, 255, noise(side, side, 7)));
  kill_at_spread_moments(tool("graymax"), {SIGTERM, SIGINT, SIGHUP, SIGKILL}, work());
}

TEST_F(replace_timing_test, a_hidden_temporary_is_removed_by_the_catchable_signals) {
  // graymax built as on a filesystem without unnamed files.
  put("x.pgm", pgm(side, side, 255, noise(side, side, 7)));
  kill_at_spread_moments(tool("graymax_named"), {SIGTERM, SIGINT, SIGHUP}, work());
}

TEST_F(replace_timing_test, an_old_file_written_over_in_place_is_never_left_half_written) {
  const fs::path dir = work() / "fixed";
  fs::create_directory(dir);
  write_file(dir / "x.pgm", pgm(side, side, 255, noise(side, side, 7)));
  write_file(dir / "comb.pgm", "old");
  const immutable_folder fixed(dir);
  if (!fixed.made()) GTEST_SKIP() << "immutable folders not supported here";
  kill_at_spread_moments(tool("graymax"), {SIGTERM, SIGINT, SIGHUP}, dir);
}

TEST_F(replace_timing_test,
       a_tree_run_killed_at_any_moment_leaves_each_difference_image_old_or_new) {
  // Many workers, each putting difference images in place, and a signal
  // that may land on any thread.
  constexpr int pairs = 400, small = 96;
  std::vector<std::string> names;
  for (int i = 0; i < pairs; ++i) {
    names.push_back("p" + std::to_string(1000 + i) + ".pgm");
    fs::create_directories(work() / "e");
    fs::create_directories(work() / "a");
    write_file(work() / "e" / names.back(), pgm(small, small, 255, noise(small, small, i)));
    write_file(work() / "a" / names.back(), pgm(small, small, 255, noise(small, small, i + 1)));
  }
  const std::vector<std::string> argv = {tool("graycmp"),   "-q", "-r", "-j", "8",
                                         "--diff-dir=diff", "e",  "a"};
  fs::create_directories(work() / "diff");
  auto reset = [&] {
    for (const std::string& name : names) write_file(work() / "diff" / name, "old");
  };
  reset();
  const auto begin = std::chrono::steady_clock::now();
  const run_result first = reap(start(argv, work()));
  ASSERT_EQ(first.status, 1) << first.err;
  const auto run_time = std::chrono::steady_clock::now() - begin;
  std::vector<bytes> fresh;
  for (const std::string& name : names) fresh.push_back(read_file(work() / "diff" / name));
  for (int step = 0; step < 12; ++step) {
    reset();
    const int pid = start(argv, work());
    std::this_thread::sleep_for(run_time * step / 10);
    ::kill(pid, SIGTERM);
    wait_for(pid);
    int torn = 0;
    for (int i = 0; i < pairs; ++i) {
      const std::optional<bytes> now = content_of(work() / "diff" / names[i]);
      torn += !now || (*now != "old" && *now != fresh[i]);
    }
    EXPECT_EQ(torn, 0) << "step " << step;
    EXPECT_EQ(names_in(work() / "diff"), names) << "step " << step;
  }
}

TEST_F(replace_test, a_hidden_temporary_is_renamed_into_place) {
  put("x.pgm", pgm(3, 1, 255, "abc"));
  put("comb.pgm", "old");
  ::chmod((work() / "comb.pgm").c_str(), 0604);
  const run_result r = run({tool("graymax_named"), "x.pgm", "x.pgm"}, work());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("comb.pgm"), pgm(3, 1, 255, "abc"));
  EXPECT_EQ(fs::status(work() / "comb.pgm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(listing(), (std::vector<std::string>{"comb.pgm", "x.pgm"}));
  // With no old file, the mode an ordinary creation would give.
  fs::remove(work() / "comb.pgm");
  EXPECT_EQ(shell("umask 022; exec " + tool("graymax_named") + " x.pgm x.pgm", work()).status, 0);
  EXPECT_EQ(fs::status(work() / "comb.pgm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(replace_timing_test, a_signal_the_caller_ignores_stays_ignored) {
  // As under nohup: a hangup neither ends the run nor leaves a temporary.
  // An ignored signal stays ignored across fork and exec.
  const bytes x = noise(side, side, 8);
  put("x.pgm", pgm(side, side, 255, x));
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  for (const char* name : {"graymax", "graymax_named"}) {
    for (int step = 0; step < 4; ++step) {
      put("comb.pgm", "old");
      const int pid = start({tool(name), "x.pgm", "x.pgm"}, work());
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * step));
      ::kill(pid, SIGHUP);
      const run_result r = reap(pid);
      EXPECT_EQ(r.status, 0) << name << " " << step << ": " << r.err;
      EXPECT_TRUE(get("comb.pgm") == pgm(side, side, 255, x)) << name << " " << step;
      EXPECT_EQ(listing(), (std::vector<std::string>{"comb.pgm", "x.pgm"})) << name;
    }
  }
  ::sigaction(SIGHUP, &old, nullptr);
}

TEST_F(replace_test, a_name_another_user_holds_in_a_sticky_folder_gets_the_new_content_in_place) {
  // Anyone may add names here, but only a file's owner may take its name
  // over: the old file, writable by all, is written over instead.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another user";
  const bytes x = noise(64, 64, 2);
  put("x.pgm", pgm(64, 64, 255, x));
  put("comb.pgm", "an old file of root's, longer than nothing");
  fs::permissions(work() / "comb.pgm", fs::perms::all & ~fs::perms::owner_exec &
                                           ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::permissions(work(), fs::perms::all | fs::perms::sticky_bit);
  const run_result r = run_tool_unprivileged("graymax", {"x.pgm", "x.pgm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(get("comb.pgm"), pgm(64, 64, 255, x)));
  struct stat info {};
  ASSERT_EQ(::stat((work() / "comb.pgm").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);  // the same file
  EXPECT_EQ(listing(), (std::vector<std::string>{"comb.pgm", "x.pgm"}));
}

TEST_F(replace_timing_test, graydump_killed_mid_listing_leaves_no_short_listing) {
  const bytes x = noise(side, side, 9);
  put("x.pgm", pgm(side, side, 255, x));
  ASSERT_EQ(run_tool("graydump", {"x.pgm"}).status, 0);
  const bytes fresh = get("x.int");
  for (int step = 0; step < 6; ++step) {
    put("x.int", "old");
    const int pid = start({tool("graydump"), "x.pgm"}, work());
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * step));
    ::kill(pid, SIGTERM);
    wait_for(pid);
    const bytes now = get("x.int");
    EXPECT_TRUE(now == "old" || now == fresh) << step;
    EXPECT_EQ(listing(), (std::vector<std::string>{"x.int", "x.pgm"}));
  }
}

TEST_F(replace_test, what_fopen_kept_is_kept) {
  put("x.pgm", pgm(3, 1, 255, "abc"));
  const bytes fresh = pgm(3, 1, 255, "abc");
  auto graymax = [&] { return run_tool("graymax", {"x.pgm", "x.pgm"}); };

  // Permission bits of the old file; a new file follows the umask.
  put("comb.pgm", "old");
  ::chmod((work() / "comb.pgm").c_str(), 0640);
  EXPECT_EQ(graymax().status, 0);
  EXPECT_EQ(get("comb.pgm"), fresh);
  EXPECT_EQ(fs::status(work() / "comb.pgm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::remove(work() / "comb.pgm");
  const run_result masked = shell("umask 077; exec " + tool("graymax") + " x.pgm x.pgm", work());
  EXPECT_EQ(masked.status, 0);
  EXPECT_EQ(fs::status(work() / "comb.pgm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(work() / "comb.pgm");

  // A symbolic link survives; its target gets the new file, beside it.
  fs::create_directory(work() / "kept");
  write_file(work() / "kept" / "target.pgm", "old");
  fs::create_symlink("kept/target.pgm", work() / "comb.pgm");
  EXPECT_EQ(graymax().status, 0);
  EXPECT_TRUE(fs::is_symlink(work() / "comb.pgm"));
  EXPECT_EQ(read_file(work() / "kept" / "target.pgm"), fresh);
  fs::remove(work() / "comb.pgm");
  fs::create_symlink("kept/new.pgm", work() / "comb.pgm");  // dangling: created
  EXPECT_EQ(graymax().status, 0);
  EXPECT_EQ(read_file(work() / "kept" / "new.pgm"), fresh);
  EXPECT_EQ(fs::directory_entry(work() / "kept").exists(), true);
  fs::remove(work() / "comb.pgm");
  // A relative target is taken from the link's folder, not the current one.
  fs::create_symlink("target.pgm", work() / "kept" / "link.pgm");
  EXPECT_EQ(run_tool("graycmp", {"-q", "-o", "kept/link.pgm", "x.pgm", "x.pgm"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(work() / "kept" / "link.pgm"));
  EXPECT_EQ(read_file(work() / "kept" / "target.pgm"),
            pgm(3, 1, 255, bytes(3, '\0'), "Number of differing pixels = 0"));

  // A hard link: the other name keeps the old content.
  put("comb.pgm", "old");
  fs::create_hard_link(work() / "comb.pgm", work() / "other.pgm");
  EXPECT_EQ(graymax().status, 0);
  EXPECT_EQ(get("comb.pgm"), fresh);
  EXPECT_EQ(get("other.pgm"), "old");
  fs::remove(work() / "comb.pgm");
  fs::remove(work() / "other.pgm");

  // A FIFO with a reader gets the stream; /dev/null takes it.
  ASSERT_EQ(::mkfifo((work() / "comb.pgm").c_str(), 0600), 0);
  bytes streamed;
  std::thread reader([&] { streamed = read_file(work() / "comb.pgm"); });
  EXPECT_EQ(graymax().status, 0);
  reader.join();
  EXPECT_EQ(streamed, fresh);
  fs::remove(work() / "comb.pgm");
  fs::create_symlink("/dev/null", work() / "comb.pgm");
  EXPECT_EQ(graymax().status, 0);
  EXPECT_TRUE(fs::is_symlink(work() / "comb.pgm"));
  fs::remove(work() / "comb.pgm");
  EXPECT_EQ(listing(), (std::vector<std::string>{"kept", "x.pgm"}));
}

// A tool whose output is also one of its inputs, in a folder that takes no
// new name, so that the old file itself must be written over: only once
// the input has been read whole.
struct in_place_case {
  const char* name;
  std::vector<std::string> args;
  const char* output;
  int status;
  bytes (*expected)(const bytes& old, const bytes& x);
};

bytes absolute_difference(const bytes& old, const bytes& x) {
  bytes out = old;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(
        std::abs(static_cast<unsigned char>(x[i]) - static_cast<unsigned char>(old[i])));
  return pgm(4, 1, 255, out, "Number of differing pixels = 4");
}

const in_place_case in_place_cases[] = {
    {"graymax",
     {"comb.pgm", "x.pgm"},
     "comb.pgm",
     0,
     [](const bytes& old, const bytes& x) {
       bytes out = old;
       for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(old[i], x[i]);
       return pgm(4, 1, 255, out);
     }},
    {"graydelta", {"x.pgm", "diffed.pgm"}, "diffed.pgm", 1, absolute_difference},
    {"grayminus",
     {"sub.pgm", "x.pgm"},
     "sub.pgm",
     0,
     [](const bytes& old, const bytes& x) {
       bytes out = old;
       for (std::size_t i = 0; i < out.size(); ++i)
         out[i] = static_cast<char>(
             std::max(0, static_cast<unsigned char>(old[i]) - static_cast<unsigned char>(x[i])));
       return pgm(4, 1, 255, out, "sub.pgm - x.pgm");
     }},
};

TEST_F(replace_test, a_folder_that_takes_no_new_name_has_its_old_file_written_over) {
  const fs::path dir = work() / "fixed";
  fs::create_directory(dir);
  const bytes x("\x10\x40\x30\x60", 4);
  const bytes old("\x20\x30\x40\x50", 4);
  write_file(dir / "x.pgm", pgm(4, 1, 255, x));
  write_file(dir / "big.pgm", pgm(side, side, 255, noise(side, side, 3)));
  for (const in_place_case& c : in_place_cases) write_file(dir / c.output, pgm(4, 1, 255, old));
  std::vector<run_result> results;
  run_result none, too_big;
  {
    const immutable_folder fixed(dir);
    if (!fixed.made()) GTEST_SKIP() << "immutable folders not supported here";
    for (const in_place_case& c : in_place_cases) {
      std::vector<std::string> argv = {tool(c.name)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      results.push_back(run(argv, dir));
    }
    // With no old file there is nothing to write over.
    none = run({tool("graydump"), "x.pgm"}, dir);
    // An old file that may not grow to the new length is left as it was.
    too_big = shell("ulimit -f 64; exec " + tool("graymax") + " big.pgm big.pgm", dir);
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const in_place_case& c = in_place_cases[i];
    EXPECT_EQ(results[i].status, c.status) << c.name << ": " << results[i].err;
    EXPECT_EQ(read_file(dir / c.output), c.expected(old, x)) << c.name;
  }
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Unable to open file: x.int\n");
  EXPECT_EQ(too_big.status, 2);
  EXPECT_EQ(too_big.err, "Unable to write file: comb.pgm\n");
  EXPECT_EQ(read_file(dir / "comb.pgm"), in_place_cases[0].expected(old, x));
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"big.pgm", "comb.pgm", "diffed.pgm", "sub.pgm", "x.pgm"}));
}

// Written over, an old file longer than the new output ends where the new
// output ends: none of its old bytes are left after it. Both ways there:
// an unnamed file that cannot be linked, and a hidden temporary that
// cannot be made.
TEST_F(replace_test, an_old_file_written_over_ends_where_the_new_output_ends) {
  const fs::path dir = work() / "fixed";
  fs::create_directory(dir);
  const bytes fresh = pgm(2, 1, 255, "ab");  // 13 bytes
  write_file(dir / "x.pgm", fresh);
  for (const char* name : {"graymax", "graymax_named"}) {
    write_file(dir / "comb.pgm", pgm(1000, 1, 255, noise(1000, 1, 4)));
    run_result r;
    {
      const immutable_folder fixed(dir);
      if (!fixed.made()) GTEST_SKIP() << "immutable folders not supported here";
      r = run({tool(name), "x.pgm", "x.pgm"}, dir);
    }
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "comb.pgm"), fresh)) << name;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"comb.pgm", "x.pgm"})) << name;
  }
}

TEST_F(replace_test, a_write_past_the_file_size_limit_is_reported_and_leaves_nothing) {
  put("x.pgm", pgm(side, side, 255, noise(side, side, 5)));
  put("comb.pgm", "old");
  for (const char* name : {"graymax", "graymax_named"}) {
    const run_result r = shell("ulimit -f 64; exec " + tool(name) + " x.pgm x.pgm", work());
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.err, "Unable to write file: comb.pgm\n") << name;
    EXPECT_EQ(get("comb.pgm"), "old") << name;
    EXPECT_EQ(listing(), (std::vector<std::string>{"comb.pgm", "x.pgm"})) << name;
  }
}

TEST_F(replace_test, running_out_of_memory_is_a_message_and_the_old_output_stays) {
  if (!memory_can_be_limited())
    GTEST_SKIP() << "checkers need more address space than the limit gives";
  const bytes x = noise(8192, 8192, 3);  // 64 MiB each
  put("a.pgm", pgm(8192, 8192, 255, x));
  put("comb.pgm", "old");
  const run_result r = run_tool_limited("graymax", {"a.pgm", "a.pgm"}, 100 * 1024);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Not enough memory for the image: a.pgm\n");
  EXPECT_TRUE(get("comb.pgm") == "old");
}

}  // namespace
