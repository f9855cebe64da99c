// What the library's calls share, and what graycmp, which measures its
// pairs through compare() and tells them through the comparison's own
// writers and reporters, needs of it: each conversion between the
// library's types and the comparison's, one each way.
#pragma once

#include <string_view>

#include "compare.h"
#include "graytools/compare.h"

namespace graytools {

// The options as compare_settings, or an error of kind option naming the
// one out of its range (the mask and diff are the caller's to take).
error settings_of(const options& o, compare_settings& s);
// The settings as options: settings_of gives them back. A style of
// difference image other than abs is kept as diff, not drawn (draw_diff
// false); threads stands for ssim_threads too.
options options_of(const compare_settings& s);

// The comparison's error, its text, as the library's.
error told(const ::error& e);
// The library's error as the comparison's: its kind, its message without
// the name, and the name.
::error error_of(const error& e);

// An image of the comparison as a view of its samples where they lie,
// named name.
view view_of(const gray_image& image, std::string_view name = {});

// The comparison's result as the library's, and back, for its writers:
// measured_of(result_of(r), settings) holds every figure of r, the
// samples that count kept for a difference image where they were.
result result_of(const compare_result& r);
compare_result measured_of(const result& r, const compare_settings& settings);

}  // namespace graytools
