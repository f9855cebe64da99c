/*
 * Names verdicts, words the message of a pair, and turns figures into a pass or fail and counts
 * into an exit status. judge works on one comparison, run_status on the totals of a run.
 */
#include "verdict.h"

#include "compare.h"
#include "ratio.h"

const char* verdict_word(verdict kind) {
  switch (kind) {
    case verdict::pass:
      return "pass";
    case verdict::fail:
      return "fail";
    case verdict::missing:
      return "missing";
    case verdict::extra:
      return "extra";
    case verdict::trouble:
      return "trouble";
  }
  // Reached only by a value outside the enum.
  return "trouble";
}

std::string_view pair_message(verdict kind, std::string_view expected, std::string_view actual,
                              std::string_view details, std::string& scratch) {
  // The view returned is either the caller's details or scratch itself, so it holds only until
  // scratch is next changed.
  if (kind != verdict::missing && kind != verdict::extra) return details;
  scratch.assign(kind == verdict::missing ? "no actual image: " : "no expected image: ");
  scratch.append(kind == verdict::missing ? actual : expected);
  return scratch;
}

exit_status run_status(const verdict_counts& counts, const verdict_counts& updated) {
  auto left = [&](verdict kind) {
    // Unsigned: updated must not exceed counts for any verdict, or the difference wraps to a huge
    // number.
    return counts[static_cast<int>(kind)] - updated[static_cast<int>(kind)];
  };
  // Trouble outranks any difference, however many pairs failed.
  if (left(verdict::trouble) != 0) return status_trouble;
  return left(verdict::fail) + left(verdict::missing) + left(verdict::extra) != 0 ? status_differ
                                                                                  : status_ok;
}

void judge(compare_result& result, const compare_settings& settings) {
  bool pass = true;
  // Each gate that is set must hold: 5 of 1000 passes a limit of 10 pixels but fails a ratio of
  // 0.001. With only min_ssim set, the number of differing samples is not judged here.
  if (settings.max_pixels) pass = pass && result.differing <= *settings.max_pixels;
  if (settings.max_ratio)
    pass = pass && within_ratio(result.differing, result.compared, *settings.max_ratio);
  if (!settings.max_pixels && !settings.max_ratio && !settings.min_ssim)
    pass = result.differing == 0;
  result.ssim_held = true;
  if (settings.min_ssim) {
    result.min_ssim = *settings.min_ssim;
    // An image too small for one window gives no SSIM to judge by: the
    // bound then stands for the exact check, stricter, never laxer.
    result.ssim_held = result.ssim ? *result.ssim >= *settings.min_ssim : result.differing == 0;
  }
  result.pass = pass && result.ssim_held;
  // When both kinds of gate fail, pixels is the reason given; a pass has none.
  result.reason = !pass ? "pixels" : !result.ssim_held ? "ssim" : nullptr;
}
