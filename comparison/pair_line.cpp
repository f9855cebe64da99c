#include "pair_line.h"

#include <cstdint>

#include "local_means.h"
#include "text_result.h"
#include "window.h"

namespace {

std::optional<verdict> verdict_of(std::optional<std::string_view> raw) {
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  const std::string_view word = raw->substr(1, raw->size() - 2);
  for (const verdict kind :
       {verdict::pass, verdict::fail, verdict::missing, verdict::extra, verdict::trouble})
    if (word == verdict_word(kind)) return kind;
  return std::nullopt;
}

// The SSIM of a failure and its bound (a number or null each), when the
// run took it.
bool fill_ssim(const std::vector<member>& m, compare_result& r) {
  const std::optional<std::string_view> ssim = find(m, "ssim"), bound = find(m, "min_ssim");
  if (!ssim || !bound) return false;
  r.ssim_taken = true;
  if (*ssim != "null" && !(r.ssim = real_number(ssim))) return false;
  if (*bound == "null") return true;
  const std::optional<double> min = real_number(bound);
  if (!min) return false;
  r.min_ssim = *min;
  // As the run judged it: without an SSIM, the bound stood for the exact check.
  r.ssim_held = r.ssim ? *r.ssim >= *min : r.differing == 0;
  return true;
}

// The regions of a pair line, each {"x":X,"y":Y,"width":W,"height":H,
// "samples":N} between commas, as clusters (their first samples not said).
bool read_regions(std::string_view list, std::vector<member>& box, std::vector<cluster>& out) {
  if (list.size() < 2 || list.front() != '[' || list.back() != ']') return false;
  std::string_view rest = list.substr(1, list.size() - 2);
  // JSON's blanks may stand around each of the list's parts.
  auto blanks = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r'))
      rest.remove_prefix(1);
  };
  blanks();
  while (!rest.empty()) {
    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos || !json_scanner(rest.substr(0, close + 1)).object(box))
      return false;
    const auto x = whole_number(find(box, "x")), y = whole_number(find(box, "y"));
    const auto w = whole_number(find(box, "width")), h = whole_number(find(box, "height"));
    const auto n = whole_number(find(box, "samples"));
    if (!x || !y || !w || !h || !n || *w == 0 || *h == 0 || *x + *w > UINT32_MAX ||
        *y + *h > UINT32_MAX || *n > SIZE_MAX)
      return false;
    cluster c;
    c.samples = static_cast<std::size_t>(*n);
    c.left = c.first_x = static_cast<std::uint32_t>(*x);
    c.top = c.first_y = static_cast<std::uint32_t>(*y);
    c.right = static_cast<std::uint32_t>(*x + *w - 1);
    c.bottom = static_cast<std::uint32_t>(*y + *h - 1);
    out.push_back(c);
    rest.remove_prefix(close + 1);
    blanks();
    if (rest.empty()) break;
    if (rest.front() != ',') return false;
    rest.remove_prefix(1);
    blanks();
  }
  return true;
}

// The figures of a pair that was compared back in a compare_result, so
// that the text of a failure is made by the code that made the whole run's,
// and its verdict judged again. ssim: whether the run took the SSIM. box:
// room for the members of the bounds.
bool fill_result(const std::vector<member>& m, bool ssim, std::vector<member>& box,
                 compare_result& r) {
  const std::optional<std::string_view> reason = find(m, "reason");
  if (!reason) return false;
  if (*reason == "null")  // a pass
    r.reason = nullptr;
  else if (*reason == "\"pixels\"")
    r.reason = "pixels";
  else if (*reason == "\"ssim\"")
    r.reason = "ssim";
  else if (*reason == "\"size\"")
    r.reason = "size";
  else if (*reason == "\"maxval\"")
    r.reason = "maxval";
  else
    return false;
  auto header = [&](const char* width, const char* height, const char* maxval, pgm_header& h) {
    const auto w = whole_number(find(m, width));
    const auto ht = whole_number(find(m, height));
    const auto mv = whole_number(find(m, maxval));
    if (!w || !ht || !mv || *w > INT32_MAX || *ht > INT32_MAX || *mv > max_wide_maxval)
      return false;
    h = {static_cast<int>(*w), static_cast<int>(*ht), static_cast<int>(*mv)};
    return true;
  };
  if (!header("width", "height", "maxval", r.expected)) return false;
  const bool measured = r.reason == nullptr || (r.reason != std::string_view("size") &&
                                                r.reason != std::string_view("maxval"));
  if (!measured) return header("actual_width", "actual_height", "actual_maxval", r.actual);
  r.actual = r.expected;
  const auto compared = whole_number(find(m, "compared"));
  const auto differing = whole_number(find(m, "differing"));
  const auto max_difference = whole_number(find(m, "max_difference"));
  if (!compared || !differing || !max_difference || *max_difference > max_wide_maxval) return false;
  r.compared = *compared;
  r.differing = *differing;
  r.max_difference = static_cast<unsigned>(*max_difference);
  if (ssim && !fill_ssim(m, r)) return false;  // after the count, which it may need
  // How many clusters count, and those listed: the text and the report say so.
  if (const auto clusters = find(m, "clusters"); clusters && *clusters != "null") {
    if (!(r.clusters = whole_number(clusters))) return false;
    const auto regions = find(m, "regions");
    if (regions && *regions != "null" && !read_regions(*regions, box, r.regions.emplace()))
      return false;
  }
  if (r.differing == 0) return true;
  const std::optional<std::string_view> bounds = find(m, "bounds");
  if (!bounds || !json_scanner(*bounds).object(box)) return false;
  const auto x = whole_number(find(box, "x"));
  const auto y = whole_number(find(box, "y"));
  const auto w = whole_number(find(box, "width"));
  const auto h = whole_number(find(box, "height"));
  if (!x || !y || !w || !h || *w == 0 || *h == 0 || *x + *w > INT64_MAX || *y + *h > INT64_MAX)
    return false;
  r.left = static_cast<std::int64_t>(*x);
  r.top = static_cast<std::int64_t>(*y);
  r.right = static_cast<std::int64_t>(*x + *w - 1);
  r.bottom = static_cast<std::int64_t>(*y + *h - 1);
  return true;
}

