// graycmp EXPECTED ACTUAL: one pair, read, measured, told, and its
// baseline replaced where --update asks for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "image.h"
#include "options.h"

// Compares the pair of o, writing its line (or JSON object), its
// difference image and its reports. status: status_ok when it passes or
// its baseline was replaced, status_differ when it fails. Returns what
// stopped the run instead, naming the file. started: when the run began,
// for the reports' time.
error pair_mode(const options& o, std::chrono::steady_clock::time_point started, int& status);

// A mask, read whole, when a path is given: any image of the right size,
// only whether a sample is 0 counting. The error names the file.
error load_mask(const std::optional<std::string>& path, std::optional<gray_image>& mask);
