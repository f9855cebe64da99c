// Malformed input through every tool, in both argument positions: each is
// refused with one line naming the file and exit status 2, quickly, without
// allocating for what the header claims, and leaves no output behind.
#include "support.h"

namespace {

struct malformed_case {
  const char* name;
  bytes data;
  const char* message;
};

void PrintTo(const malformed_case& c, std::ostream* out) {
  *out << c.name;
}

const malformed_case malformed[] = {
    {"empty", "", "Not a binary PGM (P5) file"},
    {"ascii_pgm", "P2\n2 2\n255\n0 1 2 3\n", "Not a binary PGM (P5) file"},
    {"bitmap", "P4\n8 2\n\xff\x00", "Not a binary PGM (P5) file"},
    {"colour", "P6\n1 1\n255\nabc", "Not a binary PGM (P5) file"},
    {"text", "just some text\n", "Not a binary PGM (P5) file"},
    {"cut_in_magic", "P", "Not a binary PGM (P5) file"},
    {"cut_after_magic", "P5", "Truncated header"},
    {"cut_after_magic_line", "P5\n", "Truncated header"},
    {"cut_after_width", "P5\n2 ", "Truncated header"},
    {"cut_after_height", "P5\n2 2", "Truncated header"},
    {"cut_after_maxval", "P5\n2 2\n255", "Truncated header"},
    {"cut_before_raster", "P5\n2 2\n255\n", "Truncated image data"},
    {"cut_in_raster", "P5\n2 2\n255\nabc", "Truncated image data"},
    {"comments_to_the_end", "P5\n# one\n# two", "Truncated header"},
    {"comment_line_to_the_end", "P5\n2 2\n# no newline", "Truncated header"},
    {"maxval_0", "P5\n2 2\n0\nabcd", "Unsupported maxval 0 (1 to 255)"},
    {"maxval_256", "P5\n2 2\n256\nabcdefgh", "Unsupported maxval 256 (1 to 255)"},
    {"maxval_65535", "P5\n2 2\n65535\nabcdefgh", "Unsupported maxval 65535 (1 to 255)"},
    {"maxval_negative", "P5\n2 2\n-255\nabcd", "Unsupported maxval -255 (1 to 255)"},
    {"width_0", "P5\n0 2\n255\n", "Invalid width 0 (1 to 2147483647)"},
    {"height_0", "P5\n2 0\n255\n", "Invalid height 0 (1 to 2147483647)"},
    {"width_negative", "P5\n-2 2\n255\nabcd", "Invalid width -2 (1 to 2147483647)"},
    {"height_negative", "P5\n2 -1\n255\nabcd", "Invalid height -1 (1 to 2147483647)"},
    {"width_past_32_bits", "P5\n4294967298 1\n255\nab",
     "Invalid width 4294967298 (1 to 2147483647)"},
    {"height_past_64_bits", "P5\n1 18446744073709551618\n255\nab",
     "Invalid height 18446744073709551618 (1 to 2147483647)"},
    {"product_past_32_bits", "P5\n65536 65536\n255\nabcd", "Truncated image data"},
    {"largest_claim", "P5\n2147483647 2147483647\n255\nabcd", "Truncated image data"},
    {"far_beyond_the_file", "P5\n100000 100000\n255\nabcd", "Truncated image data"},
    {"nul_in_header", bytes("P5\n2\0 2\n255\nabcd", 16), "Malformed header at the width"},
    {"nul_for_maxval", bytes("P5\n2 2\n\0\nabcd", 13), "Malformed header at the maxval"},
    {"binary_junk", "P5\n\x8f\x01\xfe\xff\x7f junk\nabcd", "Malformed header at the width"},
    {"letters_in_size", "P5\n2x2\n255\nabcd", "Malformed header at the width"},
};

class malformed_test : public scratch_test, public ::testing::WithParamInterface<malformed_case> {};

const char* const pair_tools[][2] = {
    {"graydelta", "diffed.pgm"},
    {"grayminus", "sub.pgm"},
    {"graymax", "comb.pgm"},
    {"graymaskmax", "comb.pgm"},
};

// Far less than what the largest claims would take.
constexpr long memory_limit_kib = 256 * 1024;

TEST_P(malformed_test, every_tool_refuses_it_in_either_position) {
  const malformed_case& c = GetParam();
  put("good.pgm", pgm(2, 2, 255, "abcd"));
  put("bad.pgm", c.data);
  const bytes err = std::string(c.message) + ": bad.pgm\n";
  for (const auto& [name, output] : pair_tools) {
    for (const auto& args : {std::vector<std::string>{"bad.pgm", "good.pgm"},
                             std::vector<std::string>{"good.pgm", "bad.pgm"}}) {
      const run_result r = run_tool_limited(name, args, memory_limit_kib);
      EXPECT_EQ(r.status, 2) << name << " " << args[0];
      EXPECT_EQ(r.err, err) << name << " " << args[0];
      EXPECT_EQ(r.out, "") << name << " " << args[0];
      EXPECT_EQ(listing(), (std::vector<std::string>{"bad.pgm", "good.pgm"}))
          << name << " " << args[0];
    }
    put(output, "old");
    EXPECT_EQ(run_tool_limited(name, {"good.pgm", "bad.pgm"}, memory_limit_kib).status, 2);
    EXPECT_EQ(get(output), "old") << name;
    fs::remove(work() / output);
  }

  const run_result r = run_tool_limited("graydump", {"bad.pgm"}, memory_limit_kib);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(listing(), (std::vector<std::string>{"bad.pgm", "good.pgm"}));
  put("bad.int", "old");
  EXPECT_EQ(run_tool_limited("graydump", {"bad.pgm"}, memory_limit_kib).status, 2);
  EXPECT_EQ(get("bad.int"), "old");
}

INSTANTIATE_TEST_SUITE_P(tools, malformed_test, ::testing::ValuesIn(malformed),
                         [](const auto& info) { return std::string(info.param.name); });

using directory_input_test = scratch_test;

TEST_F(directory_input_test, a_directory_is_refused_by_every_tool) {
  put("good.pgm", pgm(2, 2, 255, "abcd"));
  fs::create_directory(work() / "dir.pgm");
  for (const auto& [name, output] : pair_tools) {
    for (const auto& args : {std::vector<std::string>{"dir.pgm", "good.pgm"},
                             std::vector<std::string>{"good.pgm", "dir.pgm"}}) {
      const run_result r = run_tool(name, args);
      EXPECT_EQ(r.status, 2) << name;
      EXPECT_EQ(r.err, "Unable to read file: dir.pgm\n") << name;
      EXPECT_FALSE(fs::exists(work() / output)) << name;
    }
  }
  const run_result r = run_tool("graydump", {"dir.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to read file: dir.pgm\n");
  EXPECT_FALSE(fs::exists(work() / "dir.int"));
}

}  // namespace
