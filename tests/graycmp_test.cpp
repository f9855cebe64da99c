// graycmp run as a process: its figures against an independent computation,
// the gates at their boundaries, masks and ignored rectangles, the bytes of
// each difference style, standard input and output, header mismatches, the
// JSON line, and every bad option.
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "ssim_reference.h"
#include "support.h"

namespace {

using graycmp_test = scratch_test;

// The script stays in the source tree while the tests run in a scratch directory, so its path is
// built from the source directory given at compile time.
const std::string reference = std::string(GRAY_TEST_SOURCE_DIR) + "/graycmp_reference.py";

// The value of a key of a JSON line as written, an object whole; "?" when
// the key is missing.
std::string json_field(const bytes& line, const std::string& key) {
  // The opening quote and the colon belong to the search. Thus "ssim" finds neither the key
  // "min_ssim" nor the value in "reason":"ssim", which a comma follows.
  const std::size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "?";
  // Skips the key, its two quotes and the colon: for ssim that is 4 + 3 = 7 characters.
  const std::size_t from = at + key.size() + 3;
  // An object runs to its first closing brace, which is enough because bounds and first hold no
  // nested objects. Any other value ends at a comma or at the line's closing brace, so a string
  // containing either would be cut short.
  const std::size_t to =
      line[from] == '{' ? line.find('}', from) + 1 : line.find_first_of(",}", from);
  return line.substr(from, to - from);
}

// Two 64 x 48 images differing by small and large amounts in places, and a mask.
class graycmp_fixture : public scratch_test {
 protected:
  // Each set of files below exists for one property of the comparison. The cases in the tests
  // choose among them by name, so changing one set affects several tests.
  void SetUp() override {
    scratch_test::SetUp();
    e = noise(64, 48, 1);
    a = e;
    // Adds 1 to 4, modulo 256. A sample of 255 raised by 1 becomes 0, so this loop yields a few
    // very large differences besides the small ones.
    for (std::size_t i = 0; i < a.size(); i += 5) a[i] = static_cast<char>(a[i] + 1 + i % 4);
    // Flips the top bit of 200 samples in rows 1 to 4: a difference of 128, or within 4 of it
    // where the loop above had already changed the sample.
    for (std::size_t i = 100; i < 300; ++i) a[i] = static_cast<char>(a[i] ^ 0x80);
    bytes m(e.size(), '\xff');
    // Leaves out every third sample. A row of 64 is no multiple of 3, so the pattern shifts from
    // row to row instead of forming columns.
    for (std::size_t i = 0; i < m.size(); i += 3) m[i] = '\0';
    put("e.pgm", pgm(64, 48, 255, e));
    put("a.pgm", pgm(64, 48, 255, a));
    // The mask's maxval of 1 differs from the images' 255, which a mask is allowed to do.
    put("mask.pgm", pgm(64, 48, 1, m));
    // Rows longer than the 255 steps of 16 samples that the counts are
    // kept for, and not a multiple of 16.
    const bytes we = noise(5003, 3, 5);
    // Independent noise, made equal to the expected image at even indices below, so about half of
    // the samples differ, and by amounts of every size.
    bytes wa = noise(5003, 3, 6);
    for (std::size_t i = 0; i < wa.size(); i += 2) wa[i] = we[i];
    put("we.pgm", pgm(5003, 3, 255, we));
    put("wa.pgm", pgm(5003, 3, 255, wa));
    // A maxval below 255: the peak of PSNR is the maxval.
    bytes e200 = e, a200 = a;
    // The remainder keeps samples within 0 to 200. The cast to unsigned char comes first because a
    // plain char may be negative, and so would its remainder.
    for (char& c : e200) c = static_cast<char>(static_cast<unsigned char>(c) % 201);
    for (char& c : a200) c = static_cast<char>(static_cast<unsigned char>(c) % 201);
    put("e200.pgm", pgm(64, 48, 200, e200));
    put("a200.pgm", pgm(64, 48, 200, a200));
    // Two bytes a sample: differences up to 65535, and a mask of two bytes.
    const bytes e16 = noise(128, 48, 7);  // 64 x 48 samples, most significant byte first
    bytes a16 = e16;
    // Even byte offsets are high bytes. i is a multiple of 6, so i % 3 is 0 and each step adds 1:
    // the sample differs by 256, or by 65280 where 255 wraps to 0.
    for (std::size_t i = 0; i < a16.size(); i += 6) a16[i] = static_cast<char>(a16[i] + 1 + i % 3);
    // These are the low bytes of the first 67 samples changed above. Without a wrap, 256 becomes
    // 192 or 320, so a tolerance of 300 lets some of them through and stops others.
    for (std::size_t i = 1; i < 400; i += 6) a16[i] = static_cast<char>(a16[i] ^ 0x40);
    // Bytes 1000 and 1001 together are sample 500, which becomes 65535.
    a16[1000] = '\xff';
    a16[1001] = '\xff';
    bytes m16(e16.size(), '\0');
    // Sets the low byte of every second sample to 1 and leaves the high byte 0. The kept samples
    // are therefore nonzero in one byte only, and they are the even columns.
    for (std::size_t i = 0; i < m16.size(); i += 4) m16[i + 1] = '\x01';
    put("e16.pgm", pgm(64, 48, 65535, e16));
    put("a16.pgm", pgm(64, 48, 65535, a16));
    put("mask16.pgm", pgm(64, 48, 300, m16));
  }
  run_result cmp(const std::vector<std::string>& args) const { return run_tool("graycmp", args); }
  bytes e, a;
};

TEST_F(graycmp_fixture, figures_agree_with_an_independent_computation) {
  REQUIRE_PROGRAM("python3");
  // States each choice twice: as options for graycmp and as plain arguments for the script, where
  // "-" means no mask. The two must say the same thing. For example, -t 2 goes with "2", "-" and
  // no rectangles.
  const struct {
    std::vector<std::string> options;  // tolerance, mask, ignores
    std::string tolerance, mask;
    std::vector<std::string> ignore;
    const char* e = "e.pgm";
    const char* a = "a.pgm";
  } cases[] = {
      {{}, "0", "-", {}},
      {{}, "0", "-", {}, "we.pgm", "wa.pgm"},
      {{"-t", "100", "--ignore=4090,1,9,1"}, "100", "-", {"4090,1,9,1"}, "we.pgm", "wa.pgm"},
      {{"-t", "2"}, "2", "-", {}},
      {{"--tolerance=200"}, "200", "-", {}},
      {{"-m", "mask.pgm"}, "0", "mask.pgm", {}},
      {{"--ignore=10,1,20,3", "--ignore=20,2,60,100"}, "0", "-", {"10,1,20,3", "20,2,60,100"}},
      {{"-t", "3", "--mask=mask.pgm", "--ignore=0,0,64,2"}, "3", "mask.pgm", {"0,0,64,2"}},
      {{"--ignore=0,0,64,48"}, "0", "-", {"0,0,64,48"}},  // nothing compared
      {{}, "0", "-", {}, "e200.pgm", "a200.pgm"},
      {{}, "0", "-", {}, "e16.pgm", "a16.pgm"},
      {{"-t", "300"}, "300", "-", {}, "e16.pgm", "a16.pgm"},
      {{"-t", "65534", "-m", "mask.pgm"}, "65534", "mask.pgm", {}, "e16.pgm", "a16.pgm"},
      {{"-m", "mask16.pgm", "--ignore=3,3,30,7"}, "0", "mask16.pgm", {"3,3,30,7"}},
      {{"-t", "1000", "-m", "mask16.pgm"}, "1000", "mask16.pgm", {}, "e16.pgm", "a16.pgm"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", c.e, c.a});
    const run_result r = cmp(args);
    // A status of 2 would leave no JSON line for the script to judge, so the test stops here.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    // The line goes through a file because the script reads it from its standard input.
    put("result.json", r.out);
    // Debian's python3, which has numpy, before any other on PATH.
    const std::string python = have_program("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // For the -t 2 case the command ends in "e.pgm a.pgm 2 -". Rectangles, where there are some,
    // follow as further arguments.
    std::string check =
        python + " " + reference + " " + c.e + " " + c.a + " " + c.tolerance + " " + c.mask;
    for (const std::string& i : c.ignore) check += " " + i;
    const run_result verdict = shell(check + " < result.json", work());
    // Status 77 is how the script reports that numpy is absent, which is a reason to skip and not
    // a failure.
    if (verdict.status == 77) GTEST_SKIP() << "numpy not installed";
    EXPECT_EQ(verdict.status, 0) << c.tolerance << " " << c.mask << ": " << verdict.out
                                 << verdict.err;
  }
}

TEST_F(graycmp_fixture, ssim_agrees_with_scikit_image_through_masks_and_rectangles) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // A second name for the expected samples, used by the last case to get the SSIM of identical
  // images.
  put("same.pgm", pgm(64, 48, 255, e));
  // The reference string starts with the window, the expected and the actual file; mask and
  // rectangles follow. Giving both window options must yield the gaussian one, and --min-ssim by
  // itself the uniform one. The rectangle 3,3,58,42 leaves only a border three samples wide: 64 -
  // 61 = 3 and 48 - 45 = 3.
  const struct {
    std::vector<std::string> options;
    std::string reference;  // the case for ssim_reference.py
  } cases[] = {
      {{"--ssim"}, "uniform e.pgm a.pgm -"},
      {{"--ssim-gaussian"}, "gaussian e.pgm a.pgm -"},
      {{"--ssim", "--ssim-gaussian"}, "gaussian e.pgm a.pgm -"},
      {{"--ssim", "-m", "mask.pgm"}, "uniform e.pgm a.pgm mask.pgm"},
      {{"--ssim-gaussian", "--mask=mask.pgm", "--ignore=0,0,64,9"},
       "gaussian e.pgm a.pgm mask.pgm 0,0,64,9"},
      {{"--ssim", "--ignore=10,1,20,30", "--ignore=20,2,60,100"},
       "uniform e.pgm a.pgm - 10,1,20,30 20,2,60,100"},
      {{"--ssim", "--ignore=3,3,58,42"}, "uniform e.pgm a.pgm - 3,3,58,42"},  // none left
      {{"--ssim-gaussian"}, "gaussian we.pgm wa.pgm -"},                      // 3 rows: none
      // Two bytes a sample, most significant first in the files.
      {{"--ssim"}, "uniform e16.pgm a16.pgm -"},
      {{"--ssim-gaussian", "-m", "mask16.pgm"}, "gaussian e16.pgm a16.pgm mask16.pgm"},
      {{"--min-ssim=0"}, "uniform e.pgm same.pgm -"},
  };
  // The three lists fill in step during the loop. lines and values go to the reference together at
  // the end, and ours keeps the text exactly as printed.
  std::vector<std::string> lines, ours;
  std::vector<std::optional<double>> values;
  for (const auto& c : cases) {
    // Only the first three words are read here. The window name is read just to step over it,
    // since the options already select it.
    std::istringstream words(c.reference);
    std::string window, expected, actual;
    words >> window >> expected >> actual;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", expected, actual});
    const run_result r = cmp(args);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    ours.push_back(json_field(r.out, "ssim"));
    // A null means that no window position was left to compare, which the reference must confirm
    // by having no value either.
    values.push_back(ours.back() == "null" ? std::nullopt : std::optional(std::stod(ours.back())));
    lines.push_back(c.reference);
  }
  // Looks at the last case, so the pair of identical images must stay at the end of the table.
  EXPECT_EQ(ours.back(), "1");  // exactly, for identical images
  expect_scikit_image(lines, values, work());
}

// A pair that differs in exactly 10 of 100 samples, by 1 to 10.
class gate_test : public scratch_test {
 protected:
  // Column 0 of row y differs by y + 1. Differences therefore grow downward, and a rectangle over
  // the upper five rows removes those of 1 to 5.
  void SetUp() override {
    scratch_test::SetUp();
    bytes e(100, '\x40'), a = e;
    for (int i = 0; i < 10; ++i) a[i * 10] = static_cast<char>(0x40 + 1 + i);
    put("e.pgm", pgm(10, 10, 255, e));
    put("a.pgm", pgm(10, 10, 255, a));
  }
  // The pair is fixed and only the gates vary, so the status alone tells whether they held.
  int status(std::vector<std::string> args) const {
    args.insert(args.end(), {"e.pgm", "a.pgm"});
    return run_tool("graycmp", args).status;
  }
};

TEST_F(gate_test, gates_hold_at_their_boundaries) {
  // The pair has 10 differing samples of 100, so each bound is tried at the exact figure and just
  // below it. With -t 4 the differences 5 to 10 remain, which is 6. Ignoring the upper half lowers
  // both counts to 5 of 50, and the ratio stays 0.1.
  const struct {
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {{}, 1},                   // exact by default
      {{"-t", "9"}, 1},          // the difference of 10 is beyond 9
      {{"-t", "10"}, 0},         // |E - A| > N differs, = N does not
      {{"-t", "4"}, 1},          // 6 differ
      {{"--max-pixels=10"}, 0},  // at most N
      {{"--max-pixels=9"}, 1},
      {{"-t", "4", "--max-pixels=6"}, 0},
      {{"--max-ratio=0.1"}, 0},  // 10 / 100
      {{"--max-ratio=0.09999"}, 1},
      {{"--max-ratio=10%"}, 0},
      {{"--max-ratio=9.9%"}, 1},
      {{"--max-pixels=10", "--max-ratio=0.05"}, 1},  // every gate given must hold
      {{"--max-pixels=5", "--max-ratio=0.5"}, 1},
      {{"--max-pixels=10", "--max-ratio=0.5"}, 0},
      {{"--ignore=0,0,10,5", "--max-pixels=5"}, 0},   // 5 left in the lower half
      {{"--ignore=0,0,10,5", "--max-ratio=0.1"}, 0},  // 5 of 50
      {{"--ignore=0,0,10,5", "--max-ratio=0.099"}, 1},
  };
  for (const auto& c : cases) {
    // The options are joined into one string only so that a failure names its case.
    std::string name;
    for (const std::string& o : c.options) name += o + " ";
    EXPECT_EQ(status(c.options), c.status) << name;
  }
}

// A ratio gate is the decimal written, exactly: 7 of 1000 samples is
// within 0.7% (which binary floating point makes a step smaller).
// Two folders without -r are named as folders, with the option that
// compares them, before anything is read or written.
TEST_F(graycmp_test, folders_without_r_are_named_as_folders) {
  fs::create_directories(work() / "e");
  fs::create_directories(work() / "a");
  put("x.pgm", pgm(1, 1, 255, "a"));
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"e", "a"}, "Is a folder, not an image (-r compares two folders): e\n"},
      {{"x.pgm", "a/"}, "Is a folder, not an image (-r compares two folders): a/\n"},
      {{"--json", "-o", "d.pgm", "e", "x.pgm"},
       "Is a folder, not an image (-r compares two folders): e\n"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "e", "x.pgm"}));
}

