/*
 * Writes arbitrary bytes, such as file names, into text lines, pages, JSON, XML, Markdown, GitHub
 * commands, URLs and shell words so that each form keeps its syntax. Two classifiers carry most of
 * it: utf8_length measures a well-formed character or returns 0, and unseen_length finds certain
 * characters that would not show. Several writers copy a run of plain bytes by table, then decide
 * on the byte where the run stopped. The append functions add to the end of out and keep no state
 * between calls; some forms are made in two passes, one for unseen bytes and one for markup.
 */
#include "escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Returns the length, 1 to 4, of the well-formed character at s[i], or 0 when there is none; i
// must be within s. The lead byte gives the length and the first bits, and each further byte adds
// six: e2 82 ac gives 2, then 0x82, then 0x20ac, so 3. Leads c0 and c1 are refused at once, as
// they could only begin overlong forms.
std::size_t utf8_length(std::string_view s, std::size_t i) {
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
  // A character cut off by the end of the text is refused before its missing bytes would be read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    code = code << 6 | (t & 0x3f);
  }
  // Refuses what has the right shape but is not a character: overlong forms (e0 80 80 gives 0,
  // under 0x800), surrogates (ed a0 80 gives 0xd800) and codes past the last one (f4 90 80 80
  // gives 0x110000).
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

// Matches bytes directly: U+0080 to U+009F, U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to
// U+2069, which are controls, line separators and marks of text direction. Returns the length in
// bytes, or 0 for anything else. Bytes past the end read as 0, which matches no case, so a cut-off
// sequence gives 0.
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

// n is what utf8_length gave for text[i]. ASCII is reported as visible even when it is a control,
// so callers test for those themselves. The list is wider than unseen_length's: it adds soft
// hyphens, zero-width characters and the like.
bool visible_character(std::string_view text, std::size_t i, std::size_t n) {
  if (n < 2) return true;
  if (unseen_length(text, i) != 0) return false;
  // The mask drops the length bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four.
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
  // Controls below 0x20 stay false. Bytes past ASCII other than the three leads are plain whether
  // or not they form UTF-8, so a text line passes them on unchanged.
  for (int c = 0x20; c < 256; ++c)
    plain[c] = c != 0x7f && c != '\\' && c != 0xc2 && c != 0xd8 && c != 0xe2;
  return plain;
}();

// The printable ASCII bytes but those in special, which a form writes
// as they are; every byte past ASCII is looked at.
constexpr std::array<bool, 256> printable_but(std::string_view special) {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c)
    plain[c] = special.find(static_cast<char>(c)) == std::string_view::npos;
  return plain;
}

// On a page.
constexpr std::array<bool, 256> plain_on_page = printable_but("\\");

