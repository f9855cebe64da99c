// graycmp [OPTION]... EXPECTED ACTUAL: a regression check of two greyscale
// images. Exact by default; tolerances, gates on the number or ratio of
// differing samples, a mask and rectangles to ignore; every figure in one
// pass; a text line or one JSON object; a difference image on request.
// Exits 0 when the check passes, 1 when it fails, 2 on trouble.
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ci_report.h"
#include "ci_shard.h"
#include "compare.h"
#include "descriptor.h"
#include "html_report.h"
#include "mapped_input.h"
#include "merge.h"
#include "overlap.h"
#include "select.h"
#include "tool.h"
#include "tree.h"
#include "update.h"

namespace {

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

[[noreturn]] void bad_usage(const std::string& what) {
  if (!what.empty()) std::fprintf(stderr, "graycmp: %s\n", what.c_str());
  std::fputs("Try 'graycmp --help' for more information.\n", stderr);
  stop(status_trouble);
}

// A whole decimal number from 0 to max, or nullopt.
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

// A whole decimal number from min to max, or a usage error naming the
// option and its whole value.
std::uint64_t parse_count(const char* option, const char* text, std::uint64_t min,
                          std::uint64_t max) {
  if (*text == '\0') bad_usage(std::string("invalid ") + option + " value ''");
  const std::optional<std::uint64_t> value = parse_digits(text, max);
  if (!value || *value < min)
    bad_usage(std::string("invalid ") + option + " value '" + text + "' (" + std::to_string(min) +
              " to " + std::to_string(max) + ")");
  return *value;
}

// A decimal number from -1 to 1 ("0.98", "-.5", "1e-1"), as its nearest
// double, or a usage error. One nearer 0 than any double (1e-400) is 0,
// as --max-ratio takes any decimal however small.
double parse_min_ssim(const char* text) {
  const std::string number = text;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  const bool plain = !number.empty() &&
                     number.find_first_not_of("0123456789.eE+-") == std::string::npos &&
                     number.find_first_of("0123456789") != std::string::npos;
  const bool underflow = errno == ERANGE && std::fabs(value) <= DBL_MIN;
  if (!plain || (errno != 0 && !underflow) || *end != '\0' || !(value >= -1 && value <= 1))
    bad_usage("invalid --min-ssim value '" + number + "' (a number from -1 to 1)");
  return value == 0 ? 0.0 : value;  // -0 too
}

decimal_ratio parse_max_ratio(const char* text) {
  const std::optional<decimal_ratio> ratio = parse_ratio(text);
  if (!ratio)
    bad_usage(std::string("invalid --max-ratio value '") + text +
              "' (a decimal fraction from 0 to 1, or a percentage)");
  return *ratio;
}

// X,Y,W,H: any 64-bit corner, a size from 0; clipped to each image later.
rectangle parse_rectangle(const char* text) {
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
    bad_usage(std::string("invalid --ignore value '") + text +
              "' (X,Y,W,H: whole numbers, W and H not negative)");
  return {*fields[0], *fields[1], *fields[2], *fields[3]};
}

// A name that an option takes, never empty: an unset variable in a script
// must not mean no mask, or difference images at the root.
std::string parse_name(const char* option, const char* text) {
  if (*text == '\0') bad_usage(std::string("invalid ") + option + " value ''");
  return text;
}

// Every pair option, report and tree option as the tree mode takes them,
// and what only the command line has.
struct options : tree_options {
  bool recursive = false;
  std::optional<unsigned> jobs_given;
  std::optional<std::string> diff;
  bool merge = false;
  std::vector<std::string> only_paths;    // --only, normalised
  std::vector<std::string> only_from;     // --only-from's files
  std::optional<std::string> report_dir;  // --report
  std::string expected, actual;
  std::vector<std::string> shard_files;  // --merge's operands
  bool diff_format_given = false;
};

options parse_options(int argc, char** argv) {
  enum {
    max_pixels = 256,
    max_ratio,
    ignore,
    style,
    json,
    version,
    shard,
    diff_dir,
    junit,
    github,
    summary,
    merge,
    update,
    only,
    only_from,
    report,
    diff_format
  };
  enum { ssim_uniform = 512, ssim_gaussian, min_ssim };
  static const option long_options[] = {
      {"tolerance", required_argument, nullptr, 't'},
      {"max-pixels", required_argument, nullptr, max_pixels},
      {"max-ratio", required_argument, nullptr, max_ratio},
      {"mask", required_argument, nullptr, 'm'},
      {"ignore", required_argument, nullptr, ignore},
      {"diff", required_argument, nullptr, 'o'},
      {"style", required_argument, nullptr, style},
      {"json", no_argument, nullptr, json},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version},
      {"recursive", no_argument, nullptr, 'r'},
      {"jobs", required_argument, nullptr, 'j'},
      {"shard", required_argument, nullptr, shard},
      {"diff-dir", required_argument, nullptr, diff_dir},
      {"junit", required_argument, nullptr, junit},
      {"github", no_argument, nullptr, github},
      {"summary", required_argument, nullptr, summary},
      {"merge", no_argument, nullptr, merge},
      {"ssim", no_argument, nullptr, ssim_uniform},
      {"ssim-gaussian", no_argument, nullptr, ssim_gaussian},
      {"min-ssim", required_argument, nullptr, min_ssim},
      {"update", required_argument, nullptr, update},
      {"only", required_argument, nullptr, only},
      {"only-from", required_argument, nullptr, only_from},
      {"report", required_argument, nullptr, report},
      {"diff-format", required_argument, nullptr, diff_format},
      {nullptr, 0, nullptr, 0},
  };
  options o;
  std::vector<std::string> operands;
  bool pair_options = false;   // options that a merge takes from its shards
  char program[] = "graycmp";  // what getopt's own messages begin with
  argv[0] = program;
  optind = 0;  // a full start, also when called twice in one process
  // The leading '-' hands each operand over in its place (as option 1), so
  // that options may follow operands whatever POSIXLY_CORRECT says; "--"
  // still ends the options, and what follows it is left at optind.
  for (int c; (c = ::getopt_long(argc, argv, "-t:m:o:qhrj:", long_options, nullptr)) != -1;) {
    switch (c) {
      case 1:
        operands.emplace_back(optarg);
        break;
      case 't':
        o.settings.tolerance = static_cast<int>(parse_count("--tolerance", optarg, 0, 65535));
        break;
      case max_pixels:
        o.settings.max_pixels = parse_count("--max-pixels", optarg, 0, UINT64_MAX);
        break;
      case max_ratio:
        o.settings.max_ratio = parse_max_ratio(optarg);
        break;
      case 'm':
        o.mask = parse_name("--mask", optarg);
        break;
      case ignore:
        o.settings.ignore.push_back(parse_rectangle(optarg));
        break;
      case 'o':
        o.diff = parse_name("--diff", optarg);
        break;
      case style:
        if (std::strcmp(optarg, "abs") == 0)
          o.settings.style = diff_style::abs;
        else if (std::strcmp(optarg, "mask") == 0)
          o.settings.style = diff_style::mask;
        else if (std::strcmp(optarg, "overlay") == 0)
          o.settings.style = diff_style::overlay;
        else
          bad_usage(std::string("invalid --style value '") + optarg + "' (abs, mask or overlay)");
        break;
      case json:
        o.json = true;
        break;
      case 'r':
        o.recursive = true;
        break;
      case 'j':
        o.jobs_given = static_cast<unsigned>(parse_count("--jobs", optarg, 1, 1024));
        break;
      case shard: {
        const std::string_view text = optarg;
        if (text == "auto" || text.substr(0, 5) == "auto/") {
          unsigned n = 0;  // auto: N from the environment too
          if (text != "auto") {
            const auto given = parse_digits(text.substr(5), 1u << 20);
            if (!given || *given == 0)
              bad_usage(std::string("invalid --shard value '") + optarg + "' (auto/N, 1 <= N)");
            n = static_cast<unsigned>(*given);
          }
          const shard_choice choice = shard_from_environment(n);
          if (!choice.error.empty()) bad_usage(choice.error);
          o.shard = choice.shard;
          o.shards = choice.shards;
          break;
        }
        const std::size_t slash = text.find('/');
        const auto k = parse_digits(text.substr(0, slash), 1u << 20);
        const auto n = slash == std::string_view::npos
                           ? std::nullopt
                           : parse_digits(text.substr(slash + 1), 1u << 20);
        if (!k || !n || *k < 1 || *k > *n)
          bad_usage(std::string("invalid --shard value '") + optarg + "' (K/N, 1 <= K <= N)");
        o.shard = static_cast<unsigned>(*k);
        o.shards = static_cast<unsigned>(*n);
        break;
      }
      case diff_dir:
        o.diff_dir = parse_name("--diff-dir", optarg);
        break;
      case diff_format:
        if (std::strcmp(optarg, "same") == 0)
          o.diff_suffix.clear();
        else if (std::strcmp(optarg, "png") == 0 || std::strcmp(optarg, "pgm") == 0)
          o.diff_suffix = std::string(".") + optarg;
        else
          bad_usage(std::string("invalid --diff-format value '") + optarg + "' (same, png or pgm)");
        o.diff_format_given = true;
        break;
      case junit:
        o.reports.junit = parse_name("--junit", optarg);
        break;
      case github:
        o.reports.github = true;
        break;
      case summary:
        o.reports.summary = parse_name("--summary", optarg);
        break;
      case merge:
        o.merge = true;
        break;
      case ssim_uniform:
        if (!o.settings.ssim) o.settings.ssim = ssim_window::uniform;
        break;
      case ssim_gaussian:
        o.settings.ssim = ssim_window::gaussian;
        break;
      case min_ssim:
        o.settings.min_ssim = parse_min_ssim(optarg);
        if (!o.settings.ssim) o.settings.ssim = ssim_window::uniform;
        break;
      case update:
        if (std::strcmp(optarg, "new") == 0)
          o.update = update_mode::new_images;
        else if (std::strcmp(optarg, "failed") == 0)
          o.update = update_mode::failed;
        else if (std::strcmp(optarg, "all") == 0)
          o.update = update_mode::all;
        else
          bad_usage(std::string("invalid --update value '") + optarg + "' (new, failed or all)");
        break;
      case only: {
        std::optional<std::string> path = normal_path(optarg);
        if (!path)
          bad_usage(std::string("invalid --only value '") + optarg +
                    "' (a path inside the trees, without '..')");
        o.only_paths.push_back(std::move(*path));
        break;
      }
      case only_from:
        o.only_from.push_back(parse_name("--only-from", optarg));
        break;
      case report:
        o.report_dir = parse_name("--report", optarg);
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
        std::fputs(help_text, stdout);
        stop(status_ok);
      case version:
        print_version("graycmp");
      default:
        bad_usage("");  // getopt has said what is wrong
    }
    if (c != 1 && c != json && c != 'q' && c != junit && c != github && c != summary &&
        c != merge && c != report)
      pair_options = true;
  }
  operands.insert(operands.end(), argv + optind, argv + argc);
  if (o.merge) {
    if (pair_options)
      bad_usage("--merge takes only --json, -q, --junit, --github, --summary and --report");
    if (operands.empty()) bad_usage("--merge needs the shards' files");
    o.shard_files = std::move(operands);
    return o;
  }
  if (o.recursive && o.diff) bad_usage("-o is for one pair; a tree takes --diff-dir");
  if (o.diff_format_given && !o.diff_dir) bad_usage("--diff-format goes with --diff-dir");
  if (!o.recursive && (o.jobs_given || o.shards != 0 || o.diff_dir || !o.only_paths.empty() ||
                       !o.only_from.empty()))
    bad_usage("--jobs, --shard, --diff-dir, --only and --only-from go with -r");
  if (operands.size() != 2)
    bad_usage(o.recursive ? "two folders expected, EXPECTED_DIR and ACTUAL_DIR"
                          : "two images expected, EXPECTED and ACTUAL");
  o.expected = operands[0];
  o.actual = operands[1];
  const int mask_from_stdin = o.mask == "-";
  const int list_from_stdin =
      static_cast<int>(std::count(o.only_from.begin(), o.only_from.end(), "-"));
  const int from_stdin = o.recursive ? mask_from_stdin + list_from_stdin
                                     : (o.expected == "-") + (o.actual == "-") + mask_from_stdin;
  if (from_stdin > 1) bad_usage("only one input may be standard input");
  if (o.update != update_mode::none && !o.recursive && (o.expected == "-" || o.actual == "-"))
    bad_usage("--update replaces EXPECTED by ACTUAL: neither may be standard input");
  return o;
}

