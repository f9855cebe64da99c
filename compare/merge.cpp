/*
 * Rebuilds the output of one whole tree comparison from the JSON Lines that its shards printed,
 * without looking at an image again. merge_shards first has read_summary take the totals and
 * settings from the last line of each file and refuses a set that is not one complete split. It
 * then draws a line from each file in turn through next_line and read_pair, which brings the pairs
 * back into the order of the whole run. Members are views into a line and lines are views into a
 * shard's buffer, so they must be used before next_line runs on that shard again.
 */
#include "merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "compare.h"
#include "fail.h"
#include "tree.h"

namespace {

// ---------------------------------------------------------------------------
// The JSON of one line: a flat view of an object's members, each value as
// its text in the line, checked against the JSON grammar on the way.

struct member {
  // Both views point into the scanned text and are good only while that text is neither freed nor
  // overwritten. Escapes are still in place; decode_string resolves them.
  std::string_view key;    // as written, without the quotes
  std::string_view value;  // as written: "...", a number, {...}, [...], true, false, null
};

// A cursor that passes over the text once, without copying. On success a grammar method leaves p_
// just after what it took; after a failed value p_ may stand in the middle of it, so the scan is
// given up rather than resumed.
class json_scanner {
 public:
  explicit json_scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The members of the object that is the whole text; false when it is not one.
  bool object(std::vector<member>& members) {
    // The caller's vector is emptied, so a loop over many lines can reuse its memory. When the
    // result is false it may still hold the members before the error.
    members.clear();
    blank();
    if (!take('{')) return false;
    blank();
    if (take('}')) return at_end();
    // A key is required after the opening brace and again after each comma, so a trailing comma as
    // in {"a":1,} fails at string().
    do {
      blank();
      const char* key = p_;
      if (!string()) return false;
      // key is at the opening quote and p_ just past the closing one: "path" spans 6 characters
      // with its quotes, and 6 - 2 leaves 4.
      const std::string_view name(key + 1, static_cast<std::size_t>(p_ - key - 2));
      blank();
      if (!take(':')) return false;
      blank();
      const char* value = p_;
      // A nested object is checked but kept as one piece of text; fill_result gives the text of
      // bounds to a second scanner.
      if (!skip_value(0)) return false;
      members.push_back({name, std::string_view(value, static_cast<std::size_t>(p_ - value))});
      blank();
    } while (take(','));
    return take('}') && at_end();
  }

