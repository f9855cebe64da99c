// Errors in test assertions: equal to their messages, printed as them.
#pragma once

#include <ostream>
#include <string>

#include "error.h"

inline bool operator==(const error& e, const std::string& what) {
  return e.what() == what;
}
inline void PrintTo(const error& e, std::ostream* out) {
  *out << '"' << e.what() << '"';
}
