#include "json_lines.h"

#include "json_writer.h"

void json_lines_reporter::format(const pair_outcome& pair, std::string& out) const {
  if (!pair.line.empty()) {
    out.append(pair.line).push_back('\n');
    return;
  }
  static const char* const words[] = {nullptr, nullptr, "missing", "extra", "trouble"};
  json_pair names{std::string(pair.expected), std::string(pair.actual), std::nullopt,
                  words[static_cast<int>(pair.kind)], std::nullopt};
  if (header().mode != run_mode::pair) names.path = std::string(pair.path);
  if (pair.kind == verdict::trouble) names.error = std::string(pair.details);
  if (header().updating) names.updated = pair.updated;
  out += json_result(names, pair.result, header().settings);
  out.push_back('\n');
}

std::string json_lines_reporter::summary_line(const run_totals& totals,
                                              std::optional<std::size_t> updated) const {
  return summary_json(totals.counts, header().shard, header().shards, header().settings_json,
                      updated);
}
