// graycmp's JSON Lines read back: a pair's line, its figures checked
// against the settings of its run and the verdict they give, and a
// summary's settings as the run they describe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "json_reader.h"
#include "verdict.h"

// What a pair line says, with what the text line and the reports need.
struct pair_line {
  verdict kind = verdict::pass;
  std::string path, expected, actual;
  std::string details;  // text_details() of a failure, the error of trouble
  // Failed with headers that agree, on its samples or its SSIM: a difference
  // image was written, if asked for.
  bool pixels = false;
};

// What a pair line is read for: its place only, or also the text of a
// pair that does not pass, or also everything the reports say.
enum class reading { place, text, reports };

// What pair lines are read with, kept from one line to the next so that
// reading one allocates nothing: the members of the line and of its
// bounds, and the layout of its keys.
struct line_reader {
  std::vector<member> members, box;
  key_layout layout;
};

// Reads a pair line; false when it is not one. ssim: whether the run took
// the SSIM.
bool read_pair(std::string_view text, line_reader& in, reading need, bool ssim, pair_line& pair);

// What the figures and settings of a sound pair line say of it.
enum class line_check { holds, malformed, other_settings, other_verdict };

// The gates a run judged its pairs by, from its summary's settings, with
// the texts the summary gives them.
struct run_gates {
  compare_settings settings;  // the tolerance and the gates
  bool ssim = false;          // the SSIM was taken
  std::string max_ratio;      // as the summary writes it
};

// The tolerance and the gates of a summary's settings, or of a pair line's
// members, s; false when they are not all there as a run writes them.
bool read_gates(const std::vector<member>& s, bool ssim, run_gates& g);

// Checks a pair line read by read_pair against its run's settings, and its
// verdict against the one its figures give under them, as the run judged
// it. r is room for the figures.
line_check check_line(const std::vector<member>& m, verdict kind, const run_gates& g,
                      std::vector<member>& box, compare_result& r);

// The run that a summary's settings describe.
struct merged_run {
  std::string expected, actual;  // the trees, as the run was given them
  std::optional<std::string> mask;
  compare_settings settings;  // the tolerance, the gates, the rectangles, the SSIM, the style
};

// The run of a summary's settings, as the run wrote them in
// tree_settings_json, with the gates read from them already; false for
// anything it does not write.
bool read_run(std::string_view settings, const run_gates& gates, merged_run& run);

// How a summary line begins, as graycmp writes it.
constexpr std::string_view summary_start = "{\"schema\":1,\"summary\":";

// What one line of graycmp -r --json is: a pair's line, whose path is put
// in path, the summary, or neither.
enum class json_line { pair, summary, other };
json_line read_json_line(std::string_view line, std::string& path);
