// The updated line by its old name, for pair mode, which does not yet tell
// its pair through a reporter_set: made by the text lines' own code.
#include "text_lines.h"
#include "tree.h"

std::string updated_line(const std::string& path) {
  std::string line;
  append_updated_line(line, path);
  return line;
}
