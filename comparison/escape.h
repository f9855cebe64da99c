// The escaping of names and text, one home for each form: ls -b for text
// lines, the same for a page, octal and hex escapes, markup references,
// and JSON strings. No I/O; it includes nothing of graycmp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at s[i] (a shortest form, not a
// surrogate), or 0.
std::size_t utf8_length(const std::string& s, std::size_t i);
// The length of the character at s[i] when it is one that changes what
// text around it shows without showing itself: a C1 control (U+0080 to
// U+009F, 0x9B being a terminal's CSI), a bidirectional formatting
// character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069:
// U+202E shows "gpj.exe" as "exe.jpg") or a line or paragraph separator
// (U+2028, U+2029); otherwise 0. Text lines and reports escape them
// byte by byte, as they escape control bytes.
std::size_t unseen_length(std::string_view s, std::size_t i);
// Whether the UTF-8 character of n bytes at text[i] shows as something
// of its own: none of the unseen ones, nor one of the invisible ones that
// join or break words (zero widths, a soft hyphen, a byte order mark).
bool visible_character(const std::string& text, std::size_t i, std::size_t n);

// The escapes of names, one home for each form.
//
// A text line's names as ls -b writes them: control characters as \n, \t
// and the like or \ooo, a backslash as \\, so that a pair is one line;
// and the bytes of each unseen character (unseen_length: C1 controls,
// bidirectional formatting) as \ooo, so that a name shows as it is.
std::string escape_controls(const std::string& text);
// The same, appended to out.
void append_escaped_controls(std::string& out, std::string_view text);
// The same for a page that shows a name as it is: also each byte that is
// not UTF-8, and each character that is not visible_character, as \ooo.
void append_escaped_for_page(std::string& out, const std::string& text);
// A byte as \xNN (lowercase), as XML and Markdown take it.
void append_hex_escape(std::string& out, unsigned char byte);
// A byte as \ooo, three octal digits, as ls -b writes it and as bash, zsh
// and ksh read it in $'...' (ksh reads \x with every hex digit after it).
void append_octal(std::string& out, unsigned char byte);
// Text for XML or HTML, in an element or an attribute value: & < > " '
// as character references and nothing else.
void append_markup(std::string& out, std::string_view text);
// The character reference that append_markup writes for c, or nullptr
// where c stands for itself.
const char* markup_reference(char c);

// A JSON string's contents (without its quotes), appended to out: quotes,
// backslashes and control characters escaped, and bytes that are not UTF-8
// written as \udcXX (Python's "surrogateescape").
void append_json_string(std::string& out, const std::string& text);