error try_load(const std::string& path, gray_image& image) {
  return path == "-" ? try_read_image(STDIN_FILENO, "-", image) : try_read_image(path, image);
}

// The same for an actual image that may become the baseline, its bytes
// kept (see read_to_accept).
error try_load_kept(const std::string& path, std::string& kept, gray_image& image) {
  const file_descriptor file(path == "-" ? ::dup(STDIN_FILENO)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return open_refused(errno);
  return read_to_accept(file.get(), kept, image);
}

gray_image load(const std::string& path) {
  gray_image image;
  if (const error e = try_load(path, image)) fail(e.what(), path);
  return image;
}

// The two inputs at once, on two threads: decoding a PNG takes far longer
// than comparing it. A refusal of the expected image is told first, as
// when they are read in turn. With kept, the actual image's bytes are kept
// in it.
void load_pair(const std::string& expected_path, const std::string& actual_path,
               gray_image& expected, gray_image& actual, std::string* kept) {
  error refused;
  auto load_actual = [&] {
    refused =
        kept != nullptr ? try_load_kept(actual_path, *kept, actual) : try_load(actual_path, actual);
  };
  std::thread other;
  try {
    other = std::thread(load_actual);
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes): one after the other.
  }
  const error own = try_load(expected_path, expected);
  if (other.joinable())
    other.join();
  else
    load_actual();
  if (own) fail(own.what(), expected_path);
  if (refused) fail(refused.what(), actual_path);
}

