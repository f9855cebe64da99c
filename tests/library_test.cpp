// The library's calls through its public header alone: views of every
// layout give the figures of the same samples, and what it refuses comes
// back as an error of its kind.
#include <fcntl.h>
#include <graytools/compare.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A 7 x 5 pair whose samples differ at four places, by 1 to 40.
struct pair_samples {
  std::size_t width = 7, height = 5;
  std::vector<std::uint16_t> e, a;
  // Scale must keep samples within their type. The largest is a[16], 199 at scale 1: it fits one
  // byte there, and at 300 it is 59700, still under 65536.
  explicit pair_samples(unsigned scale) {
    for (std::size_t i = 0; i < width * height; ++i)
      e.push_back(static_cast<std::uint16_t>((i * 37 % 200) * scale));
    // With rows of 7, the changed indices 3, 10, 16 and 33 are (3,0), (3,1), (2,2) and (5,4). The
    // box, the first difference and the sum expected further down all follow from these positions.
    a = e;
    a[3] = static_cast<std::uint16_t>(a[3] + 40 * scale);
    // This step stays 1 at any scale, so a tolerance of 1 absorbs it while the other three still
    // count.
    a[10] = static_cast<std::uint16_t>(a[10] + 1);
    a[16] = static_cast<std::uint16_t>(a[16] + 7 * scale);
    a[33] = static_cast<std::uint16_t>(a[33] + 2 * scale);
  }
};

// The samples laid out as the view says: bytes, or two-byte samples in
// either order; rows stride bytes apart, in reverse when it is negative.
struct laid_out {
  std::vector<unsigned char> bytes;
  // The view points into bytes, so it is good for as long as that buffer lives. Moving the struct
  // keeps the buffer and the pointer, but a copy's view would still point into the source's bytes.
  graytools::view v;
};
laid_out lay_out(const std::vector<std::uint16_t>& samples, std::size_t width, std::size_t height,
                 unsigned sample_bytes, bool big_endian, std::ptrdiff_t pad, bool reversed) {
  laid_out out;
  const std::size_t row = width * sample_bytes + static_cast<std::size_t>(pad);
  // Padding is filled with 0xff rather than zero, so a reader that ignores the stride picks up
  // large wrong samples and the figures change.
  out.bytes.assign(row * height, 0xff);
  for (std::size_t y = 0; y < height; ++y) {
    // Row y keeps its meaning when reversed and only its place in memory moves: with 5 rows, row 0
    // is stored last, at 4 * row.
    const std::size_t at = (reversed ? height - 1 - y : y) * row;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint16_t s = samples[y * width + x];
      unsigned char* p = out.bytes.data() + at + x * sample_bytes;
      if (sample_bytes == 1) {
        p[0] = static_cast<unsigned char>(s);
      } else if (big_endian) {
        p[0] = static_cast<unsigned char>(s >> 8);
        p[1] = static_cast<unsigned char>(s);
      } else {
        // The sample is copied in the machine's own byte order, with memcpy because p need not be
        // aligned for a two-byte type.
        std::memcpy(p, &s, 2);
      }
    }
  }
  // A view's data is the address of row 0, which is the last stored row when reversed. For 7
  // two-byte samples with pad 2, a row is 16 bytes, data starts at byte 64 and the stride is -16.
  out.v.data = out.bytes.data() + (reversed ? (height - 1) * row : 0);
  out.v.width = width;
  out.v.height = height;
  // Packed forward rows pass 0 instead of the row's length, so the tests also cover the stride
  // left for the library to work out. A reversed layout has to give its stride even without
  // padding.
  out.v.row_stride = reversed   ? -static_cast<std::ptrdiff_t>(row)
                     : pad != 0 ? static_cast<std::ptrdiff_t>(row)
                                : 0;
  out.v.sample_bytes = sample_bytes;
  out.v.big_endian = big_endian;
  return out;
}

