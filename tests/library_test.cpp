// The library's calls through its public header alone: views of every
// layout give the figures of the same samples, and what it refuses comes
// back as an error of its kind.
#include <graytools/compare.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A 7 x 5 pair whose samples differ at four places, by 1 to 40.
struct pair_samples {
  std::size_t width = 7, height = 5;
  std::vector<std::uint16_t> e, a;
  explicit pair_samples(unsigned scale) {
    for (std::size_t i = 0; i < width * height; ++i)
      e.push_back(static_cast<std::uint16_t>((i * 37 % 200) * scale));
    a = e;
    a[3] = static_cast<std::uint16_t>(a[3] + 40 * scale);
    a[10] = static_cast<std::uint16_t>(a[10] + 1);
    a[16] = static_cast<std::uint16_t>(a[16] + 7 * scale);
    a[33] = static_cast<std::uint16_t>(a[33] + 2 * scale);
  }
};

// The samples laid out as the view says: bytes, or two-byte samples in
// either order; rows stride bytes apart, in reverse when it is negative.
struct laid_out {
  std::vector<unsigned char> bytes;
  graytools::view v;
};
laid_out lay_out(const std::vector<std::uint16_t>& samples, std::size_t width, std::size_t height,
                 unsigned sample_bytes, bool big_endian, std::ptrdiff_t pad, bool reversed) {
  laid_out out;
  const std::size_t row = width * sample_bytes + static_cast<std::size_t>(pad);
  out.bytes.assign(row * height, 0xff);
  for (std::size_t y = 0; y < height; ++y) {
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
        std::memcpy(p, &s, 2);
      }
    }
  }
  out.v.data = out.bytes.data() + (reversed ? (height - 1) * row : 0);
  out.v.width = width;
  out.v.height = height;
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
    EXPECT_EQ(r.differing, 3u);
    const unsigned scale = l.bytes == 2 ? 300 : 1;
    EXPECT_EQ(r.max_difference, 40 * scale);
    EXPECT_TRUE(r.sum == 49 * scale + 1);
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
  mask.mask->width = 6;
  graytools::view three = e.v;
  three.sample_bytes = 3;
  graytools::view maxval = a.v;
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
  std::vector<unsigned char> d(p.width * p.height);
  r.diff->copy_to(d.data());
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i], p.a[i] - p.e[i]) << i;
}

}  // namespace

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(library, trees_give_graycmps_lines) {
  char scratch[] = "/tmp/library_test.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string top = scratch, e = top + "/e", a = top + "/a";
  ASSERT_EQ(::mkdir(e.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  const std::string same("P5\n2 1\n255\n\001\002", 13), other("P5\n2 1\n255\n\001\003", 13);
  write_file(e + "/1.pgm", same);
  write_file(a + "/1.pgm", same);
  write_file(e + "/2.pgm", same);
  write_file(a + "/2.pgm", other);
  write_file(e + "/3.pgm", same);
  graytools::tree_run run;
  run.expected_dir = e;
  run.actual_dir = a;
  run.jobs = 2;
  std::string lines;
  const graytools::error stopped = graytools::compare_trees(run, {}, lines);
  ASSERT_FALSE(stopped) << stopped.message;
  EXPECT_EQ(lines.find("{\"path\":\"1.pgm\",\"schema\":1,"), 0u) << lines;
  EXPECT_NE(lines.find("\n{\"path\":\"2.pgm\",\"schema\":1,\"expected\":"), std::string::npos);
  EXPECT_NE(lines.find("\"verdict\":\"missing\""), std::string::npos);
  EXPECT_NE(lines.find("\"summary\":{\"pairs\":3,\"passed\":1,\"failed\":1,\"missing\":1,"),
            std::string::npos)
      << lines;
  run.actual_dir = top + "/nowhere";
  EXPECT_EQ(graytools::compare_trees(run, {}, lines).kind, graytools::error_kind::open);
  for (const char* name : {"/e/1.pgm", "/e/2.pgm", "/e/3.pgm", "/a/1.pgm", "/a/2.pgm"})
    std::remove((top + name).c_str());
  ::rmdir(e.c_str());
  ::rmdir(a.c_str());
  ::rmdir(top.c_str());
}

}  // namespace
