// The difference image of a pair, in three styles (diff_style).
#pragma once

#include "compare.h"

// The difference image of a comparison whose headers agree, chunk by chunk,
// in expected's width of sample (see raster_producer); it may be called
// from several threads at once.
raster_producer difference_image(const gray_image& expected, const gray_image& actual,
                                 const gray_image* mask, const compare_settings& settings);