TEST(library, every_layout_gives_the_same_figures) {
  struct layout {
    unsigned bytes;
    bool big_endian;
    std::ptrdiff_t pad;
    bool reversed;
  };
  const layout layouts[] = {{1, false, 0, false}, {1, false, 5, false}, {1, false, 0, true},
                            {2, true, 0, false},  {2, false, 0, false}, {2, false, 6, false},
                            {2, true, 2, true}};
  for (const layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << l.bytes << " bytes, big-endian " << l.big_endian << ", pad "
                                    << l.pad << ", reversed " << l.reversed);
    // Scale 300 puts information in both bytes, so a wrong byte order cannot go unnoticed: sample
    // 1 is 37 * 300 = 11100, or 0x2b5c.
    const pair_samples p(l.bytes == 2 ? 300 : 1);
    const laid_out e = lay_out(p.e, p.width, p.height, l.bytes, l.big_endian, l.pad, l.reversed);
    const laid_out a = lay_out(p.a, p.width, p.height, l.bytes, l.big_endian, l.pad, l.reversed);
    graytools::options o;
    o.tolerance = 1;
    const graytools::result r = graytools::compare(e.v, a.v, o);
    ASSERT_FALSE(r.problem) << r.problem.message;
    EXPECT_FALSE(r.pass);
    EXPECT_EQ(r.reason, "pixels");
    EXPECT_EQ(r.compared, 35u);
    // Four samples differ, but a[10] is off by 1, which is within the tolerance.
    EXPECT_EQ(r.differing, 3u);
    const unsigned scale = l.bytes == 2 ? 300 : 1;
    EXPECT_EQ(r.max_difference, 40 * scale);
    // The sum takes in the difference within tolerance too: 40 + 7 + 2 = 49 times the scale, plus
    // 1 from a[10].
    EXPECT_TRUE(r.sum == 49 * scale + 1);
    // The box encloses the three counted samples (3,0), (2,2) and (5,4), with both edges
    // inclusive.
    EXPECT_EQ(r.left, 2);
    EXPECT_EQ(r.right, 5);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.bottom, 4);
    EXPECT_EQ(r.first_x, 3);
    EXPECT_EQ(r.first_y, 0);
  }
}

