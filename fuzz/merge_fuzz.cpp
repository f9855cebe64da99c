// Fuzzes graycmp --merge, which reads files from other machines, with the
// JSON Lines of shards: the input is one byte choosing how the merge
// prints (text, -q, --json, --junit), then up to four shard files
// separated by NUL bytes. The seeds are real shards of runs of every
// layout (fuzz/make-merge-seeds).
//
// A merge either refuses, with its reason on standard error, or prints
// what the figures say: then every pair line it took that is in graycmp's
// own layout has the verdict its figures give by its summary's gates, and
// the settings of that summary; no path is in two lines; with --json it
// printed each pair line once and the summary; and its status is the one
// those verdicts give.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "fail.h"
#include "verdict.h"

int graycmp_main(int argc, char** argv);

namespace {

char scratch[] = "/tmp/merge-fuzz-XXXXXX";

void clean_up() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

std::string contents(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the first member "key": in a line, as written up to the
// next comma or closing brace (a string to its closing quote), or nullopt.
// A JSON line that a merge takes has "key": nowhere but at its keys, as a
// quote inside a string is escaped.
std::optional<std::string_view> raw(std::string_view line, std::string_view key,
                                    std::size_t from = 0) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const std::size_t at = line.find(pattern, from);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + pattern.size(), end = begin;
  if (end < line.size() && line[end] == '"') {
    for (++end; end < line.size() && line[end] != '"'; ++end)
      if (line[end] == '\\') ++end;
    return line.substr(begin, end + 1 - begin);
  }
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(begin, end - begin);
}

std::optional<double> number(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "null") return std::nullopt;
  const std::string s(*text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

// A whole number that fits 64 bits, as a merge reads one.
std::optional<std::uint64_t> whole(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10)
      return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The gates of a summary line, or nullopt where they cannot be read so.
struct gates {
  compare_settings settings;
  bool ssim = false;
};
std::optional<gates> summary_gates(std::string_view line) {
  const std::size_t at = line.find("\"settings\":{");
  if (at == std::string_view::npos) return std::nullopt;
  gates g;
  const auto tolerance = whole(raw(line, "tolerance", at));
  const auto max_pixels = raw(line, "max_pixels", at), max_ratio = raw(line, "max_ratio", at);
  const auto ssim = raw(line, "ssim", at), min_ssim = raw(line, "min_ssim", at);
  if (!tolerance || !max_pixels || !max_ratio || !ssim || !min_ssim) return std::nullopt;
  g.settings.tolerance = static_cast<int>(*tolerance);
  if (*max_pixels != "null" && !(g.settings.max_pixels = whole(max_pixels))) return std::nullopt;
  if (*max_ratio != "null" && !(g.settings.max_ratio = parse_ratio(std::string(*max_ratio))))
    return std::nullopt;
  if (*min_ssim != "null" && !(g.settings.min_ssim = number(min_ssim))) return std::nullopt;
  g.ssim = *ssim != "null";
  return g;
}

// The keys of a pair line in graycmp's order, up to the settings.
const char* const layout[] = {"path",   "verdict", "reason",   "width",
                              "height", "maxval",  "compared", "tolerance"};

bool in_layout(std::string_view line) {
  std::size_t last = 0;
  for (const char* key : layout) {
    const std::size_t at = line.find("\"" + std::string(key) + "\":");
    if (at == std::string_view::npos || at < last) return false;
    last = at;
  }
  return true;
}

// What a pair line the merge took says: its verdict, or trap where its
// figures or settings say otherwise. nullopt: not in graycmp's layout.
std::optional<std::string> checked_verdict(std::string_view line, const gates& g) {
  if (!in_layout(line)) return std::nullopt;
  const auto verdict = raw(line, "verdict");
  if (!verdict) return std::nullopt;
  // The settings are the summary's.
  const compare_settings& s = g.settings;
  if (whole(raw(line, "tolerance")) != static_cast<std::uint64_t>(s.tolerance)) __builtin_trap();
  const auto max_pixels = raw(line, "max_pixels");
  if (!max_pixels || (*max_pixels == "null" ? std::nullopt : whole(max_pixels)) != s.max_pixels)
    __builtin_trap();
  const auto max_ratio = raw(line, "max_ratio");
  if (!max_ratio) __builtin_trap();
  const auto ratio = *max_ratio == "null" ? std::nullopt : parse_ratio(std::string(*max_ratio));
  if (ratio.has_value() != s.max_ratio.has_value() ||
      (ratio && (ratio->digits != s.max_ratio->digits || ratio->exponent != s.max_ratio->exponent)))
    __builtin_trap();
  if (number(raw(line, "min_ssim")) != s.min_ssim) __builtin_trap();
  const auto reason = raw(line, "reason");
  const std::string word(verdict->substr(1, verdict->size() - 2));
  if (word != "pass" && word != "fail") {
    if (reason != "null" || raw(line, "width") != "null") __builtin_trap();  // never compared
    return word;
  }
  compare_result r;
  r.expected = {static_cast<int>(whole(raw(line, "width")).value_or(0)),
                static_cast<int>(whole(raw(line, "height")).value_or(0)),
                static_cast<int>(whole(raw(line, "maxval")).value_or(0))};
  if (reason == "\"size\"" || reason == "\"maxval\"") {
    r.actual = {static_cast<int>(whole(raw(line, "actual_width")).value_or(0)),
                static_cast<int>(whole(raw(line, "actual_height")).value_or(0)),
                static_cast<int>(whole(raw(line, "actual_maxval")).value_or(0))};
    const char* cause = shapes_agree(r.expected, r.actual) ? "\"maxval\"" : "\"size\"";
    if (word != "fail" || r.headers_agree() || reason != cause) __builtin_trap();
    return word;
  }
  const auto compared = whole(raw(line, "compared")), differing = whole(raw(line, "differing"));
  if (!compared || !differing) __builtin_trap();
  r.compared = *compared;
  r.differing = *differing;
  r.ssim = number(raw(line, "ssim"));
  if (r.ssim && !g.ssim) __builtin_trap();
  judge(r, s);
  const std::string judged = r.reason == nullptr ? "null" : "\"" + std::string(r.reason) + "\"";
  if (r.pass != (word == "pass") || reason != judged) __builtin_trap();
  return word;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  return lines;
}

// Runs graycmp with args, its standard output and error in files; its status.
int run_graycmp(std::vector<std::string> args) {
  args.insert(args.begin(), "graycmp");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // What the run says is judged from these files: a harness that could not
  // catch it would judge nothing.
  const int out = ::dup(STDOUT_FILENO), err = ::dup(STDERR_FILENO);
  const int to_out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int to_err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0 || err < 0 || to_out < 0 || to_err < 0 || ::dup2(to_out, STDOUT_FILENO) < 0 ||
      ::dup2(to_err, STDERR_FILENO) < 0)
    __builtin_trap();
  ::close(to_out);
  ::close(to_err);
  int status;
  try {
    status = graycmp_main(static_cast<int>(args.size()), argv.data());
  } catch (const tool_exit& stop) {
    status = stop.status;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) __builtin_trap();
  ::close(out);
  ::close(err);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) std::abort();
  throw_on_stop(true);
  std::atexit(clean_up);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const forms[] = {"", "-q", "--json", "--junit=merged.xml"};
  const std::string form = forms[data[0] % 4];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> files, texts;
  for (std::size_t from = 0; files.size() < 4;) {
    const std::size_t nul = std::min(input.find('\0', from), input.size());
    files.push_back("shard" + std::to_string(files.size()));
    texts.push_back(input.substr(from, nul - from));
    std::ofstream(files.back(), std::ios::binary) << texts.back();
    if (nul == input.size()) break;
    from = nul + 1;
  }
  std::remove("merged.xml");
  std::vector<std::string> args = {"--merge"};
  if (!form.empty()) args.push_back(form);
  args.insert(args.end(), files.begin(), files.end());
  const int status = run_graycmp(args);
  if (status < 0 || status > 2) __builtin_trap();
  const bool refused = !contents("err").empty();
  if (refused) {
    if (status != status_trouble) __builtin_trap();
    return 0;
  }
  // Taken: every shard ends in its summary, its pairs before it.
  std::set<std::string> paths;
  std::size_t pairs = 0, failing = 0, trouble = 0;
  bool all_read = true;
  for (const std::string& text : texts) {
    std::vector<std::string> lines = lines_of(text);
    if (lines.empty()) __builtin_trap();
    const std::optional<gates> g = summary_gates(lines.back());
    lines.pop_back();
    for (const std::string& line : lines) {
      ++pairs;
      const auto path = raw(line, "path");
      // Two spellings of one path are not seen here; one spelling twice is.
      if (path && in_layout(line) && !paths.insert(std::string(*path)).second) __builtin_trap();
      const std::optional<std::string> verdict = g ? checked_verdict(line, *g) : std::nullopt;
      if (!verdict || raw(line, "updated")) {
        all_read = false;  // its verdict, or whether it counts, is not known here
        continue;
      }
      failing += *verdict == "fail" || *verdict == "missing" || *verdict == "extra";
      trouble += *verdict == "trouble";
    }
  }
  if (all_read) {
    const int expected = trouble != 0 ? status_trouble : failing != 0 ? status_differ : status_ok;
    if (status != expected) __builtin_trap();
  }
  const std::string out = contents("out");
  if (form == "--json" && lines_of(out).size() != pairs + 1) __builtin_trap();
  if (form == "-q" && !out.empty()) __builtin_trap();
  if (form.rfind("--junit", 0) == 0 && !std::filesystem::exists("merged.xml")) __builtin_trap();
  return 0;
}
