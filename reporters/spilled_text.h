// Text that a report has to hold until its end, when the counts at its top
// are known: in memory up to a megabyte, then in an unnamed temporary file,
// so that the memory of a run does not grow with its pairs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "descriptor.h"
#include "output_file.h"
#include "temporaries.h"

class spilled_text {
 public:
  void append(std::string_view text) {
    held_ += text;
    if (held_.size() >= spill_from) spill();
  }

  // Writes everything, in order, to out; false on failure.
  bool copy_to(output_file& out) {
    if (failed_) return false;
    if (file_.get() >= 0) {
      if (::lseek(file_.get(), 0, SEEK_SET) != 0) return false;
      std::string chunk(spill_from, '\0');
      for (ssize_t got; (got = read_retrying(file_.get(), chunk.data(), chunk.size())) != 0;)
        if (got < 0 || !out.write(chunk.data(), static_cast<std::size_t>(got))) return false;
    }
    return out.write(held_.data(), held_.size());
  }

 private:
  static constexpr std::size_t spill_from = std::size_t{1} << 20;

  void spill() {
    if (file_.get() < 0 && !open_file()) return;  // no room on disk: keep it in memory
    if (!pwrite_all(file_.get(), held_.data(), held_.size(), spilled_)) {
      failed_ = true;
      return;
    }
    spilled_ += static_cast<off_t>(held_.size());
    held_.clear();
  }

  bool open_file() {
    if (tried_) return false;
    tried_ = true;
    file_ = unnamed_temporary();
    return file_.get() >= 0;
  }

  std::string held_;
  file_descriptor file_;
  off_t spilled_ = 0;
  bool tried_ = false;
  bool failed_ = false;
};
