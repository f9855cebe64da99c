/*
 * Writes comparison results, run settings and run totals as compact JSON, with no blanks between
 * tokens. A result is appended to the caller's string by a chain of helpers that share one
 * json_object, each adding its group of members in a fixed order. Figures that do not exist are
 * mostly written as null rather than left out, so a reader finds the same keys in most lines. The
 * settings text is built separately and handed to summary_json, which embeds it as it stands.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "escape.h"
#include "ratio.h"

std::string json_string(const std::string& text) {
  std::string out = "\"";
  append_json_string(out, text);
  return out + "\"";
}

std::string json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, and it
// does not depend on the locale.
void append_json_number(std::string& out, double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error == std::errc())
    out.append(text, end);
  else
    out += "null";
}

namespace {

// The members of an object being written, each after a comma: the object
// is opened with its first member already.
// Each piece is appended in place: a tree's lines are made a pair at a
// time on every worker, and a string made and copied for each piece had
// been most of what a small pair cost in our own code.
struct json_object {
  std::string& out;

  // ,"name": in one append.
  template <std::size_t n>
  void key(const char (&name)[n]) {
    // n counts the literal's '\0', whose place the closing quote takes: for "ssim" n is 5 and the
    // piece ,"ssim": has 8 bytes, n + 3. The name is not escaped, so it must need no escaping.
    char text[n + 3] = {',', '"'};
    std::memcpy(text + 2, name, n - 1);
    text[n + 1] = '"';
    text[n + 2] = ':';
    out.append(text, n + 3);
  }
  template <typename integral>
  void number(integral value) {
    // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot run
    // out of room and its error is not looked at.
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
  }
  template <std::size_t n>
  void integer(const char (&name)[n], std::uint64_t value) {
    key(name);
    number(value);
  }
  template <std::size_t n>
  void null(const char (&name)[n]) {
    key(name);
    out += "null";
  }
  // For names known only at run time, as in a loop over a list, where key cannot take the length
  // from the type.
  void null_named(const char* name) { out.append(",\"").append(name).append("\":null"); }
  void string(std::string_view text) {
    out += '"';
    append_json_string(out, text);
    out += '"';
  }
  void real(double value) { append_json_number(out, value); }
  // {"x":X,"y":Y, left open for a box's "width" and "height".
  template <typename integral>
  void point(integral x, integral y) {
    out += "{\"x\":";
    number(x);
    out += ",\"y\":";
    number(y);
  }
  template <typename integral>
  void box(integral left, integral top, integral right, integral bottom) {
    point(left, top);
    out += ",\"width\":";
    number(right - left + 1);
    out += ",\"height\":";
    number(bottom - top + 1);
  }
};

// The names, the verdict and why, and the expected image's header.
void write_names(json_object& o, const json_pair& names, const compare_result* r) {
  std::string& out = o.out;
  o.key("expected");
  o.string(names.expected);
  o.key("actual");
  o.string(names.actual);
  o.key("verdict");
  // A null r is allowed only when names.verdict is given, because otherwise the verdict is read
  // from r.
  const char* verdict = names.verdict != nullptr ? names.verdict : r->pass ? "pass" : "fail";
  o.string(verdict);
  if (names.error) {
    o.key("error");
    o.string(*names.error);
  }
  o.key("reason");
  if (r != nullptr && r->reason != nullptr)
    o.string(r->reason);
  else
    out += "null";
  if (r != nullptr) {
    o.integer("width", static_cast<std::uint64_t>(r->expected.width));
    o.integer("height", static_cast<std::uint64_t>(r->expected.height));
    o.integer("maxval", static_cast<std::uint64_t>(r->expected.maxval));
  } else {
    o.null("width");
    o.null("height");
    o.null("maxval");
  }
}

// The figures of a pair whose headers agree (measured); the actual image's
// header where they do not; null figures where there are none.
void write_figures(json_object& o, const compare_result* r, bool measured) {
  std::string& out = o.out;
  if (r != nullptr && !measured) {
    o.integer("actual_width", static_cast<std::uint64_t>(r->actual.width));
    o.integer("actual_height", static_cast<std::uint64_t>(r->actual.height));
    o.integer("actual_maxval", static_cast<std::uint64_t>(r->actual.maxval));
  }
  if (!measured) {
    // The keys are written all the same, each with null, in the order in which the measured branch
    // below writes them.
    for (const char* name : {"compared", "differing", "ratio", "max_difference",
                             "mean_absolute_error", "rmse", "psnr", "bounds", "first"})
      o.null_named(name);
    return;
  }
  o.integer("compared", r->compared);
  o.integer("differing", r->differing);
  o.key("ratio");
  out += ratio_figure(r->differing, r->compared);
  o.integer("max_difference", r->max_difference);
  const double n = static_cast<double>(r->compared);
  // No compared samples would mean 0 / 0, so the means are set to 0 instead. With 4 samples, a sum
  // of 6 and a sum of squares of 20, the mean absolute error is 1.5, the mse 5 and the rmse about
  // 2.236.
  const double mse = r->compared == 0 ? 0.0 : static_cast<double>(r->sum_squares) / n;
  o.key("mean_absolute_error");
  o.real(r->compared == 0 ? 0.0 : static_cast<double>(r->sum) / n);
  o.key("rmse");
  o.real(std::sqrt(mse));
  o.key("psnr");
  const double peak = static_cast<double>(r->expected.maxval);
  // Without any error the PSNR is infinite, which JSON has no number for. With a peak of 255 and
  // an mse of 5 it is 10 * log10(65025 / 5), about 41.14.
  if (mse == 0)
    out += "null";
  else
    o.real(10.0 * std::log10(peak * peak / mse));
  o.key("bounds");
  // With no differing sample there is no box and no first point, so their fields in r are not
  // read.
  if (r->differing == 0) {
    out += "null";
  } else {
    o.box(r->left, r->top, r->right, r->bottom);
    out += '}';
  }
  o.key("first");
  if (r->differing == 0) {
    out += "null";
  } else {
    o.point(r->first_x, r->first_y);
    out += '}';
  }
}

// The tolerance and the gates, with the SSIM beside its bound.
void write_gates(json_object& o, const compare_result* r, bool measured,
                 const compare_settings& settings) {
  std::string& out = o.out;
  o.integer("tolerance", static_cast<std::uint64_t>(settings.tolerance));
  if (settings.max_pixels)
    o.integer("max_pixels", *settings.max_pixels);
  else
    o.null("max_pixels");
  o.key("max_ratio");
  out += settings.max_ratio ? ratio_text(*settings.max_ratio) : "null";
  o.key("ssim");
  // measured implies that r is not null, so it has to be tested before r is used; the other
  // helpers rely on the same order.
  if (measured && r->ssim)
    o.real(*r->ssim);
  else
    out += "null";
  o.key("min_ssim");
  if (settings.min_ssim)
    o.real(*settings.min_ssim);
  else
    out += "null";
}

// The window and the clusters: the settings, how many differing samples
// were left out, how many clusters count and the first of them.
void write_sifting(json_object& o, const compare_result* r, bool measured,
                   const compare_settings& settings) {
  std::string& out = o.out;
  o.integer("radius", settings.radius);
  o.integer("min_cluster", settings.min_cluster);
  if (measured)
    o.integer("isolated", r->isolated);
  else
    o.null("isolated");
  if (measured && r->clusters)
    o.integer("clusters", *r->clusters);
  else
    o.null("clusters");
  o.key("regions");
  // null says that no list of regions exists, while a list without clusters is written as [].
  if (!measured || !r->regions) {
    out += "null";
    return;
  }
  out += '[';
  for (const cluster& c : *r->regions) {
    // The address tells the first element from the others, so a comma goes before each cluster but
    // the first.
    if (&c != r->regions->data()) out += ',';
    o.box(c.left, c.top, c.right, c.bottom);
    out += ",\"samples\":";
    o.number(c.samples);
    out += '}';
  }
  out += ']';
}

// The rules that refine the window test: their settings.
void write_refining(json_object& o, const compare_settings& settings) {
  o.integer("mean_radius", settings.mean_radius);
  o.integer("contrast", settings.contrast);
  o.key("tolerance_scaled");
  o.out += settings.scaled_tolerance ? "true" : "false";
}

}  // namespace

std::string json_result(const json_pair& names, const compare_result* r,
                        const compare_settings& settings) {
  std::string out;
  append_json_result(out, names, r, settings);
  return out;
}

// Adds to whatever out already holds, without clearing it and without a line end. The order of the
// helper calls is the order of the keys in the line, and json_scanner's key_layout gains from
// lines that keep one order.
void append_json_result(std::string& out, const json_pair& names, const compare_result* r,
                        const compare_settings& settings) {
  json_object o{out};
  // path, when present, comes before schema; either way the object is open with a member in it
  // before the first call of key, which begins with a comma.
  if (names.path) {
    out += "{\"path\":";
    o.string(*names.path);
    out += ",\"schema\":1";
  } else {
    out += "{\"schema\":1";
  }
  // The null test comes first, and the helpers take measured as proof that r can be read. Headers
  // that disagree leave r present but unmeasured, and the actual image's header is then written
  // too.
  const bool measured = r != nullptr && r->headers_agree();
  write_names(o, names, r);
  write_figures(o, r, measured);
  write_gates(o, r, measured, settings);
  write_sifting(o, r, measured, settings);
  write_refining(o, settings);
  // Unlike the figures, this member is left out altogether when it has no value, so false and
  // absent stay different.
  if (names.updated) out += *names.updated ? ",\"updated\":true" : ",\"updated\":false";
  out += '}';
}

std::string settings_json(const std::string& expected, const std::string& actual,
                          const std::optional<std::string>& mask, const compare_settings& s,
                          const std::optional<std::string>& diff_dir,
                          const std::string& diff_suffix) {
  // Gives a quoted, escaped string or a bare null, so a file named null cannot be mistaken for a
  // missing one.
  auto optional_string = [](const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
  };
  std::string out =
      "{\"expected\":" + json_string(expected) + ",\"actual\":" + json_string(actual) +
      ",\"mask\":" + optional_string(mask) + ",\"tolerance\":" + std::to_string(s.tolerance) +
      ",\"max_pixels\":" + (s.max_pixels ? std::to_string(*s.max_pixels) : "null") +
      ",\"max_ratio\":" + (s.max_ratio ? ratio_text(*s.max_ratio) : "null") + ",\"ignore\":[";
  for (std::size_t i = 0; i < s.ignore.size(); ++i) {
    const rectangle& r = s.ignore[i];
    out += (i == 0 ? "{\"x\":" : ",{\"x\":") + std::to_string(r.x) +
           ",\"y\":" + std::to_string(r.y) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + "}";
  }
  // Indexed by the numeric value of s.style, so the order here must follow that of the
  // enumeration, and a new style needs its name added.
  static const char* const styles[] = {"abs", "mask", "overlay"};
  // The first character of the suffix is dropped, so ".pgm" is written as "pgm"; an empty suffix
  // is written as "same".
  out += std::string("],\"style\":\"") + styles[static_cast<int>(s.style)] +
         "\",\"diff_dir\":" + optional_string(diff_dir) + ",\"diff_format\":\"" +
         (diff_suffix.empty() ? std::string("same") : diff_suffix.substr(1)) + "\"";
  out += std::string(",\"ssim\":") + (!s.ssim                           ? "null"
                                      : *s.ssim == ssim_window::uniform ? "\"uniform\""
                                                                        : "\"gaussian\"");
  out += ",\"min_ssim\":" + (s.min_ssim ? json_number(*s.min_ssim) : std::string("null"));
  out += ",\"radius\":" + std::to_string(s.radius) +
         ",\"min_cluster\":" + std::to_string(s.min_cluster) +
         ",\"regions\":" + (s.regions ? "true" : "false") +
         ",\"mean_radius\":" + std::to_string(s.mean_radius) +
         ",\"contrast\":" + std::to_string(s.contrast) +
         ",\"tolerance_scaled\":" + (s.scaled_tolerance ? "true" : "false") + "}";
  return out;
}

// settings must already be a complete JSON value, such as settings_json returns, since it is
// inserted without quoting or escaping.
std::string summary_json(const verdict_counts& counts, unsigned shard, unsigned shards,
                         const std::string& settings, std::optional<std::size_t> updated) {
  // The names are bound by position, so they must follow the order of the members in
  // verdict_counts.
  const auto [passed, failed, missing, extra, trouble] = counts;
  const std::size_t total = passed + failed + missing + extra + trouble;
  // Zero shards means the run was not split and gives a bare null. Otherwise the quotes are part
  // of the text: shard 2 of 5 becomes "2/5", which the format below inserts with a plain %s.
  const std::string shard_text =
      shards != 0 ? "\"" + std::to_string(shard) + "/" + std::to_string(shards) + "\"" : "null";
  // Only the fixed text, six counts and the shard go through this buffer, and their lengths are
  // bounded. The settings hold paths of any length, so they are joined on afterwards as a string.
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"schema\":1,\"summary\":{\"pairs\":%zu,\"passed\":%zu,\"failed\":%zu,"
                "\"missing\":%zu,\"extra\":%zu,\"trouble\":%zu,\"shard\":%s,\"settings\":",
                total, passed, failed, missing, extra, trouble, shard_text.c_str());
  // updated lands inside the summary object, after settings; the two braces then close the summary
  // and the line's object.
  return line + settings + (updated ? ",\"updated\":" + std::to_string(*updated) : "") + "}}";
}
