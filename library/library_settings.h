// What the library's calls share: its options as the comparison's
// settings, and an error of the comparison as the library's.
#pragma once

#include "compare.h"
#include "graytools/compare.h"

namespace graytools {

// The options as compare_settings, or an error of kind option naming the
// one out of its range (the mask and diff are the caller's to take).
error settings_of(const options& o, compare_settings& s);
// The comparison's error, its text, as the library's.
error told(const ::error& e);

}  // namespace graytools