TEST(library, refusals_are_errors_of_their_kind) {
  const pair_samples p(1);
  const laid_out e = lay_out(p.e, p.width, p.height, 1, false, 0, false);
  const laid_out a = lay_out(p.a, p.width, p.height, 1, false, 0, false);
  struct refusal {
    const char* name;
    graytools::options o;
    graytools::view expected, actual;
    graytools::error_kind kind;
    // A part of the message that must appear somewhere in it, not the whole text.
    const char* message;
  };
  graytools::options tolerance;
  tolerance.tolerance = 65536;
  graytools::options radius;
  radius.radius = 17;
  graytools::options ratio;
  ratio.max_ratio = "1.5";
  graytools::options ssim;
  ssim.min_ssim = 2;
  graytools::options mask;
  mask.mask = e.v;
  // The mask shares e's samples but claims 6 columns against the pair's 7, which is enough to be
  // refused.
  mask.mask->width = 6;
  graytools::view three = e.v;
  three.sample_bytes = 3;
  graytools::view maxval = a.v;
  // Both sides of that case get this same view, so the message also shows which side is reported:
  // the expected one.
  maxval.maxval = 100;  // a[3] is above it
  const refusal refusals[] = {
      {"tolerance", tolerance, e.v, a.v, graytools::error_kind::option, "tolerance 65536"},
      {"radius", radius, e.v, a.v, graytools::error_kind::option, "radius 17"},
      {"max_ratio", ratio, e.v, a.v, graytools::error_kind::option, "max_ratio '1.5'"},
      {"min_ssim", ssim, e.v, a.v, graytools::error_kind::option, "min_ssim 2"},
      {"mask", mask, e.v, a.v, graytools::error_kind::mismatch, "Mask is not the size"},
      {"sample_bytes", {}, three, a.v, graytools::error_kind::option, "expected: sample_bytes"},
      {"maxval",
       {},
       maxval,
       maxval,
       graytools::error_kind::malformed,
       "Sample above maxval: expected"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const graytools::result out = graytools::compare(r.expected, r.actual, r.o);
    EXPECT_EQ(out.problem.kind, r.kind);
    EXPECT_NE(out.problem.message.find(r.message), std::string::npos) << out.problem.message;
    EXPECT_FALSE(out.pass);
  }
  // Different sizes are a failing result, not an error.
  graytools::view narrow = a.v;
  narrow.width = 6;
  // The stride is spelled out because the rows still lie 7 bytes apart. Left at 0 it would
  // describe packed rows of 6.
  narrow.row_stride = 7;
  const graytools::result size = graytools::compare(e.v, narrow);
  EXPECT_FALSE(size.problem);
  EXPECT_EQ(size.reason, "size");
  EXPECT_EQ(size.actual_width, 6u);
}

TEST(library, the_difference_image_comes_with_the_result) {
  const pair_samples p(1);
  const laid_out e = lay_out(p.e, p.width, p.height, 1, false, 3, false);
  const laid_out a = lay_out(p.a, p.width, p.height, 1, false, 3, false);
  graytools::options o;
  o.diff = graytools::diff_style::abs;
  const graytools::result r = graytools::compare(e.v, a.v, o);
  ASSERT_TRUE(r.diff);
  // No room for padding here: copy_to is expected to write packed rows, although the views it came
  // from have 3 spare bytes a row.
  std::vector<unsigned char> d(p.width * p.height);
  r.diff->copy_to(d.data());
  // The plain subtraction equals the absolute difference because no sample of a is below its
  // partner in e. It gives 40, 1, 7 and 2 at the changed indices and 0 elsewhere.
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i], p.a[i] - p.e[i]) << i;
}

}  // namespace

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A failed ASSERT returns from this helper alone. The calling test is marked as failed but
  // carries on.
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(library, trees_give_graycmps_lines) {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
  char scratch[] = "/tmp/library_test.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string top = scratch, e = top + "/e", a = top + "/a";
  ASSERT_EQ(::mkdir(e.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  // The length 13 is 11 bytes of header and two raw samples. The two files differ in the last
  // sample, by 1.
  const std::string same("P5\n2 1\n255\n\001\002", 13), other("P5\n2 1\n255\n\001\003", 13);
  write_file(e + "/1.pgm", same);
  write_file(a + "/1.pgm", same);
  write_file(e + "/2.pgm", same);
  write_file(a + "/2.pgm", other);
  // There is no 3.pgm on the actual side, which makes it the missing one of the three pairs.
  write_file(e + "/3.pgm", same);
  graytools::tree_run run;
  run.expected_dir = e;
  run.actual_dir = a;
  run.jobs = 2;
  std::string lines;
  const graytools::error stopped = graytools::compare_trees(run, {}, lines);
  ASSERT_FALSE(stopped) << stopped.message;
  // The first line has to be 1.pgm's even with two jobs, so the order of the output must not
  // depend on which job ends first.
  EXPECT_EQ(lines.find("{\"path\":\"1.pgm\",\"schema\":1,"), 0u) << lines;
  EXPECT_NE(lines.find("\n{\"path\":\"2.pgm\",\"schema\":1,\"expected\":"), std::string::npos);
  EXPECT_NE(lines.find("\"verdict\":\"missing\""), std::string::npos);
  EXPECT_NE(lines.find("\"summary\":{\"pairs\":3,\"passed\":1,\"failed\":1,\"missing\":1,"),
            std::string::npos)
      << lines;
  // Its three shards, run in threads at once, merged in any order: the
  // lines of the whole run; two of them alone refused.
  std::vector<std::string> shards(3);
  // Both vectors get their full size before the threads start, so the threads write to separate
  // elements that never move and need no lock.
  std::vector<graytools::error> stops(3);
  {
    std::vector<std::thread> runs;
    for (unsigned k = 1; k <= 3; ++k) {
      // k is captured by value because the loop changes it while threads run. The rest is by
      // reference, which holds because the threads are joined before those variables go.
      runs.emplace_back([&, k] {
        graytools::tree_run part = run;
        part.shard = k;
        part.shards = 3;
        // Shard k lands in slot 3 - k, so shard 1 is in shards[2] and the merge receives them as
        // 3, 2, 1.
        stops[k - 1] = graytools::compare_trees(part, {}, shards[3 - k]);
      });
    }
    // Joining comes before the results are read, and destroying a thread that is still joinable
    // would end the program.
    for (std::thread& t : runs) t.join();
  }
  for (const graytools::error& e : stops) ASSERT_FALSE(e) << e.message;
  std::string merged;
  const graytools::error refused = graytools::merge_trees(shards, merged);
  ASSERT_FALSE(refused) << refused.message;
  EXPECT_EQ(merged, lines);
  // This drops shard 1's lines, so the merge has to notice the gap and not return a shorter run.
  shards.pop_back();
  const graytools::error missing = graytools::merge_trees(shards, merged);
  EXPECT_EQ(missing.kind, graytools::error_kind::mismatch) << missing.message;
  graytools::tree_run wrong = run;
  // Shards count from 1, so 4 of 3 is out of range.
  wrong.shard = 4;
  wrong.shards = 3;
  EXPECT_EQ(graytools::compare_trees(wrong, {}, merged).kind, graytools::error_kind::option);
  run.actual_dir = top + "/nowhere";
  EXPECT_EQ(graytools::compare_trees(run, {}, lines).kind, graytools::error_kind::open);
  // The files go first, since rmdir removes empty directories only.
  for (const char* name : {"/e/1.pgm", "/e/2.pgm", "/e/3.pgm", "/a/1.pgm", "/a/2.pgm"})
    std::remove((top + name).c_str());
  ::rmdir(e.c_str());
  ::rmdir(a.c_str());
  ::rmdir(top.c_str());
}

}  // namespace

namespace {

// graycmp run on argv (its path first) with standard output kept, and
// standard error in err.
struct ran {
  // Stays -1 if fork or waitpid fails, and is -1 as well if the child was ended by a signal. 126
  // means the redirection failed and 127 that the program could not be run.
  int status = -1;
  std::string out, err;
};
// No shell is involved: the arguments reach the program as they stand, with spaces, quotes or
// newlines in them. Standard output and error go through two files in scratch, so runs sharing a
// scratch directory must not overlap.
ran run_graycmp(const std::vector<std::string>& args, const std::string& scratch) {
  std::vector<char*> argv;
  std::string program = GRAY_GRAYCMP;
  argv.push_back(program.data());
  // execv takes pointers to writable characters, so the arguments are copied. The pointers in argv
  // refer to own and program, which must stay unchanged until the fork.
  std::vector<std::string> own = args;
  for (std::string& arg : own) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_path = scratch + "/out", err_path = scratch + "/err";
  ran r;
  const pid_t child = ::fork();
  // The child makes little more than system calls here, as the strings were built before the fork.
  // It leaves by _exit so that the parent's buffered output and exit handlers do not run a second
  // time.
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // The fork is checked first, because waitpid given -1 would wait for any child.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto [path, text] : {std::pair{&out_path, &r.out}, std::pair{&err_path, &r.err}}) {
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (f == nullptr) continue;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text->append(buffer, n);
    std::fclose(f);
    // Removing the files leaves scratch empty again, which the caller's final rmdir depends on.
    std::remove(path->c_str());
  }
  return r;
}

// A PGM file of the samples, maxval top, two bytes a sample above 255.
std::string pgm_bytes(const std::vector<std::uint16_t>& samples, std::size_t width,
                      std::size_t height, unsigned top) {
  std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                      std::to_string(top) + "\n";
  for (const std::uint16_t s : samples) {
    // The high byte comes first, as PGM stores wide samples. The width follows from top and not
    // from the samples, so maxval 1000 takes two bytes even for a sample of 60.
    if (top > 255) bytes += static_cast<char>(s >> 8);
    bytes += static_cast<char>(s & 0xff);
  }
  return bytes;
}

// graycmp's pair mode measures through the library: on the same files,
// each command line prints, byte for byte, the JSON the library gives
// for the options it stands for, and graycmp's refusals are the library's
// errors, naming the same file.
TEST(library, graycmp_prints_what_the_library_gives) {
  char scratch[] = "/tmp/library_test.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string top = scratch;
  // The names hold a space, shell characters, a quote, a newline and a colon, so the JSON and the
  // error messages have to carry awkward paths the same way on both sides.
  const std::string ep = top + "/exp ected.pgm", ap = top + "/$(act\"ual)\n.pgm",
                    mp = top + "/mask: a.pgm";
  // A 41 x 29 pair: a blob that differs by much, a line of small steps,
  // scattered samples, and a mask with a hole.
  const std::size_t width = 41, height = 29;
  struct case_of {
    std::vector<std::string> args;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    graytools::options (*options)();
  };
  const case_of cases[] = {
      {{}, [] { return graytools::options{}; }},
      {{"-t", "3"},
       [] {
         graytools::options o;
         o.tolerance = 3;
         return o;
       }},
      {{"--max-pixels=5", "--max-ratio=0.1%"},
       [] {
         graytools::options o;
         o.max_pixels = 5;
         // max_ratio is text, so this case passes on the percent form and the next one the plain
         // fraction.
         o.max_ratio = "0.1%";
         return o;
       }},
      {{"--max-ratio=0.1"},
       [] {
         graytools::options o;
         o.max_ratio = "0.1";
         return o;
       }},
      {{"--ignore=3,2,10,5", "--ignore=-4,20,9,100"},
       [] {
         graytools::options o;
         // The second entry holds a negative number and one larger than either side of the image,
         // so both sides must treat an area reaching past the edges alike.
         o.ignore = {{3, 2, 10, 5}, {-4, 20, 9, 100}};
         return o;
       }},
      {{"--ssim"},
       [] {
         graytools::options o;
         o.ssim = graytools::ssim_window::uniform;
         return o;
       }},
      {{"--ssim-gaussian", "--min-ssim=0.99"},
       [] {
         graytools::options o;
         o.ssim = graytools::ssim_window::gaussian;
         o.min_ssim = 0.99;
         return o;
       }},
      {{"--radius=1", "--min-cluster=3", "--regions"},
       [] {
         graytools::options o;
         o.radius = 1;
         o.min_cluster = 3;
         o.regions = true;
         return o;
       }},
      {{"-t", "1", "--radius=1", "--contrast=20", "--mean-radius=2"},
       [] {
         graytools::options o;
         o.tolerance = 1;
         o.radius = 1;
         o.contrast = 20;
         o.mean_radius = 2;
         return o;
       }},
      {{"--robust"}, [] { return graytools::robust_options(); }},
      {{"--robust", "-t", "2", "--min-cluster=2", "--regions"},
       [] {
         graytools::options o = graytools::robust_options();
         o.tolerance = 2;
         // After --robust, a tolerance given by -t stands for that plain number, so
         // scaled_tolerance has to be turned off along with setting it.
         o.scaled_tolerance = false;
         o.min_cluster = 2;
         o.regions = true;
         return o;
       }},
  };
  // These cover one-byte samples, the full two-byte range, and two-byte samples whose maxval is
  // well below 65535. The scales are 1, 257 and 3, and the largest sample of e, 219 * scale, stays
  // below maxval each time.
  for (const unsigned maxval : {255u, 65535u, 1000u}) {
    const unsigned scale = maxval / 255;
    std::vector<std::uint16_t> e(width * height), a, m(width * height, 1);
    for (std::size_t i = 0; i < e.size(); ++i)
      e[i] = static_cast<std::uint16_t>((i * 37 % 200 + 20) * scale);
    a = e;
    // The blob is 9 x 6 samples at 5 * scale. Samples of e are at least 20 * scale, so each of its
    // 54 differs by 15 * scale or more.
    for (std::size_t y = 8; y < 14; ++y)
      for (std::size_t x = 10; x < 19; ++x)
        a[y * width + x] = static_cast<std::uint16_t>(5 * scale);
    // Row 22 gets steps of 0, 1, 2, 3 repeating, small enough to fall on both sides of the
    // tolerances tried.
    for (std::size_t x = 0; x < width; ++x) a[22 * width + x] += static_cast<std::uint16_t>(x % 4);
    for (std::size_t i = 3; i < e.size(); i += 97)
      a[i] = static_cast<std::uint16_t>(maxval - i % 9);
    // The hole is column 30, rows 10 to 19. The mask is 1 everywhere else.
    for (std::size_t y = 10; y < 20; ++y) m[y * width + 30] = 0;
    write_file(ep, pgm_bytes(e, width, height, maxval));
    write_file(ap, pgm_bytes(a, width, height, maxval));
    write_file(mp, pgm_bytes(m, width, height, 1));
    graytools::image expected, actual, mask;
    ASSERT_FALSE(graytools::read_image(ep, expected));
    ASSERT_FALSE(graytools::read_image(ap, actual));
    ASSERT_FALSE(graytools::read_image(mp, mask));
    for (const case_of& c : cases) {
      for (const bool masked : {false, true}) {
        std::vector<std::string> args = {"--json"};
        // The case's own options come first, then the mask, and the two paths last.
        args.insert(args.end(), c.args.begin(), c.args.end());
        graytools::options o = c.options();
        if (masked) {
          args.insert(args.end(), {"-m", mp});
          o.mask = mask.samples();
        }
        args.insert(args.end(), {ep, ap});
        std::string line;
        for (const std::string& arg : args) line += arg + " ";
        SCOPED_TRACE("maxval " + std::to_string(maxval) + ": graycmp " + line);
        const ran said = run_graycmp(args, top);
        const graytools::result r = graytools::compare(expected.samples(), actual.samples(), o);
        ASSERT_FALSE(r.problem) << r.problem.message;
        // Exit status 0 is a pass and 1 a failing comparison. Refusals, further down, give 2.
        EXPECT_EQ(said.status, r.pass ? 0 : 1) << said.err;
        EXPECT_EQ(said.out, graytools::to_json(r, o, ep, ap) + "\n");
      }
    }
  }
  // What either refuses, named alike: a sample above the actual image's
  // maxval, and a mask of another size.
  write_file(ap, std::string("P5\n2 1\n100\n\001\310", 13));
  write_file(ep, std::string("P5\n2 1\n100\n\001\002", 13));
  write_file(mp, std::string("P5\n3 1\n1\n\001\001\001", 13));
  graytools::image expected, actual, mask;
  ASSERT_FALSE(graytools::read_image(ep, expected));
  // Reading succeeds in spite of the sample above maxval: it is compare that refuses it.
  ASSERT_FALSE(graytools::read_image(ap, actual));
  ASSERT_FALSE(graytools::read_image(mp, mask));
  graytools::view e = expected.samples(), a = actual.samples();
  // The views are given their paths as names so that the library's message can name the file as
  // graycmp does.
  e.name = ep;
  a.name = ap;
  graytools::options masked;
  // The same pair still holds its sample above maxval, yet a mismatch is expected here, so the
  // mask's size has to be checked before the samples.
  masked.mask = mask.samples();
  masked.mask->name = mp;
  const struct {
    std::vector<std::string> args;
    graytools::options o;
    graytools::error_kind kind;
  } refusals[] = {{{ep, ap}, {}, graytools::error_kind::malformed},
                  {{"-m", mp, ep, ap}, masked, graytools::error_kind::mismatch}};
  for (const auto& refusal : refusals) {
    const graytools::result r = graytools::compare(e, a, refusal.o);
    EXPECT_EQ(r.problem.kind, refusal.kind);
    const ran said = run_graycmp(refusal.args, top);
    EXPECT_EQ(said.status, 2);
    EXPECT_EQ(said.err, r.problem.message + "\n");
    // The message has to end with the name of the file at fault, compared here as its last
    // name.size() characters.
    EXPECT_EQ(r.problem.message.substr(r.problem.message.size() - r.problem.name.size()),
              r.problem.name);
  }
  for (const std::string& path : {ep, ap, mp}) std::remove(path.c_str());
  ::rmdir(top.c_str());
}

}  // namespace
