#include "merge.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "compare.h"
#include "descriptor.h"
#include "fail.h"
#include "temporaries.h"
#include "tree.h"

namespace {

// ---------------------------------------------------------------------------
// The JSON of one line: a flat view of an object's members, each value as
// its text in the line, checked against the JSON grammar on the way.

struct member {
  std::string_view key;    // as written, without the quotes
  std::string_view value;  // as written: "...", a number, {...}, [...], true, false, null
};

// The keys of the pair line read last, each written "key": as graycmp
// writes them. Its lines repeat their keys in one order, so the next line's
// key at each place is most likely the same: seen whole, it is passed over
// in one comparison instead of being scanned a byte at a time. Any other
// key is scanned in full, and takes that place from then on.
using key_layout = std::vector<std::string>;

// The bytes that stand for themselves in a JSON string: all but the quote,
// the backslash and the control characters.
constexpr std::array<bool, 256> plain_in_string = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

class json_scanner {
 public:
  explicit json_scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The members of the object that is the whole text; false when it is not
  // one. layout, when given, is the keys expected, updated to those found.
  bool object(std::vector<member>& members, key_layout* layout = nullptr) {
    members.clear();
    blank();
    if (!take('{')) return false;
    blank();
    if (take('}')) return at_end();
    do {
      blank();
      std::string_view name;
      if (!key(members.size(), layout, name)) return false;
      blank();
      const char* value = p_;
      if (!skip_value(0)) return false;
      members.push_back({name, std::string_view(value, static_cast<std::size_t>(p_ - value))});
      blank();
    } while (take(','));
    return take('}') && at_end();
  }

 private:
  // The key of member i and its colon.
  bool key(std::size_t i, key_layout* layout, std::string_view& name) {
    if (layout != nullptr && i < layout->size()) {
      const std::string& known = (*layout)[i];
      if (!known.empty() && starts_with(known)) {
        name = std::string_view(p_ + 1, known.size() - 3);
        p_ += known.size();
        return true;
      }
    }
    const char* from = p_;
    if (!string()) return false;
    name = std::string_view(from + 1, static_cast<std::size_t>(p_ - from - 2));
    blank();
    if (!take(':')) return false;
    if (layout != nullptr) {
      if (layout->size() <= i) layout->resize(i + 1);
      // Only the compact form, "key": with nothing between, is looked for.
      const auto length = static_cast<std::size_t>(p_ - from);
      std::string& known = (*layout)[i];
      known.clear();
      if (length == name.size() + 3) known.assign(from, length);
    }
    return true;
  }

  // Whether the text from p_ begins with the bytes of known, compared 8 at
  // a time: a key is too short for a call to memcmp to pay.
  bool starts_with(const std::string& known) const {
    const std::size_t n = known.size();
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    if (n < 8) return std::equal(known.begin(), known.end(), p_);
    auto word = [](const char* at) {
      std::uint64_t w;
      std::memcpy(&w, at, sizeof w);
      return w;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(p_ + i) != word(known.data() + i)) return false;
    return word(p_ + n - 8) == word(known.data() + n - 8);  // the last 8, overlapping
  }

