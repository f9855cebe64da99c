// graycmp [OPTION]... EXPECTED ACTUAL: a regression check of two greyscale
// images. Exact by default; tolerances, gates on the number or ratio of
// differing samples, a mask and rectangles to ignore; every figure in one
// pass; a text line or one JSON object; a difference image on request.
// Exits 0 when the check passes, 1 when it fails, 2 on trouble.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compare.h"
#include "tool.h"
#include "tree.h"
#include "version.h"

namespace {

// The limits quoted in this text are repeated as literals in parse_options, such as 255 for
// --tolerance, so a change to one needs the same change to the other.
const char* const help_text =
    "Usage: graycmp [OPTION]... EXPECTED ACTUAL\n"
    "  or:  graycmp [OPTION]... -r EXPECTED_DIR ACTUAL_DIR\n"
    "Compare two 8-bit binary PGM images as a regression check. Either input\n"
    "(not both) may be - for standard input.\n"
    "\n"
    "  -t, --tolerance=N      a sample differs when |E - A| > N (0 to 255, default 0)\n"
    "      --max-pixels=N     pass while at most N samples differ\n"
    "      --max-ratio=R      pass while differing/compared <= R (0.001 or 0.1%)\n"
    "  -m, --mask=FILE        compare only where FILE's sample is not 0\n"
    "      --ignore=X,Y,W,H   do not compare this rectangle (repeatable)\n"
    "  -o, --diff=FILE        write a difference image (- for standard output)\n"
    "      --style=STYLE      abs (|E - A|), mask (maxval where a sample differs)\n"
    "                         or overlay (ACTUAL at a quarter, differences at maxval)\n"
    "      --json             print the result as one JSON object\n"
    "  -q, --quiet            print nothing\n"
    "  -h, --help             print this help and exit\n"
    "      --version          print the version and exit\n"
    "\n"
    "Trees: every .pgm file under EXPECTED_DIR with its namesake under ACTUAL_DIR.\n"
    "  -r, --recursive        compare two trees, every pair option applying to each pair\n"
    "  -j, --jobs=N           worker threads (default: the online cores)\n"
    "      --shard=K/N        only the pairs whose index modulo N is K-1\n"
    "      --diff-dir=DIR     write each failing pair's difference image under DIR\n"
    "\n"
    "Without a gate no sample may differ. Exit status: 0 pass, 1 fail (samples\n"
    "beyond the gates, or width, height or maxval that disagree), 2 trouble.\n";

// An empty what leaves just the hint, which is how parse_options follows a message that
// getopt_long has already printed. The process ends here with the trouble status, so code after a
// call may rely on the value that was checked.
[[noreturn]] void bad_usage(const std::string& what) {
  if (!what.empty()) std::fprintf(stderr, "graycmp: %s\n", what.c_str());
  std::fputs("Try 'graycmp --help' for more information.\n", stderr);
  stop(status_trouble);
}

// A whole decimal number from 0 to max, or a usage error naming the option.
std::uint64_t parse_count(const char* option, const char* text, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* p = text;
  // An empty text has to be refused here, because the loop would not run and 0 would pass the
  // tests after it.
  if (*p == '\0') bad_usage(std::string("invalid ") + option + " value ''");
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, so that value * 10 + digit cannot wrap even with max at
    // UINT64_MAX. With max 255 and the text 256, value is 25 at the digit 6, and 25 > (255 - 6) /
    // 10 = 24 stops it; for 255 the test is 25 > 25 and the digit is taken.
    if (value > (max - digit) / 10) {
      // With max at UINT64_MAX this wraps to 0, but the break leaves p on a digit, so the test of
      // *p after the loop still refuses the text.
      value = max + 1;
      break;
    }
    value = value * 10 + digit;
  }
  if (*p != '\0' || value > max)
    bad_usage(std::string("invalid ") + option + " value '" + text + "' (0 to " +
              std::to_string(max) + ")");
  return value;
}

