/*
 * Narrows a tree run to listed paths. A list is read whole, as plain names or as JSON Lines, and
 * each name is brought to one relative spelling so that plain string comparison can match it.
 * Selection then looks each name up in the pairs by binary search, so the pairs must come sorted
 * by path, and they leave sorted too.
 */
#include "select.h"

#include <algorithm>
#include <cstring>

#include "descriptor.h"
#include "pair_line.h"

// Drops empty and "." parts, so "./a//b/" becomes "a/b". An absolute path, any ".." part, or a
// text with nothing left, such as ".", gives nullopt.
std::optional<std::string> normal_path(std::string_view text) {
  if (text.empty() || text[0] == '/') return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The lines of the file at fd, each without its newline; the last may
// lack one.
error read_lines(int fd, std::vector<std::string>& lines) {
  std::string text, chunk(std::size_t{1} << 16, '\0');
  for (ssize_t got; (got = read_retrying(fd, chunk.data(), chunk.size())) != 0;) {
    if (got < 0) return error(error_kind::read, "Unable to read file");
    text.append(chunk, 0, static_cast<std::size_t>(got));
  }
  // A newline at the very end starts no further line: "a\n" gives one line, while "a\n\n" gives a
  // second, empty one.
  for (std::size_t from = 0; from < text.size();) {
    std::size_t newline = text.find('\n', from);
    if (newline == std::string::npos) newline = text.size();
    lines.push_back(text.substr(from, newline - from));
    from = newline + 1;
  }
  return {};
}

}  // namespace

// Appends to paths, and on an error leaves there the names read before the bad line. The first
// line that is not empty settles the format for the whole list.
error read_path_list(int fd, std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  if (error e = read_lines(fd, lines)) return e;
  const auto first =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
  // A plain list whose first name starts with "{" is told apart by the
  // rest of the line: a path is not a JSON object.
  std::string path;
  const bool json = first != lines.end() && (*first)[0] == '{' &&
                    read_json_line(*first, path) != json_line::other;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // Empty lines are skipped but still counted, so the number is the line's place in the file.
    const std::string where = " (line " + std::to_string(i + 1) + ")";
    std::optional<std::string> normal;
    if (json) {
      const json_line kind = read_json_line(line, path);
      if (kind == json_line::summary) continue;
      if (kind == json_line::other)
        return error(error_kind::malformed, "Not the JSON Lines of graycmp -r --json" + where);
      normal = normal_path(path);
    } else {
      normal = normal_path(line);
    }
    if (!normal) return error(error_kind::malformed, "Not a relative path" + where);
    paths.push_back(std::move(*normal));
  }
  return {};
}

// A listed path that matches no pair is kept as an entry of side::neither, so it still reaches the
// run.
void select_pairs(std::vector<pair_entry>& pairs, std::vector<std::string> listed) {
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::vector<char> chosen(pairs.size(), 0);
  std::vector<std::string> unmatched;
  std::vector<std::size_t> unreadable;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].where == side::unreadable) unreadable.push_back(i);
  auto at = [&](const std::string& path) {
    return static_cast<std::size_t>(
        std::lower_bound(pairs.begin(), pairs.end(), path,
                         [](const pair_entry& p, const std::string& key) { return p.path < key; }) -
        pairs.begin());
  };
  for (const std::string& path : listed) {
    bool any = false;
    // The pair itself (a file, or an unreadable folder of that path), then
    // those under it, which stand together in the sorted list.
    for (std::size_t i = at(path); i < pairs.size() && pairs[i].path == path; ++i)
      chosen[i] = any = true;
    // Searched for apart from the path itself, because other names can sort between them: "a.txt"
    // comes after "a" but before "a/x". The slash also keeps "ab" from matching "a".
    const std::string prefix = path + "/";
    for (std::size_t i = at(prefix);
         i < pairs.size() && pairs[i].path.compare(0, prefix.size(), prefix) == 0; ++i)
      chosen[i] = any = true;
    // An unreadable folder that holds it speaks for it.
    for (const std::size_t i : unreadable)
      if (is_under(path, pairs[i].path)) chosen[i] = any = true;
    if (!any) unmatched.push_back(path);
  }
  std::vector<pair_entry> kept;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (chosen[i]) kept.push_back(std::move(pairs[i]));
  for (std::string& path : unmatched) kept.push_back({std::move(path), side::neither, {}});
  // The unmatched paths were appended at the end, so the order is restored here; pairs of equal
  // path keep their relative order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const pair_entry& x, const pair_entry& y) { return x.path < y.path; });
  pairs = std::move(kept);
}