 private:
  bool at_end() {
    blank();
    return p_ == end_;
  }
  void blank() {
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
    while (p_ < end_) {
      // In a signed char the bytes from 0x80 up, as in UTF-8 text, would be negative and be
      // refused as control characters.
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p_)
          if (p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        // strchr also finds the zero that ends its list, so a zero byte after the backslash needs
        // the second test.
        return false;
      }
    }
    return false;
  }
  bool digits() {
    const char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }
  bool number() {
    take('-');
    // No digit may follow a leading 0: for 012 the number ends after the 0, and the caller then
    // fails on the 1, where it needs a comma or a closing bracket.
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
  bool word(std::string_view w) {
    // The length is compared first, so that the view cannot reach past end_.
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }
  bool skip_value(int depth) {
    // The depth limit bounds the recursion: a line of thousands of opening brackets gives false
    // instead of using up the stack.
    if (p_ == end_ || depth > 16) return false;
    switch (*p_) {
      case '"':
        return string();
      case '{':
      case '[': {
        // Objects and arrays share the loop below; the closing character decides whether a key and
        // a colon are expected before each value.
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

  const char* p_;
  const char* end_;
};

std::optional<std::string_view> find(const std::vector<member>& members, std::string_view key) {
  for (const member& m : members)
    if (m.key == key) return m.value;
  return std::nullopt;
}

// The four characters must be hex digits already checked by the scanner. c | 0x20 turns A to F
// into a to f; 00e9 gives 0xe9, or 233.
unsigned hex_value(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Each byte after the first carries six bits: 0x20ac becomes e2 82 ac. decode_string has joined
// surrogates beforehand, so code is at most 0x10ffff here.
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
// UTF-8. Any other lone surrogate is refused.
std::optional<std::string> decode_string(std::string_view raw) {
  // The member may hold a number, null or an object instead; the first character tells a string
  // from these.
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string out;
  out.reserve(raw.size());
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
      // The two lists run in parallel: n is at index 2 of the letters and the newline at index 2
      // of the controls.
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
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return std::nullopt;
      const unsigned low = hex_value(p + 2);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      p += 6;
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      return std::nullopt;
    }
    append_utf8(out, code);
  }
  return out;
}

// Takes what find returns, so an absent member and a malformed one both give nullopt. from_chars
// reports overflow, and the test of end refuses values such as 1.5 or 1e3, of which it would read
// just the 1.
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
  if (!raw) return std::nullopt;
  // raw still has its quotes, so the word is compared with quotes around it; null or an unknown
  // word matches none.
  for (const verdict kind :
       {verdict::pass, verdict::fail, verdict::missing, verdict::extra, verdict::trouble})
    if (*raw == "\"" + std::string(verdict_word(kind)) + "\"") return kind;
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
  // A null bound means there was none to hold, so min_ssim and ssim_held keep their defaults.
  if (*bound == "null") return true;
  const std::optional<double> min = real_number(bound);
  if (!min) return false;
  r.min_ssim = *min;
  // As the run judged it: without an SSIM, the bound stood for the exact check.
  r.ssim_held = r.ssim ? *r.ssim >= *min : r.differing == 0;
  return true;
}

// The figures of a failure back in a compare_result, so that its text is
// made by the code that made the whole run's. ssim: whether the run took
// the SSIM.
bool fill_result(const std::vector<member>& m, bool ssim, compare_result& r) {
  const std::optional<std::string_view> reason = find(m, "reason");
  if (!reason) return false;
  // r.reason is given literals because the line's own text is overwritten as the shard is read on.
  if (*reason == "\"pixels\"")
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
    // The limits come before the casts to int, which would turn a larger number into a different
    // one.
    if (!w || !ht || !mv || *w > INT32_MAX || *ht > INT32_MAX || *mv > 255) return false;
    h = {static_cast<int>(*w), static_cast<int>(*ht), static_cast<int>(*mv)};
    return true;
  };
  if (!header("width", "height", "maxval", r.expected)) return false;
  const bool measured =
      r.reason != std::string_view("size") && r.reason != std::string_view("maxval");
  // When size or maxval disagreed, no samples were measured: the line is read for the second
  // header and not for counts. For the other reasons one header stands for both images.
  if (!measured) return header("actual_width", "actual_height", "actual_maxval", r.actual);
  r.actual = r.expected;
  const auto compared = whole_number(find(m, "compared"));
  const auto differing = whole_number(find(m, "differing"));
  const auto max_difference = whole_number(find(m, "max_difference"));
  if (!compared || !differing || !max_difference || *max_difference > 255) return false;
  r.compared = *compared;
  r.differing = *differing;
  r.max_difference = static_cast<unsigned>(*max_difference);
  if (ssim && !fill_ssim(m, r)) return false;  // after the count, which it may need
  // A failure on the SSIM can have no differing sample, and then there is no box to read.
  if (r.differing == 0) return true;
  const std::optional<std::string_view> bounds = find(m, "bounds");
  std::vector<member> box;
  if (!bounds || !json_scanner(*bounds).object(box)) return false;
  const auto x = whole_number(find(box, "x"));
  const auto y = whole_number(find(box, "y"));
  const auto w = whole_number(find(box, "width"));
  const auto h = whole_number(find(box, "height"));
  if (!x || !y || !w || !h || *w == 0 || *h == 0 || *x + *w > INT64_MAX || *y + *h > INT64_MAX)
    return false;
  r.left = static_cast<std::int64_t>(*x);
  r.top = static_cast<std::int64_t>(*y);
  // right and bottom are the last column and row inside the box: x 3 and width 4 cover 3 to 6.
  r.right = static_cast<std::int64_t>(*x + *w - 1);
  r.bottom = static_cast<std::int64_t>(*y + *h - 1);
  return true;
}

// What a pair line is read for: its place only, or also the text of a
// pair that does not pass, or also everything the reports say.
enum class reading { place, text, reports };

// Reads a pair line; false when it is not one. ssim: whether the run took
// the SSIM.
bool read_pair(std::string_view text, std::vector<member>& m, reading need, bool ssim,
               pair_line& pair) {
  // path has to be the first member; the others are found by name, in whatever order they come. m
  // stays filled for the caller, which looks up updated in it.
  if (!json_scanner(text).object(m) || m.empty() || m[0].key != "path") return false;
  const std::optional<verdict> kind = verdict_of(find(m, "verdict"));
  std::optional<std::string> path = decode_string(m[0].value);
  if (!kind || !path) return false;
  pair.kind = *kind;
  pair.path = std::move(*path);
  // pair is reused from line to line, so these are reset before the early return. expected and
  // actual are not, and after that return they may still belong to an earlier pair.
  pair.pixels = false;
  pair.details.clear();
  if (need == reading::place || (need == reading::text && pair.kind == verdict::pass)) return true;
  std::optional<std::string> expected, actual;
  if (const auto raw = find(m, "expected")) expected = decode_string(*raw);
  if (const auto raw = find(m, "actual")) actual = decode_string(*raw);
  if (!expected || !actual) return false;
  pair.expected = std::move(*expected);
  pair.actual = std::move(*actual);
  // Missing and extra pairs take neither branch and keep empty details.
  if (pair.kind == verdict::trouble) {
    std::optional<std::string> error;
    if (const auto raw = find(m, "error")) error = decode_string(*raw);
    if (!error) return false;
    pair.details = std::move(*error);
  } else if (pair.kind == verdict::fail) {
    compare_result result;
    if (!fill_result(m, ssim, result)) return false;
    pair.pixels = result.headers_agree();
    pair.details = text_details(result);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The shard files

constexpr std::string_view summary_start = "{\"schema\":1,\"summary\":";

// One input, used in two stages: read_summary fills the fields that describe the run from the last
// line, then next_line reads the file from its start. seen and seen_updated are counted during the
// second stage and must match the summary at the end.
struct shard_file {
  std::string name;
  file_descriptor fd;
  off_t size = 0;
  std::string summary;  // its last line
  // 1 of 1 stands for a run that was not split, and is kept when the summary's shard is null.
  unsigned shard = 1, shards = 1;
  verdict_counts counts{};  // as the summary says
  std::string settings;     // the summary's settings, as written
  std::optional<std::string> diff_dir;
  bool ssim = false;  // the run took the SSIM
  // Reading it line by line.
  std::string buffer;
  // The bytes from at to end in buffer are read but not yet handed out; offset is where in the
  // file the next read starts.
  std::size_t at = 0, end = 0;
  off_t offset = 0;
  verdict_counts seen{};
  // Of a run that was to update baselines: how many its summary says it
  // replaced, and how many of its pair lines say so.
  std::optional<std::size_t> updated;
  std::size_t seen_updated = 0;
};

[[noreturn]] void not_json_lines(const shard_file& f, const std::string& why) {
  fail("Not the JSON Lines of graycmp -r --json (" + why + ")", f.name);
}

// The file's last line, read from its end.
std::string last_line(shard_file& f) {
  std::string tail;
  // Reads the last 4096 bytes, then 16384, then 65536 and so on, until the newline before the last
  // line is in view or the whole file is.
  for (std::size_t want = 4096;; want *= 4) {
    const auto size = static_cast<std::size_t>(f.size);
    const std::size_t take = std::min(want, size);
    tail.resize(take);
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n =
          ::pread(f.fd.get(), tail.data() + got, take - got, static_cast<off_t>(size - take + got));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file is shorter than the size taken from fstat, which is an
      // error here and not an end.
      if (n <= 0) fail("Unable to read file", f.name);
      got += static_cast<std::size_t>(n);
    }
    if (tail.empty() || tail.back() != '\n') not_json_lines(f, "no summary on its last line");
    // The search starts left of the final newline. In a file of a, newline, bc, newline (5 bytes)
    // it finds position 1, and 5 - 1 - 2 = 2 characters give bc.
    const std::size_t start = tail.rfind('\n', tail.size() - 2);
    if (start != std::string::npos) return tail.substr(start + 1, tail.size() - start - 2);
    // The whole file is one line, as for a shard that got no pairs.
    if (take == size) return tail.substr(0, tail.size() - 1);
  }
}

void read_summary(shard_file& f) {
  f.summary = last_line(f);
  std::vector<member> top, summary;
  if (f.summary.compare(0, summary_start.size(), summary_start) != 0 ||
      !json_scanner(f.summary).object(top) || top.size() != 2 ||
      !json_scanner(top[1].value).object(summary))
    not_json_lines(f, "no summary on its last line");
  // The order must follow the values of verdict, since merge_shards compares counts with seen,
  // which is indexed by verdict.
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
  // pairs must equal the sum of the five counts, so a summary that contradicts itself is refused
  // before a pair is read.
  if (!pairs || *pairs != total || !shard || !settings || settings->empty() ||
      settings->front() != '{')
    not_json_lines(f, "no summary on its last line");
  if (*shard != "null") {
    const std::optional<std::string> text = decode_string(*shard);
    unsigned k = 0, n = 0;
    char rest = 0;
    // The %c is there to catch trailing text: 2/8 converts two items, 2/8x three, and only two are
    // accepted.
    if (!text || std::sscanf(text->c_str(), "%u/%u%c", &k, &n, &rest) != 2 || k < 1 || k > n)
      not_json_lines(f, "no summary on its last line");
    f.shard = k;
    f.shards = n;
  }
  // Kept as text, because merge_shards compares the shards' settings byte for byte and passes them
  // on to the merged summary as they are.
  f.settings = std::string(*settings);
  std::vector<member> s;
  if (!json_scanner(f.settings).object(s)) not_json_lines(f, "no summary on its last line");
  const auto ssim = find(s, "ssim");
  f.ssim = ssim && *ssim != "null";
  const auto diff_dir = find(s, "diff_dir");
  if (diff_dir && *diff_dir != "null") {
    f.diff_dir = decode_string(*diff_dir);
    if (!f.diff_dir) not_json_lines(f, "no summary on its last line");
  }
}

// The next line, without its newline; false at the end of the file.
bool next_line(shard_file& f, std::string_view& line) {
  // Hands out a view into buffer. The next call for the same shard may move or reallocate those
  // bytes, so the line must be used or copied before then.
  for (;;) {
    const char* from = f.buffer.data() + f.at;
    const void* newline = std::memchr(from, '\n', f.end - f.at);
    if (newline != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - from);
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
    // One line fills the whole buffer, so it doubles, from 64 KiB to 128 KiB for instance. This
    // needs a buffer that is not empty to begin with, which merge_shards provides.
    if (f.end == f.buffer.size()) f.buffer.resize(f.buffer.size() * 2);
    ssize_t got;
    do {
      // The position is kept in offset and not in the descriptor, so the reads last_line made at
      // the end of the file do not matter.
      got = ::pread(f.fd.get(), f.buffer.data() + f.end, f.buffer.size() - f.end, f.offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("Unable to read file", f.name);
    if (got == 0) {
      if (f.end != 0) not_json_lines(f, "a line without its newline");
      return false;
    }
    f.end += static_cast<std::size_t>(got);
    f.offset += got;
  }
}

// Copies everything from the stream from to the file to; false on a
// failure.
bool copy_stream(int from, int to) {
  std::string chunk(std::size_t{1} << 16, '\0');
  off_t offset = 0;
  for (ssize_t got; (got = read_retrying(from, chunk.data(), chunk.size())) != 0; offset += got)
    if (got < 0 || !pwrite_all(to, chunk.data(), static_cast<std::size_t>(got), offset))
      return false;
  return true;
}

std::string shard_name(unsigned k, unsigned n) {
  return std::to_string(k) + "/" + std::to_string(n);
}

}  // namespace

// files must not be empty, as its size is a divisor and its first entry the reference for the
// rest. The set of files is checked before output starts, so a wrong set prints no pairs; a faulty
// line further on can still end the run after some have been printed.
int merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                 const report_options& report) {
  std::optional<ci_reports> reports;
  // With --json standard output carries the JSON Lines, so the reports are given stderr instead.
  if (report.any()) reports.emplace(report, json ? stderr : stdout);

  // The summaries first: one split, one set of settings, every shard once.
  std::vector<shard_file> shards(files.size());
  // About 16 MiB are shared among the files, within 4 to 64 KiB each: 8 files get 64 KiB, 1024
  // files 16 KiB. From 4096 files on each keeps 4 KiB and the total grows.
  const std::size_t buffer = std::clamp<std::size_t>((std::size_t{16} << 20) / files.size(),
                                                     std::size_t{4} << 10, std::size_t{64} << 10);
  for (std::size_t i = 0; i < files.size(); ++i) {
    shard_file& f = shards[i];
    f.name = files[i];
    f.fd = file_descriptor(::open(f.name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (f.fd.get() < 0) fail("Unable to open file", f.name);
    if (::fstat(f.fd.get(), &info) != 0) fail("Unable to read file", f.name);
    if (!S_ISREG(info.st_mode)) {
      // A pipe (<(ssh host cat shard.jsonl)) is kept in a temporary file, to
      // be read from its end first like the others.
      file_descriptor copy = unnamed_temporary();
      if (copy.get() < 0) fail("Unable to open a temporary file for", f.name);
      if (!copy_stream(f.fd.get(), copy.get())) fail("Unable to read file", f.name);
      f.fd = std::move(copy);
      if (::fstat(f.fd.get(), &info) != 0) fail("Unable to read file", f.name);
    }
    f.size = info.st_size;
    f.buffer.resize(buffer);
    read_summary(f);
  }
  const shard_file& first = shards[0];
  std::vector<const shard_file*> by_shard(first.shards, nullptr);
  for (const shard_file& f : shards) {
    if (f.shards != first.shards)
      fail("Shard " + shard_name(f.shard, f.shards) + " of another split than " + first.name +
               "'s (" + shard_name(first.shard, first.shards) + ")",
           f.name);
    // Besides the settings, either all shards or none must come from a run that was to update
    // baselines.
    if (f.settings != first.settings || f.updated.has_value() != first.updated.has_value())
      fail("Shard with other settings than " + first.name + "'s", f.name);
    // The index is in range: read_summary made sure that 1 <= shard <= shards, and shards was just
    // found equal to the first file's.
    const shard_file*& slot = by_shard[f.shard - 1];
    if (slot != nullptr)
      fail("Shard " + shard_name(f.shard, f.shards) + " given twice" +
               (slot->name == f.name ? "" : ", also as " + slot->name),
           f.name);
    slot = &f;
  }
  for (unsigned k = 1; k <= first.shards; ++k)
    if (by_shard[k - 1] == nullptr) fail("Missing shard", shard_name(k, first.shards));
  std::vector<shard_file*> order;
  // The shard_file objects themselves are not const, so the cast is valid; reading a shard changes
  // its buffer and counters.
  for (const shard_file* f : by_shard) order.push_back(const_cast<shard_file*>(f));

  // The pairs of the whole run, index i from shard i mod N + 1: one line
  // at a time from each file in turn.
  const reading need = reports ? reading::reports : json ? reading::place : reading::text;
  std::vector<member> members;
  pair_line pair;
  std::string previous;
  verdict_counts counts{}, updated{};
  std::size_t ended = order.size();  // the shard that ran out first
  // With 3 shards and 7 pairs, shard 1 holds pairs 0, 3 and 6, shard 2 holds 1 and 4, shard 3
  // holds 2 and 5. At i = 7 it is shard 2's turn, its summary comes up, and the loop ends with
  // ended = 1.
  for (std::size_t i = 0;; ++i) {
    shard_file& f = *order[i % order.size()];
    std::string_view line;
    if (!next_line(f, line)) not_json_lines(f, "no summary on its last line");
    if (line.compare(0, summary_start.size(), summary_start) == 0) {
      ended = i % order.size();
      // A summary that is not the file's last line would end the merge early and drop the pairs
      // after it.
      if (line != f.summary) not_json_lines(f, "a summary before its last line");
      break;
    }
    // The pair lines come first in a file, so those seen so far plus one is the number of this
    // line. The later message about updated leaves out the plus one, as the line has been counted
    // by then.
    if (!read_pair(line, members, need, first.ssim, pair))
      not_json_lines(f, "line " + std::to_string(f.seen[0] + f.seen[1] + f.seen[2] + f.seen[3] +
                                                 f.seen[4] + 1));
    // The run is in path order, so taking turns must give paths that do not decrease; a step back
    // means that the files do not fit together.
    if (pair.path < previous) not_json_lines(f, "pairs out of order at " + json_string(pair.path));
    previous = pair.path;
    ++f.seen[static_cast<int>(pair.kind)];
    ++counts[static_cast<int>(pair.kind)];
    const auto replaced = find(members, "updated");
    const bool was_updated = replaced && *replaced == "true";
    // The updated member must be on each pair line exactly when the summaries have one, and must
    // be true or false.
    if (first.updated.has_value() != replaced.has_value() ||
        (replaced && !was_updated && *replaced != "false"))
      not_json_lines(
          f, "line " + std::to_string(f.seen[0] + f.seen[1] + f.seen[2] + f.seen[3] + f.seen[4]));
    if (was_updated) {
      ++f.seen_updated;
      ++updated[static_cast<int>(pair.kind)];
    }
    if (!quiet) {
      if (json) {
        // The line is copied byte for byte and not built anew, so it stays as the shard wrote it.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
      } else if (pair.kind != verdict::pass) {
        std::fputs(tree_text_line(pair.kind, pair.path, pair.details).c_str(), stdout);
        std::fputc('\n', stdout);
        if (was_updated) std::printf("%s\n", updated_line(pair.path).c_str());
      }
    }
    if (reports) {
      pair_report r =
          make_pair_report(pair.kind, pair.path, pair.expected, pair.actual, pair.details);
      // The settings are the same text in all shards, so the first one's diff_dir holds for them
      // all.
      if (pair.pixels && first.diff_dir) r.diff = *first.diff_dir + "/" + pair.path;
      reports->add(r);
    }
  }
  // Every other shard is at its summary too, and each says what it held.
  for (std::size_t j = 0; j < order.size(); ++j) {
    shard_file& f = *order[j];
    std::string_view line;
    // The shard in ended has had its summary taken by the loop. With the pairs dealt out in turn,
    // the others must be at theirs now; one that still has a pair does not belong to this split.
    if (j != ended && (!next_line(f, line) || line != f.summary))
      not_json_lines(f, "more pairs than its shard of the others' has");
    if (next_line(f, line)) not_json_lines(f, "lines after its summary");
    // This catches pair lines that were lost or added in a file whose summary is intact.
    if (f.seen != f.counts || (f.updated && *f.updated != f.seen_updated))
      not_json_lines(f, "pairs that its summary does not count");
  }
  std::optional<std::size_t> replaced;
  // Stays empty unless the run was to update baselines, so that 0 replaced differs from not asked
  // for.
  if (first.updated) replaced = updated[0] + updated[1] + updated[2] + updated[3] + updated[4];
  if (!quiet)
    std::printf("%s\n", tree_summary_line(counts, json, 0, 0, first.settings, replaced).c_str());
  if (reports) reports->finish(counts, 0.0);
  // The status comes from the merged counts, with the replaced pairs given by verdict beside them.
  return tree_status(counts, updated);
}

// Sorts one line into summary, pair or other, using the same checks as the merge. path is set for
// a pair only and otherwise left as it was.
json_line read_json_line(std::string_view line, std::string& path) {
  if (line.compare(0, summary_start.size(), summary_start) == 0) {
    std::vector<member> top;
    // Only the outer shape is checked here, an object with two members; the figures inside the
    // summary are not read.
    return json_scanner(line).object(top) && top.size() == 2 ? json_line::summary
                                                             : json_line::other;
  }
  std::vector<member> members;
  pair_line pair;
  if (!read_pair(line, members, reading::place, false, pair)) return json_line::other;
  path = std::move(pair.path);
  return json_line::pair;
}
