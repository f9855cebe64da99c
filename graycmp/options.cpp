#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ci_shard.h"
#include "local_means.h"
#include "select.h"
#include "window.h"

const char* const help_text =
    "Usage: graycmp [OPTION]... EXPECTED ACTUAL\n"
    "  or:  graycmp [OPTION]... -r EXPECTED_DIR ACTUAL_DIR\n"
    "  or:  graycmp [OPTION]... --merge SHARD_FILE...\n"
    "Compare two greyscale images as a regression check: binary PGM of 8 or 16\n"
    "bits, or PNG of any depth. Either input (not both) may be - for standard input.\n"
    "\n"
    "  -t, --tolerance=N      a sample differs when |E - A| > N (0 to 65535, default 0)\n"
    "      --max-pixels=N     pass while at most N samples differ\n"
    "      --max-ratio=R      pass while differing/compared <= R, exactly\n"
    "                         (a decimal: 0.001, 1e-3, or a percentage: 0.1%)\n"
    "  -m, --mask=FILE        compare only where FILE's sample is not 0\n"
    "      --ignore=X,Y,W,H   do not compare this rectangle, clipped (repeatable)\n"
    "      --ssim             also take the SSIM (7x7 window, as scikit-image)\n"
    "      --ssim-gaussian    take it with the 11x11 Gaussian window instead\n"
    "      --min-ssim=X       pass while the SSIM >= X (-1 to 1); implies --ssim\n"
    "      --radius=R         a sample differs only beyond the other image's range\n"
    "                         over the (2R+1)x(2R+1) window around it, widened by\n"
    "                         the tolerance, either way (0 to 16, default 0)\n"
    "      --contrast=K       widen the window's tolerance by K% of the window's\n"
    "                         range (0 to 100, default 0)\n"
    "      --mean-radius=M    a sample differs only where the sums of the\n"
    "                         (2M+1)x(2M+1) samples around it differ too, by the\n"
    "                         same window test (0 to 16, default 0)\n"
    "      --min-cluster=N    count only clusters of at least N differing samples,\n"
    "                         8-connected (default 1)\n"
    "      --robust           for renders, scans and depth maps: -t 4 of 255 (scaled to\n"
    "                         the maxval) --radius=1 --mean-radius=1 --contrast=8%\n"
    "                         --min-cluster=8, each overridden by the option given\n"
    "      --regions          list the clusters that count (the first 1000)\n"
    "  -o, --diff=FILE        write a difference image: PNG for a name ending in .png,\n"
    "                         else PGM (- for standard output)\n"
    "      --style=STYLE      abs (|E - A|), mask (maxval where a sample differs)\n"
    "                         or overlay (ACTUAL at a quarter, differences at maxval)\n"
    "      --json             print the result as one JSON object\n"
    "  -q, --quiet            print nothing but the reports asked for\n"
    "  -h, --help             print this help and exit\n"
    "      --version          print the version and exit\n"
    "\n"
    "Trees: every .pgm and .png file under EXPECTED_DIR with its namesake under\n"
    "ACTUAL_DIR.\n"
    "  -r, --recursive        compare two trees, every pair option applying to each pair\n"
    "  -j, --jobs=N           worker threads, 1 to 1024 (default: the CPUs it may use)\n"
    "      --shard=K/N        only the pairs whose index modulo N is K-1\n"
    "      --shard=auto       K and N from GitLab's, CircleCI's or Buildkite's variables\n"
    "      --shard=auto/N     K from Kubernetes' JOB_COMPLETION_INDEX\n"
    "      --diff-dir=DIR     write each failing pair's difference image under DIR\n"
    "      --diff-format=F    same (in the pair's own format, the default), or png or\n"
    "                         pgm: DIR/PATH.png or DIR/PATH.pgm for every pair\n"
    "      --merge            print what one run prints from the -r --json lines of its\n"
    "                         shards, given as the operands\n"
    "\n"
    "      --only=PATH        only this pair, or the pairs under this folder (repeatable)\n"
    "      --only-from=FILE   only the pairs FILE lists, a path a line, or as the JSON\n"
    "                         Lines of -r --json give them (- for standard input)\n"
    "\n"
    "Review and accept, in both modes:\n"
    "      --report=DIR       write an HTML report of the pairs that do not pass to DIR,\n"
    "                         replacing an old report whole\n"
    "      --update=WHAT      make the actual image the new baseline: new (an actual\n"
    "                         without a baseline), failed (a failing pair) or all;\n"
    "                         such a pair then counts as passed for the exit status\n"
    "\n"
    "Reports for CI, in every mode:\n"
    "      --junit=FILE       write a JUnit XML report to FILE\n"
    "      --github           GitHub Actions error annotations for the pairs that do not pass\n"
    "      --summary=FILE     append a Markdown summary to FILE ($GITHUB_STEP_SUMMARY)\n"
    "\n"
    "Without a gate no sample may differ. Exit status: 0 pass, 1 fail (samples\n"
    "beyond the gates, or width, height or maxval that disagree), 2 trouble.\n";

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

