// graycmp's parts in process: the ratio gate in exact decimal against
// integer arithmetic, one pair's figures on any number of threads, the
// tree walk over every kind of entry with and without the types a folder
// gives, its order on any number of threads, a folder that fails part
// way, the escaping of names in text lines, and the set of reporters.
#include "compare.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "escape.h"
#include "json_writer.h"
#include "reporter.h"
#include "support.h"
#include "tree.h"
#include "walk.h"

namespace {

decimal_ratio ratio_of(const std::string& text) {
  const std::optional<decimal_ratio> ratio = parse_ratio(text);
  EXPECT_TRUE(ratio) << text;
  return ratio.value_or(decimal_ratio());
}

TEST(ratio_test, decimals_and_percentages_read_exactly_and_echo_as_json_numbers) {
  const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {"0", "0"},
      {"0.0", "0"},
      {"000.000e7", "0"},
      {"1", "1"},
      {"1.000", "1"},
      {"10e-1", "1"},
      {"100%", "1"},
      {"0.5", "0.5"},
      {".5", "0.5"},
      {"1.", "1"},
      {"0.7%", "0.007"},
      {"0.1%", "0.001"},
      {"0.01%", "1e-04"},
      {"99.9%", "0.999"},
      {"0.0070", "0.007"},
      {"7e-3", "0.007"},
      {"7E-3", "0.007"},
      {"0.07e-1", "0.007"},
      {"700e-5", "0.007"},
      {"0.0007e+1", "0.007"},
      {"2.5e-4", "0.00025"},  // a tie: plain, as std::to_chars writes a double
      {"2.5e-5", "2.5e-05"},
      {"0.33333333333333333333333", "0.33333333333333333333333"},
      {"1e-320", "1e-320"},
      {"1.5e-320%", "1.5e-322"},
      {"1e-1099511627776", "1e-1099511627776"},  // the exponent held at 2^40
  };
  for (const auto& c : cases) EXPECT_EQ(ratio_text(ratio_of(c.text)), c.json) << c.text;
  for (const char* text : {"",
                           ".",
                           "%",
                           "e-3",
                           "1e",
                           "1e+",
                           "1e-3.5",
                           "1.5",
                           "1.0000000000001",
                           "100.1%",
                           "2e0",
                           "1e1",
                           "+0.5",
                           "-0",
                           "-0.1",
                           "0x1p-7",
                           "0x0.1",
                           "inf",
                           "nan",
                           "0.5 ",
                           " 0.5",
                           "0.5%%",
                           "0..5",
                           "1,5",
                           "0.1e9999999999999999"})
    EXPECT_FALSE(parse_ratio(text)) << text;
}

// Every tenth of a percent, at exactly its share of differing samples
// and one sample past it: binary floating point puts 122 of them a step
// low.
TEST(ratio_test, every_tenth_of_a_percent_holds_at_its_boundary) {
  for (int tenths = 0; tenths <= 1000; ++tenths) {
    const std::string text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
    const decimal_ratio ratio = ratio_of(text);
    const auto at = static_cast<std::uint64_t>(tenths);
    EXPECT_TRUE(within_ratio(at, 1000, ratio)) << text;
    EXPECT_TRUE(within_ratio(3 * at, 3000, ratio)) << text;
    if (tenths < 1000) {
      EXPECT_FALSE(within_ratio(at + 1, 1000, ratio)) << text;
      EXPECT_FALSE(within_ratio(3 * at + 1, 3000, ratio)) << text;
    }
  }
}

TEST(ratio_test, the_gate_agrees_with_integer_arithmetic) {
  std::mt19937_64 random(18);
  for (int i = 0; i < 200000; ++i) {
    const int places = static_cast<int>(random() % 7);
    std::uint64_t scale = 1;
    for (int p = 0; p < places; ++p) scale *= 10;
    const std::uint64_t numerator = random() % (scale + 1);
    const std::uint64_t compared = 1 + random() % 1000000;
    const std::uint64_t differing = random() % (compared + 1);
    // numerator / scale written plainly ("0.0042") or with an exponent ("42e-4").
    std::string text = std::to_string(numerator);
    if (i % 2 == 1) {
      text += "e-" + std::to_string(places);
    } else if (places > 0) {
      const auto point = static_cast<std::size_t>(places);
      if (text.size() <= point) text.insert(0, point + 1 - text.size(), '0');
      text.insert(text.size() - point, ".");
    }
    // differing / compared <= numerator / scale, in integers that cannot overflow here.
    EXPECT_EQ(within_ratio(differing, compared, ratio_of(text)),
              differing * scale <= numerator * compared)
        << differing << "/" << compared << " against " << text;
  }
}

