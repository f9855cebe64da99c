// The image programs that the cross-checks hold the suite to: whether each
// is installed, and how it prints a file's samples.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

struct reference_program {
  const char* name;
  std::function<bool()> present;
  // Shell command that decodes FILE to its raw samples on standard output.
  const char* decode;
};

template <std::size_t count>
const reference_program& find_program(const reference_program (&programs)[count],
                                      const std::string& name) {
  for (const reference_program& p : programs)
    if (name == p.name) return p;
  throw std::invalid_argument(name);
}

// command with every FILE in it replaced by file.
inline std::string with_file(std::string command, const std::string& file) {
  for (std::size_t at; (at = command.find("FILE")) != std::string::npos;)
    command.replace(at, 4, file);
  return command;
}