error usage(std::string what) {
  return error(error_kind::usage, std::move(what));
}

// The same with a minus sign allowed, from INT64_MIN to INT64_MAX.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const std::optional<std::uint64_t> magnitude =
      parse_digits(text, std::uint64_t{INT64_MAX} + (negative ? 1 : 0));
  if (!magnitude) return std::nullopt;
  // -2^63 has no positive counterpart: negated in unsigned arithmetic.
  return negative ? static_cast<std::int64_t>(0 - *magnitude)
                  : static_cast<std::int64_t>(*magnitude);
}

// A whole decimal number from min to max into number, or a usage error
// naming the option and its whole value.
template <typename into_type>
error parse_count(const char* option, const char* text, std::uint64_t min, std::uint64_t max,
                  into_type& number) {
  if (*text == '\0') return usage(std::string("invalid ") + option + " value ''");
  const std::optional<std::uint64_t> value = parse_digits(text, max);
  if (!value || *value < min)
    return usage(std::string("invalid ") + option + " value '" + text + "' (" +
                 std::to_string(min) + " to " + std::to_string(max) + ")");
  number = static_cast<into_type>(*value);
  return {};
}

// A name that an option takes, never empty: an unset variable in a script
// must not mean no mask, or difference images at the root.
template <typename into_type>
error parse_name(const char* option, const char* text, into_type& name) {
  if (*text == '\0') return usage(std::string("invalid ") + option + " value ''");
  name = text;
  return {};
}

// One of the words an option takes, by its place among them, or a usage
// error listing them as choices says.
template <std::size_t count>
error parse_word(const char* option, const char* text, const char* const (&words)[count],
                 const char* choices, std::size_t& chosen) {
  for (chosen = 0; chosen < count; ++chosen)
    if (std::strcmp(text, words[chosen]) == 0) return {};
  return usage(std::string("invalid ") + option + " value '" + text + "' (" + choices + ")");
}

// A whole percentage from 0 to most_contrast, with or without its "%"
// ("8", "8%").
error take_contrast(options& o, const char* text) {
  std::string number = text;
  if (!number.empty() && number.back() == '%') number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      parse_count("--contrast", number.c_str(), 0, most_contrast, o.settings.contrast))
    return usage(std::string("invalid --contrast value '") + text + "' (a percentage, 0 to " +
                 std::to_string(most_contrast) + ")");
  return {};
}

// A decimal number from -1 to 1 ("0.98", "-.5", "1e-1"), as its nearest
// double, or a usage error. One nearer 0 than any double (1e-400) is 0,
// as --max-ratio takes any decimal however small. It implies --ssim.
error take_min_ssim(options& o, const char* text) {
  const std::string number = text;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  const bool plain = !number.empty() &&
                     number.find_first_not_of("0123456789.eE+-") == std::string::npos &&
                     number.find_first_of("0123456789") != std::string::npos;
  const bool underflow = errno == ERANGE && std::fabs(value) <= DBL_MIN;
  if (!plain || (errno != 0 && !underflow) || *end != '\0' || !(value >= -1 && value <= 1))
    return usage("invalid --min-ssim value '" + number + "' (a number from -1 to 1)");
  o.settings.min_ssim = value == 0 ? 0.0 : value;  // -0 too
  if (!o.settings.ssim) o.settings.ssim = ssim_window::uniform;
  return {};
}

error take_max_ratio(options& o, const char* text) {
  const std::optional<decimal_ratio> ratio = parse_ratio(text);
  if (!ratio)
    return usage(std::string("invalid --max-ratio value '") + text +
                 "' (a decimal fraction from 0 to 1, or a percentage)");
  o.settings.max_ratio = *ratio;
  return {};
}