// Counts near the largest an image can hold, and a divisor past 2^63,
// where forming 10 x the remainder directly would overflow.
TEST(ratio_test, the_gate_is_exact_for_the_largest_counts_and_the_smallest_ratios) {
  const std::uint64_t big = std::uint64_t{1} << 62;
  EXPECT_TRUE(within_ratio(big / 2, big, ratio_of("0.5")));
  EXPECT_FALSE(within_ratio(big / 2 + 1, big, ratio_of("0.5")));
  EXPECT_TRUE(within_ratio(big / 4, big, ratio_of("25%")));
  EXPECT_FALSE(within_ratio(big / 4 + 1, big, ratio_of("25%")));
  const std::uint64_t ten_to_19 = 10000000000000000000u;
  EXPECT_TRUE(within_ratio(1, ten_to_19, ratio_of("1e-19")));
  EXPECT_FALSE(within_ratio(1, ten_to_19 - 1, ratio_of("1e-19")));
  EXPECT_TRUE(within_ratio(ten_to_19 - 1, ten_to_19, ratio_of("0.9999999999999999999")));
  EXPECT_FALSE(within_ratio(ten_to_19 - 1, ten_to_19, ratio_of("0.9999999999999999998")));
  for (const char* tiny : {"1e-320", "1e-1099511627776"}) {
    EXPECT_TRUE(within_ratio(0, big, ratio_of(tiny))) << tiny;
    EXPECT_FALSE(within_ratio(1, big, ratio_of(tiny))) << tiny;
  }
  EXPECT_TRUE(within_ratio(big, big, ratio_of("1")));
  EXPECT_FALSE(within_ratio(1, 1, ratio_of("0.9999999999999999999999999")));
  EXPECT_TRUE(within_ratio(0, 0, ratio_of("0")));  // nothing compared
  EXPECT_FALSE(within_ratio(1, big, ratio_of("0")));
}