// What a pair line is read for: its place only, or also the text of a

}  // namespace

bool read_pair(std::string_view text, line_reader& in, reading need, bool ssim, pair_line& pair) {
  const std::vector<member>& m = in.members;
  if (!json_scanner(text).object(in.members, &in.layout) || m.empty() || m[0].key != "path")
    return false;
  const std::optional<verdict> kind = verdict_of(find(m, "verdict"));
  if (!kind || !decode_string(m[0].value, pair.path)) return false;
  pair.kind = *kind;
  pair.pixels = false;
  pair.details.clear();
  if (need == reading::place || (need == reading::text && pair.kind == verdict::pass)) return true;
  const auto expected = find(m, "expected"), actual = find(m, "actual");
  if (!expected || !decode_string(*expected, pair.expected) || !actual ||
      !decode_string(*actual, pair.actual))
    return false;
  if (pair.kind == verdict::trouble) {
    const auto error = find(m, "error");
    return error && decode_string(*error, pair.details);
  }
  if (pair.kind == verdict::fail) {
    compare_result result;
    if (!fill_result(m, ssim, in.box, result)) return false;
    pair.pixels = result.headers_agree();
    append_text_details(pair.details, result);
  }
  return true;
}

bool read_gates(const std::vector<member>& s, bool ssim, run_gates& g) {
  g.ssim = ssim;
  compare_settings& out = g.settings;
  const auto tolerance = whole_number(find(s, "tolerance"));
  if (!tolerance || *tolerance > 65535) return false;
  out.tolerance = static_cast<int>(*tolerance);
  const auto max_pixels = find(s, "max_pixels");
  if (!max_pixels) return false;
  if (*max_pixels != "null" && !(out.max_pixels = whole_number(max_pixels))) return false;
  const auto max_ratio = find(s, "max_ratio");
  if (!max_ratio) return false;
  g.max_ratio = std::string(*max_ratio);
  if (*max_ratio != "null" && !(out.max_ratio = parse_ratio(g.max_ratio))) return false;
  const auto min_ssim = find(s, "min_ssim");
  if (!min_ssim) return false;
  if (*min_ssim != "null" && !(out.min_ssim = real_number(min_ssim))) return false;
  // The window and the clusters, which runs before them did not write:
  // without them, a run of the plain difference.
  out.radius = 0;
  out.min_cluster = 1;
  if (const auto radius = find(s, "radius")) {
    const auto r = whole_number(radius);
    if (!r || *r > most_window_radius) return false;
    out.radius = static_cast<unsigned>(*r);
  }
  if (const auto least = find(s, "min_cluster")) {
    const auto n = whole_number(least);
    if (!n || *n < 1 || *n > SIZE_MAX) return false;
    out.min_cluster = static_cast<std::size_t>(*n);
  }
  out.mean_radius = 0;
  out.contrast = 0;
  const auto scaled = find(s, "tolerance_scaled");
  if (scaled && *scaled != "true" && *scaled != "false") return false;
  out.scaled_tolerance = scaled && *scaled == "true";
  if (const auto mean_radius = find(s, "mean_radius")) {
    const auto m = whole_number(mean_radius);
    if (!m || *m > most_mean_radius) return false;
    out.mean_radius = static_cast<unsigned>(*m);
  }
  if (const auto contrast = find(s, "contrast")) {
    const auto k = whole_number(contrast);
    if (!k || *k > most_contrast) return false;
    out.contrast = static_cast<unsigned>(*k);
  }
  // Whether the clusters were listed: a summary's true or false (a pair
  // line's list is no setting).
  const auto regions = find(s, "regions");
  out.regions = regions && *regions == "true";
  return true;
}

