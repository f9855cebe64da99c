#include "escape.h"

#include <array>
#include <cstdint>
#include <cstdio>

std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned min = 0, code = 0;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, min = 0x80, code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, min = 0x800, code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, min = 0x10000, code = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    code = code << 6 | (t & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

std::size_t unseen_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = at(0);
  if (c == 0xc2) return at(1) >= 0x80 && at(1) <= 0x9f ? 2 : 0;
  if (c == 0xd8) return at(1) == 0x9c ? 2 : 0;
  if (c != 0xe2) return 0;
  const unsigned second = at(1), third = at(2);
  if (second == 0x80)
    return third == 0x8e || third == 0x8f || (third >= 0xa8 && third <= 0xae) ? 3 : 0;
  if (second == 0x81) return third >= 0xa6 && third <= 0xa9 ? 3 : 0;
  return 0;
}

bool visible_character(const std::string& text, std::size_t i, std::size_t n) {
  if (n < 2) return true;
  if (unseen_length(text, i) != 0) return false;
  std::uint32_t code = static_cast<unsigned char>(text[i]) & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k)
    code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return !(code == 0xad || code == 0x180e || (code >= 0x200b && code <= 0x200d) ||
           (code >= 0x2060 && code <= 0x206f) || code == 0xfeff ||
           (code >= 0xfff9 && code <= 0xfffb));
}

namespace {

// The bytes a text line writes as they are; those that may begin an
// unseen character (unseen_length) are looked at.
constexpr std::array<bool, 256> plain_in_text = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c)
    plain[c] = c != 0x7f && c != '\\' && c != 0xc2 && c != 0xd8 && c != 0xe2;
  return plain;
}();

// The same on a page: every byte past ASCII is looked at.
constexpr std::array<bool, 256> plain_on_page = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\';
  return plain;
}();

// ls -b's escape of an ASCII byte that does not stand for itself.
void append_ascii_escape(std::string& out, unsigned char byte) {
  if (byte == '\\') {
    out += "\\\\";
  } else if (byte >= '\a' && byte <= '\r') {  // BEL, BS, TAB, LF, VT, FF, CR
    out.push_back('\\');
    out.push_back("abtnvfr"[byte - '\a']);
  } else {
    append_octal(out, byte);
  }
}

// Appends the run of bytes from text[i] that plain says stand for
// themselves, and returns where it ends: names are mostly plain, and a
// byte at a time would cost the most.
std::size_t append_plain_run(std::string& out, std::string_view text, std::size_t i,
                             const std::array<bool, 256>& plain) {
  std::size_t end = i;
  while (end < text.size() && plain[static_cast<unsigned char>(text[end])]) ++end;
  out.append(text.data() + i, end - i);
  return end;
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text) {
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain_in_text)) < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      append_ascii_escape(out, byte);
    } else if (const std::size_t n = unseen_length(text, i)) {
      for (std::size_t k = 0; k < n; ++k)
        append_octal(out, static_cast<unsigned char>(text[i + k]));
      i += n - 1;
    } else {
      out.push_back(text[i]);  // the first byte of a character that shows
    }
  }
}

std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

void append_escaped_for_page(std::string& out, const std::string& text) {
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain_on_page)) < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (byte < 0x80) {
      append_ascii_escape(out, byte);
      ++i;
    } else if (n == 0) {
      append_octal(out, byte);
      ++i;
    } else if (!visible_character(text, i, n)) {
      for (const std::size_t end = i + n; i < end; ++i)
        append_octal(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
}

void append_octal(std::string& out, unsigned char byte) {
  out.push_back('\\');
  for (const int shift : {6, 3, 0}) out.push_back(static_cast<char>('0' + (byte >> shift & 7)));
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static const char hex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 15]);
}

const char* markup_reference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

void append_markup(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (const char* reference = markup_reference(c))
      out += reference;
    else
      out.push_back(c);
  }
}

namespace {

void append_escape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      append_escape(out, 0xdc00 + c);  // not UTF-8: the byte, surrogate-escaped
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      append_escape(out, c);
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
}