// ls -b's escape of an ASCII byte that does not stand for itself.
void append_ascii_escape(std::string& out, unsigned char byte) {
  if (byte == '\\') {
    out += "\\\\";
  } else if (byte >= '\a' && byte <= '\r') {  // BEL, BS, TAB, LF, VT, FF, CR
    out.push_back('\\');
    // The letters stand in the order of the codes from BEL: TAB is 9, 9 - 7 is 2, and the letter
    // there is t.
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
  // When text[i] is not plain nothing is appended and i comes back, so a caller must deal with
  // that byte and step past it or its loop would not end.
  std::size_t end = i;
  while (end < text.size() && plain[static_cast<unsigned char>(text[end])]) ++end;
  out.append(text.data() + i, end - i);
  return end;
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text) {
  // The condition itself copies the plain run and moves i to the byte that stopped it; the body
  // writes that one, and ++i steps over it.
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain_in_text)) < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      append_ascii_escape(out, byte);
    } else if (const std::size_t n = unseen_length(text, i)) {
      for (std::size_t k = 0; k < n; ++k)
        append_octal(out, static_cast<unsigned char>(text[i + k]));
      // One less than the length, as the loop's own ++i adds the last.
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

// Stricter than append_escaped_controls: bytes that are not UTF-8 are escaped too, as is each
// character visible_character rejects.
void append_escaped_for_page(std::string& out, std::string_view text) {
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain_on_page)) < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (byte < 0x80) {
      append_ascii_escape(out, byte);
      ++i;
    } else if (n == 0) {
      // Only this byte is given up, so a well-formed character right after it is still recognised.
      append_octal(out, byte);
      ++i;
    } else if (!visible_character(text, i, n)) {
      for (const std::size_t end = i + n; i < end; ++i)
        append_octal(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

// Writes three digits whatever the value, so a digit that follows in the text cannot be taken into
// the escape: 0xe9 becomes \351, and 7 becomes \007.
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

// Returns null for a character that stands for itself, which callers use as the test.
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

// Going byte by byte cannot split a character: the five replaced are ASCII, and no byte of a
// longer UTF-8 character is.
void append_markup(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (const char* reference = markup_reference(c))
      out += reference;
    else
      out.push_back(c);
  }
}

namespace {

// The buffer holds six characters and the terminator, so code must not pass 0xffff; the callers
// here give at most 0xdcff.
void append_escape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII, as most names are, goes in at once.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto b = static_cast<unsigned char>(text[plain]);
      if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
      ++plain;
    }
    // Goes back to the loop's test, since the run may have ended the text and text[i] must exist
    // below.
    if (plain != i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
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
      // What is left here is a well-formed character past ASCII, since printable ASCII went in
      // with the run and the rest was escaped above.
      out.append(text.data() + i, n);
    }
    i += n;
  }
}

// ---------------------------------------------------------------------------
// The reports' forms

namespace {

// U+FFFE and U+FFFF, which are well-formed UTF-8 (ef bf be and ef bf bf) but not allowed in an XML
// document.
bool xml_noncharacter(std::string_view text, std::size_t i, std::size_t n) {
  return n == 3 && static_cast<unsigned char>(text[i]) == 0xef &&
         static_cast<unsigned char>(text[i + 1]) == 0xbf &&
         static_cast<unsigned char>(text[i + 2]) >= 0xbe;
}

}  // namespace

void append_xml(std::string& out, std::string_view text) {
  // The apostrophe is not listed, so it goes out as it is: an attribute made from this text must
  // stand in double quotes.
  static constexpr std::array<bool, 256> plain = printable_but("&<>\"\\");
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain)) < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    const std::size_t unseen = unseen_length(text, i);
    if (n == 0 || xml_noncharacter(text, i, n) || unseen != 0) {
      // A stray byte is written alone, a whole character byte by byte: U+200E becomes
      // \xe2\x80\x8e.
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
      // Doubled, so that a name holding the characters \x41 is not mistaken for an escaped byte.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        // As a reference, because an XML parser turns a raw tab or line break in an attribute into
        // a space.
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // XML 1.0 does not allow the other controls below 0x20 even as references, so they take
        // the \x form.
        if (c < 0x20 || c == 0x7f)
          append_hex_escape(out, c);
        else
          out.append(text.data() + i, n);
    }
    i += n;
  }
}

