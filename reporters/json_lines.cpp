#include "json_lines.h"

#include "json_writer.h"

namespace {

// Sets text to value where given, else to none; a string already there
// is reused, with its memory.
void assign(std::optional<std::string>& text, bool given, std::string_view value) {
  if (!given) {
    text.reset();
    return;
  }
  if (!text) text.emplace();
  text->assign(value);
}

}  // namespace

void json_lines_reporter::format(const pair_outcome& pair, std::string& out) const {
  if (!pair.line.empty()) {
    out.append(pair.line).push_back('\n');
    return;
  }
  static const char* const words[] = {nullptr, nullptr, "missing", "extra", "trouble"};
  // The thread's own names, their memory reused from pair to pair.
  thread_local json_pair names;
  names.expected.assign(pair.expected);
  names.actual.assign(pair.actual);
  names.verdict = words[static_cast<int>(pair.kind)];
  assign(names.path, header().mode != run_mode::pair, pair.path);
  assign(names.error, pair.kind == verdict::trouble, pair.details);
  names.updated = header().updating ? std::optional<bool>(pair.updated) : std::nullopt;
  append_json_result(out, names, pair.result, header().settings);
  out.push_back('\n');
}

std::string json_lines_reporter::summary_line(const run_totals& totals,
                                              std::optional<std::size_t> updated) const {
  return summary_json(totals.counts, header().shard, header().shards, header().settings_json,
                      updated);
}