// A mask is any image of the right size: only whether a sample is 0 counts.
std::optional<gray_image> load_mask(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return load(*path);
}

// Everything the run reads, and everything it writes, kept apart before
// anything is read or compared: an output naming an input would replace
// it (-o the golden image with its own difference image, --junit or
// --summary a baseline, a list or a shard), one inside a tree would mix
// with its files, and one inside the report would go with it.
// A merge's report reads the trees and the mask of its shards' settings,
// merged: checked again with them once they are known.
void refuse_overlaps(const options& o, const merged_run* merged = nullptr) {
  // A shard, a JUnit file or a summary named "-" is a file of that name.
  auto file = [](const std::string& name) { return name == "-" ? "./-" : name; };
  run_paths paths;
  if (o.merge) {
    std::transform(o.shard_files.begin(), o.shard_files.end(), std::back_inserter(paths.inputs),
                   file);
    if (merged != nullptr) {
      paths.trees = {merged->expected, merged->actual};
      if (merged->mask) paths.inputs.push_back(*merged->mask);
    }
  } else if (o.recursive) {
    paths.trees = {o.expected, o.actual};
    paths.inputs = o.only_from;
  } else {
    paths.inputs = {o.expected, o.actual};
    if (o.update != update_mode::none) paths.updated = o.expected;
  }
  if (o.mask) paths.inputs.push_back(*o.mask);
  if (o.diff) paths.outputs.push_back(*o.diff);
  for (const std::optional<std::string>* name : {&o.reports.junit, &o.reports.summary})
    if (*name) paths.outputs.push_back(file(**name));
  paths.diff_dir = o.diff_dir;
  paths.report_dir = o.report_dir;
  if (const std::optional<overlap> found = find_overlap(paths)) fail(found->message(), found->name);
}

