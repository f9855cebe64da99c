// A pair's result as one JSON object, and the JSON pieces it is made of.
#pragma once

#include <optional>
#include <string>

#include "compare.h"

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

// JSON pieces: a string with everything escaped that must be (see
// append_json_string); a double in the shortest form that reads back as the
// same value.
std::string json_string(const std::string& text);
std::string json_number(double value);
