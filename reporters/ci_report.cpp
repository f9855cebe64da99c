#include "ci_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "escape.h"
#include "fail.h"
#include "spilled_text.h"

namespace {

// ---------------------------------------------------------------------------
// Escaping for each format

// Which bytes a format writes as they are: printable ASCII but for the
// characters it names.
struct plain_bytes {
  explicit plain_bytes(std::string_view special) {
    for (int c = 0x20; c < 0x7f; ++c)
      plain[c] = special.find(static_cast<char>(c)) == std::string_view::npos;
  }
  // Appends the run of such bytes from text[i], and returns where it ends:
  // names are mostly plain, and a byte at a time would cost the most.
  std::size_t append_run(std::string& out, const std::string& text, std::size_t i) const {
    std::size_t end = i;
    while (end < text.size() && plain[static_cast<unsigned char>(text[end])]) ++end;
    out.append(text, i, end - i);
    return end;
  }
  bool plain[256] = {};
};

bool xml_noncharacter(const std::string& text, std::size_t i, std::size_t n) {
  return n == 3 && static_cast<unsigned char>(text[i]) == 0xef &&
         static_cast<unsigned char>(text[i + 1]) == 0xbf &&
         static_cast<unsigned char>(text[i + 2]) >= 0xbe;
}

// Text for an XML attribute or element. XML 1.0 has no way at all to hold
// most control characters, nor U+FFFE and U+FFFF, nor bytes that are not
// UTF-8 in a UTF-8 document: those bytes are written as the visible \xNN,
// and so are those of unseen characters (unseen_length); a backslash is
// \\, so that a name holding "\xff" and one holding the byte 0xFF stay
// apart. TAB, LF and CR are character references, so that attribute
// values keep them; ">" is escaped everywhere, so "]]>" cannot occur.
void append_xml(std::string& out, const std::string& text) {
  static const plain_bytes plain("&<>\"\\");
  for (std::size_t i = 0; (i = plain.append_run(out, text, i)) < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    const std::size_t unseen = unseen_length(text, i);
    if (n == 0 || xml_noncharacter(text, i, n) || unseen != 0) {
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k)
        append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (const char* reference = markup_reference(static_cast<char>(c))) {
      out += reference;
      i += n;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          append_hex_escape(out, c);
        else
          out.append(text, i, n);
    }
    i += n;
  }
}

// Whether a difference image's path can stand in [[ATTACHMENT|PATH]] as
// it is: XML holds each of its characters, none of them a line end nor
// unseen (unseen_length: the link would show another name), and the "]]"
// that ends the markup is neither in it nor made with its end.
bool attachable(const std::string& path) {
  if (path.empty() || path.back() == ']' || path.find("]]") != std::string::npos) return false;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = utf8_length(path, i);
    const auto c = static_cast<unsigned char>(path[i]);
    if (n == 0 || c < 0x20 || c == 0x7f || xml_noncharacter(path, i, n) ||
        unseen_length(path, i) != 0)
      return false;
    i += n;
  }
  return true;
}

// GitHub's escaping of a workflow command's message, and of a property
// value, which also may not hold the separators. The runner decodes only
// %25, %0D, %0A, %3A and %2C, and shows anything else as it is: the
// title and the message are first escaped as text lines escape names
// (escape_controls), so that ESC and the unseen characters never reach
// the log raw. The file keeps line ends (as %0D and %0A) and backslashes,
// so that GitHub finds the file; its other control bytes and unseen
// characters are \ooo all the same.
void append_github(std::string& out, const std::string& text, bool property) {
  for (const char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case ':':
        out += property ? "%3A" : ":";
        break;
      case ',':
        out += property ? "%2C" : ",";
        break;
      default:
        out.push_back(c);
    }
  }
}

void append_github_text(std::string& out, const std::string& text, bool property) {
  append_github(out, escape_controls(text), property);
}

void append_github_file(std::string& out, const std::string& path) {
  std::string shown;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const std::size_t unseen = unseen_length(path, i);
    if (c == '\\' || c == '\r' || c == '\n' || ((c >= 0x20 && c != 0x7f) && unseen == 0)) {
      shown.push_back(path[i]);
      continue;
    }
    const std::size_t n = unseen != 0 ? unseen : 1;
    shown += escape_controls(path.substr(i, n));
    i += n - 1;
  }
  append_github(out, shown, true);
}

