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
  return "trouble";
}

void pair_message(std::string& message, verdict kind, const std::string& expected,
                  const std::string& actual, const std::string& details) {
  message.clear();
  if (kind == verdict::missing)
    message.append("no actual image: ").append(actual);
  else if (kind == verdict::extra)
    message.append("no expected image: ").append(expected);
  else
    message.append(details);
}

void judge(compare_result& result, const compare_settings& settings) {
  bool pass = true;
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
  result.reason = !pass ? "pixels" : !result.ssim_held ? "ssim" : nullptr;
}
