#include "json_lines.h"

#include "json_writer.h"

json_lines_reporter::json_lines_reporter(std::FILE* out, std::string name)
    : out_(out), name_(std::move(name)) {}

error json_lines_reporter::begin(const run_header& header) {
  header_ = header;
  return {};
}

void json_lines_reporter::format(const pair_outcome& pair, std::string& out) const {
  if (!pair.line.empty()) {
    out.append(pair.line).push_back('\n');
    return;
  }
  static const char* const words[] = {nullptr, nullptr, "missing", "extra", "trouble"};
  json_pair names{std::string(pair.expected), std::string(pair.actual), std::nullopt,
                  words[static_cast<int>(pair.kind)], std::nullopt};
  if (header_.mode != run_mode::pair) names.path = std::string(pair.path);
  if (pair.kind == verdict::trouble) names.error = std::string(pair.details);
  if (header_.updating) names.updated = pair.updated;
  out += json_result(names, pair.result, header_.settings);
  out.push_back('\n');
}

error json_lines_reporter::add(verdict, std::string_view part) {
  std::fwrite(part.data(), 1, part.size(), out_);
  return {};
}

error json_lines_reporter::flush() {
  if (std::fflush(out_) != 0 || std::ferror(out_))
    return {error_kind::write, "Unable to write file", name_};
  return {};
}

error json_lines_reporter::finish(const run_totals& totals) {
  if (header_.mode != run_mode::pair) {
    const std::optional<std::size_t> updated =
        header_.updating ? std::optional(totals.replaced()) : std::nullopt;
    const std::string line =
        summary_json(totals.counts, header_.shard, header_.shards, header_.settings_json, updated);
    std::fprintf(out_, "%s\n", line.c_str());
  }
  return flush();
}
