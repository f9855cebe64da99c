// grayminus, graymax, graymaskmax and graydump run as processes, and the
// tools chained through their output files.
#include <cstdlib>
#include <functional>

#include "png_support.h"
#include "support.h"

namespace {

using tools_test = scratch_test;

// ---------------------------------------------------------------------------
// grayminus

TEST_F(tools_test, grayminus_subtracts_with_negative_results_set_to_zero) {
  // The samples are 200, 10, 64, 255 against 10, 200, 64, 0, one pair for each outcome: 200 - 10 =
  // 190 (0xbe), 10 - 200 set to 0, equal samples giving 0, and the full range 255. The length
  // passed to bytes is needed because a string built from a plain literal would stop at a \x00
  // sample.
  put("a.pgm", pgm(4, 1, 255, bytes("\xc8\x0a\x40\xff", 4)));
  put("b.pgm", pgm(4, 1, 255, bytes("\x0a\xc8\x40\x00", 4)));
  run_result r = run_tool("grayminus", {"a.pgm", "b.pgm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The whole file is compared, so the header is pinned along with the samples: the comment must
  // read as the two arguments joined by " - ".
  EXPECT_EQ(get("sub.pgm"), pgm(4, 1, 255, bytes("\xbe\x00\x00\xff", 4), "a.pgm - b.pgm"));

  // Swapped, the other side's positive part; paths stand as typed.
  fs::create_directory(work() / "in");
  fs::copy_file(work() / "a.pgm", work() / "in" / "a.pgm");
  // Now 200 - 10 = 190 lands in the second sample and the other three are 0. This run replaces the
  // sub.pgm of the first one, so a result left over from before would fail the check.
  r = run_tool("grayminus", {"./b.pgm", "in/a.pgm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(get("sub.pgm"), pgm(4, 1, 255, bytes("\x00\xbe\x00\x00", 4), "./b.pgm - in/a.pgm"));
}

TEST_F(tools_test, grayminus_keeps_long_paths_whole_and_neutralises_line_breaks) {
  // The same path is built twice in step: dir is the full path through which the test makes the
  // folders and the file, typed is the relative one the tool receives, since it runs in work().
  // Twelve parts of 200 characters with their slashes, after the ".", make 2413 characters, while
  // each part stays below the usual 255-byte limit for one name.
  fs::path dir = work();
  std::string typed = ".";
  for (int i = 0; i < 12; ++i) {  // a path far longer than any line buffer
    const std::string part(200, static_cast<char>('a' + i));
    dir /= part;
    typed += "/" + part;
  }
  fs::create_directories(dir);
  write_file(dir / "a.pgm", pgm(1, 1, 255, "\x09"));
  // A PGM comment ends at the line break, so a newline copied from this name would leave "c.pgm"
  // standing in the header as if it were a field. The expected comment has a space in its place,
  // and the sample is 9 - 1 = 8.
  put("b\nc.pgm", pgm(1, 1, 255, "\x01"));
  const run_result r = run_tool("grayminus", {typed + "/a.pgm", "b\nc.pgm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("sub.pgm"), pgm(1, 1, 255, "\x08", (typed + "/a.pgm - b c.pgm").c_str()));
}

// ---------------------------------------------------------------------------
// graymax and graymaskmax

struct combiner {
  const char* name;
  // The result expected for one pair of samples, first image first. It takes unsigned char so that
  // samples above 127 compare as bright ones and not as negative numbers.
  std::function<unsigned char(unsigned char, unsigned char)> expected;
};

const combiner combiners[] = {
    {"graymax", [](unsigned char a, unsigned char b) { return a > b ? a : b; }},
    {"graymaskmax",
     [](unsigned char a, unsigned char b) -> unsigned char {
       // Both comparisons are strict: 75 with 200 gives 0, while 76 with 77 gives 77. The return
       // type is spelled out because mixing unsigned char with the literal 0 makes the expression
       // an int.
       return a > 75 && b > 75 ? (a > b ? a : b) : 0;
     }},
};

PRINTS_AS_ITS_NAME(combiner)

class combine_test : public scratch_test, public ::testing::WithParamInterface<combiner> {};

TEST_P(combine_test, combines_every_pair_of_samples) {
  // Every boundary pair, in both orders.
  const unsigned char values[] = {0, 1, 10, 74, 75, 76, 77, 100, 200, 254, 255};
  // The three strings grow together, so position i holds one pair and its expected result. The 11
  // values give 121 pairs, written below as an image of a single row.
  bytes a, b, expected;
  for (unsigned char x : values)
    for (unsigned char y : values) {
      a.push_back(static_cast<char>(x));
      b.push_back(static_cast<char>(y));
      expected.push_back(static_cast<char>(GetParam().expected(x, y)));
    }
  const int n = static_cast<int>(a.size());
  put("a.pgm", pgm(n, 1, 255, a, "a comment"));
  // The two maxvals differ on purpose: the output must carry 200, which shows that the header
  // comes from the second image.
  put("b.pgm", pgm(n, 1, 200, b, "b comment"));
  // No file called "ignored" exists, so status 0 also shows that a third argument is not opened.
  const run_result r = run_tool(GetParam().name, {"a.pgm", "b.pgm", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // B's header, no comment.
  EXPECT_EQ(get("comb.pgm"), pgm(n, 1, 200, expected));
  // Nothing but the one output may appear beside the inputs, such as a temporary file left behind.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.pgm", "b.pgm", "comb.pgm"}));
}

TEST_P(combine_test, combining_an_image_with_itself) {
  // With equal operands graymax must return the samples unchanged, and graymaskmax must keep those
  // from 76 up and blacken the rest.
  const bytes samples = noise(37, 11, 5);
  bytes expected;
  for (char s : samples)
    expected.push_back(static_cast<char>(
        GetParam().expected(static_cast<unsigned char>(s), static_cast<unsigned char>(s))));
  put("a.pgm", pgm(37, 11, 255, samples, "dropped"));
  EXPECT_EQ(run_tool(GetParam().name, {"a.pgm", "a.pgm"}).status, 0);
  EXPECT_EQ(get("comb.pgm"), pgm(37, 11, 255, expected));
}

// The name member does double duty: it is the program to run and, through param_name, the suffix
// of the test's name. gtest accepts only letters, digits and underscores there, and wants the
// suffixes distinct.
INSTANTIATE_TEST_SUITE_P(tools, combine_test, ::testing::ValuesIn(combiners), param_name());

// ---------------------------------------------------------------------------
// graydump

// The listing written independently of the tool: std::to_string per sample.
bytes listing_of(int width, int height, const bytes& samples) {
  bytes text;
  for (int r = 0; r < height; ++r) {
    // A space follows the last sample of a row too, so a row of 0 1 2 reads "0 1 2 \n". The cast
    // matters where char is signed: a sample of 200 would otherwise be listed as -56.
    for (int c = 0; c < width; ++c)
      text += std::to_string(static_cast<unsigned char>(samples[r * width + c])) + " ";
    text += "\n";
  }
  return text;
}

TEST_F(tools_test, graydump_writes_one_line_per_row) {
  // The small cases spell their text out, which pins the format without leaning on listing_of; the
  // large ones leave text empty and have it computed.
  const struct {
    int width, height;
    bytes samples;
    bytes text;  // empty: as rendered by listing_of
  } cases[] = {
      {3, 2, bytes("\x00\x01\x02\xfd\xfe\xff", 6), "0 1 2 \n253 254 255 \n"},
      {1, 1, "\x07", "7 \n"},
      {1, 4, bytes("\x0a\x64\x09\x00", 4), "10 \n100 \n9 \n0 \n"},
      // Rows longer than the tool's write block, and many short ones.
      {400000, 2, noise(400000, 2, 9), ""},
      {3, 300000, noise(3, 300000, 10), ""},
  };
  for (const auto& c : cases) {
    // The cases share one input name, so a later listing replaces an earlier one. The second
    // case's 3 bytes follow the first one's 20, and any remainder of the longer listing would
    // show.
    put("image.pgm", pgm(c.width, c.height, 255, c.samples));
    const run_result r = run_tool("graydump", {"image.pgm", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(get("image.int"), c.text.empty() ? listing_of(c.width, c.height, c.samples) : c.text);
  }
}

TEST_F(tools_test, graydump_names_its_output_after_the_input) {
  fs::create_directory(work() / "dir");
  // The last three characters are replaced whatever they are, with or without a dot: "photo" keeps
  // "ph" and becomes "phint", and "abc" is replaced entirely. A folder in front of the name stays
  // as it is.
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"image.pgm", "image.int"}, {"photo", "phint"},         {"abc", "int"},
      {"X.PGM", "X.int"},         {"dir/a.pgm", "dir/a.int"}, {"./abc", "./int"},
  };
  for (const auto& c : cases) {
    put(c.input, pgm(1, 1, 255, "\x2a"));
    EXPECT_EQ(run_tool("graydump", {c.input}).status, 0) << c.input;
    EXPECT_EQ(get(c.output), "42 \n") << c.input;
  }
}

// Four ways in which the output can be the input: "scan.int" and "print" map to their own names
// ("pr" + "int"), while image.int and hard.int are other names for the same file, through a
// symbolic and a hard link. Comparing the two paths as text would miss the last two. The message
// names the output path, and the input must keep its bytes.
TEST_F(tools_test, graydump_refuses_to_overwrite_its_input) {
  const bytes image = pgm(1, 1, 255, "\x2a");
  put("scan.int", image);
  put("print", image);
  put("image.pgm", image);
  // The link's target is relative and so is looked up from the folder holding the link, not from
  // the test's own working directory.
  fs::create_symlink("image.pgm", work() / "image.int");
  put("hard.pgm", image);
  fs::create_hard_link(work() / "hard.pgm", work() / "hard.int");
  const struct {
    const char* input;
    bytes err;
  } cases[] = {
      {"scan.int", "Output would overwrite the input: scan.int\n"},
      {"print", "Output would overwrite the input: print\n"},
      {"image.pgm", "Output would overwrite the input: image.int\n"},
      {"hard.pgm", "Output would overwrite the input: hard.int\n"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graydump", {c.input});
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(get(c.input), image) << c.input;
  }
}

TEST_F(tools_test, graydump_failures) {
  put("ab", pgm(1, 1, 255, "a"));
  fs::create_directory(work() / "d");
  put("dir.pgm", pgm(1, 1, 255, "a"));
  // A folder already has the output's name, so the input can be read but the listing cannot be
  // opened for writing.
  fs::create_directory(work() / "dir.int");
  put("full.pgm", pgm(300, 300, 255, noise(300, 300, 1)));
  // /dev/full can be opened, but writes to it fail for lack of space. This reaches the failure
  // after a successful open, with a message of its own.
  fs::create_symlink("/dev/full", work() / "full.int");
  put("d/ab", pgm(1, 1, 255, "a"));
  const struct {
    std::vector<std::string> args;
    bytes out, err;
  } cases[] = {
      {{"ab"}, "", "Path too short to name the output (3 characters at least): ab\n"},
      {{"missing.pgm"}, "", "Unable to open file: missing.pgm\n"},
      {{"dir.pgm"}, "", "Unable to open file: dir.int\n"},
      {{"full.pgm"}, "", "Unable to write file: full.int\n"},
      // The listing would land outside the input's folder ("./dint", "/dev/fdint").
      {{"d/ab"}, "", "Path does not end in a name of 3 characters at least: d/ab\n"},
      {{"/dev/fd/0"}, "", "Path does not end in a name of 3 characters at least: /dev/fd/0\n"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graydump", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // An input that cannot be opened must not leave an empty listing behind.
  EXPECT_FALSE(fs::exists(work() / "missing.int"));
  // Replacing the last three characters of "d/ab" would take the slash with them and give "dint",
  // a file beside the folder d.
  EXPECT_FALSE(fs::exists(work() / "dint"));
  // Clearing up after the failed write must leave the link in place, unlike the regular file
  // big.int below, which has to go.
  EXPECT_TRUE(fs::is_symlink(work() / "full.int"));

  // A write cut short by a file size limit leaves no partial listing.
  put("big.pgm", pgm(300, 300, 255, noise(300, 300, 1)));
  // Going over the file size limit raises SIGXFSZ, which would end the tool before it could report
  // anything. An ignored signal stays ignored across exec, so the write fails with an error
  // instead. The listing takes at least two bytes for each of its 90000 samples, far more than 8
  // blocks.
  const run_result cut =
      shell("trap '' XFSZ; ulimit -f 8; exec " + tool("graydump") + " big.pgm", work());
  EXPECT_EQ(cut.status, 2);
  EXPECT_EQ(cut.err, "Unable to write file: big.int\n");
  EXPECT_FALSE(fs::exists(work() / "big.int"));
}

TEST_F(tools_test, an_output_that_cannot_be_emptied_is_left_whole) {
  put("a.pgm", pgm(2, 1, 255, "ab"));
  put("comb.pgm", "old content");
  // Append-only: it may be opened for writing but not cut short.
  if (shell("chattr +a comb.pgm", work()).status != 0)
    GTEST_SKIP() << "append-only files not supported here";
  const run_result r = run_tool("graymax", {"a.pgm", "a.pgm"});
  // The attribute is taken off before the checks and before TearDown, because an append-only file
  // cannot be deleted, even by root.
  shell("chattr -a comb.pgm", work());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open file: comb.pgm\n");
  EXPECT_EQ(get("comb.pgm"), "old content");
}

// ---------------------------------------------------------------------------
// What every tool shares: the usage text, --help and --version, the report
// for images that do not agree.

struct usage_case {
  const char* name;
  // The lists are not alike for the tools: grayminus refuses a third name, while graymax,
  // graymaskmax and graydump are run with one argument too many in the tests above and accept it.
  std::vector<std::vector<std::string>> wrong;  // argument lists that get the usage
  bytes text;
};

bytes pair_usage(const std::string& tool, const std::string& output, const std::string& what) {
  return "\nExecutable: " + tool + " images\nInput: two pgm images of equal dimension\n" +
         "Output: pgm file (" + output + ") representing " + what + "\n";
}

const usage_case usages[] = {
    {"graydelta",
     {{}, {"a.pgm"}},
     pair_usage("graydelta", "diffed.pgm", "the absolute difference of the two images")},
    {"grayminus",
     {{}, {"a.pgm"}, {"a.pgm", "b.pgm", "c.pgm"}},
     pair_usage("grayminus", "sub.pgm", "the subtraction of the second image from the first")},
    {"graymax",
     {{}, {"a.pgm"}},
     pair_usage("graymax", "comb.pgm", "the brighter sample of the two images at every position")},
    {"graymaskmax",
     {{}, {"a.pgm"}},
     pair_usage("graymaskmax", "comb.pgm",
                "the brighter sample where both images are brighter than 75, black elsewhere")},
    {"graydump",
     {{}},
     "\nExecutable: graydump image\nInput: one pgm image\nOutput: text file (the image's path "
     "with its last three characters replaced by int) listing the samples row by row\n"},
};

PRINTS_AS_ITS_NAME(usage_case)

class usage_test : public scratch_test, public ::testing::WithParamInterface<usage_case> {};

TEST_P(usage_test, wrong_argument_counts_print_the_usage_before_opening_anything) {
  // The files named in these lists do not exist. A tool that opened its arguments before counting
  // them would give an open failure on standard error instead of the usage on standard output.
  for (const auto& args : GetParam().wrong) {
    const run_result r = run_tool(GetParam().name, args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, GetParam().text) << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(listing().empty());
  }
}

TEST_P(usage_test, help_and_version_alone_answer_on_standard_output) {
  // --help in the GNU form: the usage line, what the program does, its
  // options and its exit statuses, in lines that fit 80 columns.
  run_result r = run_tool(GetParam().name, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string name = GetParam().name;
  const std::string operands = name == "graydump" ? " IMAGE\n" : " FIRST SECOND\n";
  // Only the first line is compared in full; 7 is the length of "Usage: ". For graydump that is 7
  // + 8 + 7 = 22 characters, the newline included.
  EXPECT_EQ(r.out.substr(0, 7 + name.size() + operands.size()), "Usage: " + name + operands);
  for (const char* said : {"\n      --help     print this help and exit\n",
                           "\n      --version  print the version and exit\n", "\nExit status: 0 ",
                           "use graycmp.\n", " 2 trouble\n"})
    EXPECT_NE(r.out.find(said), std::string::npos) << said << " in:\n" << r.out;
  // The word belongs to the text for wrong argument counts, so this keeps the two texts apart.
  EXPECT_EQ(r.out.find("Executable:"), std::string::npos);
  for (const std::string& line : lines_of(r.out)) EXPECT_LE(line.size(), 80u) << line;
  r = run_tool(GetParam().name, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(GetParam().name) + " " GRAY_VERSION "\n");
  EXPECT_TRUE(listing().empty());
  // Beside other arguments, or spelled as a path, it is a file name.
  r = run_tool(GetParam().name, {"--help", "b.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open file: --help\n");
  // A file that really has the option's name. Two operands suit every tool here, as graydump
  // passes over the second, and one image given twice lets graydelta end with 0 and not with the 1
  // it gives for images that differ.
  put("--version", pgm(1, 1, 255, "a"));
  r = run_tool(GetParam().name, {"./--version", "./--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(tools, usage_test, ::testing::ValuesIn(usages), param_name());

struct mismatch_case {
  const char* name;
  const char* heading;
  const char* output;
  // Whether images of one size but different maxval are refused. The two combiners accept them and
  // take the second image's maxval, as combine_test checks.
  bool maxval_matters;
};

const mismatch_case mismatches[] = {
    {"graydelta", "Cannot diff images", "diffed.pgm", true},
    {"grayminus", "Cannot subtract images", "sub.pgm", true},
    {"graymax", "Cannot combine images", "comb.pgm", false},
    {"graymaskmax", "Cannot combine images", "comb.pgm", false},
};

PRINTS_AS_ITS_NAME(mismatch_case)

class mismatch_test : public scratch_test, public ::testing::WithParamInterface<mismatch_case> {};

TEST_P(mismatch_test, images_that_do_not_agree_get_the_report_and_no_output) {
  const mismatch_case& tool = GetParam();
  // The first case pairs 4x2 with 2x4: both hold 8 samples, so a check of the sample count alone
  // would let them through. The last differs in maxval and nothing else, which same_shape marks.
  const struct {
    bytes a, b;
    bool same_shape;
    const char* values;  // the width, height and max lines
  } cases[] = {
      {pgm(4, 2, 255, bytes(8, 'a')), pgm(2, 4, 255, bytes(8, 'a')), false,
       "width: \t4\t2\nheight:\t2\t4\nmax:   \t255\t255\n"},
      {pgm(1, 1, 255, "a"), pgm(3, 3, 15, bytes(9, 'a')), false,
       "width: \t1\t3\nheight:\t1\t3\nmax:   \t255\t15\n"},
      {pgm(4, 2, 255, bytes(8, 'a')), pgm(4, 2, 15, bytes(8, 'a')), true,
       "width: \t4\t4\nheight:\t2\t2\nmax:   \t255\t15\n"},
  };
  for (const auto& c : cases) {
    if (c.same_shape && !tool.maxval_matters) continue;  // combined, not refused
    put("a.pgm", c.a);
    put("b.pgm", c.b);
    // Each pair is refused twice, first with no output file present and then with an old one: the
    // refusal must neither create the file nor touch it.
    for (const bool old : {false, true}) {
      if (old) put(tool.output, "old");
      const run_result r = run_tool(tool.name, {"a.pgm", "b.pgm"});
      EXPECT_EQ(r.status, 2) << c.values;
      EXPECT_EQ(r.out, std::string(tool.heading) + "\nimage: \ta.pgm\tb.pgm\n" + c.values);
      EXPECT_EQ(r.err, "");
      if (old)
        EXPECT_EQ(get(tool.output), "old");
      else
        EXPECT_FALSE(fs::exists(work() / tool.output));
    }
    // The old file goes so that the next pair starts without one; otherwise its first round would
    // find a file and fail.
    fs::remove(work() / tool.output);
  }
}

INSTANTIATE_TEST_SUITE_P(tools, mismatch_test, ::testing::ValuesIn(mismatches), param_name());

// Every tool, the input in either place: an input that cannot be opened is
// "Unable to open file: NAME" whether it is missing or shut to the user;
// what graycmp would compare instead (a PNG, a PGM of two bytes a sample)
// is refused naming graycmp, and what graycmp refuses as well is not.
TEST_F(tools_test, refused_inputs_keep_the_open_failure_text_and_name_graycmp_for_what_it_reads) {
  put("good.pgm", pgm(2, 1, 255, "ab"));
  put("shut.pgm", pgm(2, 1, 255, "ab"));
  // Root reads a file whatever its permissions, so this input is tried through
  // run_tool_unprivileged, as as_nobody says in the table.
  fs::permissions(work() / "shut.pgm", fs::perms::none);
  put("shot.png", encode_png({2, 1}, {1, 2}));
  put("deep.pgm", pgm(2, 1, 65535, "abcd"));
  // 256 is the smallest maxval that needs two bytes a sample, and 65535 above is the largest that
  // PGM allows. At 65536 the file is no valid PGM, so the message leaves graycmp out.
  put("wide.pgm", pgm(2, 1, 256, "abcd"));
  put("past.pgm", pgm(2, 1, 65536, "abcd"));
  // Written by hand because pgm() takes the maxval as a number and could not produce the sign and
  // the leading zeros. The value is 300, hence two bytes for each of the two samples.
  put("signed.pgm", "P5\n2 1\n+00300\nabcd");  // its maxval named as written
  put("text.pgm", "P2\n2 1\n255\n1 2\n");
  const struct {
    const char* file;
    bool as_nobody;  // root opens any file
    bytes err;
  } inputs[] = {
      {"missing.pgm", false, "Unable to open file: missing.pgm\n"},
      {"shut.pgm", true, "Unable to open file: shut.pgm\n"},
      {"shot.png", false, "Not a binary PGM (P5) file but PNG (graycmp compares PNG): shot.png\n"},
      {"deep.pgm", false,
       "Unsupported maxval 65535 (1 to 255; graycmp compares 16-bit PGM): deep.pgm\n"},
      {"wide.pgm", false,
       "Unsupported maxval 256 (1 to 255; graycmp compares 16-bit PGM): wide.pgm\n"},
      {"past.pgm", false, "Unsupported maxval 65536 (1 to 255): past.pgm\n"},
      {"signed.pgm", false,
       "Unsupported maxval +00300 (1 to 255; graycmp compares 16-bit PGM): signed.pgm\n"},
      {"text.pgm", false, "Not a binary PGM (P5) file: text.pgm\n"},
  };
  // Taken once the inputs are in place, and compared after the nine runs for each of them (four
  // tools with two orders, then graydump), so an output made by a refused run shows up.
  const std::vector<std::string> before = listing();
  for (const auto& in : inputs) {
    // Inside this loop the lambda hides the run() of support.h and picks the user for the current
    // input.
    auto run = [&](const char* name, const std::vector<std::string>& args) {
      return in.as_nobody ? run_tool_unprivileged(name, args) : run_tool(name, args);
    };
    for (const char* name : {"graydelta", "grayminus", "graymax", "graymaskmax"}) {
      for (const auto& args : {std::vector<std::string>{in.file, "good.pgm"},
                               std::vector<std::string>{"good.pgm", in.file}}) {
        const run_result r = run(name, args);
        EXPECT_EQ(r.status, 2) << name << " " << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "") << name << " " << args[0] << " " << args[1];
        EXPECT_EQ(r.err, in.err) << name << " " << args[0] << " " << args[1];
      }
    }
    const run_result r = run("graydump", {in.file});
    EXPECT_EQ(r.status, 2) << in.file;
    EXPECT_EQ(r.out, "") << in.file;
    EXPECT_EQ(r.err, in.err) << "graydump " << in.file;
    EXPECT_EQ(listing(), before) << in.file;
  }
}

// ---------------------------------------------------------------------------
// The tools meet only through files.

class chain_test : public scratch_test {
 protected:
  void SetUp() override {
    // The base class makes the scratch directory that put() writes to, so it has to come first.
    // The noise in a and b is already there, set by the member initialisers when the object was
    // built.
    scratch_test::SetUp();
    put("a.pgm", pgm(50, 40, 255, a));
    put("b.pgm", pgm(50, 40, 255, b));
    // The absolute difference worked out apart from graydelta. Without the casts a signed char
    // would turn 200 into -56, and its distance from 10 would come out as 66 and not 190.
    for (std::size_t i = 0; i < a.size(); ++i)
      delta.push_back(static_cast<char>(
          std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]))));
  }
  const bytes a = noise(50, 40, 1);
  const bytes b = noise(50, 40, 2);
  bytes delta;
};

TEST_F(chain_test, graydump_lists_graydeltas_output) {
  // Status 1 means that the images differ. ASSERT stops the test here, since graydump would have
  // no diffed.pgm to read.
  ASSERT_EQ(run_tool("graydelta", {"a.pgm", "b.pgm"}).status, 1);
  ASSERT_EQ(run_tool("graydump", {"diffed.pgm"}).status, 0);
  EXPECT_EQ(get("diffed.int"), listing_of(50, 40, delta));
}

TEST_F(chain_test, every_tool_reads_grayminuss_long_comment) {
  // The name has 254 characters, just inside the usual limit of 255. With " - " and the "./" of
  // the second operand the comment in sub.pgm reaches 513 characters, which the other tools must
  // then skip.
  const std::string long_name = std::string(250, 'n') + ".pgm";
  fs::copy_file(work() / "a.pgm", work() / long_name);
  ASSERT_EQ(run_tool("grayminus", {long_name, "./" + long_name}).status, 0);
  const bytes zeros(a.size(), '\0');
  EXPECT_EQ(get("sub.pgm"), pgm(50, 40, 255, zeros, (long_name + " - ./" + long_name).c_str()));
  EXPECT_EQ(run_tool("graydelta", {"sub.pgm", "sub.pgm"}).status, 0);
  // The brighter of 0 and a sample is the sample, so a.pgm comes back whole. Below, graymaskmax
  // gives black throughout because one side never exceeds 75.
  EXPECT_EQ(run_tool("graymax", {"sub.pgm", "a.pgm"}).status, 0);
  EXPECT_EQ(get("comb.pgm"), pgm(50, 40, 255, a));
  EXPECT_EQ(run_tool("graymaskmax", {"a.pgm", "sub.pgm"}).status, 0);
  EXPECT_EQ(get("comb.pgm"), pgm(50, 40, 255, zeros));
  EXPECT_EQ(run_tool("graydump", {"sub.pgm"}).status, 0);
  EXPECT_EQ(get("sub.int"), listing_of(50, 40, zeros));
}

TEST_F(chain_test, an_output_that_is_also_an_input_is_read_whole_before_it_is_replaced) {
  put("comb.pgm", pgm(50, 40, 255, b));
  // The output is also both inputs here. Emptying it on opening, before the samples were read,
  // would destroy the image.
  EXPECT_EQ(run_tool("graymax", {"comb.pgm", "comb.pgm"}).status, 0);
  EXPECT_EQ(get("comb.pgm"), pgm(50, 40, 255, b));
  put("diffed.pgm", pgm(50, 40, 255, delta));
  EXPECT_EQ(run_tool("graydelta", {"diffed.pgm", "a.pgm"}).status, 1);
  bytes again;
  for (std::size_t i = 0; i < a.size(); ++i)
    again.push_back(static_cast<char>(
        std::abs(static_cast<unsigned char>(delta[i]) - static_cast<unsigned char>(a[i]))));
  const bytes out = get("diffed.pgm");
  // Only the tail is compared, because the samples come last and the header's comment is not what
  // this test is about.
  EXPECT_TRUE(same_bytes(out.substr(out.size() - again.size()), again));
}

using recipe_test = scratch_test;

TEST_F(recipe_test, the_parallel_recipe_takes_any_file_name_as_a_name) {
  // README's recipe, with graydelta from the build.
  fs::create_directories(work() / "out");
  fs::create_directories(work() / "expected");
  // Each name breaks a careless script in its own way: a space or newline splits it, a quote
  // unbalances the command, and $(touch PWNED) would run if the name were pasted into the script's
  // text and not passed as $1.
  for (const std::string name :
       {"plain.pgm", "with space.pgm", "$(touch PWNED).pgm", "new\nline.pgm", "quote\"s.pgm"}) {
    write_file(work() / "out" / name, pgm(1, 1, 255, "a"));
    write_file(work() / "expected" / name, pgm(1, 1, 255, "b"));
  }
  // graydelta writes diffed.pgm into its current folder, so each of the 8 parallel jobs needs a
  // folder of its own under runs/. After the cd, $OLDPWD still points to out/, from where both
  // images are found. The closing sh fills $0, which leaves $1 for the name that xargs appends.
  const run_result r = shell(
      "cd out && find . -type f -name '*.pgm' -print0 | xargs -0 -P 8 -n 1 sh -c '\n"
      "  run=\"../runs/$1\" && mkdir -p \"$run\" && cd \"$run\" &&\n"
      "  " +
          tool("graydelta") +
          " \"$OLDPWD/$1\" \"$OLDPWD/../expected/$1\"\n"
          "  case $? in\n"
          "  0) ;;\n"
          "  1) printf \"%s: %s\\n\" \"$1\" \"$(sed -n 2p diffed.pgm)\" ;;\n"
          "  *) printf \"%s: cannot compare\\n\" \"$1\" ;;\n"
          "  esac' sh",
      work());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(work() / "out" / "PWNED"));
  EXPECT_FALSE(fs::exists(work() / "PWNED"));
  // Occurrences are counted rather than lines compared: parallel jobs finish in no fixed order,
  // and the name with a newline spreads its report over two lines. The ++at steps past the last
  // match so that the search moves on.
  std::size_t reported = 0;
  for (std::size_t at = 0;
       (at = r.out.find(": #Number of differing pixels = 1", at)) != std::string::npos; ++at)
    ++reported;
  EXPECT_EQ(reported, 5u) << r.out;
}

}  // namespace
