#include "ratio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "json_writer.h"

std::optional<decimal_ratio> parse_ratio(const std::string& text) {
  std::string_view rest = text;
  const bool percent = !rest.empty() && rest.back() == '%';
  if (percent) rest.remove_suffix(1);
  std::string digits;      // every digit of the number before any exponent
  std::int64_t point = 0;  // how many of them stand before the point
  bool after_point = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    if (rest[i] >= '0' && rest[i] <= '9') {
      digits.push_back(rest[i]);
      point += after_point ? 0 : 1;
    } else if (rest[i] == '.' && !after_point) {
      after_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    const bool negative = ++i < rest.size() && rest[i] == '-';
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    const std::size_t from = i;
    // Held at 2^40: past that a ratio is 0, 1 or refused all the same, and
    // the sums below stay far from overflow.
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (rest[i] - '0'), std::int64_t{1} << 40);
    if (i == from) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != rest.size()) return std::nullopt;

  decimal_ratio ratio;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return ratio;  // 0
  const std::size_t last = digits.find_last_not_of('0');
  ratio.digits = digits.substr(first, last + 1 - first);
  ratio.exponent = point - static_cast<std::int64_t>(first) + exponent - (percent ? 2 : 0);
  if (ratio.exponent > 1 || (ratio.exponent == 1 && ratio.digits != "1")) return std::nullopt;
  return ratio;
}

namespace {

// The next decimal digit of remainder / divisor (remainder < divisor),
// remainder becoming what is left: 10 x remainder is formed by ten
// additions modulo divisor, which no divisor can overflow.
unsigned next_digit(std::uint64_t& remainder, std::uint64_t divisor) {
  std::uint64_t sum = 0;
  unsigned digit = 0;
  for (int k = 0; k < 10; ++k) {
    if (sum >= divisor - remainder) {
      sum -= divisor - remainder;
      ++digit;
    } else {
      sum += remainder;
    }
  }
  remainder = sum;
  return digit;
}

}  // namespace

bool within_ratio(std::uint64_t differing, std::uint64_t compared, const decimal_ratio& ratio) {
  if (differing == 0) return true;
  if (ratio.exponent == 1) return differing <= compared;  // the ratio is 1
  if (differing >= compared || ratio.digits.empty()) return false;
  // Both below 1: digit by digit, differing / compared against
  // 0.(zeros)(digits). Within the first 20 places the quotient's first
  // digit that is not 0 appears (compared < 10^20), so a long run of zeros
  // ends the loop early.
  const std::int64_t zeros = -ratio.exponent;
  const auto places = zeros + static_cast<std::int64_t>(ratio.digits.size());
  std::uint64_t remainder = differing;
  for (std::int64_t place = 0; place < places; ++place) {
    const unsigned mine = next_digit(remainder, compared);
    const unsigned limit =
        place < zeros
            ? 0u
            : static_cast<unsigned>(ratio.digits[static_cast<std::size_t>(place - zeros)] - '0');
    if (mine != limit) return mine < limit;
  }
  return remainder == 0;
}

std::string ratio_text(const decimal_ratio& ratio) {
  if (ratio.digits.empty()) return "0";
  if (ratio.exponent == 1) return "1";
  const std::int64_t zeros = -ratio.exponent;
  const std::string& d = ratio.digits;
  // As std::to_chars writes a double: the shorter form, plain on a tie,
  // the exponent of two digits at least.
  std::string power = std::to_string(zeros + 1);
  if (power.size() < 2) power.insert(0, "0");
  const std::size_t scientific = d.size() + (d.size() > 1 ? 1 : 0) + 2 + power.size();
  if (static_cast<std::uint64_t>(zeros) + 2 + d.size() <= scientific)
    return "0." + std::string(static_cast<std::size_t>(zeros), '0') + d;
  return d.substr(0, 1) + (d.size() > 1 ? "." + d.substr(1) : "") + "e-" + power;
}

double nearest_ratio(std::uint64_t differing, std::uint64_t compared) {
  if (differing == 0 || compared == 0) return 0.0;
  if (differing >= compared)
    return differing == compared ? 1.0
                                 : static_cast<double>(differing) / static_cast<double>(compared);
  // Binary long division, each doubling of the remainder formed without
  // overflow: 54 bits from the first 1 (53 and the rounding bit), and
  // whether anything is left.
  std::uint64_t remainder = differing;
  auto next_bit = [&] {
    if (remainder >= compared - remainder) {
      remainder -= compared - remainder;
      return 1u;
    }
    remainder += remainder;
    return 0u;
  };
  int place = 1;  // of the bit next_bit gives, 2^-place
  while (next_bit() == 0) ++place;
  std::uint64_t mantissa = 1;
  for (int k = 1; k < 53; ++k) mantissa = mantissa << 1 | next_bit();
  const unsigned round = next_bit();
  if (round != 0 && (remainder != 0 || (mantissa & 1) != 0)) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), -(place + 52));
}

namespace {

bool reads_as(const std::string& text, double value) {
  double read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  return error == std::errc() && end == text.data() + text.size() && read == value;
}

}  // namespace

std::string ratio_figure(std::uint64_t differing, std::uint64_t compared) {
  const double nearest = nearest_ratio(differing, compared);
  if (differing == 0 || compared == 0 || differing >= compared) return json_number(nearest);
  // The double's shortest form, when it is not below the exact ratio.
  const std::string shortest = json_number(nearest);
  const std::optional<decimal_ratio> read = parse_ratio(shortest);
  if (read && within_ratio(differing, compared, *read)) return shortest;
  // Otherwise the ratio rounded up at the fewest significant digits that
  // still read back as the same double. The exact ratio reads as it, so
  // rounded up far enough it does: a ratio of two 64-bit counts off the
  // edge of its double's interval lies at least 2^-181 from it (36
  // digits past its first tell), and one on the edge, a tie, is d / 2^s
  // with s < 64, whole in 64 digits.
  constexpr std::size_t most = 64;
  std::uint64_t remainder = differing;
  std::int64_t zeros = 0;  // after the point, before the first digit that is not 0
  unsigned digit = 0;
  while ((digit = next_digit(remainder, compared)) == 0) ++zeros;
  std::string digits(1, static_cast<char>('0' + digit));
  while (digits.size() < most)
    digits.push_back(static_cast<char>('0' + next_digit(remainder, compared)));
  std::string candidate;
  for (std::size_t k = 1; k <= most; ++k) {
    decimal_ratio up{digits.substr(0, k), -zeros};
    const bool beyond = remainder != 0 || digits.find_first_not_of('0', k) != std::string::npos;
    if (beyond) {
      std::size_t at = k;
      while (at > 0 && up.digits[at - 1] == '9') up.digits[--at] = '0';
      if (at == 0) {
        up.digits.insert(0, "1");
        ++up.exponent;
      } else {
        ++up.digits[at - 1];
      }
    }
    up.digits.erase(up.digits.find_last_not_of('0') + 1);
    candidate = ratio_text(up);
    if (reads_as(candidate, nearest)) return candidate;
  }
  return candidate;  // not reached
}
