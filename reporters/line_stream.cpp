/*
 * Writes each pair's text to a C stream and leaves failures to the stream's error flag: add()
 * returns success, and flush() reports what went wrong before it.
 */
#include "line_stream.h"

#include <utility>

line_stream_reporter::line_stream_reporter(std::FILE* out, std::string name)
    : out_(out), name_(std::move(name)) {}

error line_stream_reporter::begin(const run_header& header) {
  header_ = header;
  return {};
}

error line_stream_reporter::add(verdict, std::string_view part) {
  if (!part.empty()) std::fwrite(part.data(), 1, part.size(), out_);  // ferror() tells at flush()
  return {};
}

error line_stream_reporter::flush() {
  // fflush() can succeed after an earlier write failed, so the flag is checked too.
  if (std::fflush(out_) != 0 || std::ferror(out_))
    return {error_kind::write, "Unable to write file", name_};
  return {};
}

error line_stream_reporter::finish(const run_totals& totals) {
  if (header_.mode != run_mode::pair) {
    // Empty when the run does not update, which is distinct from a count of 0.
    const std::optional<std::size_t> updated =
        header_.updating ? std::optional(totals.replaced()) : std::nullopt;
    const std::string line = summary_line(totals, updated);
    std::fprintf(out_, "%s\n", line.c_str());
  }
  return flush();
}