// Takes a fraction or a percentage and returns a fraction: 0.001 and 0.1% both give 0.001. The
// range is tested after the division, so 100% is the largest percentage.
double parse_ratio(const char* text) {
  std::string number = text;
  const bool percent = !number.empty() && number.back() == '%';
  if (percent) number.pop_back();
  char* end = nullptr;
  errno = 0;
  const double value = number.empty() ? NAN : std::strtod(number.c_str(), &end);
  const double ratio = percent ? value / 100 : value;
  // strtod alone would also take leading blanks, a sign, inf and nan; asking for a digit or a
  // point first shuts them out.
  const bool plain =
      !number.empty() && (number[0] == '.' || (number[0] >= '0' && number[0] <= '9'));
  // The range test is a negation so that a NaN, for which both comparisons are false, is refused
  // too. errno was cleared before the call and shows a number out of strtod's range.
  if (!plain || errno != 0 || end == nullptr || *end != '\0' || !(ratio >= 0 && ratio <= 1))
    bad_usage(std::string("invalid --max-ratio value '") + text +
              "' (a fraction from 0 to 1, or a percentage)");
  return ratio;
}

rectangle parse_rectangle(const char* text) {
  rectangle r;
  std::int64_t* fields[] = {&r.x, &r.y, &r.width, &r.height};
  std::string rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = rest.find(',');
    // A comma must follow each of the first three numbers and none the fourth: 1,2,3 fails at i =
    // 2 for want of one, 1,2,3,4,5 at i = 3 for having one.
    if ((comma == std::string::npos) != (i == 3))
      bad_usage(std::string("invalid --ignore value '") + text + "' (X,Y,W,H)");
    const std::string part = rest.substr(0, comma);
    *fields[i] = static_cast<std::int64_t>(parse_count("--ignore", part.c_str(), max_dimension));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return r;
}

struct options {
  compare_settings settings;
  bool recursive = false;
  std::optional<unsigned> jobs;
  // shard is K, counted from 1. shards stays 0 without --shard, which cannot be mistaken for a
  // given N, since 1 <= K <= N is enforced.
  unsigned shard = 0, shards = 0;
  std::optional<std::string> diff_dir;
  std::string mask;
  std::optional<std::string> diff;
  bool json = false;
  bool quiet = false;
  std::string expected, actual;
};

// Single values are checked as they are met; rules that involve several options wait until the
// loop is over, because options may come in any order. A repeated option with a value replaces the
// earlier one, except --ignore, which adds a rectangle.
options parse_options(int argc, char** argv) {
  // Starting at 256 keeps the codes of the options without a short form clear of the character
  // codes of the others, as both come back in c.
  enum { max_pixels = 256, max_ratio, ignore, style, json, version, shard, diff_dir };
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
      {nullptr, 0, nullptr, 0},
  };
  options o;
  char program[] = "graycmp";  // what getopt's own messages begin with
  argv[0] = program;
  optind = 0;  // a full start, also when called twice in one process
  for (int c; (c = ::getopt_long(argc, argv, "t:m:o:qhrj:", long_options, nullptr)) != -1;) {
    switch (c) {
      case 't':
        o.settings.tolerance = static_cast<int>(parse_count("--tolerance", optarg, 255));
        break;
      case max_pixels:
        o.settings.max_pixels = parse_count("--max-pixels", optarg, UINT64_MAX);
        break;
      case max_ratio:
        o.settings.max_ratio = parse_ratio(optarg);
        break;
      case 'm':
        o.mask = optarg;
        break;
      case ignore:
        o.settings.ignore.push_back(parse_rectangle(optarg));
        break;
      case 'o':
        o.diff = optarg;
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
        o.jobs = static_cast<unsigned>(parse_count("--jobs", optarg, 1024));
        if (*o.jobs == 0) bad_usage("invalid --jobs value '0' (1 to 1024)");
        break;
      case shard: {
        const std::string text = optarg;
        const std::size_t slash = text.find('/');
        const std::string k = text.substr(0, slash);
        const std::string n = slash == std::string::npos ? "" : text.substr(slash + 1);
        // Empty halves are refused here so that the message shows the whole K/N. A second slash,
        // as in 1/2/3, ends up in n, where parse_count refuses it.
        if (slash == std::string::npos || k.empty() || n.empty())
          bad_usage("invalid --shard value '" + text + "' (K/N, 1 <= K <= N)");
        o.shard = static_cast<unsigned>(parse_count("--shard", k.c_str(), 1u << 20));
        o.shards = static_cast<unsigned>(parse_count("--shard", n.c_str(), 1u << 20));
        if (o.shard < 1 || o.shard > o.shards)
          bad_usage("invalid --shard value '" + text + "' (K/N, 1 <= K <= N)");
        break;
      }
      case diff_dir:
        o.diff_dir = optarg;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
        std::fputs(help_text, stdout);
        // The process ends here, so no break is needed and --help succeeds without the two
        // operands.
        stop(status_ok);
      case version:
        std::printf("graycmp %s\n", graytools_version);
        stop(status_ok);
      default:
        bad_usage("");  // getopt has said what is wrong
    }
  }
  if (o.recursive && o.diff) bad_usage("-o is for one pair; a tree takes --diff-dir");
  if (!o.recursive && (o.jobs || o.shards != 0 || o.diff_dir))
    bad_usage("--jobs, --shard and --diff-dir go with -r");
  // By default getopt_long moves the operands behind the options, so those from optind on are the
  // operands wherever they stood on the command line.
  if (argc - optind != 2)
    bad_usage(o.recursive ? "two folders expected, EXPECTED_DIR and ACTUAL_DIR"
                          : "two images expected, EXPECTED and ACTUAL");
  o.expected = argv[optind];
  o.actual = argv[optind + 1];
  // Standard input can be read just once. In a tree run the mask alone can come from it, so the
  // count there is at most 1.
  const int from_stdin =
      o.recursive ? (o.mask == "-") : (o.expected == "-") + (o.actual == "-") + (o.mask == "-");
  if (from_stdin > 1) bad_usage("only one input may be standard input");
  return o;
}