// An input that cannot be opened says why, in pair mode, in the lists and
// shards it reads and on a tree's trouble line: missing, or shut to the
// user (run as one whom permissions hold back).
TEST_F(graycmp_test, inputs_that_cannot_be_opened_say_why) {
  put("x.pgm", pgm(1, 1, 255, "a"));
  for (const char* name : {"shut.pgm", "shut.txt", "shut.jsonl", "e/x.pgm"}) {
    fs::create_directories((work() / name).parent_path());
    put(name, pgm(1, 1, 255, "a"));
  }
  fs::create_directories(work() / "a");
  put("a/x.pgm", pgm(1, 1, 255, "a"));
  const std::string missing = "Unable to open file (No such file or directory): ";
  const std::string denied = "Unable to open file (Permission denied): ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"missing.pgm", "x.pgm"}, missing + "missing.pgm\n"},
      {{"x.pgm", "missing.pgm"}, missing + "missing.pgm\n"},
      {{"shut.pgm", "x.pgm"}, denied + "shut.pgm\n"},
      {{"--json", "-o", "d.pgm", "x.pgm", "shut.pgm"}, denied + "shut.pgm\n"},
      {{"--mask=shut.pgm", "x.pgm", "x.pgm"}, denied + "shut.pgm\n"},
      {{"--mask=missing.pgm", "x.pgm", "x.pgm"}, missing + "missing.pgm\n"},
      // The actual image kept to become the baseline.
      {{"--update=all", "x.pgm", "shut.pgm"}, denied + "shut.pgm\n"},
      {{"--update=all", "x.pgm", "missing.pgm"}, missing + "missing.pgm\n"},
      {{"-r", "--only-from=shut.txt", "e", "a"}, denied + "shut.txt\n"},
      {{"-r", "--only-from=missing.txt", "e", "a"}, missing + "missing.txt\n"},
      {{"--merge", "shut.jsonl"}, denied + "shut.jsonl\n"},
      {{"--merge", "missing.jsonl"}, missing + "missing.jsonl\n"},
  };
  for (const char* name : {"shut.pgm", "shut.txt", "shut.jsonl"})
    fs::permissions(work() / name, fs::perms::none);
  for (const auto& c : cases) {
    const run_result r = run_tool_unprivileged("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // In a tree, the pair is trouble saying why, in its line and its JSON.
  fs::permissions(work() / "e" / "x.pgm", fs::perms::none);
  const run_result text = run_tool_unprivileged("graycmp", {"-r", "e", "a"});
  const run_result json = run_tool_unprivileged("graycmp", {"-r", "--json", "e", "a"});
  fs::permissions(work() / "e" / "x.pgm", fs::perms::owner_all);
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "trouble x.pgm: " + denied + "e/x.pgm\n" +
                          "1 pairs: 0 passed, 0 failed, 0 missing, 0 extra, 1 trouble\n");
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find(",\"verdict\":\"trouble\",\"error\":\"" + denied + "e/x.pgm\","),
            std::string::npos)
      << json.out;
}