bool attachable(std::string_view path) {
  // A final ] is refused as well as ]] inside, since another ] right after the path would make the
  // pair.
  if (path.empty() || path.back() == ']' || path.find("]]") != std::string_view::npos) return false;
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

namespace {

// Encodes in a single pass, so the % of an inserted code is not encoded again. A property also
// needs : and , encoded, since these separate the parts of a command.
void append_github(std::string& out, std::string_view text, bool property) {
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

}  // namespace

void append_github_text(std::string& out, std::string_view text, bool property) {
  std::string shown;
  shown.reserve(text.size());
  // Runs first, so a line feed is already the two characters \n when append_github sees the text,
  // and no %0A comes of it.
  append_escaped_controls(shown, text);
  append_github(out, shown, property);
}

// Unlike append_github_text, keeps backslashes single and leaves CR and LF to append_github, so
// that the command's reader gets those bytes back: a line feed becomes %0A. Other controls and
// unseen characters are escaped as in a text line.
void append_github_file(std::string& out, std::string_view path) {
  std::string shown;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const std::size_t unseen = unseen_length(path, i);
    if (c == '\\' || c == '\r' || c == '\n' || ((c >= 0x20 && c != 0x7f) && unseen == 0)) {
      shown.push_back(path[i]);
      continue;
    }
    const std::size_t n = unseen != 0 ? unseen : 1;
    // Given just the one control or unseen character, so that a backslash elsewhere in the path is
    // not doubled.
    append_escaped_controls(shown, path.substr(i, n));
    i += n - 1;
  }
  append_github(out, shown, true);
}

void append_markdown(std::string& out, std::string_view text) {
  static constexpr std::string_view markup = "\\`*_[]<>#|~&$:@";
  static constexpr std::array<bool, 256> plain = printable_but(markup);
  for (std::size_t i = 0; (i = append_plain_run(out, text, i, plain)) < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    const std::size_t unseen = unseen_length(text, i);
    if (n == 0 || c < 0x20 || c == 0x7f || unseen != 0) {
      // An unseen character is written whole; a control or a stray byte is one byte, so a line
      // feed becomes \x0a and cannot end a table row.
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
    // A backslash before ASCII punctuation makes Markdown show it literally: a_b becomes a\_b.
    if (markup.find(static_cast<char>(c)) != std::string_view::npos) out.push_back('\\');
    out.append(text.data() + i, n);
    i += n;
  }
}

// Encodes each byte on its own, so the two bytes c3 a9 become %C3%A9. The slash stays, to keep the
// path's parts, while ? and # are encoded and cannot begin a query or a fragment.
void append_url_path(std::string& out, std::string_view path) {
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

std::string url_path(const std::string& path) {
  std::string out;
  append_url_path(out, path);
  return out;
}

void append_html(std::string& out, std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  // The escapes made here consist of backslashes, letters and digits, so the markup pass leaves
  // them as they are.
  append_escaped_for_page(shown, text);
  append_markup(out, shown);
}

std::string html_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_html(out, text);
  return out;
}

namespace {

bool plain_shell_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-_./=+,:@%", c) != nullptr;
}

}  // namespace

// Picks the simplest of three forms: the text itself, '...' when its characters all show, or
// $'...' with octal escapes. Empty text is not plain and becomes '', so that it still counts as a
// word.
std::string shell_word(const std::string& text) {
  // A word that begins with = zsh takes for a command's path (=ls is
  // /usr/bin/ls), or refuses where there is no such command.
  bool plain = !text.empty() && text[0] != '=', quotable = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = plain && plain_shell_byte(c);
    const std::size_t n = utf8_length(text, i);
    quotable = quotable && c >= 0x20 && c != 0x7f && n != 0 && visible_character(text, i, n);
    // A byte that is not UTF-8 has length 0, and the loop must still move on by one.
    i += std::max<std::size_t>(n, 1);
  }
  if (plain) return text;
  std::string out;
  if (quotable) {
    out = "'";
    // Nothing can be escaped inside '...', so a quote closes the word, adds an escaped quote and
    // opens it again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (n == 0 || c < 0x20 || c == 0x7f || !visible_character(text, i, n)) {
      // Each byte of an invisible character, as the bytes that it is: in
      // three octal digits, which every shell that takes $'...' reads
      // alike (ksh reads \x with every hex digit after it, so that
      // \xe9a is one character).
      for (const std::size_t end = i + std::max<std::size_t>(n, 1); i < end; ++i)
        append_octal(out, static_cast<unsigned char>(text[i]));
      continue;
    }
    // Inside $'...' a backslash does escape, so the quote and the backslash itself each take one.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.append(text, i, n);
    i += n;
  }
  return out + "'";
}
