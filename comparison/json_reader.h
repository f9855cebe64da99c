// Reading back the JSON that graycmp writes: a flat view of an object's
// members, each value as its text in the line, checked against the JSON
// grammar on the way, and the strings and numbers of those values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class json_scanner {
 public:
  explicit json_scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The members of the object that is the whole text; false when it is not
  // one. layout, when given, is the keys expected, updated to those found.
  bool object(std::vector<member>& members, key_layout* layout = nullptr);

 private:
  bool key(std::size_t i, key_layout* layout, std::string_view& name);
  bool starts_with(const std::string& known) const;
  bool at_end();
  void blank();
  bool take(char c);
  bool string();
  bool digits();
  bool number();
  template <std::size_t size>
  bool word(const char (&w)[size]);
  bool skip_value(int depth);
  bool skip_container(int depth);

  const char* p_;
  const char* end_;
};

// The value of the first member named key. The lengths and first bytes
// are compared before the rest: most keys differ there already, and a
// call to memcmp for every member had been a twentieth of a merge.
inline std::optional<std::string_view> find(const std::vector<member>& members,
                                            std::string_view key) {
  for (const member& m : members)
    if (m.key.size() == key.size() && (key.empty() || m.key[0] == key[0]) && m.key == key)
      return m.value;
  return std::nullopt;
}

// The bytes of a JSON string the scanner has checked, the way json_string
// wrote them: \udc80 to \udcff, a lone surrogate, is the byte that was not
// UTF-8. Any other lone surrogate is refused (false). out is replaced.
bool decode_string(std::string_view raw, std::string& out);

// A value that is a number of the type, written whole: nullopt when there
// is none, or it is not one (an exponent, a fraction, out of range).
std::optional<std::uint64_t> whole_number(std::optional<std::string_view> raw);
std::optional<std::int64_t> signed_number(std::optional<std::string_view> raw);
std::optional<double> real_number(std::optional<std::string_view> raw);
