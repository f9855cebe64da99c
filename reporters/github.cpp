#include "github.h"

#include "escape.h"

namespace {

// GitHub shows at most this many error annotations a step and drops the
// rest without a word; the rest are counted in one notice instead.
constexpr std::size_t github_errors = 10;

}  // namespace

void github_reporter::format(const pair_outcome& pair, std::string& out) const {
  if (pair.kind == verdict::pass) return;
  std::string scratch;
  const std::string_view message =
      pair_message(pair.kind, pair.expected, pair.actual, pair.details, scratch);
  // The file an annotation points at: the actual image of an extra pair,
  // else the expected one.
  out += "::error file=";
  append_github_file(out, pair.kind == verdict::extra ? pair.actual : pair.expected);
  out += ",title=";
  std::string title = verdict_word(pair.kind);
  title.push_back(' ');
  title.append(pair.path);
  append_github_text(out, title, true);
  out += "::";
  append_github_text(out, message, false);
  out += "\n";
}

error github_reporter::add(verdict kind, std::string_view part) {
  if (kind == verdict::pass) return {};
  if (annotated_ < github_errors) {
    ++annotated_;
    std::fwrite(part.data(), 1, part.size(), console_);
    std::fflush(console_);
  } else {
    ++not_annotated_;
  }
  return {};
}

error github_reporter::finish(const run_totals&) {
  if (not_annotated_ > 0) {
    std::fprintf(console_,
                 "::notice title=graycmp::%zu more pairs do not pass (GitHub shows the first %zu "
                 "errors of a step)\n",
                 not_annotated_, github_errors);
    std::fflush(console_);
  }
  return {};
}