// Text in a Markdown table cell, shown as it is: punctuation that GitHub's
// Markdown would read as markup (emphasis, links, HTML, math, emoji, the
// cell's "|") is escaped with a backslash; what a cell cannot hold (line
// ends, control bytes, bytes that are not UTF-8) and the unseen
// characters are written as \xNN, and a backslash shows as \\, so that
// "\xff" written and the byte 0xFF show apart.
void append_markdown(std::string& out, const std::string& text) {
  static const std::string_view markup = "\\`*_[]<>#|~&$:@";
  static const plain_bytes plain(markup);
  for (std::size_t i = 0; (i = plain.append_run(out, text, i)) < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    const std::size_t unseen = unseen_length(text, i);
    if (n == 0 || c < 0x20 || c == 0x7f || unseen != 0) {
      for (std::size_t k = 0; k < (unseen != 0 ? unseen : 1); ++k)
        append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += unseen != 0 ? unseen : 1;
      continue;
    }
    if (c == '\\') {
      out += "\\\\\\\\";  // shown as two
      ++i;
      continue;
    }
    if (markup.find(static_cast<char>(c)) != std::string_view::npos) out.push_back('\\');
    out.append(text, i, n);
    i += n;
  }
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// The test case's class: "graycmp", then the folders of its path, each
// after a dot, as Jenkins groups classes into packages.
std::string class_name(const std::string& path) {
  std::string name = "graycmp";
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return name;
  name.push_back('.');
  for (std::size_t i = 0; i < last; ++i) name.push_back(path[i] == '/' ? '.' : path[i]);
  return name;
}

// GitHub shows at most this many error annotations a step and drops the
// rest without a word; the rest are counted in one notice instead.
constexpr std::size_t github_errors = 10;

// GitHub refuses a step summary of more than 1 MiB.
constexpr std::size_t summary_limit = std::size_t{1} << 20;
// Room kept for the counts above the pairs and the line below them.
constexpr std::size_t summary_frame = 1024;

// The room left for the rows in the summary's file open at fd: 1 MiB
// less what it holds and the frame; nothing when not even the frame fits.
// A FIFO or a terminal holds nothing.
std::optional<std::size_t> summary_room(const file_descriptor& fd) {
  struct stat info {};
  const std::size_t held = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)
                               ? static_cast<std::size_t>(info.st_size)
                               : 0;
  if (held > summary_limit - summary_frame) return std::nullopt;
  return summary_limit - summary_frame - held;
}

// Appends text to the file open at fd in one write (O_APPEND, as each step
// appends to $GITHUB_STEP_SUMMARY), never cutting what is there. A write
// that fails part way is taken back when nothing was appended after it.
void append_to_file(const file_descriptor& fd, const std::string& path, const std::string& text) {
  struct stat before {};
  const bool sized = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      struct stat after {};
      if (sized && done > 0 && ::fstat(fd.get(), &after) == 0 &&
          after.st_size == before.st_size + static_cast<off_t>(done) &&
          ::ftruncate(fd.get(), before.st_size) != 0) {
        // Reported all the same.
      }
      fail("Unable to write file", path);
    }
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

