// The result of a step that may fail without ending the run: nothing, or
// what went wrong ("Truncated image data"), of which kind, and the name of
// the file it concerns. Callers tell errors apart by their kind, never by
// their text. Dropping one unread is a compiler warning.
#pragma once

#include <string>
#include <utility>

enum class error_kind : unsigned char {
  none,         // nothing went wrong
  usage,        // a command line the program does not take
  open,         // cannot open, make or find: "Unable to open file", "No process reads the FIFO"
  read,         // a read failed: "Unable to read file"
  write,        // a write, flush or commit failed: "Unable to write file"
  truncated,    // ends before it says: "Truncated header", "Truncated image data"
  not_format,   // not the format read: "Not a binary PGM (P5) file"
  malformed,    // the format's rules broken: "Malformed header", "Sample above maxval"
  unsupported,  // well formed, not taken: "Unsupported maxval N (1 to 255)"
  too_large,    // "Image too large", "Summary file holds 1 MiB already"
  memory,       // "Not enough memory for the image"
  wrong_type,   // "Not a regular file", "Not a folder"
  foreign,      // "Report folder holds files that graycmp did not write"
  mismatch,     // inputs that do not belong together: "Mask is not the size ..."
  overlap,      // an output meeting an input
  changed,      // an input changed while it was read
};

class [[nodiscard]] error {
 public:
  error() = default;  // nothing went wrong
  // What went wrong, of kind (never none), about the file name, if any.
  error(error_kind kind, std::string what, std::string name = {})
      : kind_(kind), what_(std::move(what)), name_(std::move(name)) {}

  // True when something went wrong.
  explicit operator bool() const { return kind_ != error_kind::none; }
  error_kind kind() const { return kind_; }
  const std::string& what() const { return what_; }
  const std::string& name() const { return name_; }

  // The same error, about the file name.
  error named(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
  }
  // "WHAT: NAME" as fail() prints it, or WHAT alone when it names no file.
  std::string text() const { return name_.empty() ? what_ : what_ + ": " + name_; }

 private:
  error_kind kind_ = error_kind::none;
  std::string what_;
  std::string name_;
};