// The ratio printed, given back as the bound, passes; it reads as the
// nearest double of the exact ratio (against the processor's own division,
// exact where both counts fit a double, and its 64-bit one past that);
// where the double's shortest form already passes, it is that form.
TEST(ratio_test, the_printed_ratio_passes_as_its_own_bound) {
  const struct {
    std::uint64_t differing, compared;
    const char* figure;
  } cases[] = {
      {0, 0, "0"},
      {0, 7, "0"},
      {7, 7, "1"},
      {7, 1000, "0.007"},
      {7, 32768, "0.000213623046875"},
      {1, 6, "0.16666666666666667"},  // the double's shortest form, ...66, is below
      {1, 3, "0.33333333333333334"},
      {2852, 19200, "0.148541666666666667"},  // 17 digits rounded up read as the next double
      {22, 20467, nullptr},
      {1, 10000, "1e-04"},
      {1, UINT64_MAX, nullptr},
      {UINT64_MAX - 1, UINT64_MAX, nullptr},
      // 2^-10 + 2^-63, halfway between two doubles: the even one, 2^-10,
      // is read, and only the whole decimal is not below the ratio.
      {(std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 63, nullptr},
  };
  auto check = [](std::uint64_t differing, std::uint64_t compared, const char* want) {
    const std::string figure = ratio_figure(differing, compared);
    const std::string pair = std::to_string(differing) + "/" + std::to_string(compared);
    if (want != nullptr) {
      EXPECT_EQ(figure, want) << pair;
    }
    const std::optional<decimal_ratio> bound = parse_ratio(figure);
    ASSERT_TRUE(bound) << pair << ": " << figure;
    EXPECT_TRUE(within_ratio(differing, compared, *bound)) << pair << ": " << figure;
    double read = -1;
    std::from_chars(figure.data(), figure.data() + figure.size(), read);
    const double nearest = nearest_ratio(differing, compared);
    EXPECT_EQ(read, nearest) << pair << ": " << figure;
    const std::string shortest = json_number(nearest);
    if (within_ratio(differing, compared, parse_ratio(shortest).value())) {
      EXPECT_EQ(figure, shortest) << pair;
    }
    if (compared == 0) return;
    constexpr std::uint64_t exact = std::uint64_t{1} << 53;
    if (differing <= exact && compared <= exact) {
      EXPECT_EQ(nearest, static_cast<double>(differing) / static_cast<double>(compared)) << pair;
    } else if constexpr (std::numeric_limits<long double>::digits >= 64) {
      // Rounded twice, which a tie between two doubles after the first rounding misleads.
      const long double wide =
          static_cast<long double>(differing) / static_cast<long double>(compared);
      const double down = static_cast<double>(wide);
      const long double other = std::nextafter(down, wide < down ? 0.0 : 2.0);
      if (wide != (static_cast<long double>(down) + other) / 2) {
        EXPECT_EQ(nearest, down) << pair;
      }
    }
  };
  for (const auto& c : cases) check(c.differing, c.compared, c.figure);
  std::mt19937_64 random(28);
  for (int i = 0; i < 300000; ++i) {
    // Totals of every magnitude from 1 to 2^64 - 1, and counts near both ends.
    const int bits = 1 + static_cast<int>(random() % 64);
    const std::uint64_t compared =
        bits == 64 ? random() | 1 : 1 + random() % (std::uint64_t{1} << bits);
    std::uint64_t differing = random() % (compared + 1);
    if (i % 5 == 1) differing = compared - std::min<std::uint64_t>(compared, random() % 4);
    if (i % 5 == 2) differing = std::min(compared, random() % 4);
    check(differing, compared, nullptr);
  }
}

// ---------------------------------------------------------------------------
// One pair on several threads

// An image of samples (values up to maxval), stored as its width asks.
gray_image image_of(int width, int height, int maxval, const std::vector<unsigned>& samples) {
  gray_image image;
  image.header = {width, height, maxval};
  const std::size_t bytes = maxval > 255 ? 2 : 1;
  image.pixels = allocate_pixels(samples.size() * bytes);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (bytes == 1) image.pixels.data()[i] = static_cast<unsigned char>(samples[i]);
    if (bytes == 2) image.pixels.data()[2 * i] = static_cast<unsigned char>(samples[i] >> 8);
    if (bytes == 2) image.pixels.data()[2 * i + 1] = static_cast<unsigned char>(samples[i]);
  }
  return image;
}

// Every figure, the bounds and the first difference are the same on any
// number of bands, with differences next to the bands' edges, rows
// without any, with and without a mask and rectangles (every sample
// compared, a band's rows go through the pass at once), for samples of one
// and two bytes: the bands' figures are added in order.
TEST(threads_test, a_pair_gives_the_same_result_on_any_number_of_threads) {
  const int width = 37, height = 101;
  const auto n = static_cast<std::size_t>(width * height);
  for (const int maxval : {255, 65535}) {
    std::mt19937 random(5);
    std::vector<unsigned> e(n), a(n), m(n);
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = static_cast<unsigned>(random() % (maxval + 1u));
      a[i] = random() % 50 == 0 ? static_cast<unsigned>(random() % (maxval + 1u)) : e[i];
      m[i] = random() % 9 == 0 ? 0 : 1;
    }
    // Rows that agree, the first band's among them, and columns that agree,
    // so that no bound is 0.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (y < 20 || (y >= 40 && y < 60) || x < 3)
          a[static_cast<std::size_t>(y * width + x)] = e[static_cast<std::size_t>(y * width + x)];
    const gray_image expected = image_of(width, height, maxval, e);
    const gray_image actual = image_of(width, height, maxval, a);
    const gray_image mask = image_of(width, height, 255, m);
    compare_settings settings;
    settings.tolerance = 3;
    const std::vector<rectangle> rectangles = {{30, -5, 20, 12}, {0, 95, 3, 3}};
    const struct {
      const gray_image* mask;
      std::vector<rectangle> ignore;
    } selections[] = {{nullptr, {}}, {nullptr, rectangles}, {&mask, rectangles}};
    for (const auto& [k, ignore] : selections) {
      settings.ignore = ignore;
      settings.threads = 1;
      const compare_result whole = compare_images(expected, actual, k, settings);
      const std::string one = json_result({"e", "a", {}, nullptr, {}}, &whole, settings);
      EXPECT_GE(whole.top, 20);
      EXPECT_GE(whole.left, 3);
      for (const unsigned threads : {2u, 3u, 7u, 8u, 101u, 200u}) {
        settings.threads = threads;
        const compare_result r = compare_images(expected, actual, k, settings);
        EXPECT_EQ(json_result({"e", "a", {}, nullptr, {}}, &r, settings), one)
            << threads << " threads" << (k != nullptr ? ", masked" : "")
            << (ignore.empty() ? "" : ", rectangles") << ", maxval " << maxval;
      }
    }
  }
}

