/*
 * Checks that a text is one JSON object and splits it into members, then turns single values into
 * strings and numbers. The scanner moves one pointer, p_, towards end_; a step that does not find
 * what the grammar wants makes the whole scan fail. Keys are read and values passed over by
 * recursive descent, and both are handed out as views into the text, which must outlive them.
 * decode_string leans on the checks made here, so it takes only string values that the scanner has
 * accepted.
 */
#include "json_reader.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <system_error>

namespace {

// The bytes that stand for themselves in a JSON string: all but the quote,
// the backslash and the control characters.
constexpr std::array<bool, 256> plain_in_string = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// Members are added as they are found, so after false the vector may hold those read before the
// error. Keys stay undecoded, and a repeated key gives two members. The scan uses up the text, so
// a scanner serves for one call.
bool json_scanner::object(std::vector<member>& members, key_layout* layout) {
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

// The key of member i and its colon.
bool json_scanner::key(std::size_t i, key_layout* layout, std::string_view& name) {
  if (layout != nullptr && i < layout->size()) {
    const std::string& known = (*layout)[i];
    // An empty entry stands for a place without a usable key. It has to be ruled out here, as it
    // would match any text and make the length below wrap around. An entry "schema": has 9 bytes,
    // so the name is the 6 after the opening quote.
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
bool json_scanner::starts_with(const std::string& known) const {
  const std::size_t n = known.size();
  if (static_cast<std::size_t>(end_ - p_) < n) return false;
  if (n < 8) return std::equal(known.begin(), known.end(), p_);
  auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  // With 12 bytes the loop compares bytes 0 to 7 and the last step 4 to 11; with exactly 8 the
  // loop does not run at all.
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (word(p_ + i) != word(known.data() + i)) return false;
  return word(p_ + n - 8) == word(known.data() + n - 8);  // the last 8, overlapping
}

bool json_scanner::at_end() {
  blank();
  return p_ == end_;
}
// Skips only the four blanks that JSON allows. Any other control byte stays where it is and fails
// the next step.
void json_scanner::blank() {
  if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;  // as graycmp writes it
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
}
bool json_scanner::take(char c) {
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}
// Passes over a string with its quotes and checks its escapes only for form. Bytes from 0x80 up
// are not checked as UTF-8, and a lone surrogate passes too: decode_string judges those.
bool json_scanner::string() {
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
bool json_scanner::digits() {
  const char* from = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  return p_ != from;
}
bool json_scanner::number() {
  take('-');
  // Nothing more is taken after a leading zero, so "01" stops at the 1, where the caller finds
  // neither a comma nor a closing bracket and fails.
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
bool json_scanner::word(const char (&w)[size]) {
  constexpr std::size_t n = size - 1;  // without its '\0'
  if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
  p_ += n;
  return true;
}
bool json_scanner::skip_value(int depth) {
  // A member's own value has depth 0. The limit bounds the recursion, so that deeply nested input
  // fails instead of using up the stack.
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
bool json_scanner::skip_container(int depth) {
  const char close = *p_ == '{' ? '}' : ']';
  ++p_;
  blank();
  // An empty container ends here, so the loop can demand a value after each comma: [1,] fails.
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

namespace {

// Reads exactly four characters that must already be known as hex digits. In ASCII the digits come
// before the letters, and | 0x20 folds A to F onto a to f.
unsigned hex_value(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Writes a code point as one to four bytes, the shortest form that holds it. U+00E9 takes two:
// 0xc0 | 3 and 0x80 | 0x29, which is C3 A9.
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

}  // namespace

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

namespace {

// A number of type T written whole in raw, the way from_chars reads it.
template <typename T>
std::optional<T> number_as(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "1.5" read as an integer stops at the point and is refused.
  if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> whole_number(std::optional<std::string_view> raw) {
  return number_as<std::uint64_t>(raw);
}

std::optional<std::int64_t> signed_number(std::optional<std::string_view> raw) {
  return number_as<std::int64_t>(raw);
}

std::optional<double> real_number(std::optional<std::string_view> raw) {
  return number_as<double>(raw);
}
