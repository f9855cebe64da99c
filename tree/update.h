// graycmp --update: accepting what a run found, by making the actual
// image the new baseline.
#pragma once

#include <string>
#include <string_view>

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

// Makes bytes the baseline at path, one pair's EXPECTED as the command
// line names it, through an output_file: whole or not at all, with the
// old file's permission bits, a link followed to its target. Anything but
// a regular file there (a FIFO, a device, a link to one) is refused as
// "Not a regular file", never opened. What went wrong, if anything, to be
// followed by path.
error store_baseline(const std::string& path, std::string_view bytes);

// The same in a tree: bytes become the baseline at relative (a path
// without "." or "..") in the expected tree tree_path, open at tree (an
// O_PATH descriptor, or -1 to open tree_path). Each folder on the way is
// opened from the one before without following a link; with make, those
// missing are made. A link at the name itself is followed only where
// walked_link says the walk took it for the baseline. What went wrong, if
// anything, to be followed by the name that culprit is set to: the path of
// the baseline, or of the folder on its way that is no folder ("Not a
// folder").
error store_tree_baseline(int tree, const std::string& tree_path, const std::string& relative,
                          bool make, bool walked_link, std::string_view bytes,
                          std::string& culprit);
