#include "verdict.h"

const char* verdict_word(verdict kind) {
  switch (kind) {
    case verdict::pass:
      return "pass";
    case verdict::fail:
      return "fail";
    case verdict::missing:
      return "missing";
    case verdict::extra:
      return "extra";
    case verdict::trouble:
      return "trouble";
  }
  return "trouble";
}

void pair_message(std::string& message, verdict kind, const std::string& expected,
                  const std::string& actual, const std::string& details) {
  message.clear();
  if (kind == verdict::missing)
    message.append("no actual image: ").append(actual);
  else if (kind == verdict::extra)
    message.append("no expected image: ").append(expected);
  else
    message.append(details);
}
