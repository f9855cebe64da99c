// One shard file of a merge: its summary, read first from its end, and
// its pair lines read one after another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "compare.h"
#include "descriptor.h"
#include "error.h"
#include "pair_line.h"
#include "verdict.h"

struct shard_file {
  std::string name;
  file_descriptor fd;
  off_t size = 0;
  std::string summary;  // its last line
  unsigned shard = 1, shards = 1;
  verdict_counts counts{};  // as the summary says
  std::string settings;     // the summary's settings, as written
  std::optional<std::string> diff_dir;
  std::string diff_suffix;  // of --diff-format: "", ".png" or ".pgm"
  bool ssim = false;        // the run took the SSIM
  run_gates gates;          // the settings its pairs were judged by
  // Reading it line by line.
  std::string buffer;
  std::size_t at = 0, end = 0;
  off_t offset = 0;
  std::size_t lines = 0;  // the pair lines read
  line_reader reader;
  pair_line pair;
  compare_result figures;  // of the pair line read last
  std::string diff;        // the name of its difference image, if any
  verdict_counts seen{};   // the pairs the main thread has taken
  // Of a run that was to update baselines: how many its summary says it
  // replaced, and how many of its pair lines say so.
  std::optional<std::size_t> updated;
  std::size_t seen_updated = 0;
};

// Why a shard is refused, said before the file's name.
std::string not_json_lines(const std::string& why);
// The refusal of f, which is not the JSON Lines of a run, for the reason
// why: malformed, named after the file.
error not_json_lines(const shard_file& f, const std::string& why);

// Opens the shard file name into f, a pipe kept in a temporary file, and
// reads its summary; buffer is the room for its lines. The error, if any,
// names the file.
error open_shard(shard_file& f, const std::string& name, std::size_t buffer);

// The next line, without its newline; false at the end of the file, or
// with failure set, about the file, when it cannot be read on.
bool next_line(shard_file& f, std::string_view& line, error& failure);

// Shard k of n as a run names it: "K/N".
std::string shard_name(unsigned k, unsigned n);