// A pair that cannot be measured is refused with its kind, naming the
// file at fault: a mask of another size, a sample above its image's
// maxval (expected's first).
TEST(measure_test, a_refused_pair_names_its_file_and_gives_the_kind_of_refusal) {
  const gray_image fine = image_of(2, 1, 3, {1, 2});
  const gray_image high = image_of(2, 1, 3, {1, 4});
  const gray_image small = image_of(1, 1, 255, {1});
  const std::string e = "e.pgm", a = "a.pgm", m = "m.pgm";
  const struct {
    const gray_image *expected, *actual, *mask;
    const char* message;
    error_kind kind;
    const std::string* refused;
  } cases[] = {
      {&fine, &fine, &small, "Mask is not the size of the expected image", error_kind::mismatch,
       &m},
      {&high, &high, nullptr, "Sample above maxval", error_kind::malformed, &e},
      {&fine, &high, &fine, "Sample above maxval", error_kind::malformed, &a},
      {&fine, &fine, &fine, "", error_kind::none, nullptr},
  };
  for (const auto& c : cases) {
    compare_result result;
    std::string refused;
    const error why = measure_pair(*c.expected, *c.actual, c.mask, {}, {e, a, m}, result, refused);
    EXPECT_EQ(why.what(), c.message);
    EXPECT_EQ(why.kind(), c.kind) << c.message;
    EXPECT_EQ(refused, c.refused != nullptr ? *c.refused : "") << c.message;
  }
}

// ---------------------------------------------------------------------------
// The walk