// X,Y,W,H: any 64-bit corner, a size from 0; clipped to each image later.
error take_ignore(options& o, const char* text) {
  std::optional<std::int64_t> fields[4];
  std::string_view rest = text;
  bool whole = true;
  for (int i = 0; i < 4 && whole; ++i) {
    const std::size_t comma = rest.find(',');
    whole = (comma == std::string_view::npos) == (i == 3);
    fields[i] = parse_signed(rest.substr(0, comma));
    whole = whole && fields[i] && (i < 2 || *fields[i] >= 0);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  if (!whole)
    return usage(std::string("invalid --ignore value '") + text +
                 "' (X,Y,W,H: whole numbers, W and H not negative)");
  o.settings.ignore.push_back({*fields[0], *fields[1], *fields[2], *fields[3]});
  return {};
}

error take_style(options& o, const char* text) {
  static const char* const words[] = {"abs", "mask", "overlay"};
  static const diff_style styles[] = {diff_style::abs, diff_style::mask, diff_style::overlay};
  std::size_t chosen = 0;
  if (const error e = parse_word("--style", text, words, "abs, mask or overlay", chosen)) return e;
  o.settings.style = styles[chosen];
  return {};
}

error take_update(options& o, const char* text) {
  static const char* const words[] = {"new", "failed", "all"};
  static const update_mode modes[] = {update_mode::new_images, update_mode::failed,
                                      update_mode::all};
  std::size_t chosen = 0;
  if (const error e = parse_word("--update", text, words, "new, failed or all", chosen)) return e;
  o.update = modes[chosen];
  return {};
}

// --shard=auto and --shard=auto/N: K, and N too without it, from the
// environment's variables.
error take_auto_shard(options& o, std::string_view text) {
  unsigned n = 0;
  if (text != "auto") {
    const auto given = parse_digits(text.substr(5), most_shards);
    if (!given || *given == 0)
      return usage("invalid --shard value '" + std::string(text) + "' (auto/N, 1 <= N)");
    n = static_cast<unsigned>(*given);
  }
  const shard_choice choice = shard_from_environment(n);
  if (!choice.error.empty()) return usage(choice.error);
  o.shard = choice.shard;
  o.shards = choice.shards;
  return {};
}

// --shard=K/N, or K and N from the environment.
error take_shard(options& o, const char* value) {
  const std::string_view text = value;
  if (text == "auto" || text.substr(0, 5) == "auto/") return take_auto_shard(o, text);
  const std::size_t slash = text.find('/');
  const auto k = parse_digits(text.substr(0, slash), most_shards);
  std::optional<std::uint64_t> n;
  if (slash != std::string_view::npos) n = parse_digits(text.substr(slash + 1), most_shards);
  if (!k || !n || *k < 1 || *k > *n)
    return usage(std::string("invalid --shard value '") + value + "' (K/N, 1 <= K <= N)");
  o.shard = static_cast<unsigned>(*k);
  o.shards = static_cast<unsigned>(*n);
  return {};
}

error take_diff_format(options& o, const char* text) {
  static const char* const words[] = {"same", "png", "pgm"};
  std::size_t chosen = 0;
  if (const error e = parse_word("--diff-format", text, words, "same, png or pgm", chosen))
    return e;
  o.diff_suffix = chosen == 0 ? std::string() : std::string(".") + text;
  o.diff_format_given = true;
  return {};
}

error take_only(options& o, const char* text) {
  std::optional<std::string> path = normal_path(text);
  if (!path)
    return usage(std::string("invalid --only value '") + text +
                 "' (a path inside the trees, without '..')");
  o.only_paths.push_back(std::move(*path));
  return {};
}

// One option: its long name, its letter if it has one, whether it takes a
// value, whether --merge takes it (the rest say how pairs are compared,
// which a merge reads from its shards), and what it sets.
struct option_rule {
  const char* name;
  char letter;
  bool has_value;
  bool merge_takes;
  error (*take)(options& o, const char* value);
};

// What a flag sets, as a taker.
template <bool options::*flag>
error set(options& o, const char*) {
  o.*flag = true;
  return {};
}

error ask(options& o, request asked) {
  o.asked = asked;
  return {};
}

// In the order of graycmp's first table, which getopt's message of an
// ambiguous abbreviation lists them in.
const option_rule option_rules[] = {
    {"tolerance", 't', true, false,
     [](options& o, const char* v) {
       return parse_count("--tolerance", v, 0, 65535, o.settings.tolerance);
     }},
    {"max-pixels", 0, true, false,
     [](options& o, const char* v) {
       return parse_count("--max-pixels", v, 0, UINT64_MAX, o.settings.max_pixels);
     }},
    {"max-ratio", 0, true, false, take_max_ratio},
    {"mask", 'm', true, false,
     [](options& o, const char* v) { return parse_name("--mask", v, o.mask); }},
    {"ignore", 0, true, false, take_ignore},
    {"diff", 'o', true, false,
     [](options& o, const char* v) { return parse_name("--diff", v, o.diff); }},
    {"style", 0, true, false, take_style},
    {"json", 0, false, true, set<&options::json>},
    {"quiet", 'q', false, true, set<&options::quiet>},
    {"help", 'h', false, true, [](options& o, const char*) { return ask(o, request::help); }},
    {"version", 0, false, true, [](options& o, const char*) { return ask(o, request::version); }},
    {"recursive", 'r', false, false, set<&options::recursive>},
    {"jobs", 'j', true, false,
     [](options& o, const char* v) { return parse_count("--jobs", v, 1, 1024, o.jobs_given); }},
    {"shard", 0, true, false, take_shard},
    {"diff-dir", 0, true, false,
     [](options& o, const char* v) { return parse_name("--diff-dir", v, o.diff_dir); }},
    {"junit", 0, true, true,
     [](options& o, const char* v) { return parse_name("--junit", v, o.junit); }},
    {"github", 0, false, true, set<&options::github>},
    {"summary", 0, true, true,
     [](options& o, const char* v) { return parse_name("--summary", v, o.summary); }},
    {"merge", 0, false, true, set<&options::merge>},
    {"ssim", 0, false, false,
     [](options& o, const char*) {
       if (!o.settings.ssim) o.settings.ssim = ssim_window::uniform;
       return error();
     }},
    {"ssim-gaussian", 0, false, false,
     [](options& o, const char*) {
       o.settings.ssim = ssim_window::gaussian;
       return error();
     }},
    {"min-ssim", 0, true, false, take_min_ssim},
    {"update", 0, true, false, take_update},
    {"only", 0, true, false, take_only},
    {"only-from", 0, true, false,
     [](options& o, const char* v) {
       return parse_name("--only-from", v, o.only_from.emplace_back());
     }},
    {"report", 0, true, true,
     [](options& o, const char* v) { return parse_name("--report", v, o.report_dir); }},
    {"diff-format", 0, true, false, take_diff_format},
    {"radius", 0, true, false,
     [](options& o, const char* v) {
       return parse_count("--radius", v, 0, most_window_radius, o.settings.radius);
     }},
    {"min-cluster", 0, true, false,
     [](options& o, const char* v) {
       return parse_count("--min-cluster", v, 1, SIZE_MAX, o.settings.min_cluster);
     }},
    {"regions", 0, false, false,
     [](options& o, const char*) {
       o.settings.regions = true;
       return error();
     }},
    {"contrast", 0, true, false, take_contrast},
    {"robust", 0, false, false, set<&options::robust>},
    {"mean-radius", 0, true, false,
     [](options& o, const char* v) {
       return parse_count("--mean-radius", v, 0, most_mean_radius, o.settings.mean_radius);
     }},
};

// What getopt_long returns for a rule: its letter, or past every letter.
int code_of(const option_rule& rule) {
  return rule.letter != 0 ? rule.letter : 256 + static_cast<int>(&rule - option_rules);
}

// The rules as getopt_long takes them.
const option* long_options() {
  static const std::vector<option> table = [] {
    std::vector<option> made;
    for (const option_rule& rule : option_rules)
      made.push_back(
          {rule.name, rule.has_value ? required_argument : no_argument, nullptr, code_of(rule)});
    made.push_back({nullptr, 0, nullptr, 0});
    return made;
  }();
  return table.data();
}

// The letters, as getopt_long takes them. The leading '-' hands each
// operand over in its place (as option 1), so that options may follow
// operands whatever POSIXLY_CORRECT says; "--" still ends the options, and
// what follows it is left at optind.
const char* short_options() {
  static const std::string letters = [] {
    std::string made = "-";
    for (const option_rule& rule : option_rules)
      if (rule.letter != 0) made += std::string(1, rule.letter) + (rule.has_value ? ":" : "");
    return made;
  }();
  return letters.c_str();
}

// --robust: its settings (robust_defaults), but for those given on the
// command line, wherever they stand. A tolerance given is taken in the
// image's units, unscaled.
void take_robust(compare_settings& s, const std::vector<std::string_view>& given) {
  auto unset = [&](std::string_view name) {
    return std::find(given.begin(), given.end(), name) == given.end();
  };
  const compare_settings robust = robust_defaults();
  if (unset("tolerance")) {
    s.tolerance = robust.tolerance;
    s.scaled_tolerance = true;
  }
  if (unset("radius")) s.radius = robust.radius;
  if (unset("mean-radius")) s.mean_radius = robust.mean_radius;
  if (unset("contrast")) s.contrast = robust.contrast;
  if (unset("min-cluster")) s.min_cluster = robust.min_cluster;
}

// The getopt loop: each option given to its rule, the operands in their
// order into operands, and whether an option that --merge does not take
// was given. It stops at the first that is wrong, and at --help or
// --version.
error read_options(int argc, char** argv, options& o, std::vector<std::string>& operands,
                   bool& pair_options) {
  std::vector<std::string_view> given;  // the rules' names, as they come
  char program[] = "graycmp";           // what getopt's own messages begin with
  argv[0] = program;
  optind = 0;  // a full start, also when called twice in one process
  for (int c; (c = ::getopt_long(argc, argv, short_options(), long_options(), nullptr)) != -1;) {
    if (c == 1) {
      operands.emplace_back(optarg);
      continue;
    }
    const option_rule* rule = std::find_if(std::begin(option_rules), std::end(option_rules),
                                           [c](const option_rule& r) { return code_of(r) == c; });
    if (rule == std::end(option_rules)) return usage("");  // getopt has said what is wrong
    if (const error e = rule->take(o, optarg)) return e;
    given.push_back(rule->name);
    if (o.asked != request::run) return {};
    pair_options = pair_options || !rule->merge_takes;
  }
  operands.insert(operands.end(), argv + optind, argv + argc);
  if (o.robust) take_robust(o.settings, given);
  return {};
}

// --merge: the shards' files, and none of the options that their settings
// give.
error check_merge(options& o, std::vector<std::string>& operands, bool pair_options) {
  if (pair_options)
    return usage("--merge takes only --json, -q, --junit, --github, --summary and --report");
  if (operands.empty()) return usage("--merge needs the shards' files");
  o.shard_files = std::move(operands);
  return {};
}

// The options of one mode not given in the other, and its two operands.
error check_modes(options& o, const std::vector<std::string>& operands) {
  if (o.recursive && o.diff) return usage("-o is for one pair; a tree takes --diff-dir");
  if (o.diff_format_given && !o.diff_dir) return usage("--diff-format goes with --diff-dir");
  if (!o.recursive && (o.jobs_given || o.shards != 0 || o.diff_dir || !o.only_paths.empty() ||
                       !o.only_from.empty()))
    return usage("--jobs, --shard, --diff-dir, --only and --only-from go with -r");
  if (operands.size() != 2)
    return usage(o.recursive ? "two folders expected, EXPECTED_DIR and ACTUAL_DIR"
                             : "two images expected, EXPECTED and ACTUAL");
  o.expected = operands[0];
  o.actual = operands[1];
  return {};
}

// Standard input read once at most, and never a baseline to replace.
error check_inputs(const options& o) {
  const int mask_from_stdin = o.mask == "-";
  const int list_from_stdin =
      static_cast<int>(std::count(o.only_from.begin(), o.only_from.end(), "-"));
  const int from_stdin = o.recursive ? mask_from_stdin + list_from_stdin
                                     : (o.expected == "-") + (o.actual == "-") + mask_from_stdin;
  if (from_stdin > 1) return usage("only one input may be standard input");
  if (o.update != update_mode::none && !o.recursive && (o.expected == "-" || o.actual == "-"))
    return usage("--update replaces EXPECTED by ACTUAL: neither may be standard input");
  return {};
}

}  // namespace

error parse_options(int argc, char** argv, options& o) {
  std::vector<std::string> operands;
  bool pair_options = false;  // options that a merge takes from its shards
  if (const error e = read_options(argc, argv, o, operands, pair_options)) return e;
  if (o.asked != request::run) return {};
  if (o.merge) return check_merge(o, operands, pair_options);
  if (const error e = check_modes(o, operands)) return e;
  return check_inputs(o);
}
