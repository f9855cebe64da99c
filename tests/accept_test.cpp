// What --update stores and where, as processes: the very image that was
// compared, whatever its pipe or its name holds afterwards; only into a
// regular file reached by the links that the walk took, never through
// another link, never into a FIFO or a device; and a baseline that is not
// replaced is the pair's trouble, never "updated".
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "png_support.h"
#include "support.h"

namespace {

class accept_test : public tree_scratch {
 protected:
  // bash -c command in the scratch folder, graycmp on the PATH.
  run_result bash(const std::string& command) const {
    return run({"bash", "-c",
                "PATH=" + fs::path(tool("graycmp")).parent_path().string() + ":$PATH; " + command},
               work());
  }
};

// ACTUAL from a pipe: the baseline becomes the image read from it, byte for
// byte, never the empty rest of the drained pipe.
TEST_F(accept_test, an_actual_image_from_a_pipe_becomes_the_baseline_whole) {
  REQUIRE_PROGRAM("bash");
  const bytes png = encode_png({3, 2}, {1, 2, 3, 4, 5, 6});
  put("shot.pgm", other);
  put("shot.png", png);
  put("tail.pgm", other + "and what follows the raster");
  struct row {
    const char* name;
    const char* baseline;  // "" for none yet
    const char* command;   // from the scratch folder; the baseline is base.*
    bytes stored;
  };
  const row rows[] = {
      {"substitution, failed", "same", "graycmp --update=failed base.pgm <(cat shot.pgm)", other},
      {"substitution, all", "same", "graycmp --update=all base.pgm <(cat shot.pgm)", other},
      {"substitution, new", "", "graycmp --update=new base.pgm <(cat shot.pgm)", other},
      {"stdin, failed", "same", "cat shot.pgm | graycmp --update=failed base.pgm /dev/stdin",
       other},
      {"stdin, new", "", "cat shot.pgm | graycmp --update=new base.pgm /dev/stdin", other},
      {"png, failed", "same png", "graycmp --update=failed base.png <(cat shot.png)", png},
      {"png, new", "", "cat shot.png | graycmp --update=new base.png /dev/stdin", png},
      // What follows the raster was never compared: the image is.
      {"tail, failed", "same", "graycmp --update=failed base.pgm <(cat tail.pgm)", other},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string base = std::string(r.name).rfind("png", 0) == 0 ? "base.png" : "base.pgm";
    fs::remove(work() / "base.pgm");
    fs::remove(work() / "base.png");
    if (std::string(r.baseline) == "same") put(base, same);
    if (std::string(r.baseline) == "same png") put(base, encode_png({3, 2}, {1, 2, 3, 4, 5, 7}));
    const run_result run = bash(r.command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("updated " + base + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(same_bytes(get(base), r.stored));
    EXPECT_EQ(bash("graycmp " + base + " shot." + base.substr(5)).status, 0);
  }
}

// The actual file replaced by another between the comparing and the
// update: the image compared becomes the baseline, not what the name holds
// by then. The difference image goes to a FIFO larger than its buffer,
// which holds the run after it has read both images and before it
// updates, while the test swaps the actual file.
TEST_F(accept_test, the_image_compared_becomes_the_baseline_not_what_its_name_holds_later) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* fifo;  // the difference image
    const char* baseline;
    const char* actual;
  };
  const row rows[] = {
      {"one pair",
       {"--update=failed", "-o", "diff.pgm", "golden.pgm", "shot.pgm"},
       "diff.pgm",
       "golden.pgm",
       "shot.pgm"},
      {"tree",
       {"-r", "--update=failed", "--diff-dir=d", "e", "a"},
       "d/x.pgm",
       "e/x.pgm",
       "a/x.pgm"},
  };
  const bytes before = pgm(512, 256, 255, noise(512, 256, 1));
  const bytes after = pgm(512, 256, 255, noise(512, 256, 2));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(work());
    fs::create_directories(work() / "d");
    add("e", "x.pgm", before);
    add("a", "x.pgm", after);
    put("golden.pgm", before);
    put("shot.pgm", after);
    const std::string fifo = (work() / r.fifo).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::vector<std::string> argv = {tool("graycmp")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const int pid = start(argv, work());
    // The first bytes of the difference image: both images are read.
    pollfd ready{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 60000), 1) << "no difference image within a minute";
    write_file(work() / "swapped", "no image at all");
    fs::rename(work() / "swapped", work() / r.actual);
    ::fcntl(reader, F_SETFL, 0);
    char chunk[4096];
    while (::read(reader, chunk, sizeof chunk) > 0) {
    }
    ::close(reader);
    const run_result done = reap(pid);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(same_bytes(get(r.baseline), after));
  }
}

