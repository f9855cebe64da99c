// What became of a pair: its verdict, the word that names it, the counts
// of a run, and why a pair that does not pass does not.
#pragma once

#include <array>
#include <cstddef>
#include <string>

enum class verdict { pass, fail, missing, extra, trouble };

// The word for it, as the JSON and the text lines say it.
const char* verdict_word(verdict kind);

// Pairs by verdict, indexed by verdict.
using verdict_counts = std::array<std::size_t, 5>;

// Sets message to what the reports say of a pair: for a missing or an
// extra pair, the image that is not there, named from the paths of the
// pair; for any other, details (text_details() for a pair that fails, the
// message for one in trouble). message keeps its memory.
void pair_message(std::string& message, verdict kind, const std::string& expected,
                  const std::string& actual, const std::string& details);
