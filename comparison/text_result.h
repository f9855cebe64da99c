// A pair's result as the text lines tell it: the names, escaped, and what
// failed.
#pragma once

#include <string>

#include "compare.h"

// The text line for a comparison that failed (no newline): the two names,
// escaped as tree lines escape paths (escape_controls), then text_details.
std::string text_result(const std::string& expected, const std::string& actual,
                        const compare_result& result);
// What failed: "sizes differ: 4x2 and 2x4", "14 of 65536 samples differ ...".
std::string text_details(const compare_result& result);
// The same, appended to out.
void append_text_details(std::string& out, const compare_result& result);
