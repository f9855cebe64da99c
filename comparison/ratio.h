// Ratios of samples: a gate's ratio as written, kept exactly as a decimal,
// and a pair's ratio of differing to compared samples as a double and as
// graycmp prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A ratio as written in decimal, kept exactly: 0.DIGITS x 10^exponent.
// Binary floating point cannot hold 0.007, and a gate a step low fails a
// pair that differs in exactly that share of its samples.
struct decimal_ratio {
  std::string digits;  // significant: no leading or trailing zero; empty for 0
  std::int64_t exponent = 0;
};

// A ratio from 0 to 1 as a decimal fraction ("0.001", ".5", "1", "2.5e-4")
// or, ending in '%', a percentage ("0.1%"); nullopt for anything else
// (signs, hexadecimal, inf and nan, more than 1).
std::optional<decimal_ratio> parse_ratio(const std::string& text);
// differing / compared <= ratio, exactly; true when nothing differs.
bool within_ratio(std::uint64_t differing, std::uint64_t compared, const decimal_ratio& ratio);
// The ratio as a JSON number: its exact decimal, plain or with an exponent,
// whichever is shorter ("0.007", "1e-04", "2.5e-320").
std::string ratio_text(const decimal_ratio& ratio);
// differing / compared rounded to the nearest double (ties to even), 0
// when nothing is compared.
double nearest_ratio(std::uint64_t differing, std::uint64_t compared);
// differing / compared as graycmp prints it: the shortest decimal that
// reads back as nearest_ratio and is not below the exact ratio, so that
// given back as --max-ratio it passes ("0.16666666666666667" for 1 of 6,
// where the shortest form of the double, 0.16666666666666666, is below).
std::string ratio_figure(std::uint64_t differing, std::uint64_t compared);
