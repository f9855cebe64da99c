// The escaping of names and text, one home for each form: ls -b for text
// lines, the same for a page, octal and hex escapes, markup references,
// JSON strings, and the forms of the reports: XML, GitHub's workflow
// commands, Markdown, URL paths, HTML and shell words. No I/O; it
// includes nothing of graycmp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at s[i] (a shortest form, not a
// surrogate), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i);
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
bool visible_character(std::string_view text, std::size_t i, std::size_t n);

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
void append_escaped_for_page(std::string& out, std::string_view text);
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
void append_json_string(std::string& out, std::string_view text);

// Text for an XML attribute or element. XML 1.0 has no way at all to hold
// most control characters, nor U+FFFE and U+FFFF, nor bytes that are not
// UTF-8 in a UTF-8 document: those bytes are written as the visible \xNN,
// and so are those of unseen characters (unseen_length); a backslash is
// \\, so that a name holding "\xff" and one holding the byte 0xFF stay
// apart. TAB, LF and CR are character references, so that attribute
// values keep them; ">" is escaped everywhere, so "]]>" cannot occur.
void append_xml(std::string& out, std::string_view text);
// Whether a path can stand in a JUnit [[ATTACHMENT|PATH]] as it is: XML
// holds each of its characters, none of them a line end nor unseen
// (unseen_length: the link would show another name), and the "]]" that
// ends the markup is neither in it nor made with its end.
bool attachable(std::string_view path);

// GitHub's escaping of a workflow command's message (property false), and
// of a property value, which also may not hold the separators. The runner
// decodes only %25, %0D, %0A, %3A and %2C, and shows anything else as it
// is: the text is first escaped as text lines escape names
// (escape_controls), so that ESC and the unseen characters never reach
// the log raw.
void append_github_text(std::string& out, std::string_view text, bool property);
// The same for the file property: it keeps line ends (as %0D and %0A) and
// backslashes, so that GitHub finds the file; its other control bytes and
// unseen characters are \ooo all the same.
void append_github_file(std::string& out, std::string_view path);

// Text in a Markdown table cell, shown as it is: punctuation that GitHub's
// Markdown would read as markup (emphasis, links, HTML, math, emoji, the
// cell's "|") is escaped with a backslash; what a cell cannot hold (line
// ends, control bytes, bytes that are not UTF-8) and the unseen
// characters are written as \xNN, and a backslash shows as \\, so that
// "\xff" written and the byte 0xFF show apart.
void append_markdown(std::string& out, std::string_view text);

// A path as a link's destination: everything but unreserved characters
// and "/" percent-encoded (%XX).
void append_url_path(std::string& out, std::string_view path);
// The same, returned.
std::string url_path(const std::string& path);

// A name as a page shows it, in an element or a quoted attribute: as the
// page escapes it (append_escaped_for_page), then as markup (& < > " ').
void append_html(std::string& out, std::string_view text);
// The same, returned.
std::string html_text(const std::string& text);

// A word for bash, zsh or ksh that stands for exactly text: in single
// quotes, or as $'...' with \NNN escapes (three octal digits) where it
// holds control characters or bytes that are not UTF-8 (pasted, those
// would not survive).
std::string shell_word(const std::string& text);
