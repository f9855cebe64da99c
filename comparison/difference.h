// The difference image of a pair, in three styles (diff_style).
#pragma once

#include "compare.h"

// The difference image of a comparison whose headers agree, chunk by chunk,
// in expected's width of sample (see raster_producer); it may be called
// from several threads at once. Where the settings sift the samples (see
// compare_settings::sifts), the mask and overlay styles show the samples
// that count: result's, when given (the comparison of these images by
// these settings), or found again.
raster_producer difference_image(const gray_image& expected, const gray_image& actual,
                                 const gray_image* mask, const compare_settings& settings,
                                 const compare_result* result = nullptr);

// Writes the difference image of a comparison whose headers agree (result)
// at path, whole or not at all, in the format its name asks for (see
// try_write_image), or as PGM to standard output for "-"; its comment says
// how many samples differ. Returns what went wrong, if anything.
error write_difference_image(const std::string& path, const gray_image& expected,
                             const gray_image& actual, const gray_image* mask,
                             const compare_settings& settings, const compare_result& result);
