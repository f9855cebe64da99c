// The samples of a pair that count when the settings sift them (a window,
// clusters, regions): the window test on every judged position, the
// clusters of those that fail it, and the filter on their size.
#pragma once

#include <vector>

#include "compare.h"

// Sets result's differing, bounds, first, isolated, clusters and regions
// (as compare_result says) for a pair whose headers agree, in bands of
// rows on threads threads; with runs, the runs of the samples that count
// too. ignore: the rectangles clipped to the image.
void sift_samples(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                  const std::vector<rectangle>& ignore, const compare_settings& settings,
                  unsigned threads, bool runs, compare_result& result);
