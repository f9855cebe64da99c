/*
 * Turns each pair's outcome into a testcase element and puts them under a head that carries the
 * totals. As the head comes first but its counts may be known only at the end, add() either
 * collects the cases in testcases_ until finish() or, once announce() has written the head, sends
 * them on in pieces through unwritten_. begin() must come first, since it opens out_ and sets the
 * timestamp that the head uses.
 */
#include "junit.h"

#include <cstdio>
#include <ctime>

#include "escape.h"

namespace {

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// The test case's class: "graycmp", then the folders of its path, each
// after a dot, as Jenkins groups classes into packages.
void append_class_name(std::string& out, std::string_view path) {
  // For example, "a/b/c.pgm" gives "graycmp.a.b", and "c.pgm", with no folder, gives just
  // "graycmp".
  std::string name = "graycmp";
  const std::size_t last = path.rfind('/');
  if (last != std::string_view::npos) {
    name.push_back('.');
    for (std::size_t i = 0; i < last; ++i) name.push_back(path[i] == '/' ? '.' : path[i]);
  }
  append_xml(out, name);
}

std::string junit_head(const verdict_counts& counts, double seconds, const std::string& started) {
  std::size_t total = 0;
  for (const std::size_t n : counts) total += n;
  // Fail, missing and extra count as failures, trouble as an error: 5 passes, 1 fail, 1 missing
  // and 1 trouble give tests 8, failures 2 and errors 1.
  const std::size_t failures = counts[static_cast<int>(verdict::fail)] +
                               counts[static_cast<int>(verdict::missing)] +
                               counts[static_cast<int>(verdict::extra)];
  const std::size_t errors = counts[static_cast<int>(verdict::trouble)];
  const std::string figures = "tests=\"" + std::to_string(total) + "\" failures=\"" +
                              std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                              "\" skipped=\"0\" time=\"" + seconds_text(seconds) + "\"";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"graycmp\" " + figures +
         ">\n  <testsuite name=\"graycmp\" " + figures + " timestamp=\"" + started + "\">\n";
}

// Test cases are written to the file in pieces of this many bytes.
constexpr std::size_t junit_piece = std::size_t{1} << 18;

// The difference image, attached where the markup can hold its path, and
// named for the reader where it cannot.
void append_attachment(std::string& x, std::string_view diff) {
  if (attachable(diff)) {
    x += "      <system-out>[[ATTACHMENT|";
    append_markup(x, diff);
    x += "]]</system-out>\n";
  } else {
    x += "      <system-out>difference image: ";
    append_xml(x, diff);
    x += "</system-out>\n";
  }
}

}  // namespace

junit_reporter::junit_reporter(std::string file) : file_(std::move(file)) {}

error junit_reporter::begin(const run_header& header) {
  out_.emplace(file_);
  if (out_->failure()) return error(out_->failure()).named(file_);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Stays as the timestamp if the time cannot be converted to UTC.
  char stamp[32] = "1970-01-01T00:00:00";
  if (::gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  started_ = stamp;
  if (header.counts) announce(*header.counts, 0.0);
  return {};
}

void junit_reporter::announce(const verdict_counts& counts, double seconds) {
  announced_ = true;
  // add() appends a part before it checks the size, so the buffer can pass junit_piece; the extra
  // 4096 bytes let it do so by that much without growing.
  unwritten_.reserve(junit_piece + (std::size_t{1} << 12));
  const std::string head = junit_head(counts, seconds, started_);
  out_->write(head.data(), head.size());  // a failure is told at the end
}

void junit_reporter::format(const pair_outcome& pair, std::string& x) const {
  std::string scratch;
  const std::string_view message =
      pair.kind == verdict::pass
          ? std::string_view()
          : pair_message(pair.kind, pair.expected, pair.actual, pair.details, scratch);
  x += "    <testcase name=\"";
  append_xml(x, pair.path);
  x += "\" classname=\"";
  append_class_name(x, pair.path);
  x += "\" time=\"";
  x += seconds_text(pair.seconds);
  if (pair.kind == verdict::pass) {
    x += "\"/>\n";
    return;
  }
  const char* element = pair.kind == verdict::trouble ? "error" : "failure";
  x.append("\">\n      <").append(element).append(" type=\"").append(verdict_word(pair.kind));
  x.append("\" message=\"");
  // A position, not a pointer, marks the escaped message, since x may move in memory as it grows.
  const std::size_t from = x.size();  // escaped once, written twice
  append_xml(x, message);
  const std::size_t length = x.size() - from;
  x.append("\">");
  x.append(x, from, length);
  x.append("</").append(element).append(">\n");
  if (!pair.diff.empty()) append_attachment(x, pair.diff);
  x += "    </testcase>\n";
}

error junit_reporter::add(verdict, std::string_view part) {
  // Until the head is written the cases cannot go to the file, as the counts must precede them.
  if (!announced_) {
    testcases_.append(part);
    return {};
  }
  unwritten_ += part;
  if (unwritten_.size() >= junit_piece) {
    out_->write(unwritten_.data(), unwritten_.size());  // a failure is told at the end
    unwritten_.clear();
  }
  return {};
}

error junit_reporter::finish(const run_totals& totals) {
  static const std::string tail = "  </testsuite>\n</testsuites>\n";
  output_file& out = *out_;
  const std::string head = announced_ ? "" : junit_head(totals.counts, totals.seconds, started_);
  // With the head already out, only the last piece, shorter than junit_piece, is left to write;
  // otherwise the head goes out and then the collected cases.
  const bool written = announced_ ? out.write(unwritten_.data(), unwritten_.size())
                                  : out.write(head.data(), head.size()) && testcases_.copy_to(out);
  // The tests stop at the first failure, so commit() is reached only when every write here has
  // succeeded. The general message serves where out itself records no failure.
  if (!written || !out.write(tail.data(), tail.size()) || !out.commit())
    return error(out.failure() ? out.failure() : error(error_kind::write, "Unable to write file"))
        .named(file_);
  return {};
}