pgm_image load(const std::string& path) {
  return path == "-" ? read_pgm(STDIN_FILENO, "-") : read_pgm(path);
}

// Ends the process with the status of the tree comparison, so main goes on for a single pair only.
// The mask is read once and lent by pointer to the whole run.
[[noreturn]] void tree_main(const options& o) {
  std::optional<pgm_image> mask;
  if (!o.mask.empty()) mask = load(o.mask);
  tree_options tree;
  tree.expected_dir = o.expected;
  tree.actual_dir = o.actual;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell the number of cores; one thread is used then.
  tree.jobs = o.jobs.value_or(cores > 0 ? static_cast<unsigned>(cores) : 1u);
  tree.shard = o.shard;
  tree.shards = o.shards;
  tree.diff_dir = o.diff_dir;
  tree.json = o.json;
  tree.quiet = o.quiet;
  tree.settings = o.settings;
  // Both folders are checked before the comparison starts. stat follows links, so a link to a
  // folder will do.
  for (const std::string* dir : {&o.expected, &o.actual}) {
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail("Not a folder", *dir);
  }
  stop(compare_trees(tree, mask ? &*mask : nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  if (o.recursive) tree_main(o);
  const pgm_image expected = load(o.expected);
  const pgm_image actual = load(o.actual);
  std::optional<pgm_image> mask;
  if (!o.mask.empty()) {
    mask = load(o.mask);
    // The mask is held against EXPECTED alone: a wrong mask is trouble, while an ACTUAL of another
    // size is a result to report.
    if (!shapes_agree(mask->header, expected.header))
      fail("Mask is not the size of the expected image", o.mask);
  }
  const pgm_image* mask_image = mask ? &*mask : nullptr;
  const compare_result result = compare_images(expected, actual, mask_image, o.settings);

  const bool diff_to_stdout = o.diff && *o.diff == "-";
  // Samples can be paired only when the headers agree, so otherwise no image is written. A pair
  // that passes gets its image too.
  if (o.diff && result.headers_agree()) {
    const std::string comment = "Number of differing pixels = " + std::to_string(result.differing);
    const raster_producer produce = difference_image(expected, actual, mask_image, o.settings);
    if (diff_to_stdout)
      write_pgm(STDOUT_FILENO, "-", expected.header, comment, produce);
    else
      write_pgm(*o.diff, expected.header, comment, produce);
  }

  // When the image takes standard output, the report moves to stderr, or its text would end up in
  // the image data.
  std::FILE* report = diff_to_stdout ? stderr : stdout;
  // --quiet wins over --json. Without either, a pair that passes prints nothing, whereas the JSON
  // object is printed for both outcomes.
  if (o.quiet) {
  } else if (o.json) {
    std::fprintf(report, "%s\n",
                 json_result({o.expected, o.actual, {}, nullptr, {}}, &result, o.settings).c_str());
  } else if (!result.pass) {
    std::fprintf(report, "%s\n", text_result(o.expected, o.actual, result).c_str());
  }
  // The report is buffered, so a full disk may show only at this flush; without the check the exit
  // status could hide a lost report.
  if (std::fflush(report) != 0) fail("Unable to write file", report == stdout ? "-" : "stderr");
  stop(result.pass ? status_ok : status_differ);
}
