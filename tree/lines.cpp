#include <cstdio>

#include "fail.h"
#include "tree.h"

std::string tree_text_line(verdict kind, const std::string& path, const std::string& details) {
  std::string line;
  append_tree_text_line(line, kind, path, details);
  return line;
}

void append_tree_text_line(std::string& out, verdict kind, std::string_view path,
                           std::string_view details) {
  out += verdict_word(kind);
  out += ' ';
  append_escaped_controls(out, path);
  if (kind != verdict::fail && kind != verdict::trouble) return;
  out += ": ";
  append_escaped_controls(out, details);
}

std::string tree_settings_json(const tree_options& o) {
  const compare_settings& s = o.settings;
  auto optional_string = [](const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
  };
  std::string out =
      "{\"expected\":" + json_string(o.expected_dir) + ",\"actual\":" + json_string(o.actual_dir) +
      ",\"mask\":" + optional_string(o.mask) + ",\"tolerance\":" + std::to_string(s.tolerance) +
      ",\"max_pixels\":" + (s.max_pixels ? std::to_string(*s.max_pixels) : "null") +
      ",\"max_ratio\":" + (s.max_ratio ? ratio_text(*s.max_ratio) : "null") + ",\"ignore\":[";
  for (std::size_t i = 0; i < s.ignore.size(); ++i) {
    const rectangle& r = s.ignore[i];
    out += (i == 0 ? "{\"x\":" : ",{\"x\":") + std::to_string(r.x) +
           ",\"y\":" + std::to_string(r.y) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + "}";
  }
  static const char* const styles[] = {"abs", "mask", "overlay"};
  out += std::string("],\"style\":\"") + styles[static_cast<int>(s.style)] +
         "\",\"diff_dir\":" + optional_string(o.diff_dir) + ",\"diff_format\":\"" +
         (o.diff_suffix.empty() ? std::string("same") : o.diff_suffix.substr(1)) + "\"";
  out += std::string(",\"ssim\":") + (!s.ssim                           ? "null"
                                      : *s.ssim == ssim_window::uniform ? "\"uniform\""
                                                                        : "\"gaussian\"");
  out += ",\"min_ssim\":" + (s.min_ssim ? json_number(*s.min_ssim) : std::string("null")) + "}";
  return out;
}

std::string updated_line(const std::string& path) {
  std::string line = "updated ";
  append_escaped_controls(line, path);
  return line;
}

std::string tree_summary_line(const verdict_counts& counts, bool json, unsigned shard,
                              unsigned shards, const std::string& settings,
                              std::optional<std::size_t> updated) {
  const auto [passed, failed, missing, extra, trouble] = counts;
  const std::size_t total = passed + failed + missing + extra + trouble;
  char line[512];
  if (json) {
    const std::string shard_text =
        shards != 0 ? "\"" + std::to_string(shard) + "/" + std::to_string(shards) + "\"" : "null";
    std::snprintf(line, sizeof line,
                  "{\"schema\":1,\"summary\":{\"pairs\":%zu,\"passed\":%zu,\"failed\":%zu,"
                  "\"missing\":%zu,\"extra\":%zu,\"trouble\":%zu,\"shard\":%s,\"settings\":",
                  total, passed, failed, missing, extra, trouble, shard_text.c_str());
    return line + settings + (updated ? ",\"updated\":" + std::to_string(*updated) : "") + "}}";
  }
  std::snprintf(line, sizeof line,
                "%zu pairs: %zu passed, %zu failed, %zu missing, %zu extra, %zu unreadable", total,
                passed, failed, missing, extra, trouble);
  return line + (updated ? ", " + std::to_string(*updated) + " updated" : "");
}

int tree_status(const verdict_counts& counts, const verdict_counts& updated) {
  auto left = [&](verdict kind) {
    return counts[static_cast<int>(kind)] - updated[static_cast<int>(kind)];
  };
  if (left(verdict::trouble) != 0) return status_trouble;
  return left(verdict::fail) + left(verdict::missing) + left(verdict::extra) != 0 ? status_differ
                                                                                  : status_ok;
}