// A ratio gate is the decimal written, exactly: 7 of 1000 samples is
// within 0.7% (which binary floating point makes a step smaller).
TEST_F(graycmp_test, ratio_gates_are_exact_decimals_and_echo_as_written) {
  bytes e(1000, '\x40'), a = e;
  // Seven samples, at indices 0 to 600, differ by 1: a ratio of exactly 7 / 1000.
  for (int i = 0; i < 7; ++i) a[static_cast<std::size_t>(i) * 100] = '\x41';
  put("e.pgm", pgm(40, 25, 255, e));
  put("a.pgm", pgm(40, 25, 255, a));
  // A null echo leaves the echo unchecked. The long 0.00699... is below 0.007 by so little that as
  // a double it would read as 0.007 and pass; it has to fail. 1e-320 is smaller than any normal
  // double, yet must neither be refused nor become 0.
  const struct {
    const char* ratio;
    int status;
    const char* echo;
  } cases[] = {
      {"0.7%", 0, "0.007"},    {"0.007", 0, "0.007"},  {"7e-3", 0, "0.007"},
      {"0.70%", 0, "0.007"},   {"0.69%", 1, "0.0069"}, {"0.0069999999999999999999", 1, nullptr},
      {"1e-320", 1, "1e-320"}, {"0.01%", 1, "1e-04"},  {"100%", 0, "1"},
  };
  for (const auto& c : cases) {
    const run_result r =
        run_tool("graycmp", {"--json", std::string("--max-ratio=") + c.ratio, "e.pgm", "a.pgm"});
    EXPECT_EQ(r.status, c.status) << c.ratio << ": " << r.err;
    if (c.echo != nullptr) {
      // The comma after the value makes the match complete, so that 0.007 cannot match the start
      // of a longer number.
      EXPECT_NE(r.out.find(std::string("\"max_ratio\":") + c.echo + ","), std::string::npos)
          << r.out;
    }
  }
}

// The ratio a failing pair prints, in its text line and its JSON line,
// given back as --max-ratio passes, for totals and counts of every kind
// (22 of 20467 once failed its own figure): the figure is never below
// the ratio. The pairs in four slices, each a case of its own, so that
// under a checker such as valgrind they run side by side.
struct ratio_pair {
  int width, height;
  std::size_t differing;
};

std::vector<ratio_pair> ratio_pairs() {
  std::mt19937 random(20467);
  std::vector<std::pair<int, int>> sizes = {{20467, 1}, {6, 1}, {160, 120}, {3, 1}, {7, 11}};
  while (sizes.size() < 36)
    sizes.emplace_back(1 + static_cast<int>(random() % 400), 1 + static_cast<int>(random() % 90));
  std::vector<ratio_pair> pairs;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    const auto [width, height] = sizes[n];
    const auto total = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t differing = n == 0   ? 22
                                  : n == 1 ? 1
                                  : n == 2 ? 2852
                                           : 1 + random() % (total - (total > 1 ? 1 : 0));
    pairs.push_back({width, height, differing});
  }
  return pairs;
}

class ratio_slice_test : public graycmp_test, public ::testing::WithParamInterface<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(slices, ratio_slice_test,
                         ::testing::Range(std::size_t{0}, std::size_t{4}));

TEST_P(ratio_slice_test, the_printed_ratio_given_back_as_the_bound_passes) {
  const std::vector<ratio_pair> pairs = ratio_pairs();
  ASSERT_EQ(pairs.size(), 36u);
  for (std::size_t n = GetParam(); n < pairs.size(); n += 4) {
    const auto [width, height, differing] = pairs[n];
    const auto total = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bytes e(total, '\x20'), a = e;
    for (std::size_t i = 0; i < differing; ++i) a[i * total / differing] = '\x21';
    put("e.pgm", pgm(width, height, 255, e));
    put("a.pgm", pgm(width, height, 255, a));
    const std::string pair = std::to_string(differing) + " of " + std::to_string(total);
    const run_result text = run_tool("graycmp", {"e.pgm", "a.pgm"});
    ASSERT_EQ(text.status, 1) << pair << ": " << text.err;
    const std::size_t from = text.out.find("(ratio ") + 7;
    const std::string figure = text.out.substr(from, text.out.find(')', from) - from);
    const run_result json = run_tool("graycmp", {"--json", "e.pgm", "a.pgm"});
    EXPECT_EQ(json_field(json.out, "ratio"), figure) << pair;
    double read = 0;
    std::istringstream(figure) >> read;
    EXPECT_EQ(read, static_cast<double>(differing) / static_cast<double>(total)) << pair;
    const run_result again = run_tool("graycmp", {"--max-ratio=" + figure, "e.pgm", "a.pgm"});
    EXPECT_EQ(again.status, 0) << pair << ": --max-ratio=" << figure << "\n" << again.out;
  }
}

