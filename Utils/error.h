// The result of a step that may fail without ending the run: nothing, or
// what went wrong ("Truncated image data"), to be followed by the name of
// the file it concerns. Dropping one unread is a compiler warning.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] error {
 public:
  error() = default;  // nothing went wrong
  error(std::string what) : what_(std::move(what)) {}
  error(const char* what) : what_(what) {}

  // True when something went wrong.
  explicit operator bool() const { return !what_.empty(); }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};
