// graycmp --update: accepting what a run found, by making the actual
// image the new baseline.
#pragma once

#include <string>

#include "error.h"

// new: every extra image (an actual without a baseline) becomes one;
// failed: every failing pair's baseline is replaced by its actual; all:
// both. A missing pair's baseline is never deleted, and a pair in trouble
// is never touched.
enum class update_mode { none, new_images, failed, all };

inline bool updates_new(update_mode mode) {
  return mode == update_mode::new_images || mode == update_mode::all;
}
inline bool updates_failed(update_mode mode) {
  return mode == update_mode::failed || mode == update_mode::all;
}

// Copies the file at from to the name to, byte for byte, through an
// output_file: the old baseline stays whole until the copy is, and the
// copy keeps its permission bits. What went wrong, to be followed by the
// name of the file it concerns, which culprit is set to: from or to.
error copy_baseline(const std::string& from, const std::string& to, std::string& culprit);