// --min-ssim passes at its bound and fails just above it; alone it is the
// only gate, with the others every gate must hold; where the SSIM is not
// defined, the bound stands for the exact check.
TEST_F(graycmp_fixture, min_ssim_gates_at_its_bound_alone_or_with_the_others) {
  const std::string s = json_field(cmp({"--json", "--ssim", "e.pgm", "a.pgm"}).out, "ssim");
  char above[32];
  std::snprintf(above, sizeof above, "%.17g", std::nextafter(std::stod(s), 2.0));
  put("small.pgm", pgm(6, 48, 255, e.substr(0, 6 * 48)));
  const struct {
    std::vector<std::string> options;
    const char *e, *a;
    int status;
    const char* reason;
  } cases[] = {
      {{"--min-ssim=" + s}, "e.pgm", "a.pgm", 0, "null"},
      {{"--min-ssim=" + std::string(above)}, "e.pgm", "a.pgm", 1, "\"ssim\""},
      {{"--min-ssim=-1"}, "e.pgm", "a.pgm", 0, "null"},
      {{"--ssim"}, "e.pgm", "a.pgm", 1, "\"pixels\""},  // exact by default
      {{"--min-ssim=" + s, "--max-pixels=0"}, "e.pgm", "a.pgm", 1, "\"pixels\""},
      {{"--min-ssim=" + s, "--max-ratio=1"}, "e.pgm", "a.pgm", 0, "null"},
      {{"--min-ssim=" + std::string(above), "--max-ratio=1"}, "e.pgm", "a.pgm", 1, "\"ssim\""},
      {{"--min-ssim=1"}, "e.pgm", "e.pgm", 0, "null"},
      {{"--min-ssim=-1"}, "small.pgm", "small.pgm", 0, "null"},
      {{"--min-ssim=-1"}, "small.pgm", "e.pgm", 1, "\"size\""},
      {{"--ssim"}, "small.pgm", "small.pgm", 0, "null"},
      // Bounds nearer 0 than a double holds, taken as --max-ratio takes
      // 1e-320 and 1e-400: as their nearest double.
      {{"--min-ssim=1e-400"}, "e.pgm", "a.pgm", 0, "null"},
      {{"--min-ssim=-1e-99999999999999999999"}, "e.pgm", "a.pgm", 0, "null"},
      {{"--min-ssim=1e-320"}, "e.pgm", "a.pgm", 0, "null"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", c.e, c.a});
    const run_result r = cmp(args);
    EXPECT_EQ(r.status, c.status) << c.options[0] << " " << c.e << r.err;
    EXPECT_EQ(json_field(r.out, "reason"), c.reason) << c.options[0] << " " << c.e;
  }
  for (const auto& [bound, echo] :
       {std::pair{"1e-400", "0"}, std::pair{"-1e-400", "0"}, std::pair{"1e-320", "1e-320"}})
    EXPECT_EQ(json_field(cmp({"--json", std::string("--min-ssim=") + bound, "e.pgm", "a.pgm"}).out,
                         "min_ssim"),
              echo)
        << bound;
}

// Where a limit refuses threads (their stacks do not fit the address
// space), the SSIM is taken on those there are, or on the main thread, and
// is the same.
TEST_F(graycmp_test, the_ssim_is_the_same_on_whatever_threads_can_be_had) {
  // The limits below apply to the address space, so a build that cannot run under them skips the
  // test.
  if (!memory_can_be_limited()) GTEST_SKIP() << "a checker needs the address space";
  const bytes e = noise(600, 400, 7);
  bytes a = e;
  // The exclusive or with a nonzero value changes every seventh sample without fail, so the SSIM
  // has real differences to weigh.
  for (std::size_t i = 0; i < a.size(); i += 7) a[i] = static_cast<char>(a[i] ^ 0x15);
  put("e.pgm", pgm(600, 400, 255, e));
  put("a.pgm", pgm(600, 400, 255, a));
  for (const char* window : {"--ssim", "--ssim-gaussian"}) {
    const run_result whole = run_tool("graycmp", {"--json", window, "e.pgm", "a.pgm"});
    EXPECT_NE(json_field(whole.out, "ssim"), "null");
    // ulimit counts in KiB. The first pair asks for stacks of 4 GiB in a space of 3 GiB, which
    // leaves room for no extra thread. The second asks for 1 GiB in 1.5 GiB, which leaves room for
    // one at most.
    for (const char* limits :
         {"ulimit -s 4194304 && ulimit -v 3145728", "ulimit -s 1048576 && ulimit -v 1572864"}) {
      // The second "sh" becomes $0, so "$@" starts at the tool. exec replaces the shell, and the
      // limits it has set carry over to graycmp.
      const run_result r = run({"/bin/sh", "-c", std::string(limits) + " && exec \"$@\"", "sh",
                                tool("graycmp"), "--json", window, "e.pgm", "a.pgm"},
                               work());
      EXPECT_EQ(r.status, whole.status) << limits << ": " << r.err;
      EXPECT_EQ(r.err, "");
      // The names are equal in both runs, so the whole line can be compared, down to the last
      // digit of the SSIM.
      EXPECT_EQ(r.out, whole.out) << window << ", " << limits;
    }
  }
}

// The two keys close the JSON line; the text line names the SSIM, and the
// bound when it fails.
TEST_F(graycmp_fixture, the_ssim_and_its_bound_close_the_json_line_and_the_text_line) {
  put("small.pgm", pgm(6, 48, 255, e.substr(0, 6 * 48)));
  run_result r = cmp({"--json", "--min-ssim=0.999", "e.pgm", "a.pgm"});
  const std::string s = json_field(r.out, "ssim");
  EXPECT_NE(r.out.find(",\"max_ratio\":null,\"ssim\":" + s +
                       ",\"min_ssim\":0.999,\"radius\":0,\"min_cluster\":1,\"isolated\":0,"
                       "\"clusters\":null,\"regions\":null,\"mean_radius\":0,\"contrast\":0,"
                       "\"tolerance_scaled\":false}\n"),
            std::string::npos)
      << r.out;
  r = cmp({"--min-ssim=0.999", "e.pgm", "a.pgm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(r.out.find(';')), "; SSIM " + s + " below the bound 0.999\n") << r.out;
  r = cmp({"--ssim", "e.pgm", "a.pgm"});
  EXPECT_EQ(r.out.substr(r.out.find(';')), "; SSIM " + s + "\n") << r.out;
  // Too small for a window: the bound stands for the exact check.
  r = cmp({"--min-ssim=-0.5", "small.pgm", "small.pgm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  bytes changed = e.substr(0, 6 * 48);
  changed[7] = static_cast<char>(changed[7] ^ 1);
  put("changed.pgm", pgm(6, 48, 255, changed));
  r = cmp({"--min-ssim=-0.5", "small.pgm", "changed.pgm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "small.pgm changed.pgm: 1 of 288 samples differ (ratio 0.00347222222222222223), largest "
      "difference 1, within 1x1 at 1,1; SSIM undefined (no compared position far enough "
      "from the edges), so no sample may differ for the bound -0.5\n");
  EXPECT_EQ(json_field(cmp({"--json", "--ssim", "small.pgm", "small.pgm"}).out, "ssim"), "null");
}

TEST_F(graycmp_fixture, masks_and_rectangles_choose_what_is_compared) {
  // Rectangles overlapping, partly outside, and covering everything.
  bytes sparse(4 * 3, '\0'), other = sparse;
  // Three differences at known places, one of them larger, so that the count, the largest
  // difference and the bounds each reveal which samples were left out.
  other[0] = 1;   // (0,0)
  other[5] = 1;   // (1,1)
  other[11] = 9;  // (3,2)
  put("s.pgm", pgm(4, 3, 255, sparse));
  put("o.pgm", pgm(4, 3, 255, other));
  bytes m(12, '\x01');
  // Drops (3,2), the place of the largest difference, so the maximum falls from 9 to 1 under this
  // mask.
  m[11] = 0;
  put("m.pgm", pgm(4, 3, 255, m));
  // Worked example: -3,-1,5,3 covers x from -3 to 1 and y from -1 to 1. Clipped to the image that
  // is 2 x 2, so 12 - 4 = 8 samples stay and only (3,2) differs among them. Overlapping rectangles
  // count a sample once: 0,0,1,1 and 0,0,2,1 remove 2, not 3. A width or height of 0 removes
  // nothing.
  const struct {
    std::vector<std::string> options;
    const char* figures;  // compared, differing, max, bounds
  } cases[] = {
      {{}, "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},
      {{"-m", "m.pgm"}, "11 2 1 {\"x\":0,\"y\":0,\"width\":2,\"height\":2}"},
      {{"--ignore=0,0,1,1", "--ignore=0,0,2,1"},
       "10 2 9 {\"x\":1,\"y\":1,\"width\":3,\"height\":2}"},
      {{"--ignore=3,2,100,100"}, "11 2 1 {\"x\":0,\"y\":0,\"width\":2,\"height\":2}"},
      {{"--ignore=9,9,5,5"}, "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},
      {{"-m", "m.pgm", "--ignore=1,0,3,3"}, "3 1 1 {\"x\":0,\"y\":0,\"width\":1,\"height\":1}"},
      {{"--ignore=0,0,4,3"}, "0 0 0 null"},
      // Any 64-bit corner and size, clipped without overflow.
      {{"--ignore=-3,-1,5,3"}, "8 1 9 {\"x\":3,\"y\":2,\"width\":1,\"height\":1}"},
      {{"--ignore=1,1,9223372036854775807,9223372036854775807"},
       "6 1 1 {\"x\":0,\"y\":0,\"width\":1,\"height\":1}"},
      {{"--ignore=-9223372036854775808,-9223372036854775808,9223372036854775807,"
        "9223372036854775807"},
       "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},  // it ends at -1
      {{"--ignore=-9223372036854775808,0,9223372036854775807,9223372036854775807"},
       "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},
      {{"--ignore=-1,0,9223372036854775807,9223372036854775807"}, "0 0 0 null"},
      {{"--ignore=9223372036854775807,9223372036854775807,9223372036854775807,1"},
       "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},
      {{"--ignore=0,0,0,3", "--ignore=2,0,2,0"},
       "12 3 9 {\"x\":0,\"y\":0,\"width\":4,\"height\":3}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", "s.pgm", "o.pgm"});
    const run_result r = cmp(args);
    auto field = [&](const std::string& key) { return json_field(r.out, key); };
    // Joins the four values in the table's order, so a single comparison covers a case and a
    // failure shows them side by side.
    EXPECT_EQ(field("compared") + " " + field("differing") + " " + field("max_difference") + " " +
                  field("bounds"),
              c.figures)
        << r.out;
    // When nothing is compared the pair passes, and the ratio is a plain 0 instead of the quotient
    // 0 / 0.
    if (std::string(c.figures) == "0 0 0 null") {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(field("ratio"), "0");
    }
  }
  // A mask of another size is trouble.
  put("small.pgm", pgm(2, 2, 255, "abcd"));
  // A mask is neither stretched nor cropped to fit: another size stops the run with status 2.
  const run_result r = cmp({"-m", "small.pgm", "s.pgm", "o.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Mask is not the size of the expected image: small.pgm\n");
}

// The bounds come from each differing row's first and last differing
// sample: a row is searched sixteen samples at a time, so differences sit
// at the edges of those steps, in the tail, alone and in pairs, with
// smaller ones beside them that the tolerance lets through.
TEST_F(graycmp_test, bounds_hold_the_first_and_last_difference_wherever_they_lie) {
  // The positions must be in ascending order and not empty, since the test takes the first as the
  // left edge and the last as the right one.
  const struct {
    int width;
    std::vector<int> at;  // where the row differs by more than the tolerance
  } cases[] = {
      {1, {0}},       {15, {14}},      {16, {0}},       {16, {15}},      {17, {16}},
      {33, {15, 16}}, {33, {31, 32}},  {40, {20}},      {100, {0, 99}},  {100, {47}},
      {100, {3, 96}}, {100, {16, 63}}, {100, {50, 51}}, {100, {84, 95}},
  };
  for (const auto& c : cases) {
    // Two rows, the first without any difference beyond the tolerance, so the bounds must begin at
    // y 1.
    const bytes e(static_cast<std::size_t>(c.width) * 2, '\x40');
    bytes a = e;
    for (std::size_t i = 0; i < a.size(); i += 3) a[i] = '\x42';           // within -t 2
    // 0x50 is 16 above 0x40, well beyond the tolerance of 2. Adding the width moves the index into
    // the second row, and this may overwrite one of the small differences.
    for (int x : c.at) a[static_cast<std::size_t>(c.width + x)] = '\x50';  // in the second row
    put("e.pgm", pgm(c.width, 2, 255, e));
    put("a.pgm", pgm(c.width, 2, 255, a));
    const run_result r = run_tool("graycmp", {"--json", "-t", "2", "e.pgm", "a.pgm"});
    const int left = c.at.front(), right = c.at.back();
    // For positions 3 and 96 this expects x 3, y 1, width 96 - 3 + 1 = 94 and height 1, followed
    // by the first difference at the same corner.
    const std::string want = "\"bounds\":{\"x\":" + std::to_string(left) +
                             ",\"y\":1,\"width\":" + std::to_string(right - left + 1) +
                             ",\"height\":1},\"first\":{\"x\":" + std::to_string(left) +
                             ",\"y\":1}";
    EXPECT_NE(r.out.find(want), std::string::npos) << c.width << " " << left << ": " << r.out;
  }
}

TEST_F(graycmp_test, each_style_writes_its_bytes) {
  // E, A, and one sample (the last) not compared.
  put("e.pgm", pgm(5, 1, 200, bytes("\x10\x10\x80\xc8\x00", 5), "expected"));
  // Lengths are passed explicitly because the samples include zero bytes, at which a plain string
  // literal would end.
  put("a.pgm", pgm(5, 1, 200, bytes("\x10\x12\x00\xc0\x64", 5)));
  // With a tolerance of 2, abs still draws the second sample as 2. mask and overlay draw the two
  // differing samples at maxval, 0xc8. Elsewhere overlay shows the actual image at a quarter: 0x12
  // becomes 4, and the ignored last sample becomes 0x19 from 0x64, while the expected image has 0
  // there.
  const struct {
    const char* style;
    bytes raster;
  } cases[] = {
      {"abs", bytes("\x00\x02\x80\x08\x00", 5)},
      {"mask", bytes("\x00\x00\xc8\xc8\x00", 5)},
      {"overlay", bytes("\x04\x04\xc8\xc8\x19", 5)},
  };
  for (const auto& c : cases) {
    put("old.pgm", "old");
    const run_result r = run_tool("graycmp", {"-t", "2", "--ignore=4,0,1,1", "-o", "out.pgm",
                                              std::string("--style=") + c.style, "e.pgm", "a.pgm"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The output existed beforehand with other content and must be replaced completely. The count
    // of 2 leaves out both the tolerated and the ignored sample.
    EXPECT_EQ(get("out.pgm"), pgm(5, 1, 200, c.raster, "Number of differing pixels = 2"))
        << c.style;
  }
  // The default style is abs; --diff is -o.
  EXPECT_EQ(run_tool("graycmp", {"--diff=d.pgm", "e.pgm", "a.pgm"}).status, 1);
  // Without tolerance and rectangle, the second and the last sample count as well, giving 4, and
  // the last is drawn as 0x64.
  EXPECT_EQ(get("d.pgm"),
            pgm(5, 1, 200, bytes("\x00\x02\x80\x08\x64", 5), "Number of differing pixels = 4"));
}

TEST_F(graycmp_test, standard_input_and_output) {
  REQUIRE_PROGRAM("bash");
  // The second sample differs by 1 and the first not at all, which makes every expected output
  // here short enough to write out.
  put("e.pgm", pgm(2, 1, 255, "ab"));
  put("a.pgm", pgm(2, 1, 255, "ac"));
  // An input from standard input.
  run_result r = shell(tool("graycmp") + " --json - a.pgm < e.pgm", work());
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start of the text, so this tests a prefix.
  // Standard input appears in the line as "-".
  EXPECT_EQ(r.out.rfind("{\"schema\":1,\"expected\":\"-\",\"actual\":\"a.pgm\",", 0), 0u) << r.out;
  r = shell("cat a.pgm | " + tool("graycmp") + " e.pgm -", work());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("e.pgm -: 1 of 2 samples differ", 0), 0u) << r.out;
  // The difference image on standard output; the line moves to standard error.
  r = run_tool("graycmp", {"-o", "-", "--json", "e.pgm", "a.pgm"});
  EXPECT_EQ(r.status, 1);
  // Equality rules out any result line mixed in with the image.
  EXPECT_EQ(r.out, pgm(2, 1, 255, bytes("\x00\x01", 2), "Number of differing pixels = 1"));
  EXPECT_EQ(r.err.rfind("{\"schema\":1,", 0), 0u) << r.err;
  // Not both inputs.
  r = run_tool("graycmp", {"-", "-"});
  EXPECT_EQ(r.status, 2);
  // Only the two inputs are left, so -o - has not created a file called "-".
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.pgm", "e.pgm"}));
}

// Options stand anywhere before "--", also where POSIXLY_CORRECT would
// have getopt stop at the first operand.
TEST_F(graycmp_test, options_may_follow_operands_whatever_the_environment) {
  REQUIRE_PROGRAM("env");
  put("e.pgm", pgm(2, 1, 255, "ab"));
  put("a.pgm", pgm(2, 1, 255, "ac"));
  // A file whose name looks like an option, with the same samples as e.pgm, so that comparing the
  // two succeeds.
  put("-q", pgm(2, 1, 255, "ab"));
  // Runs everything once with the variable removed and once with it set, whatever the tests
  // themselves inherited.
  for (const char* posix : {"-u POSIXLY_CORRECT", "POSIXLY_CORRECT=1"}) {
    const std::string cmp = std::string("env ") + posix + " " + tool("graycmp");
    // The samples differ by 1, so status 0 proves that -t 1 was taken as an option after both
    // operands.
    run_result r = shell(cmp + " e.pgm a.pgm -t 1 --json", work());
    EXPECT_EQ(r.status, 0) << posix << ": " << r.err;
    EXPECT_EQ(r.out.rfind("{\"schema\":1,\"expected\":\"e.pgm\",\"actual\":\"a.pgm\"", 0), 0u)
        << posix << ": " << r.out;
    // Here the options stand between and behind the operands. Empty output shows that the trailing
    // -q took effect.
    r = shell(cmp + " e.pgm -o d.pgm a.pgm -q", work());
    EXPECT_EQ(r.status, 1) << posix << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(get("d.pgm"), pgm(2, 1, 255, bytes("\0\1", 2), "Number of differing pixels = 1"));
    r = shell(cmp + " e.pgm -- -q", work());  // after "--", "-q" is a file
    EXPECT_EQ(r.status, 0) << posix << ": " << r.err;
  }
}

// graycmp never writes over what it reads: -o naming an input under any
// name (a link, another hard link, standard input's file, standard output
// sent to one) is refused before
// anything is read or written.
TEST_F(graycmp_test, an_output_that_is_an_input_is_refused) {
  REQUIRE_PROGRAM("sh");
  const bytes e = pgm(2, 1, 255, "ab"), a = pgm(2, 1, 255, "ac"), m = pgm(2, 1, 1, "\1\1");
  put("e.pgm", e);
  put("a.pgm", a);
  put("m.pgm", m);
  fs::create_symlink("e.pgm", work() / "link.pgm");
  fs::create_hard_link(work() / "a.pgm", work() / "hard.pgm");
  const struct {
    std::string command;
    const char* output;
  } cases[] = {
      {"-o e.pgm e.pgm a.pgm", "e.pgm"},          {"-o a.pgm e.pgm a.pgm", "a.pgm"},
      {"-o ./a.pgm e.pgm a.pgm", "./a.pgm"},      {"-o link.pgm e.pgm a.pgm", "link.pgm"},
      {"-o e.pgm link.pgm a.pgm", "e.pgm"},       {"-o hard.pgm e.pgm a.pgm", "hard.pgm"},
      {"-o m.pgm -m m.pgm e.pgm a.pgm", "m.pgm"}, {"-o e.pgm - a.pgm < e.pgm", "e.pgm"},
      {"-o - e.pgm a.pgm >> e.pgm", "-"},
  };
  for (const auto& c : cases) {
    const run_result r = shell(tool("graycmp") + " " + c.command, work());
    EXPECT_EQ(r.status, 2) << c.command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Output would overwrite an input: ") + c.output + "\n");
    EXPECT_EQ(get("e.pgm"), e);
    EXPECT_EQ(get("a.pgm"), a);
    EXPECT_EQ(get("m.pgm"), m);
  }
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"a.pgm", "e.pgm", "hard.pgm", "link.pgm", "m.pgm"}));
  // Another file, and standard output, are written.
  EXPECT_EQ(run_tool("graycmp", {"-o", "d.pgm", "e.pgm", "a.pgm"}).status, 1);
  EXPECT_EQ(get("d.pgm"), pgm(2, 1, 255, bytes("\0\1", 2), "Number of differing pixels = 1"));
}

// /dev/stdout on a pipe, a link to it and >(command) take the difference
// image as a stream, as fopen would. Disabled while outputs follow such a
// link to its target, "pipe:[N]", as if that were a path.
TEST_F(graycmp_test, a_difference_image_goes_into_a_pipe_by_any_name) {
  REQUIRE_PROGRAM("bash");
  put("e.pgm", pgm(2, 1, 255, "ab"));
  put("a.pgm", pgm(2, 1, 255, "ac"));
  // Gives standard output an ordinary looking name in the working directory.
  fs::create_symlink("/dev/stdout", work() / "diffed.pgm");
  const bytes diff = pgm(2, 1, 255, bytes("\0\1", 2), "Number of differing pixels = 1");
  // Each of the three names reaches the pipe in its own way, and the bytes that cat receives must
  // be the same.
  for (const char* output : {"/dev/stdout", "diffed.pgm", "/dev/fd/1"}) {
    // A pipeline normally returns the status of its last command, which is cat. With pipefail the
    // 1 from graycmp comes through. -q leaves no result line that could end up among the image
    // bytes.
    const run_result r = shell("bash -o pipefail -c '" + tool("graycmp") + " -q -o " + output +
                                   " e.pgm a.pgm | cat > got.pgm'",
                               work());
    EXPECT_EQ(r.status, 1) << output << ": " << r.err;
    EXPECT_EQ(get("got.pgm"), diff) << output;
  }
  // The cat inside >( ) runs beside graycmp. Hence the status is saved in s before wait gives cat
  // time to finish sub.pgm, which is read below.
  const run_result r = shell(
      "bash -c '" + tool("graycmp") + " -q -o >(cat > sub.pgm) e.pgm a.pgm; s=$?; wait; exit $s'",
      work());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(get("sub.pgm"), diff);
}

// An image with a sample above its maxval is no valid image: its figures
// would pass maxval and its difference image be refused elsewhere. Found
// in the pass, at any place of a row.
TEST_F(graycmp_test, a_sample_above_maxval_is_trouble_naming_the_image) {
  // Every sample is exactly at maxval 15, the highest that is still valid.
  const bytes valid(37, '\x0f');
  put("valid.pgm", pgm(37, 1, 15, valid));
  // A row of 37 is two steps of 16 and a tail of 5. The places are its very start, inside the
  // first step, the end of the second step and the last sample of the tail.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{36}}) {
    bytes raster = valid;
    raster[at] = '\x10';
    put("over.pgm", pgm(37, 1, 15, raster));
    // The image takes either side, with and without an output. In the last set the rectangle
    // excludes every sample, so the check must also cover samples that are not compared.
    for (const auto& args : {std::vector<std::string>{"over.pgm", "valid.pgm"},
                             {"valid.pgm", "over.pgm"},
                             {"-o", "d.pgm", "--json", "over.pgm", "valid.pgm"},
                             {"-m", "valid.pgm", "--ignore=0,0,37,1", "valid.pgm", "over.pgm"}}) {
      const run_result r = run_tool("graycmp", args);
      EXPECT_EQ(r.status, 2) << at;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Sample above maxval: over.pgm\n") << at;
    }
    // The runs with -o have failed before leaving a difference image.
    EXPECT_FALSE(fs::exists(work() / "d.pgm"));
  }
  // Also when the headers disagree and no sample is compared.
  put("other.pgm", pgm(37, 1, 255, valid));
  // Unequal maxvals alone would give status 1, so the 2 shows that the invalid sample takes
  // precedence.
  const run_result r = run_tool("graycmp", {"other.pgm", "over.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Sample above maxval: over.pgm\n");
  // At maxval is fine.
  EXPECT_EQ(run_tool("graycmp", {"valid.pgm", "valid.pgm"}).status, 0);
}

TEST_F(graycmp_test, headers_that_disagree_fail_with_their_reason_and_no_difference_image) {
  put("e.pgm", pgm(4, 2, 255, bytes(8, 'a')));
  const struct {
    bytes actual;
    const char* reason;
    const char* text;
    const char* actual_fields;
  } cases[] = {
      {pgm(2, 4, 255, bytes(8, 'a')), "size", "e.pgm a.pgm: sizes differ: 4x2 and 2x4",
       "\"actual_width\":2,\"actual_height\":4,\"actual_maxval\":255"},
      {pgm(4, 2, 15, bytes(8, '\x0f')), "maxval", "e.pgm a.pgm: maxvals differ: 255 and 15",
       "\"actual_width\":4,\"actual_height\":2,\"actual_maxval\":15"},
  };
  for (const auto& c : cases) {
    put("a.pgm", c.actual);
    run_result r = run_tool("graycmp", {"-o", "d.pgm", "e.pgm", "a.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(c.text) + "\n");
    EXPECT_FALSE(fs::exists(work() / "d.pgm"));
    r = run_tool("graycmp", {"--json", "e.pgm", "a.pgm"});
    EXPECT_EQ(r.out, std::string("{\"schema\":1,\"expected\":\"e.pgm\",\"actual\":\"a.pgm\",") +
                         "\"verdict\":\"fail\",\"reason\":\"" + c.reason +
                         "\",\"width\":4,\"height\":2,\"maxval\":255," + c.actual_fields +
                         ",\"compared\":null,\"differing\":null,\"ratio\":null,"
                         "\"max_difference\":null,\"mean_absolute_error\":null,\"rmse\":null,"
                         "\"psnr\":null,\"bounds\":null,\"first\":null,\"tolerance\":0,"
                         "\"max_pixels\":null,\"max_ratio\":null,"
                         "\"ssim\":null,\"min_ssim\":null,\"radius\":0,\"min_cluster\":1,"
                         "\"isolated\":null,\"clusters\":null,\"regions\":null,"
                         "\"mean_radius\":0,\"contrast\":0,\"tolerance_scaled\":false}\n");
  }
}

TEST_F(graycmp_test, the_json_line_parses_with_any_path) {
  REQUIRE_PROGRAM("python3");
  // Combines bytes that are not valid UTF-8, quotes, a backslash, a tab and a valid two-byte
  // character, which all have to come back from the JSON unchanged.
  const std::string odd = "odd \xff\xfe \"quoted\" \\ tab\t \xc3\xa9.pgm";
  put(odd, pgm(2, 1, 255, "ab"));
  put("a.pgm", pgm(2, 1, 255, "ab"));
  const run_result r =
      run_tool("graycmp", {"--json", "--max-ratio=0.5%", "--max-pixels=3", odd, "a.pgm"});
  EXPECT_EQ(r.status, 0);
  put("line.json", r.out);
  // Encoding with surrogateescape turns the code point U+DCFF back into the byte FF. The name
  // Python writes can therefore equal the original byte for byte, even where it is not valid
  // UTF-8.
  const run_result parsed = shell(
      "python3 -c 'import json,sys; d = json.load(open(\"line.json\")); "
      "sys.stdout.buffer.write(d[\"expected\"].encode(\"utf-8\", \"surrogateescape\")); "
      "print(\"\", d[\"verdict\"], d[\"psnr\"], d[\"max_ratio\"], d[\"max_pixels\"], list(d)[:5])'",
      work());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // Identical images have no finite PSNR, so the value is None. The ratio written as 0.5% arrives
  // as 0.005. Python keeps the order of keys, which lets the test check the first five.
  EXPECT_EQ(parsed.out, odd +
                            " pass None 0.005 3 ['schema', 'expected', 'actual', 'verdict', "
                            "'reason']\n");
  EXPECT_EQ(shell("python3 -m json.tool line.json > /dev/null", work()).status, 0);
}

TEST_F(graycmp_test, bad_options_and_values_are_trouble_with_a_hint) {
  put("e.pgm", pgm(2, 1, 255, "ab"));
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{}, "graycmp: two images expected, EXPECTED and ACTUAL"},
      {{"e.pgm"}, "graycmp: two images expected, EXPECTED and ACTUAL"},
      {{"e.pgm", "e.pgm", "e.pgm"}, "graycmp: two images expected, EXPECTED and ACTUAL"},
      {{"-t", "65536", "e.pgm", "e.pgm"},
       "graycmp: invalid --tolerance value '65536' (0 to 65535)"},
      {{"-t", "-1", "e.pgm", "e.pgm"}, "graycmp: invalid --tolerance value '-1' (0 to 65535)"},
      {{"--tolerance=", "e.pgm", "e.pgm"}, "graycmp: invalid --tolerance value ''"},
      {{"--max-pixels=x", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-pixels value 'x' (0 to 18446744073709551615)"},
      {{"--max-pixels=18446744073709551616", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-pixels value '18446744073709551616' (0 to 18446744073709551615)"},
      {{"--max-ratio=1.5", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-ratio value '1.5' (a decimal fraction from 0 to 1, or a "
       "percentage)"},
      {{"--max-ratio=-0.1", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-ratio value '-0.1' (a decimal fraction from 0 to 1, or a "
       "percentage)"},
      {{"--max-ratio=nan", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-ratio value 'nan' (a decimal fraction from 0 to 1, or a "
       "percentage)"},
      {{"--max-ratio=101%", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-ratio value '101%' (a decimal fraction from 0 to 1, or a "
       "percentage)"},
      {{"--max-ratio=0x1p-7", "e.pgm", "e.pgm"},
       "graycmp: invalid --max-ratio value '0x1p-7' (a decimal fraction from 0 to 1, or a "
       "percentage)"},
      {{"--ignore=1,2,3", "e.pgm", "e.pgm"},
       "graycmp: invalid --ignore value '1,2,3' (X,Y,W,H: whole numbers, W and H not negative)"},
      {{"--ignore=1,2,3,4,5", "e.pgm", "e.pgm"},
       "graycmp: invalid --ignore value '1,2,3,4,5' (X,Y,W,H: whole numbers, W and H not "
       "negative)"},
      {{"--ignore=1,2,-3,4", "e.pgm", "e.pgm"},
       "graycmp: invalid --ignore value '1,2,-3,4' (X,Y,W,H: whole numbers, W and H not "
       "negative)"},
      {{"--ignore=9223372036854775808,0,1,1", "e.pgm", "e.pgm"},
       "graycmp: invalid --ignore value '9223372036854775808,0,1,1' (X,Y,W,H: whole numbers, W "
       "and H not negative)"},
      {{"--ignore=1,,3,4", "e.pgm", "e.pgm"},
       "graycmp: invalid --ignore value '1,,3,4' (X,Y,W,H: whole numbers, W and H not "
       "negative)"},
      {{"-m", "", "e.pgm", "e.pgm"}, "graycmp: invalid --mask value ''"},
      {{"-m", "e.pgm", "--mask=", "e.pgm", "e.pgm"}, "graycmp: invalid --mask value ''"},
      {{"-o", "", "e.pgm", "e.pgm"}, "graycmp: invalid --diff value ''"},
      {{"--style=red", "e.pgm", "e.pgm"},
       "graycmp: invalid --style value 'red' (abs, mask or overlay)"},
      {{"-r", "--diff-dir=d", "--diff-format=jpeg", "e", "a"},
       "graycmp: invalid --diff-format value 'jpeg' (same, png or pgm)"},
      {{"-r", "--diff-format=png", "e", "a"}, "graycmp: --diff-format goes with --diff-dir"},
      {{"--merge", "--diff-format=png", "s1"},
       "graycmp: --merge takes only --json, -q, --junit, --github, --summary and --report"},
      {{"--min-ssim=1.5", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '1.5' (a number from -1 to 1)"},
      {{"--min-ssim=-1.01", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '-1.01' (a number from -1 to 1)"},
      {{"--min-ssim=", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '' (a number from -1 to 1)"},
      {{"--min-ssim=nan", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value 'nan' (a number from -1 to 1)"},
      {{"--min-ssim=-inf", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '-inf' (a number from -1 to 1)"},
      {{"--min-ssim=0x1p-1", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '0x1p-1' (a number from -1 to 1)"},
      {{"--min-ssim=0.5x", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '0.5x' (a number from -1 to 1)"},
      {{"--min-ssim=.", "e.pgm", "e.pgm"},
       "graycmp: invalid --min-ssim value '.' (a number from -1 to 1)"},
      {{"--bogus", "e.pgm", "e.pgm"}, "graycmp: unrecognized option '--bogus'"},
      {{"-x", "e.pgm", "e.pgm"}, "graycmp: invalid option -- 'x'"},
      {{"e.pgm", "e.pgm", "-t"}, "graycmp: option requires an argument -- 't'"},
      {{"-", "-"}, "graycmp: only one input may be standard input"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.first_line) + "\nTry 'graycmp --help' for more information.\n");
  }
  // Options after -- are operands; --help and --version answer at once.
  put("-t", pgm(2, 1, 255, "ab"));
  EXPECT_EQ(run_tool("graycmp", {"--", "-t", "e.pgm"}).status, 0);
  EXPECT_EQ(run_tool("graycmp", {"e.pgm", "--", "-t"}).status, 0);
  run_result r = run_tool("graycmp", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: graycmp [OPTION]... EXPECTED ACTUAL\n", 0), 0u);
  r = run_tool("graycmp", {"--version"});
  EXPECT_EQ(r.out, "graycmp " GRAY_VERSION "\n");
  // Inputs refused as by every tool; an output that cannot be written.
  r = run_tool("graycmp", {"e.pgm", "missing.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open file (No such file or directory): missing.pgm\n");
  fs::create_directory(work() / "dir");
  r = run_tool("graycmp", {"-o", "dir", "e.pgm", "e.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open file: dir\n");
}

}  // namespace

// Clusters in the text line and the difference images: two patches and a
// stray sample; with --min-cluster=2 the stray one is left out of the
// count, the bounds, the mask and the overlay, and --regions names the two
// patches; --radius passes an edge moved by a sample, both ways.
TEST_F(scratch_test, clusters_and_windows_decide_what_the_line_and_the_images_show) {
  bytes e(12 * 8, '\x40'), a = e;
  for (int y = 1; y < 3; ++y)
    for (int x = 1; x < 4; ++x) a[y * 12 + x] = '\x90';  // 6 samples
  a[6 * 12 + 10] = '\x00';                               // 1, alone
  a[5 * 12 + 5] = a[6 * 12 + 6] = '\xff';                // 2, by a corner
  put("e.pgm", pgm(12, 8, 255, e));
  put("a.pgm", pgm(12, 8, 255, a));
  run_result r = run_tool("graycmp", {"e.pgm", "a.pgm"});
  EXPECT_EQ(r.out,
            "e.pgm a.pgm: 9 of 96 samples differ (ratio 0.09375), largest difference 191, "
            "within 10x6 at 1,1\n");
  r = run_tool("graycmp", {"--min-cluster=2", "--regions", "e.pgm", "a.pgm"});
  EXPECT_EQ(r.out,
            "e.pgm a.pgm: 8 of 96 samples differ (ratio 0.083333333333333334), largest "
            "difference 191, within 6x6 at 1,1 in 2 regions\n");
  for (const char* style : {"--style=mask", "--style=overlay"}) {
    r = run_tool("graycmp", {"--min-cluster=2", style, "-o", "d.pgm", "e.pgm", "a.pgm"});
    EXPECT_EQ(r.status, 1);
    const bytes d = get("d.pgm");
    const bytes samples = d.substr(d.size() - e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      const bool counts = a[i] != e[i] && i != 6 * 12 + 10;
      EXPECT_EQ(samples[i] == '\xff', counts) << style << ", sample " << i;
    }
  }
  // An edge one sample over passes a window of 1, not of 0.
  bytes moved(12 * 8, 0), shifted(12 * 8, 0);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    moved[i] = i % 12 < 6 ? '\x10' : '\xe0';
    shifted[i] = i % 12 < 7 ? '\x10' : '\xe0';
  }
  put("moved.pgm", pgm(12, 8, 255, moved));
  put("shifted.pgm", pgm(12, 8, 255, shifted));
  EXPECT_EQ(run_tool("graycmp", {"moved.pgm", "shifted.pgm"}).status, 1);
  r = run_tool("graycmp", {"--radius=1", "moved.pgm", "shifted.pgm"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* refused : {"--radius=17", "--radius=-1", "--min-cluster=0", "--radius="}) {
    r = run_tool("graycmp", {refused, "moved.pgm", "shifted.pgm"});
    EXPECT_EQ(r.status, 2) << refused;
    EXPECT_NE(r.err.find("invalid"), std::string::npos) << refused << ": " << r.err;
  }
}

// The window and the clusters take memory for the clusters there are,
// not for the most an image could hold: a pair of 16 Mi samples with a
// stray difference in every thousand is judged by each of their options
// within 200 MiB of address space, as the plain comparison is (the images
// are 32 MiB; room for a cluster at every other sample took 370 MiB).
TEST_F(scratch_test, sifting_takes_memory_for_the_clusters_found) {
  if (!memory_can_be_limited()) GTEST_SKIP() << "the address space is not limited under a checker";
  const int side = 4096;
  bytes e(std::size_t{side} * side, '\0'), a = e;
  for (std::size_t i = 0; i < a.size(); i += 997) a[i] = '\xc8';
  put("e.pgm", pgm(side, side, 255, e));
  put("a.pgm", pgm(side, side, 255, a));
  const long limit_kib = 200 * 1024;
  const run_result plain = run_tool_limited("graycmp", {"e.pgm", "a.pgm"}, limit_kib);
  ASSERT_EQ(plain.status, 1) << plain.err;
  struct sifting {
    std::vector<std::string> options;
    int status;
  };
  const sifting cases[] = {
      {{"--radius=1"}, 1},
      {{"--min-cluster=2"}, 0},
      {{"--regions"}, 1},
      {{"--radius=3", "--min-cluster=2", "--regions"}, 0},
  };
  for (const sifting& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"e.pgm", "a.pgm"});
    const run_result r = run_tool_limited("graycmp", args, limit_kib);
    EXPECT_EQ(r.status, c.status) << c.options[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.options[0];
  }
}

// --robust stands for its settings, each given option overriding its own
// wherever it stands; its tolerance is 4 of 255, scaled to the maxval (1028
// at 65535) unless -t is given. A stroke half a sample off passes it, and a
// report's commands repeat it.
TEST_F(scratch_test, robust_stands_for_its_settings_and_yields_to_those_given) {
  // A stroke one sample wide at contrast 170, and half a sample off: two
  // columns at half the contrast.
  bytes e(16 * 12, '\x3c'), a = e;
  for (int y = 0; y < 12; ++y) {
    e[y * 16 + 7] = '\xe6';
    a[y * 16 + 7] = a[y * 16 + 8] = '\x91';
  }
  put("e.pgm", pgm(16, 12, 255, e));
  put("a.pgm", pgm(16, 12, 255, a));
  const struct {
    std::vector<std::string> options;
    std::string settings;  // the JSON's, from "tolerance" on
    int status;
  } cases[] = {
      {{"--robust"}, "4 1 8 1 8 true", 0},
      {{"--robust", "-t", "5"}, "5 1 8 1 8 false", 0},
      {{"-t5", "--robust"}, "5 1 8 1 8 false", 0},
      {{"--robust", "--mean-radius=0"}, "4 1 8 0 8 true", 1},
      {{"--radius=0", "--min-cluster=1", "--robust", "--contrast=0%", "--mean-radius=0"},
       "4 0 1 0 0 true",
       1},
      {{"-t", "4", "--radius=1", "--min-cluster=8", "--contrast=8%", "--mean-radius=1"},
       "4 1 8 1 8 false",
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.options;
    argv.insert(argv.end(), {"--json", "e.pgm", "a.pgm"});
    const run_result r = run_tool("graycmp", argv);
    const std::string got = json_field(r.out, "tolerance") + " " + json_field(r.out, "radius") +
                            " " + json_field(r.out, "min_cluster") + " " +
                            json_field(r.out, "mean_radius") + " " + json_field(r.out, "contrast") +
                            " " + json_field(r.out, "tolerance_scaled");
    EXPECT_EQ(got, c.settings) << argv[0] << " " << r.out;
    EXPECT_EQ(r.status, c.status) << argv[0] << " " << r.out;
  }
  // 16 bits: a flat depth map 1028 deeper passes, 1029 does not, nor 1028
  // with -t 4 given.
  for (const unsigned deeper : {1028u, 1029u}) {
    bytes we, wa;
    for (int i = 0; i < 10 * 10; ++i) {
      we += bytes{'\x30', '\x00'};  // 12288
      const unsigned v = 12288 + deeper;
      wa += bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    }
    put("we.pgm", pgm(10, 10, 65535, we));
    put("wa.pgm", pgm(10, 10, 65535, wa));
    EXPECT_EQ(run_tool("graycmp", {"--robust", "we.pgm", "wa.pgm"}).status, deeper == 1028 ? 0 : 1)
        << deeper;
    EXPECT_EQ(run_tool("graycmp", {"--robust", "-t", "4", "we.pgm", "wa.pgm"}).status, 1) << deeper;
  }
  // The report's commands say --robust, and the options that differ from it.
  e[5 * 16 + 2] = '\x00';
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) a[y * 16 + x] = '\xff';  // a patch: it fails
  put("a.pgm", pgm(16, 12, 255, a));
  const run_result r =
      run_tool("graycmp", {"--robust", "--min-cluster=4", "--report=rep", "e.pgm", "a.pgm"});
  EXPECT_EQ(r.status, 1) << r.err;
  const bytes page = get("rep/index.html");
  EXPECT_NE(page.find("graycmp --robust --min-cluster=4 "), std::string::npos) << page;
  for (const char* value : {"101", "8%%", "-1", "", "8.5", "%"})
    EXPECT_EQ(run_tool("graycmp", {std::string("--contrast=") + value, "e.pgm", "a.pgm"}).status, 2)
        << value;
  EXPECT_EQ(run_tool("graycmp", {"--mean-radius=17", "e.pgm", "a.pgm"}).status, 2);
}

// The regions outlined on the report's difference image, by the run and,
// from its shards' lines, by the merge; a region that its line does not
// write whole is refused.
TEST_F(scratch_test, the_report_outlines_the_regions_in_a_run_and_in_a_merge_of_it) {
  bytes e(12 * 8, '\x40'), a = e;
  for (int y = 1; y < 3; ++y)
    for (int x = 1; x < 4; ++x) a[y * 12 + x] = '\x90';
  a[5 * 12 + 5] = a[6 * 12 + 6] = '\xff';
  a[6 * 12 + 10] = '\x00';
  fs::create_directories(work() / "e");
  fs::create_directories(work() / "a");
  put("e/x.pgm", pgm(12, 8, 255, e));
  put("a/x.pgm", pgm(12, 8, 255, a));
  const std::vector<std::string> sift = {"--regions", "--min-cluster=2"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), sift.begin(), sift.end());
    return run_tool("graycmp", args);
  };
  const std::string outlines =
      "<rect x=\"1\" y=\"1\" width=\"3\" height=\"2\"/><rect x=\"5\" y=\"5\" width=\"2\" "
      "height=\"2\"/></svg>";
  EXPECT_EQ(with({"-r", "--report=run", "e", "a"}).status, 1);
  EXPECT_NE(get("run/index.html").find(outlines), std::string::npos) << get("run/index.html");
  put("s1", with({"-r", "--json", "--shard=1/2", "e", "a"}).out);
  put("s2", with({"-r", "--json", "--shard=2/2", "e", "a"}).out);
  EXPECT_EQ(run_tool("graycmp", {"--merge", "--report=merged", "s1", "s2"}).status, 1);
  EXPECT_NE(get("merged/index.html").find(outlines), std::string::npos) << get("merged/index.html");
  bytes cut = get("s1");
  const std::size_t at = cut.find(",\"samples\":6}");
  ASSERT_NE(at, std::string::npos) << cut;
  put("s1", cut.replace(at, 13, "}"));
  const run_result r = run_tool("graycmp", {"--merge", "s1", "s2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Not the JSON Lines of graycmp -r --json (line 1): s1\n");
}
