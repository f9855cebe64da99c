// graycmp's command line: its options, read in steps, and checked against
// the mode they ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "error.h"
#include "update.h"

// What the command line asks for: a run, or the help or the version.
enum class request { run, help, version };

// Every option of every mode, as given.
struct options {
  request asked = request::run;
  // The pair options: every pair of a tree takes them too.
  compare_settings settings;
  bool robust = false;              // --robust: its settings for those not given
  std::optional<std::string> mask;  // -m
  std::optional<std::string> diff;  // -o, one pair's difference image
  update_mode update = update_mode::none;
  // What is told, and where.
  bool json = false;
  bool quiet = false;
  std::optional<std::string> junit;       // --junit=FILE
  std::optional<std::string> summary;     // --summary=FILE
  bool github = false;                    // --github
  std::optional<std::string> report_dir;  // --report
  // Trees.
  bool recursive = false;
  std::optional<unsigned> jobs_given;
  unsigned shard = 0, shards = 0;  // K and N of --shard=K/N; 0 when not sharded
  std::optional<std::string> diff_dir;
  std::string diff_suffix;  // --diff-format: empty for each pair's own, else ".png" or ".pgm"
  bool diff_format_given = false;
  std::vector<std::string> only_paths;  // --only, normalised
  std::vector<std::string> only_from;   // --only-from's files
  // The merge.
  bool merge = false;
  std::vector<std::string> shard_files;  // --merge's operands
  // The operands of a pair or of two trees.
  std::string expected, actual;
};

// graycmp --help.
extern const char* const help_text;

// Reads the command line into o, stopping at --help or --version (o.asked).
// Returns an error of kind usage for a command line graycmp does not take,
// its text what the main prints after "graycmp: ", or empty where getopt
// has said what is wrong already.
error parse_options(int argc, char** argv, options& o);

// The most shards --shard takes, from the command line or the environment.
constexpr std::uint64_t most_shards = 1u << 20;

// A whole decimal number from 0 to max, or nullopt.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max);