// The default number of workers: the CPUs this process may run on (its
// affinity, which taskset and cgroup cpusets narrow). Measured on 15 of
// them (bench/tree), trees of 20 000 pairs of 64 x 64, 2 000 of 256 x 256
// and 200 of 2048 x 2048 went fastest on all 15, or within a few hundredths
// of it, and slower on twice as many: each worker has a descriptor table of
// its own, so opening and closing files no longer holds the workers up as
// they grow in number (with one table, 4 to 8 had been best).
unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(std::min(CPU_COUNT(&set), 1024));
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<unsigned>(std::min(cores, 1024L)) : 1u;
}

// The options that make the run's verdicts, as shell words for the
// report's commands.
std::string verdict_options(const compare_settings& s, const std::optional<std::string>& mask) {
  std::string words;
  auto add = [&](const std::string& word) { words += (words.empty() ? "" : " ") + word; };
  if (s.tolerance != 0) add("-t " + std::to_string(s.tolerance));
  if (s.max_pixels) add("--max-pixels=" + std::to_string(*s.max_pixels));
  if (s.max_ratio) add("--max-ratio=" + ratio_text(*s.max_ratio));
  if (s.ssim) add(*s.ssim == ssim_window::gaussian ? "--ssim-gaussian" : "--ssim");
  if (s.min_ssim) add("--min-ssim=" + json_number(*s.min_ssim));
  if (mask) add(shell_word("--mask=" + *mask));
  for (const rectangle& r : s.ignore)
    add("--ignore=" + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
        std::to_string(r.width) + "," + std::to_string(r.height));
  return words;
}