namespace {

// Whether the line repeats its run's tolerance and gates, as a pair line
// of the run does: the same numbers, in any of JSON's ways to write them.
bool same_settings(const std::vector<member>& m, const run_gates& g) {
  run_gates line;
  if (!read_gates(m, g.ssim, line)) return false;
  const compare_settings &a = line.settings, &b = g.settings;
  const bool same_ratio = a.max_ratio.has_value() == b.max_ratio.has_value() &&
                          (!a.max_ratio || (a.max_ratio->digits == b.max_ratio->digits &&
                                            a.max_ratio->exponent == b.max_ratio->exponent));
  if (a.tolerance != b.tolerance || a.max_pixels != b.max_pixels || !same_ratio ||
      a.min_ssim != b.min_ssim || a.radius != b.radius || a.min_cluster != b.min_cluster ||
      a.mean_radius != b.mean_radius || a.contrast != b.contrast ||
      a.scaled_tolerance != b.scaled_tolerance)
    return false;
  const auto value = find(m, "ssim");  // a figure, but only of a run that took it
  return value && (g.ssim || *value == "null");
}

}  // namespace

line_check check_line(const std::vector<member>& m, verdict kind, const run_gates& g,
                      std::vector<member>& box, compare_result& r) {
  if (!same_settings(m, g)) return line_check::other_settings;
  if (kind != verdict::pass && kind != verdict::fail) {
    // Never compared: no reason and no figures.
    const auto reason = find(m, "reason"), width = find(m, "width");
    return reason && *reason == "null" && width && *width == "null" ? line_check::holds
                                                                    : line_check::other_verdict;
  }
  r = compare_result{};
  if (!fill_result(m, g.ssim, box, r)) return line_check::malformed;
  const std::string_view claimed = r.reason != nullptr ? r.reason : "";
  if (!r.headers_agree()) {
    const std::string_view cause = shapes_agree(r.expected, r.actual) ? "maxval" : "size";
    return kind == verdict::fail && claimed == cause ? line_check::holds
                                                     : line_check::other_verdict;
  }
  if (claimed == "size" || claimed == "maxval") return line_check::other_verdict;
  // The clusters counted, and listed, as its run counted and listed them.
  auto given = [&](const char* key) {
    const auto value = find(m, key);
    return value && *value != "null";
  };
  const compare_settings& s = g.settings;
  if (given("clusters") != (s.min_cluster > 1 || s.regions) || given("regions") != s.regions)
    return line_check::other_settings;
  judge(r, g.settings);
  const std::string_view judged = r.reason != nullptr ? r.reason : "";
  return r.pass == (kind == verdict::pass) && judged == claimed ? line_check::holds
                                                                : line_check::other_verdict;
}

bool read_run(std::string_view settings, const run_gates& gates, merged_run& run) {
  std::vector<member> s, box;
  if (!json_scanner(settings).object(s)) return false;
  const auto expected = find(s, "expected"), actual = find(s, "actual"), mask = find(s, "mask");
  if (!expected || !decode_string(*expected, run.expected) || !actual ||
      !decode_string(*actual, run.actual) || !mask)
    return false;
  run.mask.reset();
  if (*mask != "null" && !decode_string(*mask, run.mask.emplace())) return false;
  run.settings = gates.settings;
  const auto ignore = find(s, "ignore");
  if (!ignore || ignore->size() < 2 || ignore->front() != '[') return false;
  // The rectangles, each {"x":X,"y":Y,"width":W,"height":H}, between commas.
  std::string_view rest = ignore->substr(1, ignore->size() - 2);
  run.settings.ignore.clear();
  while (!rest.empty()) {
    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos || !json_scanner(rest.substr(0, close + 1)).object(box))
      return false;
    const auto x = signed_number(find(box, "x")), y = signed_number(find(box, "y"));
    const auto w = signed_number(find(box, "width")), h = signed_number(find(box, "height"));
    if (!x || !y || !w || !h || *w < 0 || *h < 0) return false;
    run.settings.ignore.push_back({*x, *y, *w, *h});
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ',') return false;
    if (!rest.empty()) rest.remove_prefix(1);
  }
  const auto regions = find(s, "regions");
  run.settings.regions = regions && *regions == "true";
  const auto style = find(s, "style"), ssim = find(s, "ssim");
  if (!style || !ssim) return false;
  if (*style == "\"abs\"")
    run.settings.style = diff_style::abs;
  else if (*style == "\"mask\"")
    run.settings.style = diff_style::mask;
  else if (*style == "\"overlay\"")
    run.settings.style = diff_style::overlay;
  else
    return false;
  if (*ssim == "null")
    run.settings.ssim.reset();
  else if (*ssim == "\"uniform\"")
    run.settings.ssim = ssim_window::uniform;
  else if (*ssim == "\"gaussian\"")
    run.settings.ssim = ssim_window::gaussian;
  else
    return false;
  return true;
}

json_line read_json_line(std::string_view line, std::string& path) {
  if (line.compare(0, summary_start.size(), summary_start) == 0) {
    std::vector<member> top;
    return json_scanner(line).object(top) && top.size() == 2 ? json_line::summary
                                                             : json_line::other;
  }
  // Kept from line to line, as a merge keeps its own: a file's lines are
  // read one after another.
  static thread_local line_reader reader;
  pair_line pair;
  if (!read_pair(line, reader, reading::place, false, pair)) return json_line::other;
  path = std::move(pair.path);
  return json_line::pair;
}
