// The lines of a run by their old names, for the merge and pair mode,
// which do not yet tell their pairs through a reporter_set: each is made
// by the reporters' own code (text_lines.h, json_writer.h) or the
// verdict's (run_status).
#include "json_lines.h"
#include "json_writer.h"
#include "text_lines.h"
#include "tree.h"

void append_tree_text_line(std::string& out, verdict kind, std::string_view path,
                           std::string_view details) {
  append_text_line(out, kind, path, details);
}

std::string tree_settings_json(const tree_options& o) {
  return settings_json(o.expected_dir, o.actual_dir, o.mask, o.settings, o.diff_dir, o.diff_suffix);
}

std::string updated_line(const std::string& path) {
  std::string line;
  append_updated_line(line, path);
  return line;
}

std::string tree_summary_line(const verdict_counts& counts, bool json, unsigned shard,
                              unsigned shards, const std::string& settings,
                              std::optional<std::size_t> updated) {
  return json ? summary_json(counts, shard, shards, settings, updated)
              : text_summary_line(counts, updated);
}

int tree_status(const verdict_counts& counts, const verdict_counts& updated) {
  return run_status(counts, updated);
}