// Those that chose its pairs. A list read from standard input cannot be
// read again: its paths, from_stdin, are given one by one.
std::string selection_options(const options& o, const std::vector<std::string>& from_stdin) {
  std::string words;
  auto add = [&](const std::string& word) { words += (words.empty() ? "" : " ") + word; };
  if (o.shards != 0) add("--shard=" + std::to_string(o.shard) + "/" + std::to_string(o.shards));
  for (const std::string& path : o.only_paths) add(shell_word("--only=" + path));
  for (const std::string& file : o.only_from)
    if (file != "-") add(shell_word("--only-from=" + file));
  for (const std::string& path : from_stdin) add(shell_word("--only=" + path));
  return words;
}

// Whether a file a command names could be read again as this run read
// it: not standard input, a pipe, <(command) or a device, nor a name for
// one of this run's descriptors (/dev/stdin, /dev/fd/3, which in the
// shell a command is pasted into name others); a file not there yet is
// there to be made.
bool read_again(const std::string& path) {
  struct stat info {};
  if (path == "-" || path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) return false;
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

std::unique_ptr<html_report> open_report(const options& o,
                                         const std::vector<std::string>& from_stdin) {
  if (!o.report_dir) return nullptr;
  html_setup setup;
  setup.dir = *o.report_dir;
  setup.expected = o.expected;
  setup.actual = o.actual;
  setup.tree = o.recursive;
  setup.options = verdict_options(o.settings, o.mask);
  setup.selection = selection_options(o, from_stdin);
  std::vector<std::string> named = {o.expected, o.actual};
  if (o.mask) named.push_back(*o.mask);
  for (const std::string& file : o.only_from)
    if (file != "-") named.push_back(file);
  for (const std::string& path : named)
    if (setup.stream.empty() && !read_again(path)) setup.stream = path;
  return std::make_unique<html_report>(setup);
}

[[noreturn]] void tree_main(const options& o) {
  tree_options tree = o;
  tree.expected_dir = o.expected;
  tree.actual_dir = o.actual;
  tree.jobs = o.jobs_given.value_or(default_jobs());
  tree.default_jobs = !o.jobs_given;
  tree.settings.ssim_threads = 1;  // the pairs already share the cores
  tree.settings.threads = 1;
  for (const std::string* dir : {&o.expected, &o.actual}) {
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail("Not a folder", *dir);
  }
  refuse_overlaps(o);
  const std::optional<gray_image> mask = load_mask(o.mask);
  std::vector<std::string> from_stdin;
  if (!o.only_paths.empty() || !o.only_from.empty()) {
    tree.only = o.only_paths;
    for (const std::string& file : o.only_from) {
      const file_descriptor fd(file == "-" ? ::dup(STDIN_FILENO)
                                           : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) fail(open_refused(errno).what(), file);
      std::vector<std::string>& into = file == "-" ? from_stdin : *tree.only;
      if (const error e = read_path_list(fd.get(), into)) fail(e.what(), file);
    }
    tree.only->insert(tree.only->end(), from_stdin.begin(), from_stdin.end());
  }
  const std::unique_ptr<html_report> page = open_report(o, from_stdin);
  tree.report = page.get();
  stop(compare_trees(tree, mask ? &*mask : nullptr));
}

// The report's part of one pair, for --report.
html_pair pair_page(const options& o, verdict kind, const std::string& details, bool updated) {
  html_pair shown;
  shown.kind = kind;
  shown.path = o.expected;
  shown.expected = o.expected;
  shown.actual = o.actual;
  shown.details = details;
  shown.updated = updated;
  return shown;
}

// --update=new or all with no baseline yet: ACTUAL, once read as an
// image, becomes it, and the pair counts as passed.
[[noreturn]] void accept_new(const options& o, const std::unique_ptr<html_report>& page,
                             std::optional<ci_reports>& reports, std::FILE* report,
                             std::chrono::steady_clock::time_point started) {
  gray_image actual;
  std::string kept;
  if (const error e = try_load_kept(o.actual, kept, actual)) fail(e.what(), o.actual);
  html_pair shown = pair_page(o, verdict::extra, "", true);
  if (page) show_images(*page, nullptr, &actual, nullptr, o.settings, nullptr, shown);
  if (const error e = store_baseline(o.expected, kept)) fail(e.what(), o.expected);
  if (o.quiet) {
  } else if (o.json) {
    const json_pair names{o.expected, o.actual, {}, "extra", {}, true};
    std::fprintf(report, "%s\n", json_result(names, nullptr, o.settings).c_str());
  } else {
    std::fprintf(report, "%s\n", updated_line(o.expected).c_str());
  }
  if (std::fflush(report) != 0) fail("Unable to write file", report == stdout ? "-" : "stderr");
  verdict_counts counts{};
  counts[static_cast<int>(verdict::extra)] = 1;
  if (reports) {
    pair_report pair = make_pair_report(verdict::extra, o.expected, o.expected, o.actual, "");
    pair.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reports->add(pair);
    reports->finish(counts, pair.seconds);
  }
  if (page) {
    page->add(verdict::extra, page->format(shown));
    if (const error e = page->finish(counts, 1)) fail(e.what(), page->folder());
  }
  stop(status_ok);
}

// --merge --report: the report of the whole run that the shards are of, as
// -r --report would have made it, its images read from the files that the
// pair lines name in the trees of their settings, relative to where the
// merge runs, as the shards were.
class merged_report final : public merge_sink {
 public:
  explicit merged_report(const options& o) : o_(o) {}

  void start(const merged_run& run) override {
    run_ = run;
    for (const std::string* dir : {&run.expected, &run.actual}) {
      struct stat info {};
      if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fail("Not a folder, a tree of the shards that the report reads", *dir);
    }
    refuse_overlaps(o_, &run);
    mask_ = load_mask(run.mask);
    again_ = run.settings;
    again_.ssim.reset();  // the counts tell the images, not the SSIM
    again_.min_ssim.reset();
    again_.ssim_threads = again_.threads = 1;  // the shards' readers share the cores
    html_setup setup;
    setup.dir = *o_.report_dir;
    setup.expected = run.expected;
    setup.actual = run.actual;
    setup.tree = true;
    setup.options = verdict_options(run.settings, run.mask);
    page_ = std::make_unique<html_report>(setup);
  }

  std::string part(const merged_pair& pair) const override {
    html_pair shown;
    shown.kind = pair.kind;
    shown.path = pair.path;
    shown.expected = pair.expected;
    shown.actual = pair.actual;
    shown.details = pair.details;
    shown.updated = pair.updated;
    shown.index = pair.index;
    gray_image expected, actual;
    auto read = [&](const std::string& path, gray_image& image) {
      const error e = try_read_image(path, image, SIZE_MAX);  // never mapped: it may change
      if (e) shown.note = e.what() + ": " + path;
      return !e;
    };
    const gray_image* mask = mask_ ? &*mask_ : nullptr;
    if (pair.kind == verdict::missing && read(shown.expected, expected)) {
      show_images(*page_, &expected, nullptr, nullptr, run_.settings, nullptr, shown);
    } else if (pair.kind == verdict::extra && read(shown.actual, actual)) {
      show_images(*page_, nullptr, &actual, nullptr, run_.settings, nullptr, shown);
    } else if (pair.kind == verdict::fail && pair.updated) {
      // Its baseline is the actual image now: the expected one compared is gone.
      if (read(shown.actual, actual)) {
        if (same_header(actual.header, pair.figures->actual))
          show_images(*page_, nullptr, &actual, nullptr, run_.settings, nullptr, shown);
        else
          shown.note = not_compared;
        if (shown.note.empty()) shown.note = "the expected image compared, which the run replaced";
      }
    } else if (pair.kind == verdict::fail && read(shown.expected, expected) &&
               read(shown.actual, actual)) {
      compare_result result;
      if (compared_so(expected, actual, mask, *pair.figures, result))
        show_images(*page_, &expected, &actual, mask, run_.settings, &result, shown);
      else
        shown.note = not_compared;
    }
    return page_->format(shown);
  }

  void add(verdict kind, std::string part) override { page_->add(kind, std::move(part)); }
  void finish(const verdict_counts& counts, std::size_t updated) override {
    if (const error e = page_->finish(counts, updated)) fail(e.what(), page_->folder());
  }

 private:
  static constexpr const char* not_compared = "the files are no longer the images compared";

  static bool same_header(const pgm_header& a, const pgm_header& b) {
    return a.width == b.width && a.height == b.height && a.maxval == b.maxval;
  }

  // Whether the two images are still those whose figures the shard gives:
  // their headers, and compared again by the run's settings, their counts,
  // largest difference and bounds. result is the comparison.
  bool compared_so(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                   const compare_result& figures, compare_result& result) const {
    if (!same_header(expected.header, figures.expected) ||
        !same_header(actual.header, figures.actual))
      return false;
    if (!figures.headers_agree()) {
      result = figures;
      return true;
    }
    if (check_mask(mask, expected.header)) return false;
    result = compare_images(expected, actual, mask, again_);
    return result.compared == figures.compared && result.differing == figures.differing &&
           result.max_difference == figures.max_difference &&
           (figures.differing == 0 ||
            (result.left == figures.left && result.top == figures.top &&
             result.right == figures.right && result.bottom == figures.bottom));
  }

  const options& o_;
  merged_run run_;
  std::optional<gray_image> mask_;
  compare_settings again_;
  std::unique_ptr<html_report> page_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const options o = parse_options(argc, argv);
  if (o.merge) {
    refuse_overlaps(o);
    std::optional<merged_report> page;
    if (o.report_dir) page.emplace(o);
    stop(merge_shards(o.shard_files, o.json, o.quiet, o.reports, default_jobs(),
                      page ? &*page : nullptr));
  }
  if (o.recursive) tree_main(o);
  // A folder is no image: say so, rather than that it cannot be read.
  for (const std::string* path : {&o.expected, &o.actual}) {
    struct stat given {};
    if (*path != "-" && ::stat(path->c_str(), &given) == 0 && S_ISDIR(given.st_mode))
      fail("Is a folder, not an image (-r compares two folders)", *path);
  }
  refuse_overlaps(o);
  const bool diff_to_stdout = o.diff && *o.diff == "-";
  std::FILE* report = diff_to_stdout ? stderr : stdout;
  const std::unique_ptr<html_report> page = open_report(o, {});
  std::optional<ci_reports> reports;
  if (o.reports.any()) reports.emplace(o.reports, o.json ? stderr : report);
  // A large pair's pages are faulted in by the threads of its passes.
  fault_in_mappings_from(figure_threads_from);
  struct stat info {};
  const bool found = ::stat(o.expected.c_str(), &info) == 0;
  const bool missing = !found && errno == ENOENT;
  // Only a regular file can be a baseline: a FIFO or a device there is
  // refused before it is read, which could wait for ever.
  if (o.update != update_mode::none && found && !S_ISREG(info.st_mode))
    fail("Not a regular file", o.expected);
  // Nor a link that leads nowhere: --update=new would make its target.
  if (o.update != update_mode::none && missing && ::lstat(o.expected.c_str(), &info) == 0)
    fail("Not a regular file", o.expected);
  if (updates_new(o.update) && missing) accept_new(o, page, reports, report, started);
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
  load_pair(o.expected, o.actual, expected, actual, updates_failed(o.update) ? &kept : nullptr);
  const std::optional<gray_image> mask = load_mask(o.mask);
  const gray_image* mask_image = mask ? &*mask : nullptr;
  const std::string mask_name = o.mask.value_or("");
  compare_result result;
  std::string refused;
  if (const error e = measure_pair(expected, actual, mask_image, o.settings,
                                   {o.expected, o.actual, mask_name}, result, refused))
    fail(e.what(), refused);

  if (o.diff && result.headers_agree()) {
    const std::string comment = differing_pixels_comment(result.differing);
    const raster_producer produce = difference_image(expected, actual, mask_image, o.settings);
    if (diff_to_stdout)
      write_pgm(STDOUT_FILENO, "-", expected.header, comment, produce);
    else if (const error e = try_write_image(*o.diff, expected.header, comment, produce))
      fail(e.what(), *o.diff);
  }
  html_pair shown = pair_page(o, verdict::fail, result.pass ? "" : text_details(result), false);
  if (page && !result.pass)
    show_images(*page, &expected, &actual, mask_image, o.settings, &result, shown);
  // The report has the images as compared: now the baseline may go.
  const bool updated = !result.pass && updates_failed(o.update);
  if (updated) {
    if (const error e = store_baseline(o.expected, kept)) fail(e.what(), o.expected);
  }

  if (o.quiet) {
  } else if (o.json) {
    json_pair names{o.expected, o.actual, {}, nullptr, {}};
    if (o.update != update_mode::none) names.updated = updated;
    std::fprintf(report, "%s\n", json_result(names, &result, o.settings).c_str());
  } else if (!result.pass) {
    std::fprintf(report, "%s\n", text_result(o.expected, o.actual, result).c_str());
    if (updated) std::fprintf(report, "%s\n", updated_line(o.expected).c_str());
  }
  if (std::fflush(report) != 0) fail("Unable to write file", report == stdout ? "-" : "stderr");
  const verdict kind = result.pass ? verdict::pass : verdict::fail;
  verdict_counts counts{};
  ++counts[static_cast<int>(kind)];
  if (reports) {
    pair_report pair = make_pair_report(kind, o.expected, o.expected, o.actual,
                                        result.pass ? "" : text_details(result));
    if (o.diff && !diff_to_stdout && result.headers_agree()) pair.diff = *o.diff;
    pair.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reports->add(pair);
    reports->finish(counts, pair.seconds);
  }
  if (page) {
    shown.updated = updated;
    if (!result.pass) page->add(kind, page->format(shown));
    if (const error e = page->finish(counts, updated ? 1 : 0)) fail(e.what(), page->folder());
  }
  stop(result.pass || updated ? status_ok : status_differ);
}