  bool at_end() {
    blank();
    return p_ == end_;
  }
  void blank() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;  // as graycmp writes it
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool string() {
    if (!take('"')) return false;
    for (;;) {
      while (p_ < end_ && plain_in_string[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character, or a cut escape
      const char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p_)
          if (p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
  }
  bool digits() {
    const char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }
  bool number() {
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  template <std::size_t size>
  bool word(const char (&w)[size]) {
    constexpr std::size_t n = size - 1;  // without its '\0'
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool skip_value(int depth) {
    if (p_ == end_ || depth > 16) return false;
    switch (*p_) {
      case '"':
        return string();
      case '{':
      case '[':
        return skip_container(depth);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  // An object or array, kept out of skip_value so that the scalars, most
  // values, take no call.
  bool skip_container(int depth) {
    const char close = *p_ == '{' ? '}' : ']';
    ++p_;
    blank();
    if (take(close)) return true;
    do {
      blank();
      if (close == '}') {
        if (!string()) return false;
        blank();
        if (!take(':')) return false;
        blank();
      }
      if (!skip_value(depth + 1)) return false;
      blank();
    } while (take(','));
    return take(close);
  }

  const char* p_;
  const char* end_;
};

// The value of the first member named key. The lengths and first bytes
// are compared before the rest: most keys differ there already, and a
// call to memcmp for every member had been a twentieth of a merge.
std::optional<std::string_view> find(const std::vector<member>& members, std::string_view key) {
  for (const member& m : members)
    if (m.key.size() == key.size() && (key.empty() || m.key[0] == key[0]) && m.key == key)
      return m.value;
  return std::nullopt;
}

unsigned hex_value(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// The bytes of a JSON string the scanner has checked, the way json_string
// wrote them: \udc80 to \udcff, a lone surrogate, is the byte that was not
// UTF-8. Any other lone surrogate is refused (false). out is replaced.
bool decode_string(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.size() < 2 || raw.front() != '"') return false;
  const char* p = raw.data() + 1;
  const char* end = raw.data() + raw.size() - 1;
  while (p < end) {
    const char* slash =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (slash == nullptr) slash = end;
    out.append(p, slash);
    p = slash;
    if (p == end) break;
    const char e = p[1];
    p += 2;
    if (e != 'u') {
      static const std::string_view letters = "bfnrt", controls = "\b\f\n\r\t";
      const std::size_t k = letters.find(e);
      out.push_back(k != std::string_view::npos ? controls[k] : e);  // or " \ /
      continue;
    }
    unsigned code = hex_value(p);
    p += 4;
    if (code >= 0xdc80 && code <= 0xdcff) {
      out.push_back(static_cast<char>(code - 0xdc00));
      continue;
    }
    if (code >= 0xd800 && code <= 0xdbff) {
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
      const unsigned low = hex_value(p + 2);
      if (low < 0xdc00 || low > 0xdfff) return false;
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      p += 6;
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      return false;
    }
    append_utf8(out, code);
  }
  return true;
}

std::optional<std::uint64_t> whole_number(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// One line of a shard

// What a pair line says, with what the text line and the reports need.
struct pair_line {
  verdict kind = verdict::pass;
  std::string path, expected, actual;
  std::string details;  // text_details() of a failure, the error of trouble
  // Failed with headers that agree, on its samples or its SSIM: a difference
  // image was written, if asked for.
  bool pixels = false;
};

std::optional<verdict> verdict_of(std::optional<std::string_view> raw) {
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  const std::string_view word = raw->substr(1, raw->size() - 2);
  for (const verdict kind :
       {verdict::pass, verdict::fail, verdict::missing, verdict::extra, verdict::trouble})
    if (word == verdict_word(kind)) return kind;
  return std::nullopt;
}

std::optional<double> real_number(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return value;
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
// pair that does not pass, or also everything the reports say.
enum class reading { place, text, reports };

// What pair lines are read with, kept from one line to the next so that
// reading one allocates nothing: the members of the line and of its
// bounds, and the layout of its keys.
struct line_reader {
  std::vector<member> members, box;
  key_layout layout;
};

// Reads a pair line; false when it is not one. ssim: whether the run took
// the SSIM.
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

// What the figures and settings of a sound pair line say of it.
enum class line_check { holds, malformed, other_settings, other_verdict };

// The gates a run judged its pairs by, from its summary's settings, with
// the texts the summary gives them.
struct run_gates {
  compare_settings settings;  // the tolerance and the gates
  bool ssim = false;          // the SSIM was taken
  std::string max_ratio;      // as the summary writes it
};

// Whether the line repeats its run's tolerance and gates, as a pair line
// of the run does: the same numbers, in any of JSON's ways to write them.
// The tolerance and the gates of a summary's settings, or of a pair line's
// members, s.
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
  return true;
}

bool same_settings(const std::vector<member>& m, const run_gates& g) {
  run_gates line;
  if (!read_gates(m, g.ssim, line)) return false;
  const compare_settings &a = line.settings, &b = g.settings;
  const bool same_ratio = a.max_ratio.has_value() == b.max_ratio.has_value() &&
                          (!a.max_ratio || (a.max_ratio->digits == b.max_ratio->digits &&
                                            a.max_ratio->exponent == b.max_ratio->exponent));
  if (a.tolerance != b.tolerance || a.max_pixels != b.max_pixels || !same_ratio ||
      a.min_ssim != b.min_ssim)
    return false;
  const auto value = find(m, "ssim");  // a figure, but only of a run that took it
  return value && (g.ssim || *value == "null");
}

// Checks a pair line read by read_pair against its run's settings, and its
// verdict against the one its figures give under them, as the run judged
// it. r is room for the figures.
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
  judge(r, g.settings);
  const std::string_view judged = r.reason != nullptr ? r.reason : "";
  return r.pass == (kind == verdict::pass) && judged == claimed ? line_check::holds
                                                                : line_check::other_verdict;
}

// ---------------------------------------------------------------------------
// The shard files

constexpr std::string_view summary_start = "{\"schema\":1,\"summary\":";

// The longest line taken, without its newline: past it a file is refused
// at once, whatever follows. graycmp's longest are a few hundred kilobytes
// (three paths of PATH_MAX bytes, each escaped).
constexpr std::size_t line_bound = std::size_t{64} << 20;
constexpr const char* line_bound_text = "a line longer than 64 MiB";

struct shard_file {
  std::string name;
  file_descriptor fd;
  off_t size = 0;
  std::string summary;  // its last line
  unsigned shard = 1, shards = 1;
  verdict_counts counts{};  // as the summary says
  std::string settings;     // the summary's settings, as written
  std::optional<std::string> diff_dir;
  std::string diff_suffix;  // of --diff-format: "", ".png" or ".pgm"
  bool ssim = false;        // the run took the SSIM
  run_gates gates;          // the settings its pairs were judged by
  // Reading it line by line.
  std::string buffer;
  std::size_t at = 0, end = 0;
  off_t offset = 0;
  std::size_t lines = 0;  // the pair lines read
  line_reader reader;
  pair_line pair;
  compare_result figures;  // of the pair line read last
  pair_report report;
  verdict_counts seen{};  // the pairs the main thread has taken
  // Of a run that was to update baselines: how many its summary says it
  // replaced, and how many of its pair lines say so.
  std::optional<std::size_t> updated;
  std::size_t seen_updated = 0;
};

std::string not_json_lines(const std::string& why);

[[noreturn]] void not_json_lines(const shard_file& f, const std::string& why) {
  fail(not_json_lines(why), f.name);
}

// The file's last line, read from its end.
std::string last_line(shard_file& f) {
  std::string tail;
  for (std::size_t want = 4096;; want = std::min(want * 4, line_bound + 2)) {
    const auto size = static_cast<std::size_t>(f.size);
    const std::size_t take = std::min(want, size);
    tail.resize(take);
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n =
          ::pread(f.fd.get(), tail.data() + got, take - got, static_cast<off_t>(size - take + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("Unable to read file", f.name);
      got += static_cast<std::size_t>(n);
    }
    if (tail.empty() || tail.back() != '\n') not_json_lines(f, "no summary on its last line");
    const std::size_t start = tail.rfind('\n', tail.size() - 2);
    const std::size_t length =
        start != std::string::npos ? tail.size() - start - 2 : tail.size() - 1;  // so far
    if (length > line_bound) not_json_lines(f, line_bound_text);
    if (start != std::string::npos) return tail.substr(start + 1, length);
    if (take == size) return tail.substr(0, length);
  }
}

std::optional<std::int64_t> signed_number(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return value;
}

// The run of a summary's settings, as the run wrote them in
// tree_settings_json; false for anything it does not write.
bool read_run(const shard_file& f, merged_run& run) {
  std::vector<member> s, box;
  if (!json_scanner(f.settings).object(s)) return false;
  const auto expected = find(s, "expected"), actual = find(s, "actual"), mask = find(s, "mask");
  if (!expected || !decode_string(*expected, run.expected) || !actual ||
      !decode_string(*actual, run.actual) || !mask)
    return false;
  run.mask.reset();
  if (*mask != "null" && !decode_string(*mask, run.mask.emplace())) return false;
  run.settings = f.gates.settings;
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

void read_summary(shard_file& f) {
  f.summary = last_line(f);
  std::vector<member> top, summary;
  if (f.summary.compare(0, summary_start.size(), summary_start) != 0 ||
      !json_scanner(f.summary).object(top) || top.size() != 2 ||
      !json_scanner(top[1].value).object(summary))
    not_json_lines(f, "no summary on its last line");
  const char* const names[] = {"passed", "failed", "missing", "extra", "trouble"};
  std::uint64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    const auto n = whole_number(find(summary, names[i]));
    if (!n) not_json_lines(f, "no summary on its last line");
    f.counts[i] = static_cast<std::size_t>(*n);
    total += *n;
  }
  if (const auto updated = find(summary, "updated")) {
    const auto n = whole_number(updated);
    if (!n) not_json_lines(f, "no summary on its last line");
    f.updated = static_cast<std::size_t>(*n);
  }
  const auto pairs = whole_number(find(summary, "pairs"));
  const auto shard = find(summary, "shard");
  const auto settings = find(summary, "settings");
  if (!pairs || *pairs != total || !shard || !settings || settings->empty() ||
      settings->front() != '{')
    not_json_lines(f, "no summary on its last line");
  if (*shard != "null") {
    std::string text;
    unsigned k = 0, n = 0;
    char rest = 0;
    if (!decode_string(*shard, text) || std::sscanf(text.c_str(), "%u/%u%c", &k, &n, &rest) != 2 ||
        k < 1 || k > n)
      not_json_lines(f, "no summary on its last line");
    f.shard = k;
    f.shards = n;
  }
  f.settings = std::string(*settings);
  std::vector<member> s;
  if (!json_scanner(f.settings).object(s)) not_json_lines(f, "no summary on its last line");
  const auto ssim = find(s, "ssim");
  f.ssim = ssim && *ssim != "null";
  if (!read_gates(s, f.ssim, f.gates)) not_json_lines(f, "no summary on its last line");
  const auto diff_dir = find(s, "diff_dir");
  if (diff_dir && *diff_dir != "null") {
    f.diff_dir.emplace();
    if (!decode_string(*diff_dir, *f.diff_dir)) not_json_lines(f, "no summary on its last line");
  }
  const auto diff_format = find(s, "diff_format");
  if (diff_format && (*diff_format == "\"png\"" || *diff_format == "\"pgm\""))
    f.diff_suffix = "." + std::string(diff_format->substr(1, 3));
}

// Why a shard is refused, as fail() is to say it before the file's name.
std::string not_json_lines(const std::string& why) {
  return "Not the JSON Lines of graycmp -r --json (" + why + ")";
}

// The next line, without its newline; false at the end of the file, or
// with failure set when the file cannot be read on.
bool next_line(shard_file& f, std::string_view& line, std::string& failure) {
  for (;;) {
    const char* from = f.buffer.data() + f.at;
    const void* newline = std::memchr(from, '\n', f.end - f.at);
    if (newline != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - from);
      if (length > line_bound) {
        failure = not_json_lines(line_bound_text);
        return false;
      }
      line = std::string_view(from, length);
      f.at += length + 1;
      return true;
    }
    // Keep the partial line, and read more after it.
    if (f.at > 0) {
      std::memmove(f.buffer.data(), from, f.end - f.at);
      f.end -= f.at;
      f.at = 0;
    }
    if (f.end == f.buffer.size()) {
      if (f.end > line_bound) {  // a line longer than that, its newline not even read
        failure = not_json_lines(line_bound_text);
        return false;
      }
      f.buffer.resize(std::min(f.buffer.size() * 2, line_bound + 1));
    }
    ssize_t got;
    do {
      got = ::pread(f.fd.get(), f.buffer.data() + f.end, f.buffer.size() - f.end, f.offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) failure = "Unable to read file";
    if (got == 0 && f.end != 0) failure = not_json_lines("a line without its newline");
    if (got <= 0) return false;
    f.end += static_cast<std::size_t>(got);
    f.offset += got;
  }
}

// ---------------------------------------------------------------------------
// The shards read on several threads
//
// A worker reads a run of one shard's lines at a time, checks each and
// makes what the run prints for it and its parts of the reports; the main
// thread takes one pair from each shard in turn, checks their order and
// prints them. Reading and formatting are nearly all the work, and each
// shard's is its own: on one thread a merge of four shards had taken a
// quarter of the run it stands for, not a tenth (bench/tree --ci). Each
// shard has a few batches in hand at most, so memory does not grow with
// the pairs.

// Where a shard's pairs stop.
enum class shard_end {
  none,        // more batches follow
  unreadable,  // a read failed, or the last line has no newline: what says which
  no_summary,  // the file ended before a summary
  bad_line,    // a line that is no pair's, or its "updated": what says which
  summary,     // a summary
};

constexpr char refused = 2;

// A run of one shard's pairs, made by a worker, and what follows them.
struct shard_batch {
  std::string text;  // what is printed for the pairs, one after another
  std::vector<std::size_t> text_ends;
  std::string paths;  // their paths, one after another
  std::vector<std::size_t> path_ends;
  std::vector<verdict> kinds;
  std::vector<char> updated;  // 1 for "updated":true, refused for a value that is no answer
  std::vector<formatted_pair> reports;  // the first kinds.size() of them
  std::vector<std::string> parts;       // with a sink: its piece of each pair, empty for a pass
  shard_end end = shard_end::none;
  std::string what;                   // for unreadable and bad_line
  bool summary_matches = false;       // for summary: it is the last line, read at the start
  shard_end after = shard_end::none;  // after the summary: none, bad_line (a line) or unreadable
  std::string after_what;             // for unreadable

  void clear() {
    text.clear();
    text_ends.clear();
    paths.clear();
    path_ends.clear();
    kinds.clear();
    updated.clear();
    parts.clear();
    end = after = shard_end::none;
    what.clear();
    after_what.clear();
    summary_matches = false;
  }
};

// What every batch is made with.
struct batch_plan {
  bool json = false, quiet = false;
  reading need = reading::place;
  bool ssim = false;                 // the run took the SSIM
  const run_gates* gates = nullptr;  // what the run judged its pairs by
  bool updating = false;             // the run was to update baselines
  const std::optional<std::string>* diff_dir = nullptr;
  const std::string* diff_suffix = nullptr;
  const ci_reports* reports = nullptr;  // when asked for
  const merge_sink* sink = nullptr;     // when given
  const merged_run* run = nullptr;      // with a sink
  std::size_t lines = 64;               // pairs a batch
};

// Reads the next batch of shard f's pairs into b.
void make_batch(shard_file& f, const batch_plan& plan, shard_batch& b) {
  b.clear();
  std::string_view line;
  pair_line& pair = f.pair;
  while (b.kinds.size() < plan.lines) {
    if (!next_line(f, line, b.what)) {
      b.end = b.what.empty() ? shard_end::no_summary : shard_end::unreadable;
      return;
    }
    if (line.compare(0, summary_start.size(), summary_start) == 0) {
      b.end = shard_end::summary;
      b.summary_matches = line == f.summary;
      if (next_line(f, line, b.after_what))
        b.after = shard_end::bad_line;
      else if (!b.after_what.empty())
        b.after = shard_end::unreadable;
      return;
    }
    ++f.lines;
    if (!read_pair(line, f.reader, plan.need, plan.ssim, pair)) {
      b.end = shard_end::bad_line;
      b.what = not_json_lines("line " + std::to_string(f.lines));
      return;
    }
    const line_check check =
        check_line(f.reader.members, pair.kind, *plan.gates, f.reader.box, f.figures);
    if (check == line_check::malformed) {
      b.end = shard_end::bad_line;
      b.what = not_json_lines("line " + std::to_string(f.lines));
      return;
    }
    const auto replaced = find(f.reader.members, "updated");
    const bool was_updated = replaced && *replaced == "true";
    // Refused once its place in the order has been checked, as the run
    // would have refused it there.
    if (check == line_check::other_settings)
      b.what = not_json_lines("line " + std::to_string(f.lines) +
                              ": settings other than its "
                              "summary's");
    else if (check == line_check::other_verdict)
      b.what = not_json_lines("line " + std::to_string(f.lines) +
                              ": a verdict that its figures do not give");
    else if (plan.updating != replaced.has_value() ||
             (replaced && !was_updated && *replaced != "false"))
      b.what = not_json_lines("line " + std::to_string(f.lines));
    else if (plan.sink != nullptr && pair.kind != verdict::pass &&
             !(pair.expected == plan.run->expected + "/" + pair.path &&
               pair.actual == plan.run->actual + "/" + pair.path))
      // The report reads the files it names: only those of the trees.
      b.what = not_json_lines("line " + std::to_string(f.lines) + ": files other than its trees'");
    if (plan.sink != nullptr) b.parts.emplace_back();
    if (plan.sink != nullptr && b.what.empty() && pair.kind != verdict::pass) {
      merged_pair shown;
      shown.index = (f.lines - 1) * f.shards + (f.shard - 1);
      shown.kind = pair.kind;
      shown.path = pair.path;
      shown.expected = pair.expected;
      shown.actual = pair.actual;
      shown.details = pair.details;
      shown.figures = pair.kind == verdict::fail ? &f.figures : nullptr;
      shown.updated = was_updated;
      b.parts.back() = plan.sink->part(shown);
    }
    if (!b.what.empty()) pair.kind = verdict::trouble;  // a place holder: nothing of it is printed
    if (!plan.quiet) {
      if (plan.json) {
        b.text.append(line).push_back('\n');
      } else if (pair.kind != verdict::pass) {
        append_tree_text_line(b.text, pair.kind, pair.path, pair.details);
        b.text.push_back('\n');
        if (was_updated) {
          b.text += "updated ";  // updated_line()
          append_escaped_controls(b.text, pair.path);
          b.text.push_back('\n');
        }
      }
    }
    b.text_ends.push_back(b.text.size());
    b.paths += pair.path;
    b.path_ends.push_back(b.paths.size());
    b.kinds.push_back(pair.kind);
    b.updated.push_back(b.what.empty() ? was_updated : refused);
    if (plan.reports != nullptr) {
      pair_report& r = f.report;
      make_pair_report(r, pair.kind, pair.path, pair.expected, pair.actual, pair.details);
      if (pair.pixels && *plan.diff_dir)
        r.diff.append(**plan.diff_dir).append("/").append(pair.path).append(*plan.diff_suffix);
      // The batch's parts are made over those of the batch it had held.
      if (b.reports.size() < b.kinds.size()) b.reports.resize(b.kinds.size());
      plan.reports->format(r, b.reports[b.kinds.size() - 1]);
    }
    if (!b.what.empty()) {
      b.end = shard_end::bad_line;
      return;
    }
  }
}

// The shards' batches, made by workers ahead of the main thread, a few
// for each shard at most.
class shard_readers {
 public:
  shard_readers(const std::vector<shard_file*>& shards, const batch_plan& plan, unsigned jobs)
      : shards_(shards), plan_(plan), queues_(shards.size()) {
    for (queue& q : queues_) q.slots.resize(depth);
    // As many workers as can be had, up to one a shard; with none the main
    // thread reads the shards itself.
    for (unsigned j = 0; j < jobs && j < shards.size(); ++j) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  shard_readers(const shard_readers&) = delete;
  shard_readers& operator=(const shard_readers&) = delete;
  ~shard_readers() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Shard k's batch that the main thread is at, made first if need be.
  // Called at each batch, not at each pair: the workers share the lock.
  const shard_batch& current(std::size_t k) {
    queue& q = queues_[k];
    if (workers_.empty()) {
      if (q.made == q.taken) {
        make_batch(*shards_[k], plan_, q.slots[q.made % depth]);
        ++q.made;
      }
    } else {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [&] { return q.made > q.taken; });
    }
    return q.slots[q.taken % depth];
  }
  // The main thread is done with shard k's current batch.
  void next(std::size_t k) {
    if (workers_.empty()) {
      ++queues_[k].taken;
      return;
    }
    bool half;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue& q = queues_[k];
      ++q.taken;
      half = q.made - q.taken == depth / 2;
    }
    // A worker is woken when half the shard's batches are used, to make
    // several at one waking rather than one each time.
    if (half) room_.notify_one();
  }

 private:
  static constexpr std::size_t depth = 8;  // batches a shard has in hand

  struct queue {
    std::vector<shard_batch> slots;  // batch i in slot i % depth
    std::size_t made = 0, taken = 0;
    bool busy = false;   // a worker is making its next batch
    bool ended = false;  // its last batch is made
  };

  // Makes batches for the shards with room for one, the one with the
  // fewest in hand first: the main thread takes them evenly.
  void work() {
    shard_batch made;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      queue* pick = nullptr;
      std::size_t k = 0;
      for (std::size_t i = 0; i < queues_.size(); ++i) {
        queue& q = queues_[i];
        if (q.busy || q.ended || q.made >= q.taken + depth) continue;
        if (pick == nullptr || q.made - q.taken < pick->made - pick->taken) {
          pick = &q;
          k = i;
        }
      }
      if (stopping_) return;
      if (pick == nullptr) {
        if (std::all_of(queues_.begin(), queues_.end(), [](const queue& q) { return q.ended; }))
          return;
        room_.wait(hold);
        continue;
      }
      pick->busy = true;
      hold.unlock();
      make_batch(*shards_[k], plan_, made);
      hold.lock();
      std::swap(pick->slots[pick->made % depth], made);  // the old slot's memory for the next
      ++pick->made;
      pick->busy = false;
      pick->ended = pick->slots[(pick->made - 1) % depth].end != shard_end::none;
      ready_.notify_one();
    }
  }

  const std::vector<shard_file*>& shards_;
  const batch_plan& plan_;
  std::vector<queue> queues_;
  std::mutex lock_;
  std::condition_variable ready_, room_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The most of a stream that a merge holds: 4 GiB, or the limit of a
// file's size (ulimit -f) where that is lower.
off_t stream_bound() {
  const off_t bound = off_t{4} << 30;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(bound))
    return static_cast<off_t>(limit.rlim_cur);
  return bound;
}

// A size as the largest unit that holds it whole: "4 GiB", "10 MiB".
std::string size_text(off_t bytes) {
  const char* const units[] = {"bytes", "KiB", "MiB", "GiB"};
  int unit = 0;
  for (; unit < 3 && bytes != 0 && bytes % 1024 == 0; ++unit) bytes /= 1024;
  return std::to_string(bytes) + " " + units[unit];
}

// Copies everything from the stream from to the file to; why it stopped,
// as the fail() of a merge is to say it before the name, or nothing. A
// line past line_bound, or a stream past stream_bound(), is refused as
// soon as it passes: an endless stream (/dev/zero) fills no disk.
std::string copy_stream(int from, int to) {
  std::string chunk(std::size_t{1} << 16, '\0');
  const off_t bound = stream_bound();
  off_t offset = 0;
  std::size_t open_line = 0;  // the bytes since the last newline
  for (ssize_t got; (got = read_retrying(from, chunk.data(), chunk.size())) != 0; offset += got) {
    if (got < 0) return "Unable to read file";
    const auto n = static_cast<std::size_t>(got);
    const void* newline = ::memrchr(chunk.data(), '\n', n);
    open_line =
        newline == nullptr
            ? open_line + n
            : n - 1 - static_cast<std::size_t>(static_cast<const char*>(newline) - chunk.data());
    if (open_line > line_bound) return not_json_lines(line_bound_text);
    if (got > bound - offset)
      return "Stream longer than " + size_text(bound) + ", the most a merge holds of one";
    if (!pwrite_all(to, chunk.data(), n, offset)) return "Unable to write a temporary file for";
  }
  return {};
}

std::string shard_name(unsigned k, unsigned n) {
  return std::to_string(k) + "/" + std::to_string(n);
}

}  // namespace

// Opens the shard file name into f, a pipe kept in a temporary file, and
// reads its summary; buffer is the room for its lines.
void open_shard(shard_file& f, const std::string& name, std::size_t buffer) {
  f.name = name;
  f.fd = file_descriptor(::open(f.name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd.get() < 0) fail(open_refused(errno).what(), f.name);
  struct stat info {};
  if (::fstat(f.fd.get(), &info) != 0) fail("Unable to read file", f.name);
  if (!S_ISREG(info.st_mode)) {
    // A pipe (<(ssh host cat shard.jsonl)) is kept in a temporary file, to
    // be read from its end first like the others.
    file_descriptor copy = unnamed_temporary();
    if (copy.get() < 0) fail("Unable to open a temporary file for", f.name);
    const std::string why = copy_stream(f.fd.get(), copy.get());
    if (!why.empty()) fail(why, f.name);
    f.fd = std::move(copy);
    if (::fstat(f.fd.get(), &info) != 0) fail("Unable to read file", f.name);
  }
  f.size = info.st_size;
  f.buffer.resize(buffer);
  read_summary(f);
}

// The shards by their K, once each shard has its summary: one split, one
// set of settings, every shard once.
std::vector<shard_file*> shards_in_order(std::vector<shard_file>& shards) {
  const shard_file& first = shards[0];
  std::vector<shard_file*> by_shard(first.shards, nullptr);
  for (shard_file& f : shards) {
    if (f.shards != first.shards)
      fail("Shard " + shard_name(f.shard, f.shards) + " of another split than " + first.name +
               "'s (" + shard_name(first.shard, first.shards) + ")",
           f.name);
    if (f.settings != first.settings || f.updated.has_value() != first.updated.has_value())
      fail("Shard with other settings than " + first.name + "'s", f.name);
    shard_file*& slot = by_shard[f.shard - 1];
    if (slot != nullptr)
      fail("Shard " + shard_name(f.shard, f.shards) + " given twice" +
               (slot->name == f.name ? "" : ", also as " + slot->name),
           f.name);
    slot = &f;
  }
  for (unsigned k = 1; k <= first.shards; ++k)
    if (by_shard[k - 1] == nullptr) fail("Missing shard", shard_name(k, first.shards));
  return by_shard;
}

int merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                 const report_options& report, unsigned jobs, merge_sink* sink) {
  // Written in large pieces where no one watches line by line: in stdio's
  // own 4 KiB, the system calls had cost a merge a tenth of its time.
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 18);
  std::optional<ci_reports> reports;
  if (report.any()) reports.emplace(report, json ? stderr : stdout);

  // The summaries first: one split, one set of settings, every shard once.
  std::vector<shard_file> shards(files.size());
  const std::size_t buffer = std::clamp<std::size_t>((std::size_t{16} << 20) / files.size(),
                                                     std::size_t{4} << 10, std::size_t{64} << 10);
  for (std::size_t i = 0; i < files.size(); ++i) open_shard(shards[i], files[i], buffer);
  const std::vector<shard_file*> order = shards_in_order(shards);
  const shard_file& first = shards[0];

  merged_run run;
  if (sink != nullptr) {
    if (!read_run(first, run)) not_json_lines(first, "no summary on its last line");
    sink->start(run);
  }
  if (reports) {
    // What the pairs will add up to, if the shards hold what they say.
    verdict_counts total{};
    for (const shard_file* f : order)
      for (std::size_t v = 0; v < total.size(); ++v) total[v] += f->counts[v];
    reports->announce(total, 0.0);
  }
  batch_plan plan;
  plan.json = json;
  plan.quiet = quiet;
  plan.need = reports || sink != nullptr ? reading::reports : json ? reading::place : reading::text;
  plan.sink = sink;
  plan.run = &run;
  plan.ssim = first.ssim;
  plan.gates = &first.gates;
  plan.updating = first.updated.has_value();
  plan.diff_dir = &first.diff_dir;
  plan.diff_suffix = &first.diff_suffix;
  plan.reports = reports ? &*reports : nullptr;
  // Fewer pairs a batch as the shards grow in number, so that what they
  // hold together stays a few thousand pairs.
  plan.lines = std::clamp<std::size_t>(1024 / order.size(), 1, 64);
  const signals_in_one_thread signals;  // a signal waits for the workers
  shard_readers readers(order, plan, jobs);

  // The pairs of the whole run, index i from shard i mod N + 1: one pair
  // at a time from each shard in turn.
  std::vector<const shard_batch*> batch(order.size());  // each shard's, and the next pair in it
  for (std::size_t k = 0; k < order.size(); ++k) batch[k] = &readers.current(k);
  std::vector<std::size_t> at(order.size(), 0);
  auto next_batch = [&](std::size_t k) {
    readers.next(k);
    batch[k] = &readers.current(k);
    at[k] = 0;
  };
  std::string previous;
  verdict_counts counts{}, updated{};
  std::size_t ended = order.size();  // the shard that ran out first
  for (std::size_t i = 0;; ++i) {
    const std::size_t k = i % order.size();
    shard_file& f = *order[k];
    if (at[k] == batch[k]->kinds.size() && batch[k]->end == shard_end::none) next_batch(k);
    const shard_batch* b = batch[k];
    const std::size_t p = at[k]++;
    if (p == b->kinds.size()) {
      if (b->end == shard_end::unreadable || b->end == shard_end::bad_line) fail(b->what, f.name);
      if (b->end == shard_end::no_summary)
        fail(not_json_lines("no summary on its last line"), f.name);
      if (!b->summary_matches) fail(not_json_lines("a summary before its last line"), f.name);
      ended = k;
      break;
    }
    const std::size_t path_from = p == 0 ? 0 : b->path_ends[p - 1];
    const std::string_view path(b->paths.data() + path_from, b->path_ends[p] - path_from);
    if (i > 0 && path <= previous) {
      if (path < previous)
        fail(not_json_lines("pairs out of order at " + json_string(std::string(path))), f.name);
      // The pairs of one run are all of them in order: one path twice is two
      // shards of one split of different runs, or of one shard of a run.
      const shard_file& other = *order[(k + order.size() - 1) % order.size()];
      fail("Path " + json_string(std::string(path)) +
               (&other == &f ? " twice" : " in two shards, also in " + other.name),
           f.name);
    }
    previous.assign(path);
    const verdict kind = b->kinds[p];
    ++f.seen[static_cast<int>(kind)];
    ++counts[static_cast<int>(kind)];
    if (b->updated[p] == refused) fail(b->what, f.name);
    if (b->updated[p] == 1) {
      ++f.seen_updated;
      ++updated[static_cast<int>(kind)];
    }
    const std::size_t text_from = p == 0 ? 0 : b->text_ends[p - 1];
    std::fwrite(b->text.data() + text_from, 1, b->text_ends[p] - text_from, stdout);
    if (reports) reports->add(b->reports[p]);
    if (sink != nullptr && kind != verdict::pass) sink->add(kind, b->parts[p]);
  }
  // Every other shard is at its summary too, and each says what it held.
  for (std::size_t k = 0; k < order.size(); ++k) {
    shard_file& f = *order[k];
    if (k != ended && at[k] == batch[k]->kinds.size() && batch[k]->end == shard_end::none)
      next_batch(k);
    const shard_batch* b = batch[k];
    if (k != ended) {
      if (b->end == shard_end::unreadable && at[k] == b->kinds.size()) fail(b->what, f.name);
      if (at[k] != b->kinds.size() || b->end != shard_end::summary || !b->summary_matches)
        fail(not_json_lines("more pairs than its shard of the others' has"), f.name);
    }
    if (b->after == shard_end::unreadable) fail(b->after_what, f.name);
    if (b->after == shard_end::bad_line) fail(not_json_lines("lines after its summary"), f.name);
    if (f.seen != f.counts || (f.updated && *f.updated != f.seen_updated))
      fail(not_json_lines("pairs that its summary does not count"), f.name);
  }
  std::optional<std::size_t> replaced;
  if (first.updated) replaced = updated[0] + updated[1] + updated[2] + updated[3] + updated[4];
  if (!quiet)
    std::printf("%s\n", tree_summary_line(counts, json, 0, 0, first.settings, replaced).c_str());
  // The lines are all out before a report is put in place, as in a run:
  // one whose reader has gone ends here, its reports left unmade.
  if (std::fflush(stdout) != 0) stop(status_trouble);
  if (reports) reports->finish(counts, 0.0);
  if (sink != nullptr) sink->finish(counts, replaced.value_or(0));
  return tree_status(counts, updated);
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