class walk_test : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    for (const char* side : {"e", "a"}) {
      const fs::path root = work() / side;
      fs::create_directories(root / "sub");
      fs::create_directories(root / "folder.pgm");
      for (const char* name : {"plain.pgm", "sub/p.pgm", "sub/q.pgm", "folder.pgm/in.pgm"})
        write_file(root / name, pgm(1, 1, 255, "a"));
      write_file(root / "notes.txt", "not an image");
      // No image, whatever their names: a FIFO (which would block the
      // run), a socket, a device, and links to a FIFO and a device.
      ASSERT_EQ(::mkfifo((root / "fifo.pgm").c_str(), 0644), 0);
      make_socket(root / "socket.pgm");
      if (::mknod((root / "null.pgm").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        fs::create_symlink("/dev/null", root / "null.pgm");  // not root: a link to one
      fs::create_symlink("fifo.pgm", root / "to-fifo.pgm");
      fs::create_symlink("/dev/null", root / "to-null.pgm");
      fs::create_symlink("plain.pgm", root / "to-plain.pgm");
    }
  }
  static void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::copy(name.begin(), name.end(), address.sun_path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::string pairs(const entry_reader& read = ::readdir, unsigned threads = 1) const {
    std::string listed;
    const char* const sides[] = {"both", "expected only", "actual only", "unreadable"};
    for (const pair_entry& p :
         all_pairs((work() / "e").string(), (work() / "a").string(), read, threads))
      listed +=
          p.path + " " + sides[static_cast<int>(p.where)] +
          (p.folder.empty() ? "" : " " + fs::path(p.folder).lexically_relative(work()).string()) +
          "\n";
    return listed;
  }
};

TEST_F(walk_test, only_regular_files_count_whether_or_not_the_folder_gives_types) {
  const std::string regular =
      "folder.pgm/in.pgm both\nplain.pgm both\nsub/p.pgm both\nsub/q.pgm both\n"
      "to-plain.pgm both\n";
  EXPECT_EQ(pairs(), regular);
  // As on a filesystem that leaves every type to be looked up.
  EXPECT_EQ(pairs([](DIR* dir) {
              dirent* entry = ::readdir(dir);
              if (entry != nullptr) entry->d_type = DT_UNKNOWN;
              return entry;
            }),
            regular);
}

// The walk gives the paths in their bytewise order without sorting them
// all: a folder's entries sort with a "/" after a folder's name, which puts
// "x-1.pgm" and "x.d/..." before "x/..." and "x0.pgm" after, at any depth
// and on any number of threads.
TEST_F(walk_test, paths_come_in_bytewise_order_on_any_number_of_threads) {
  for (const char* side : {"e", "a"}) {
    const fs::path root = work() / side;
    for (const char* folder : {"x/x", "x.d", "x/y.d", "y"}) fs::create_directories(root / folder);
    for (const char* name : {"x-1.pgm", "x.d/a.pgm", "x.pgm", "x/x.pgm", "x/x/z.pgm", "x/x-.pgm",
                             "x/y.d/b.pgm", "x0.pgm", "y/c.pgm"})
      write_file(root / name, pgm(1, 1, 255, "a"));
  }
  // One file on one side only, and one folder that cannot be read.
  write_file(work() / "e" / "x" / "x.pgm0.pgm", pgm(1, 1, 255, "a"));
  struct stat y {};
  ASSERT_EQ(::stat((work() / "a" / "y").c_str(), &y), 0);
  const entry_reader failing = [&](DIR* dir) -> dirent* {
    struct stat here {};
    if (::fstat(::dirfd(dir), &here) == 0 && here.st_ino == y.st_ino) {
      errno = EIO;
      return nullptr;
    }
    return ::readdir(dir);
  };
  const std::string one = pairs();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = one.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(one.substr(at, one.find(' ', at) - at));
  EXPECT_EQ(lines.size(), 15u) << one;  // the fixture's 5, these 9 and x.pgm0.pgm
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << one;
  EXPECT_NE(one.find("x/x.pgm0.pgm expected only\n"), std::string::npos) << one;
  for (const unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(pairs(::readdir, threads), one) << threads;
  // A folder that cannot be read takes its place among the paths all the same.
  const std::string some = pairs(failing);
  EXPECT_NE(some.find("x0.pgm both\ny unreadable a/y\n"), std::string::npos) << some;
  for (const unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(pairs(failing, threads), some) << threads;
}

// A folder whose reading fails after part of it is in trouble as a whole:
// none of its files, nor those across from it, is missing or extra.
TEST_F(walk_test, a_folder_that_fails_part_way_is_unreadable_and_claims_nothing) {
  struct stat sub {};
  ASSERT_EQ(::stat((work() / "e" / "sub").c_str(), &sub), 0);
  int given = 0;
  const entry_reader failing = [&](DIR* dir) -> dirent* {
    struct stat here {};
    if (::fstat(::dirfd(dir), &here) != 0 || here.st_ino != sub.st_ino) return ::readdir(dir);
    dirent* entry = ::readdir(dir);
    // After ".", ".." and one file, or at the end, whichever comes first.
    if (entry == nullptr || ++given > 3) {
      errno = EIO;
      return nullptr;
    }
    return entry;
  };
  EXPECT_EQ(pairs(failing),
            "folder.pgm/in.pgm both\nplain.pgm both\nsub unreadable e/sub\nto-plain.pgm both\n");
}

TEST(json_test, the_figures_of_two_byte_samples_stay_exact_past_64_bits) {
  // 2^32 samples, every one differing by 65535: the sum of squares is
  // 65535^2 x 2^32, beyond 2^64, and every figure is that of one sample.
  compare_result r;
  r.expected = r.actual = {65536, 65536, 65535};
  r.compared = r.differing = std::uint64_t{1} << 32;
  r.max_difference = 65535;
  r.sum = exact_sum{65535} << 32;
  r.sum_squares = exact_sum{65535 * 65535u} << 32;
  r.reason = "pixels";
  const std::string json = json_result({"e.png", "a.png", {}, nullptr, {}}, &r, {});
  EXPECT_NE(json.find("\"mean_absolute_error\":65535,\"rmse\":65535,\"psnr\":0,"),
            std::string::npos)
      << json;
}

TEST(escape_test, control_characters_and_backslashes_are_escaped_as_ls_b_does) {
  EXPECT_EQ(escape_controls("plain name.pgm: 3 of 4"), "plain name.pgm: 3 of 4");
  EXPECT_EQ(escape_controls("a\nb\tc\\d\re\af\bg\vh\fi"), "a\\nb\\tc\\\\d\\re\\af\\bg\\vh\\fi");
  EXPECT_EQ(escape_controls(bytes("\x01\x1b\x7f\0.pgm", 8)), "\\001\\033\\177\\000.pgm");
  // Bytes of other encodings and UTF-8 pass as they are.
  EXPECT_EQ(escape_controls("\xc3\xa9\xff\x80"), "\xc3\xa9\xff\x80");
  // Characters that change what is around them without showing, byte by
  // byte; their neighbours, and the same lead bytes before others, as
  // they are.
  const struct {
    const char* text;
    const char* escaped;
  } unseen[] = {
      {"rlo\xe2\x80\xaegpj.exe", "rlo\\342\\200\\256gpj.exe"},  // U+202E
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",      // U+202A to U+202D
       "\\342\\200\\252\\342\\200\\253\\342\\200\\254\\342\\200\\255"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\342\\201\\246\\342\\201\\251"},  // U+2066, U+2069
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\342\\200\\216\\342\\200\\217"},  // LRM, RLM
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\342\\200\\250\\342\\200\\251"},  // line, paragraph
      {"\xd8\x9c", "\\330\\234"},                                      // U+061C
      {"csi\xc2\x9b"
       "31m \xc2\x80\xc2\x9f",
       "csi\\302\\23331m \\302\\200\\302\\237"},  // C1
      {"\xc2\xa0\xc2\xa9\xd8\xa7\xe2\x80\x93\xe2\x82\xac\xe2\x81\xa5\xe2\x80\xa7",
       "\xc2\xa0\xc2\xa9\xd8\xa7\xe2\x80\x93\xe2\x82\xac\xe2\x81\xa5\xe2\x80\xa7"},
      {"cut\xe2\x80", "cut\xe2\x80"},
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : unseen) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
}

}  // namespace

namespace {

// A reporter that writes "NAME:PATH;" for the pairs it takes and keeps what
// it is given, to see the set route each member's part to it alone.
class recording_reporter final : public reporter {
 public:
  recording_reporter(std::string name, bool passes, bool prints, pair_detail needs, error at_finish,
                     std::string& log)
      : name_(std::move(name)),
        passes_(passes),
        prints_(prints),
        needs_(needs),
        at_finish_(std::move(at_finish)),
        log_(log) {}
  pair_detail needs() const override { return needs_; }
  bool prints() const override { return prints_; }
  void format(const pair_outcome& pair, std::string& out) const override {
    if (passes_ || pair.kind != verdict::pass)
      out.append(name_).append(":").append(pair.path) += ";";
  }
  error add(verdict kind, std::string_view part) override {
    log_.append(name_).append(" adds ").append(verdict_word(kind)).append(" [").append(part) +=
        "]\n";
    return {};
  }
  error finish(const run_totals& totals) override {
    log_.append(name_).append(" finishes ").append(std::to_string(totals.counts[1])) += "\n";
    return at_finish_;
  }

 private:
  std::string name_;
  bool passes_, prints_;
  pair_detail needs_;
  error at_finish_;
  std::string& log_;
};

}  // namespace

// A reporter that says when it is begun, and refuses the run if told to.
class beginning_reporter final : public reporter {
 public:
  beginning_reporter(std::string name, error at_begin, std::string& log)
      : name_(std::move(name)), at_begin_(std::move(at_begin)), log_(log) {}
  error begin(const run_header&) override {
    log_.append(name_) += " begins\n";
    return at_begin_;
  }
  void format(const pair_outcome&, std::string&) const override {}
  error add(verdict, std::string_view) override { return {}; }
  error finish(const run_totals&) override {
    log_.append(name_) += " finishes\n";
    return {};
  }

 private:
  std::string name_;
  error at_begin_;
  std::string& log_;
};

TEST(reporter_set_test, a_member_added_to_begin_first_is_begun_first_and_finished_in_its_place) {
  struct begun_case {
    bool first;  // the page is begun first
    bool page_refuses;
    const char* log;
  };
  const begun_case cases[] = {
      {true, false,
       "page begins\nlines begins\njunit begins\n"
       "lines finishes\njunit finishes\npage finishes\n"},
      // Refused, it leaves the files of the others unopened.
      {true, true, "page begins\n"},
      {false, false,
       "lines begins\njunit begins\npage begins\n"
       "lines finishes\njunit finishes\npage finishes\n"},
      {false, true, "lines begins\njunit begins\npage begins\n"},
  };
  for (const begun_case& c : cases) {
    std::string log;
    reporter_set set;
    set.add_reporter(std::make_unique<beginning_reporter>("lines", error(), log));
    set.add_reporter(std::make_unique<beginning_reporter>("junit", error(), log));
    const error refusal =
        c.page_refuses ? error(error_kind::open, "Unable to make folder", "R") : error();
    set.add_reporter(std::make_unique<beginning_reporter>("page", refusal, log), c.first);
    const error e = set.begin(run_header());
    EXPECT_EQ(e.text(), c.page_refuses ? "Unable to make folder: R" : "");
    if (!e) {
      EXPECT_FALSE(set.finish(run_totals()));
    }
    EXPECT_EQ(log, c.log) << c.first << c.page_refuses;
  }
}

TEST(reporter_set_test, each_member_gets_its_own_part_and_the_first_failure_ends_the_run) {
  std::string log;
  reporter_set set;
  set.add_reporter(std::make_unique<recording_reporter>("lines", false, true, pair_detail::failures,
                                                        error(), log));
  set.add_reporter(std::make_unique<recording_reporter>(
      "junit", true, false, pair_detail::everything,
      error(error_kind::write, "Unable to write file", "r.xml"), log));
  set.add_reporter(std::make_unique<recording_reporter>("page", false, false,
                                                        pair_detail::path_only, error(), log));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.needs(), pair_detail::everything);
  // Two pairs in one batch, one string for all their parts.
  std::string text = "before;";
  std::vector<std::uint32_t> ends;
  pair_outcome passed, failed;
  passed.path = "a/pass.pgm";
  failed.kind = verdict::fail;
  failed.path = "b/fail.pgm";
  set.format(passed, text, ends);
  set.format(failed, text, ends);
  ASSERT_EQ(ends.size(), 6u);
  const std::size_t start = std::string("before;").size();
  // Only the member that prints counts as output: a passing pair's JUnit
  // case clears no progress line.
  EXPECT_FALSE(set.any_output(start, ends.data()));
  EXPECT_TRUE(set.any_output(ends[2], ends.data() + 3));
  ASSERT_FALSE(set.add(verdict::pass, text, start, ends.data()));
  ASSERT_FALSE(set.add(verdict::fail, text, ends[2], ends.data() + 3));
  run_totals totals;
  totals.counts[1] = 1;
  const error e = set.finish(totals);
  EXPECT_EQ(e.text(), "Unable to write file: r.xml");
  EXPECT_EQ(log,
            "lines adds pass []\n"
            "junit adds pass [junit:a/pass.pgm;]\n"
            "page adds pass []\n"
            "lines adds fail [lines:b/fail.pgm;]\n"
            "junit adds fail [junit:b/fail.pgm;]\n"
            "page adds fail [page:b/fail.pgm;]\n"
            "lines finishes 1\n"
            "junit finishes 1\n");  // the page is not finished, so not put in place
}