void append_url_path(std::string& out, const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

pair_report make_pair_report(verdict kind, const std::string& path, const std::string& expected,
                             const std::string& actual, const std::string& details) {
  pair_report report;
  make_pair_report(report, kind, path, expected, actual, details);
  return report;
}

void make_pair_report(pair_report& report, verdict kind, const std::string& path,
                      const std::string& expected, const std::string& actual,
                      const std::string& details) {
  report.kind = kind;
  report.path = path;
  report.file = kind == verdict::extra ? actual : expected;
  if (kind == verdict::pass)
    report.message.clear();
  else
    pair_message(report.message, kind, expected, actual, details);
  report.diff.clear();
  report.seconds = 0;
}

struct ci_reports::state {
  report_options options;
  std::FILE* console = nullptr;
  std::optional<output_file> junit;
  file_descriptor summary;
  spilled_text testcases;
  // With the counts announced: the test cases not yet written after the
  // head, which is.
  bool announced = false;
  std::string unwritten;
  std::string started;  // the JUnit timestamp
  std::size_t annotated = 0, not_annotated = 0;
  std::string rows;                      // the summary's pairs that do not pass
  std::optional<std::size_t> rows_room;  // how many bytes of them fit in the file
  std::size_t left_out = 0;
};

ci_reports::ci_reports(const report_options& options, std::FILE* console)
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.options = options;
  s.console = console;
  if (options.junit) {
    s.junit.emplace(*options.junit);
    if (!s.junit->error().empty()) fail(s.junit->error(), *options.junit);
  }
  if (options.summary) {
    // Room for all the rows at once: grown a doubling at a time, each
    // larger copy had been new pages for the kernel to hand out.
    s.rows.reserve(summary_limit);
    // Without blocking: a FIFO that nothing reads is refused at once
    // rather than waiting for a reader that may never come.
    s.summary = file_descriptor(::open(
        options.summary->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    if (s.summary.get() < 0 && errno == ENXIO) fail("No process reads the FIFO", *options.summary);
    if (s.summary.get() < 0) fail("Unable to open file", *options.summary);
    // Its one write waits for the reader as any write does.
    const int flags = ::fcntl(s.summary.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s.summary.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      fail("Unable to open file", *options.summary);
    // The limit is the file's: what earlier steps wrote counts.
    s.rows_room = summary_room(s.summary);
    if (!s.rows_room) fail("Summary file holds 1 MiB already", *options.summary);
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "1970-01-01T00:00:00";
  if (::gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  s.started = stamp;
}

ci_reports::~ci_reports() = default;

formatted_pair ci_reports::format(const pair_report& pair) const {
  formatted_pair out;
  format(pair, out);
  return out;
}

void ci_reports::format(const pair_report& pair, formatted_pair& out) const {
  const report_options& options = state_->options;
  out.kind = pair.kind;
  out.junit.clear();
  out.github.clear();
  out.summary.clear();
  const bool passed = pair.kind == verdict::pass;
  if (options.junit) {
    std::string& x = out.junit;
    x.reserve(160 + 2 * pair.path.size() + 2 * pair.message.size() + pair.diff.size());
    x += "    <testcase name=\"";
    append_xml(x, pair.path);
    x += "\" classname=\"";
    append_xml(x, class_name(pair.path));
    x += "\" time=\"";
    x += seconds_text(pair.seconds);
    if (passed) {
      x += "\"/>\n";
    } else {
      const char* element = pair.kind == verdict::trouble ? "error" : "failure";
      x.append("\">\n      <").append(element).append(" type=\"").append(verdict_word(pair.kind));
      x.append("\" message=\"");
      const std::size_t message = x.size();  // escaped once, written twice
      append_xml(x, pair.message);
      const std::size_t length = x.size() - message;
      x.append("\">");
      x.append(x, message, length);
      x.append("</").append(element).append(">\n");
      if (!pair.diff.empty()) {
        // A path the markup cannot hold is named for the reader instead.
        if (attachable(pair.diff)) {
          x += "      <system-out>[[ATTACHMENT|";
          append_markup(x, pair.diff);
          x += "]]</system-out>\n";
        } else {
          x += "      <system-out>difference image: ";
          append_xml(x, pair.diff);
          x += "</system-out>\n";
        }
      }
      x += "    </testcase>\n";
    }
  }
  if (passed) return;
  if (options.github) {
    std::string& line = out.github;
    line = "::error file=";
    append_github_file(line, pair.file);
    line += ",title=";
    append_github_text(line, std::string(verdict_word(pair.kind)) + " " + pair.path, true);
    line += "::";
    append_github_text(line, pair.message, false);
    line += "\n";
  }
  if (options.summary) {
    std::string& row = out.summary;
    row = "| ";
    append_markdown(row, pair.path);
    row.append(" | ").append(verdict_word(pair.kind)).append(" | ");
    append_markdown(row, pair.message);
    if (!pair.diff.empty()) {
      row += " [difference](";
      append_url_path(row, pair.diff);
      row += ")";
    }
    row += " |\n";
  }
}

namespace {

std::string junit_head(const verdict_counts& counts, double seconds, const std::string& started) {
  std::size_t total = 0;
  for (const std::size_t n : counts) total += n;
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

// Test cases are written to the JUnit file in pieces of this many bytes.
constexpr std::size_t junit_piece = std::size_t{1} << 18;

}  // namespace

void ci_reports::announce(const verdict_counts& counts, double seconds) {
  state& s = *state_;
  if (!s.options.junit) return;
  s.announced = true;
  s.unwritten.reserve(junit_piece + (std::size_t{1} << 12));
  const std::string head = junit_head(counts, seconds, s.started);
  s.junit->write(head.data(), head.size());  // a failure is told at the end
}

void ci_reports::add(const formatted_pair& pair) {
  state& s = *state_;
  if (s.options.junit && s.announced) {
    s.unwritten += pair.junit;
    if (s.unwritten.size() >= junit_piece) {
      s.junit->write(s.unwritten.data(), s.unwritten.size());
      s.unwritten.clear();
    }
  } else if (s.options.junit) {
    s.testcases.append(pair.junit);
  }
  if (pair.kind == verdict::pass) return;
  if (s.options.github) {
    if (s.annotated < github_errors) {
      ++s.annotated;
      std::fputs(pair.github.c_str(), s.console);
      std::fflush(s.console);
    } else {
      ++s.not_annotated;
    }
  }
  if (s.options.summary) {
    if (s.left_out == 0 && s.rows.size() + pair.summary.size() <= *s.rows_room)
      s.rows += pair.summary;
    else
      ++s.left_out;
  }
}

void ci_reports::finish(const verdict_counts& counts, double seconds) {
  state& s = *state_;
  std::size_t total = 0;
  for (const std::size_t n : counts) total += n;
  if (s.options.github && s.not_annotated > 0) {
    std::fprintf(s.console,
                 "::notice title=graycmp::%zu more pairs do not pass (GitHub shows the first %zu "
                 "errors of a step)\n",
                 s.not_annotated, github_errors);
    std::fflush(s.console);
  }
  if (s.options.junit) {
    static const std::string tail = "  </testsuite>\n</testsuites>\n";
    output_file& out = *s.junit;
    const std::string head = s.announced ? "" : junit_head(counts, seconds, s.started);
    const bool written = s.announced
                             ? out.write(s.unwritten.data(), s.unwritten.size())
                             : out.write(head.data(), head.size()) && s.testcases.copy_to(out);
    if (!written || !out.write(tail.data(), tail.size()) || !out.commit())
      fail(out.error().empty() ? "Unable to write file" : out.error(), *s.options.junit);
  }
  if (s.options.summary) {
    std::string text =
        "### graycmp\n\n"
        "| pairs | passed | failed | missing | extra | trouble |\n"
        "| ---: | ---: | ---: | ---: | ---: | ---: |\n|";
    text += " " + std::to_string(total) + " |";
    for (const std::size_t n : counts) text += " " + std::to_string(n) + " |";
    text += "\n";
    // Others may have appended to the file meanwhile: the rows that no
    // longer fit are left out, a whole row at a time, and with no room
    // left even for the counts nothing is appended.
    const std::optional<std::size_t> left = summary_room(s.summary);
    if (!left) fail("Summary file holds 1 MiB already", *s.options.summary);
    const std::size_t room = *left;
    while (s.rows.size() > room) {
      const std::size_t cut = s.rows.rfind('\n', s.rows.size() - 2);
      s.rows.resize(cut == std::string::npos ? 0 : cut + 1);
      ++s.left_out;
    }
    if (!s.rows.empty()) text += "\n| pair | verdict | what |\n| --- | --- | --- |\n";
    // The head goes before the rows in their own room, which holds the
    // frame too: copied into a new string, the megabyte of rows had been
    // new pages twice over.
    s.rows.insert(0, text);
    if (s.left_out > 0)
      s.rows += "\n" + std::to_string(s.left_out) +
                " more pairs that do not pass are left out: a step summary holds at most 1 MiB.\n";
    append_to_file(s.summary, *s.options.summary, s.rows);
  }
}
