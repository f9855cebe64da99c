// Malformed input through every tool, in both argument positions: each is
// refused with one line naming the file and exit status 2, quickly, without
// allocating for what the header claims, and leaves no output behind.
#include "header_cases.h"
#include "support.h"

namespace {

using header_cases::refused;

class malformed_test : public scratch_test, public ::testing::WithParamInterface<refused> {};

const char* const pair_tools[][2] = {
    {"graydelta", "diffed.pgm"},
    {"grayminus", "sub.pgm"},
    {"graymax", "comb.pgm"},
    {"graymaskmax", "comb.pgm"},
};

// Far less than what the largest claims would take.
constexpr long memory_limit_kib = 256 * 1024;

// What graycmp says of a file the five refuse: it reads PNG too, and
// maxvals up to 65535 (an empty message: it reads the file).
std::string graycmp_message(const refused& c) {
  const std::string message = c.message;
  if (message == "Not a binary PGM (P5) file") return "Not a PGM (P5) or PNG file";
  const std::string maxval = "Unsupported maxval ";
  if (message.compare(0, maxval.size(), maxval) != 0) return message;
  const long long value = std::stoll(message.substr(maxval.size()));
  if (value >= 1 && value <= 65535) return "";
  return maxval + std::to_string(value) + " (1 to 65535)";
}

// What the five say of it: of a maxval that graycmp reads, that graycmp
// compares such images.
std::string tools_message(const refused& c) {
  const std::string message = c.message;
  if (message.find("Unsupported maxval ") != 0 || !graycmp_message(c).empty()) return message;
  return message.substr(0, message.size() - 1) + "; graycmp compares 16-bit PGM)";
}

TEST_P(malformed_test, every_tool_refuses_it_in_either_position) {
  const refused& c = GetParam();
  put("good.pgm", pgm(2, 2, 255, "abcd"));
  put("bad.pgm", c.data);
  const bytes err = tools_message(c) + ": bad.pgm\n";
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

  // graycmp, for either image and for the mask.
  const std::string graycmp_says = graycmp_message(c);
  for (const auto& args : {std::vector<std::string>{"bad.pgm", "good.pgm"},
                           std::vector<std::string>{"-o", "d.pgm", "good.pgm", "bad.pgm"},
                           std::vector<std::string>{"--mask=bad.pgm", "good.pgm", "good.pgm"}}) {
    if (graycmp_says.empty()) break;
    const run_result r = run_tool_limited("graycmp", args, memory_limit_kib);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, graycmp_says + ": bad.pgm\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(listing(), (std::vector<std::string>{"bad.pgm", "good.pgm"})) << args[0];
  }

  const run_result r = run_tool_limited("graydump", {"bad.pgm"}, memory_limit_kib);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(listing(), (std::vector<std::string>{"bad.pgm", "good.pgm"}));
  put("bad.int", "old");
  EXPECT_EQ(run_tool_limited("graydump", {"bad.pgm"}, memory_limit_kib).status, 2);
  EXPECT_EQ(get("bad.int"), "old");
}

INSTANTIATE_TEST_SUITE_P(tools, malformed_test, ::testing::ValuesIn(header_cases::refused_files),
                         param_name());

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
