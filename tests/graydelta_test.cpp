// graydelta run as a process: the bytes of diffed.pgm, what it prints,
// its exit status, and what it leaves in its working directory.
#include <cstdlib>

#include "support.h"

namespace {

using graydelta_test = scratch_test;

// Builds the whole expected diffed.pgm, with the count in its comment, so one comparison of files
// checks header, count and samples together.
bytes diffed(int width, int height, int maxval, std::uint64_t count, const bytes& samples) {
  const std::string comment = "Number of differing pixels = " + std::to_string(count);
  return pgm(width, height, maxval, samples, comment.c_str());
}

TEST_F(graydelta_test, writes_the_absolute_difference_and_its_count) {
  const struct {
    const char* name;
    // The lengths are passed because the samples hold zero bytes, at which a plain C string would
    // end.
    bytes a, b, expected;
    int status;
  } cases[] = {
      {"identical", bytes("\x01\x80\xff\x00", 4), bytes("\x01\x80\xff\x00", 4), bytes(4, '\0'), 0},
      {"a_above_b", bytes("\x0a\xc8\x00\xff", 4), bytes("\xc8\x0a\xff\x00", 4),
       bytes("\xbe\xbe\xff\xff", 4), 1},
      {"one_differs", bytes("\x05\x05\x05\x05", 4), bytes("\x05\x05\x06\x05", 4),
       bytes("\x00\x00\x01\x00", 4), 1},
  };
  for (const auto& c : cases) {
    put("a.pgm", pgm(2, 2, 255, c.a));
    // Only b has a comment here, so the comparison below fails if it reaches the output.
    put("b.pgm", pgm(2, 2, 255, c.b, "comment of b"));
    const run_result r = run_tool("graydelta", {"a.pgm", "b.pgm"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    std::uint64_t count = 0;
    // The count is the number of nonzero expected samples: 0, 4 and 1 for the three cases.
    for (char s : c.expected) count += s != 0;
    EXPECT_EQ(get("diffed.pgm"), diffed(2, 2, 255, count, c.expected)) << c.name;
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.pgm", "b.pgm", "diffed.pgm"})) << c.name;
  }
}

TEST_F(graydelta_test, counts_every_difference_of_a_large_image) {
  // The count is taken in blocks of 16320 samples, the input read through a
  // 64 KiB buffer and the output written in 256 KiB chunks: sizes on both
  // sides of each, with every sample differing (a lane counter that wraps
  // shows here) or every seventh and the last.
  const struct {
    int width, height;
    bool all;
  } cases[] = {
      {16320, 3, true},  {16321, 3, true},  {16319, 3, false},  {40000, 3, false}, {65536, 1, true},
      {65537, 1, false}, {262144, 1, true}, {262145, 2, false}, {4096, 65, false},
  };
  for (const auto& c : cases) {
    const bytes a = noise(c.width, c.height, 4);
    bytes b = a;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // The last sample is forced to differ so that a short final block is checked too. For 16319
      // x 3, 48957 samples, the indices 0 to 48951 in steps of 7 give 6994 differences and index
      // 48956 adds one: 6995.
      if (c.all || i % 7 == 0 || i + 1 == b.size()) {
        // The mask runs from 1 to 255 and is never 0, so the sample must change and the count
        // stays exact: i = 254 gives 255, i = 255 gives 1 again.
        b[i] = static_cast<char>(b[i] ^ (1 + i % 255));
        ++count;
      }
    }
    put("a.pgm", pgm(c.width, c.height, 255, a));
    put("b.pgm", pgm(c.width, c.height, 255, b));
    EXPECT_EQ(run_tool("graydelta", {"a.pgm", "b.pgm"}).status, 1);
    bytes delta(a.size(), '\0');
    // Subtracts as unsigned: where char is signed, 0xff and 0x01 would differ by 2 instead of 254.
    for (std::size_t i = 0; i < a.size(); ++i)
      delta[i] = static_cast<char>(
          std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
    EXPECT_TRUE(same_bytes(get("diffed.pgm"), diffed(c.width, c.height, 255, count, delta)))
        << c.width << " x " << c.height;
  }
}

TEST_F(graydelta_test, output_carries_the_first_images_header_and_replaces_an_old_output) {
  put("a.pgm", "P5\n# first\n3 1\n15\n\x01\x02\x03");
  put("b.pgm", "P5 3 1 15\n\x03\x02\x01");
  // Longer than the new image, so a tail left over from the old output would break the comparison.
  put("diffed.pgm", bytes(5000, 'x'));
  const run_result r = run_tool("graydelta", {"a.pgm", "b.pgm", "ignored", "also ignored"});
  EXPECT_EQ(r.status, 1);
  // |1-3|, |2-2| and |3-1| give 2, 0 and 2, hence a count of 2.
  EXPECT_EQ(get("diffed.pgm"), diffed(3, 1, 15, 2, bytes("\x02\x00\x02", 3)));
}

TEST_F(graydelta_test, refused_inputs_stop_with_one_line_and_leave_the_old_output) {
  put("good.pgm", pgm(2, 1, 255, "ab"));
  put("short.pgm", "P5\n2 1\n255\na");
  // Four bytes are a full raster at two bytes a sample, so only the maxval is left to refuse.
  put("deep.pgm", pgm(2, 1, 65535, "abcd"));
  const struct {
    std::vector<std::string> args;
    bytes err;
  } cases[] = {
      {{"missing.pgm", "good.pgm"}, "Unable to open file: missing.pgm\n"},
      {{"good.pgm", "missing.pgm"}, "Unable to open file: missing.pgm\n"},
      {{"short.pgm", "good.pgm"}, "Truncated image data: short.pgm\n"},
      {{"good.pgm", "deep.pgm"},
       "Unsupported maxval 65535 (1 to 255; graycmp compares 16-bit PGM): deep.pgm\n"},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, so that damage done by one cannot carry over into the next.
    put("diffed.pgm", "old");
    const run_result r = run_tool("graydelta", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(get("diffed.pgm"), "old") << c.err;
  }
}

TEST_F(graydelta_test, output_that_cannot_be_written_is_reported_and_the_old_one_kept) {
  put("a.pgm", pgm(64, 64, 255, noise(64, 64, 1)));
  put("b.pgm", pgm(64, 64, 255, noise(64, 64, 2)));

  // /dev/full opens but fails each write for lack of space, which reaches the write error and not
  // the open error. The link itself must survive.
  fs::create_symlink("/dev/full", work() / "diffed.pgm");
  run_result r = run_tool("graydelta", {"a.pgm", "b.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to write file: diffed.pgm\n");
  EXPECT_TRUE(fs::is_symlink(work() / "diffed.pgm"));
  fs::remove(work() / "diffed.pgm");

  // A directory cannot be opened for writing, so this fails one step earlier, with the other
  // message.
  fs::create_directory(work() / "diffed.pgm");
  r = run_tool("graydelta", {"a.pgm", "b.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open file: diffed.pgm\n");
  fs::remove(work() / "diffed.pgm");

  // A file size limit of 1 KiB cuts the write short: the old output stays.
  put("diffed.pgm", bytes(10000, 'o'));
  // The ignored XFSZ stays ignored across exec, so passing the limit makes the write fail instead
  // of killing the process. The 4096 samples are well past 1 KiB.
  r = shell("trap '' XFSZ; ulimit -f 2; exec " + tool("graydelta") + " a.pgm b.pgm", work());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to write file: diffed.pgm\n");
  EXPECT_EQ(get("diffed.pgm"), bytes(10000, 'o'));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.pgm", "b.pgm", "diffed.pgm"}));
}

TEST_F(graydelta_test, inputs_may_be_pipes) {
  REQUIRE_PROGRAM("bash");
  const bytes a = noise(1500, 1000, 1);  // larger than the first chunk read from a pipe
  const bytes b = noise(1500, 1000, 2);
  put("a.pgm", pgm(1500, 1000, 255, a));
  put("b.pgm", pgm(1500, 1000, 255, b));
  run_result r = run({"bash", "-c", tool("graydelta") + " <(cat a.pgm) <(cat b.pgm)"}, work());
  EXPECT_EQ(r.status, 1) << r.err;
  // Kept now, because the next run, on the plain files, overwrites diffed.pgm.
  const bytes piped = get("diffed.pgm");
  EXPECT_EQ(run_tool("graydelta", {"a.pgm", "b.pgm"}).status, 1);
  EXPECT_EQ(piped, get("diffed.pgm"));

  // A pipe that claims far more than it holds is refused without a large allocation.
#ifdef GRAY_NO_MEMORY_LIMIT
  const std::string limit;
#else
  // The limit is in KiB, about 390 MiB, while the header claims 4 x 10^18 samples and two bytes
  // follow: allocating by the claim would fail here.
  const std::string limit = "ulimit -v 400000; ";
#endif
  r = run({"bash", "-c",
           limit + tool("graydelta") + " <(printf 'P5\\n2000000000 2000000000\\n255\\nab') b.pgm"},
          work());
  EXPECT_EQ(r.status, 2);
  // Tests only the start of the message, since the descriptor number after /dev/fd/ can vary.
  EXPECT_EQ(r.err.rfind("Truncated image data: /dev/fd/", 0), 0u) << r.err;
}

TEST_F(graydelta_test, reads_the_long_comment_that_grayminus_writes) {
  const std::string long_path(300, 'p');
  // The comment is 300 + 3 + 300 = 603 characters long. The samples equal those of b, so status 0
  // shows that the raster was found right after it.
  put("a.pgm", pgm(2, 1, 255, "ab", (long_path + " - " + long_path).c_str()));
  put("b.pgm", pgm(2, 1, 255, "ab"));
  EXPECT_EQ(run_tool("graydelta", {"a.pgm", "b.pgm"}).status, 0);
  EXPECT_EQ(get("diffed.pgm"), diffed(2, 1, 255, 0, bytes(2, '\0')));
}

}  // namespace
