// A pair's result as one JSON object, and the JSON pieces it is made of.
#pragma once

#include <optional>
#include <string>

#include "compare.h"
#include "verdict.h"

// The result as one JSON object on one line (no newline), schema 1. In a
// tree comparison, path (the relative path) comes first and verdict may be
// "missing", "extra" or "trouble" (with error, the message).
struct json_pair {
  std::string expected, actual;
  std::optional<std::string> path;
  const char* verdict = nullptr;  // nullptr: "pass" or "fail" from the result
  std::optional<std::string> error;
  // Given when the run was to update baselines: whether it replaced this
  // pair's, after every other key.
  std::optional<bool> updated = std::nullopt;
};
std::string json_result(const json_pair& names, const compare_result* result,
                        const compare_settings& settings);
// The same line appended to out.
void append_json_result(std::string& out, const json_pair& names, const compare_result* result,
                        const compare_settings& settings);

// JSON pieces: a string with everything escaped that must be (see
// append_json_string); a double in the shortest form that reads back as the
// same value, made or appended to out.
std::string json_string(const std::string& text);
std::string json_number(double value);
void append_json_number(std::string& out, double value);

// The settings of a tree run as the JSON summary's "settings" object: the
// two folders, the mask's name, every pair option and the difference
// images' folder; diff_suffix is --diff-format's, empty for "same".
std::string settings_json(const std::string& expected, const std::string& actual,
                          const std::optional<std::string>& mask, const compare_settings& settings,
                          const std::optional<std::string>& diff_dir,
                          const std::string& diff_suffix);
// The run's last line, without the newline: the counts, the shard (shards
// is 0 when not sharded) and the settings (settings_json, or a merge's as
// read), then, when the run was to update, the baselines it replaced.
std::string summary_json(const verdict_counts& counts, unsigned shard, unsigned shards,
                         const std::string& settings, std::optional<std::size_t> updated);