// A baseline that the kernel will not let be replaced (append-only or
// immutable) is the pair's trouble, exit 2, and stays as it was: never
// "updated".
TEST_F(accept_test, a_baseline_that_stays_unreplaced_is_trouble_never_updated) {
  add("e", "x.pgm", same);
  add("a", "x.pgm", other);
  put("golden.pgm", same);
  put("shot.pgm", other);
  if (!have_program("chattr")) GTEST_SKIP() << "chattr (e2fsprogs) is not installed";
  for (const char* attribute : {"a", "i"}) {
    SCOPED_TRACE(attribute);
    const std::string set = std::string("chattr +") + attribute + " e/x.pgm golden.pgm";
    const run_result marked = shell(set + " 2>&1", work());
    if (marked.status != 0)
      GTEST_SKIP() << "'" << set << "' is refused here (it needs CAP_LINUX_IMMUTABLE and a "
                   << "filesystem with file attributes): " << marked.out;
    struct unmark {
      fs::path where;
      const char* attribute;
      ~unmark() { shell(std::string("chattr -") + attribute + " e/x.pgm golden.pgm", where); }
    } unmarked{work(), attribute};
    const run_result tree = cmp({"--update=failed"});
    EXPECT_EQ(tree.status, 2);
    EXPECT_EQ(tree.out,
              "trouble x.pgm: Unable to open file: e/x.pgm\n"
              "1 pairs: 0 passed, 0 failed, 0 missing, 0 extra, 1 trouble, 0 updated\n");
    const run_result json = cmp({"--update=all", "--json"});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find("\"updated\":false}\n"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"updated\":true"), std::string::npos) << json.out;
    const run_result one = run_tool("graycmp", {"--update=failed", "golden.pgm", "shot.pgm"});
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(one.out.find("updated"), std::string::npos) << one.out;
    EXPECT_EQ(one.err, "Unable to open file: golden.pgm\n");
    EXPECT_TRUE(same_bytes(get("e/x.pgm"), same));
    EXPECT_TRUE(same_bytes(get("golden.pgm"), same));
    EXPECT_EQ(names_in(work() / "e"), std::vector<std::string>{"x.pgm"});
  }
}

// Where the walk did not go, an update does not write: not through a link
// to a folder, nor through a link that leads nowhere or to a device, nor
// into a FIFO. Each is its pair's trouble, run after run; nothing appears
// outside the trees, and the run never waits on the FIFO.
TEST_F(accept_test, an_update_writes_through_no_link_the_walk_did_not_take_and_into_no_fifo) {
  fs::create_directories(work() / "outside");
  add("e", "pass.pgm", same);
  add("a", "pass.pgm", same);
  fs::create_directory_symlink("../outside", work() / "e" / "sub");
  add("a", "sub/x.pgm", other);
  fs::create_directories(work() / "e" / "deep");
  fs::create_directory_symlink("../../outside", work() / "e" / "deep" / "er");
  add("a", "deep/er/y.pgm", other);
  fs::create_symlink("../outside/new.pgm", work() / "e" / "dangling.pgm");
  add("a", "dangling.pgm", other);
  fs::create_symlink("/dev/null", work() / "e" / "null.pgm");
  add("a", "null.pgm", other);
  ASSERT_EQ(::mkfifo((work() / "e" / "fifo.pgm").c_str(), 0600), 0);
  add("a", "fifo.pgm", other);
  // A link to a file is a baseline the walk took: its file is replaced.
  add("e", "real.dat", same);
  fs::create_symlink("real.dat", work() / "e" / "linked.pgm");
  add("a", "linked.pgm", other);
  const std::string troubles =
      "trouble dangling.pgm: Not a regular file: e/dangling.pgm\n"
      "trouble deep/er/y.pgm: Not a folder: e/deep/er\n"
      "trouble fifo.pgm: Not a regular file: e/fifo.pgm\n"
      "trouble null.pgm: Not a regular file: e/null.pgm\n"
      "trouble sub/x.pgm: Not a folder: e/sub\n";
  const std::string rounds[] = {
      "trouble dangling.pgm: Not a regular file: e/dangling.pgm\n"
      "trouble deep/er/y.pgm: Not a folder: e/deep/er\n"
      "trouble fifo.pgm: Not a regular file: e/fifo.pgm\n"
      "fail linked.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest difference 1, "
      "within 1x1 at 2,1\n"
      "updated linked.pgm\n"
      "trouble null.pgm: Not a regular file: e/null.pgm\n"
      "trouble sub/x.pgm: Not a folder: e/sub\n"
      "7 pairs: 1 passed, 1 failed, 0 missing, 0 extra, 5 trouble, 1 updated\n",
      troubles + "7 pairs: 2 passed, 0 failed, 0 missing, 0 extra, 5 trouble, 0 updated\n",
  };
  for (const std::string& expected : rounds) {
    const run_result r =
        run({"timeout", "60", tool("graycmp"), "-r", "--update=all", "e", "a"}, work());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(names_in(work() / "outside"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(work() / "e" / "linked.pgm"));
    EXPECT_TRUE(same_bytes(get("e/real.dat"), other));
    EXPECT_EQ(names_in(work() / "e"),
              (std::vector<std::string>{"dangling.pgm", "deep", "fifo.pgm", "linked.pgm",
                                        "null.pgm", "pass.pgm", "real.dat", "sub"}));
    EXPECT_EQ(names_in(work() / "e" / "deep"), std::vector<std::string>{"er"});
  }
}

// One pair's EXPECTED that is no regular file (a FIFO, a link to a device)
// is refused before anything is read: the run neither waits on the FIFO
// nor claims an update that stored nothing.
TEST_F(accept_test,
       one_pair_with_a_fifo_a_device_or_a_dangling_link_for_a_baseline_is_refused_at_once) {
  put("shot.pgm", other);
  ASSERT_EQ(::mkfifo((work() / "fifo.pgm").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", work() / "null.pgm");
  // A link that leads nowhere: --update=new made its target.
  fs::create_symlink("nowhere/new.pgm", work() / "dangling.pgm");
  fs::create_directory(work() / "nowhere");
  for (const char* mode : {"--update=failed", "--update=new", "--update=all"}) {
    for (const char* baseline : {"fifo.pgm", "null.pgm", "dangling.pgm"}) {
      SCOPED_TRACE(std::string(mode) + " " + baseline);
      const run_result r =
          run({"timeout", "60", tool("graycmp"), mode, baseline, "shot.pgm"}, work());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("Not a regular file: ") + baseline + "\n");
    }
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"dangling.pgm", "fifo.pgm", "nowhere", "null.pgm",
                                                 "shot.pgm"}));
  EXPECT_TRUE(fs::is_empty(work() / "nowhere"));
}

}  // namespace
