/*
 * Builds the sentence that tells why a pair failed, appending to the caller's string; the other
 * two functions wrap that one. Sizes that differ, then maxvals that differ, end the sentence at
 * once, since no figures of samples are told for such a pair. Otherwise come the count, the ratio
 * and the largest difference, then the bounds and the SSIM where there are any.
 */
#include "text_result.h"

#include <charconv>
#include <system_error>
#include <type_traits>

#include "escape.h"
#include "json_writer.h"
#include "ratio.h"

std::string text_result(const std::string& expected, const std::string& actual,
                        const compare_result& r) {
  return escape_controls(expected) + " " + escape_controls(actual) + ": " + text_details(r);
}

namespace {

// Appends a figure as std::to_string, or a real as json_number, writes it.
template <typename T>
void append_figure(std::string& out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    append_json_number(out, value);
  } else {
    // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run
    // out of room and error is not looked at.
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
  }
}

}  // namespace

std::string text_details(const compare_result& r) {
  std::string line;
  append_text_details(line, r);
  return line;
}

// Appended piece by piece: a merge makes it for every failing pair, and
// the temporary strings of a sum of them had been half its time.
void append_text_details(std::string& out, const compare_result& r) {
  auto size = [&out](const pgm_header& h) {
    append_figure(out, h.width);
    out += 'x';
    append_figure(out, h.height);
  };
  if (!shapes_agree(r.expected, r.actual)) {
    out += "sizes differ: ";
    size(r.expected);
    out += " and ";
    size(r.actual);
    return;
  }
  if (!r.headers_agree()) {
    out += "maxvals differ: ";
    append_figure(out, r.expected.maxval);
    out += " and ";
    append_figure(out, r.actual.maxval);
    return;
  }
  append_figure(out, r.differing);
  out += " of ";
  append_figure(out, r.compared);
  out += " samples differ (ratio ";
  // Not append_figure of a quotient: the figure must pass when given back as a gate, so it is
  // never below the exact ratio.
  out += ratio_figure(r.differing, r.compared);
  out += "), largest difference ";
  append_figure(out, r.max_difference);
  // When nothing differs the bounds are all 0 and would read as a 1x1 area at 0,0.
  if (r.differing != 0) {
    out += ", within ";
    // Both edges are inside the bounds, hence the 1: left 3 and right 5 make a width of 3.
    append_figure(out, r.right - r.left + 1);
    out += 'x';
    append_figure(out, r.bottom - r.top + 1);
    out += " at ";
    append_figure(out, r.left);
    out += ',';
    append_figure(out, r.top);
    if (r.regions && r.clusters) {
      out += " in ";
      append_figure(out, *r.clusters);
      out += *r.clusters == 1 ? " region" : " regions";
    }
  }
  if (r.ssim_taken) {
    if (r.ssim) {
      out += "; SSIM ";
      append_figure(out, *r.ssim);
    } else {
      out += "; SSIM undefined (no compared position far enough from the edges)";
    }
    if (!r.ssim_held) {
      // Continues either wording above. Without an SSIM the bound is held only if no sample
      // differs, as judge has it.
      out += r.ssim ? " below the bound " : ", so no sample may differ for the bound ";
      append_figure(out, r.min_ssim);
    }
  }
}
