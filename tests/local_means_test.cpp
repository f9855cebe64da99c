// The local-contrast tolerance and the test of the local means
// (passes/local_means.h): fixtures that show each rule's bounds, and the
// strip pass held to its plain twin on random images.
#include "local_means.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "simd.h"
#include "window.h"

namespace {

struct pair_of {
  std::size_t width, height;
  std::vector<unsigned char> e, a;
};

struct rules {
  unsigned radius, tolerance, contrast, mean_radius;
};

// The differing positions by the plain twin, as a 0/1 picture.
std::vector<int> differ_plain(const pair_of& p, rules r) {
  std::vector<unsigned char> out(p.width * p.height);
  local_means_differ_plain(p.e.data(), p.a.data(), p.width, p.height, r.radius, r.tolerance,
                           r.contrast, r.mean_radius, 0, p.height, out.data());
  return {out.begin(), out.end()};
}

// The strip pass: the window test's flags (the plain twin without either
// rule), refined in strips of the given height, the given way; or, told
// the rows' plain differences, the window pass's flags of each strip.
template <typename S>
std::vector<unsigned char> refined(const std::vector<S>& e, const std::vector<S>& a,
                                   std::size_t width, std::size_t height, rules r,
                                   std::size_t strip, refine_way way, bool told = false) {
  std::vector<unsigned char> out(width * height);
  local_means_differ_plain(e.data(), a.data(), width, height, r.radius, r.tolerance, 0, 0, 0,
                           height, out.data());
  local_means_room room;
  window_room window;
  for (std::size_t y = 0; y < height; y += strip) {
    const std::size_t y1 = std::min(height, y + strip);
    if (told)
      window_differ(e.data(), a.data(), width, height, r.radius, r.tolerance, y, y1,
                    out.data() + y * width, window);
    local_means_refine(e.data(), a.data(), width, height, r.radius, r.tolerance, r.contrast,
                       r.mean_radius, y, y1, out.data() + y * width, room, way,
                       told ? window.row_differences.data() : nullptr);
  }
  return out;
}

int count(const std::vector<int>& v) {
  int n = 0;
  for (int f : v) n += f != 0;
  return n;
}

// A vertical stroke one sample wide at contrast 170 in E, and in A the
// same stroke half a sample off: two columns at half its contrast.
pair_of shifted_stroke() {
  pair_of p{9, 7, std::vector<unsigned char>(63, 60), std::vector<unsigned char>(63, 60)};
  for (std::size_t y = 0; y < 7; ++y) {
    p.e[y * 9 + 4] = 230;
    p.a[y * 9 + 4] = p.a[y * 9 + 5] = 145;
  }
  return p;
}

TEST(local_means, a_stroke_half_a_sample_off_passes_by_its_means_alone) {
  const pair_of p = shifted_stroke();
  // The window test fails the stroke's column (230 > 145 + 4) at any
  // contrast short of half the stroke's.
  EXPECT_EQ(count(differ_plain(p, {1, 4, 0, 0})), 7);
  EXPECT_EQ(count(differ_plain(p, {1, 4, 8, 0})), 7);
  // Its sums over 3 x 3 are 3 x (60 + 230 + 60) against 3 x (60 + 145 + 145)
  // at the stroke, within the window's sums: every position passes.
  EXPECT_EQ(count(differ_plain(p, {1, 4, 0, 1})), 0);
}

TEST(local_means, a_line_that_appears_still_differs) {
  for (const unsigned contrast : {22u, 50u}) {
    pair_of p{12, 9, std::vector<unsigned char>(108, 80), std::vector<unsigned char>(108, 80)};
    for (std::size_t x = 1; x < 11; ++x)
      p.a[4 * 12 + x] = static_cast<unsigned char>(80 + contrast);
    const std::vector<int> d = differ_plain(p, {1, 4, 8, 1});
    EXPECT_EQ(count(d), 10) << contrast;
    for (std::size_t x = 1; x < 11; ++x) EXPECT_TRUE(d[4 * 12 + x]) << contrast << " at " << x;
  }
}

TEST(local_means, contrast_widens_the_bounds_by_its_share_of_the_windows_range) {
  // A step from 0 to 200, and in A the bright side's first column 4 + 16
  // above it: 8 % of 200 is 16, so the overshoot is just within the bound;
  // one more is not.
  for (const int over : {16, 17}) {
    pair_of p{8, 5, std::vector<unsigned char>(40, 0), std::vector<unsigned char>(40, 0)};
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 4; x < 8; ++x) p.e[y * 8 + x] = p.a[y * 8 + x] = 200;
    for (std::size_t y = 0; y < 5; ++y) p.a[y * 8 + 4] = static_cast<unsigned char>(200 + 4 + over);
    EXPECT_EQ(count(differ_plain(p, {1, 4, 8, 0})), over == 16 ? 0 : 5) << over;
    // Without the contrast, the overshoot differs either way.
    EXPECT_EQ(count(differ_plain(p, {1, 4, 0, 0})), 5) << over;
  }
  // On flat ground the range is 0: the bound stays the tolerance.
  pair_of flat{5, 5, std::vector<unsigned char>(25, 100), std::vector<unsigned char>(25, 100)};
  flat.a[12] = 105;
  EXPECT_EQ(count(differ_plain(flat, {1, 4, 100, 0})), 1);
  flat.a[12] = 104;
  EXPECT_EQ(count(differ_plain(flat, {1, 4, 100, 0})), 0);
}

TEST(local_means, the_sums_bound_is_n_times_the_tolerance_exactly) {
  // One sample of A raised by d on flat ground, radius 0, tolerance 4 and
  // mean radius 1: the sample test fails it alone, and its box's sums are
  // d apart, against 9 x 4.
  for (const int d : {36, 37}) {
    pair_of p{5, 5, std::vector<unsigned char>(25, 50), std::vector<unsigned char>(25, 50)};
    p.a[12] = static_cast<unsigned char>(50 + d);
    EXPECT_EQ(count(differ_plain(p, {0, 4, 0, 1})), d == 36 ? 0 : 1) << d;
  }
}

TEST(local_means, the_sums_clamp_to_the_edge) {
  // A column 30 brighter at A's left edge, tolerance 15: at x = 0 the
  // clamped box counts the column twice, 2 x 3 samples x 30 = 180 apart
  // against 9 x 15 = 135, so it differs; a box clipped to the image would
  // hold it once (90, or 60 in a corner) and pass.
  pair_of p{4, 3, std::vector<unsigned char>(12, 10), std::vector<unsigned char>(12, 10)};
  for (std::size_t y = 0; y < 3; ++y) p.a[y * 4] = 40;
  EXPECT_EQ(differ_plain(p, {0, 15, 0, 1}),
            (std::vector<int>{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}));
}

template <typename S>
void held_to_the_twin(std::mt19937& random, unsigned top, std::size_t widest, unsigned radii = 0,
                      int rounds = 300) {
  std::uniform_int_distribution<unsigned> level(0, top), noise(0, 6), pick(0, 3);
  std::uniform_int_distribution<unsigned> radius(4, std::max(4u, radii));
  std::uniform_int_distribution<std::size_t> width(1, widest), height(1, 23);
  for (int round = 0; round < rounds; ++round) {
    const std::size_t w = width(random), h = height(random);
    std::vector<S> e(w * h), a(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
      // Smooth ground with steps, noise, and now and then a spike.
      const unsigned base = (i % w) * top / (w + 1) + (i / w % 5 == 0 ? top / 3 : 0);
      const unsigned ev = std::min(top, base + noise(random));
      const unsigned av = pick(random) == 0 ? level(random) : std::min(top, base + noise(random));
      if constexpr (sizeof(S) == 1) {
        e[i] = static_cast<S>(ev);
        a[i] = static_cast<S>(av);
      } else {
        e[i] = wide_sample_of(ev);
        a[i] = wide_sample_of(av);
      }
    }
    // Radii past 3 (the widest of the fixed runs along a row) with a
    // smaller box, the plain twin's sums costing (2R+1)^2 (2M+1)^2 a position.
    rules r{pick(random), noise(random) * top / 255, pick(random) * 30, pick(random)};
    if (radii != 0) {
      r.radius = radius(random);
      r.mean_radius = pick(random) / 2;
    }
    std::vector<unsigned char> plain(w * h);
    local_means_differ_plain(e.data(), a.data(), w, h, r.radius, r.tolerance, r.contrast,
                             r.mean_radius, 0, h, plain.data());
    for (const refine_way way : {refine_way::chosen, refine_way::each, refine_way::rows})
      for (const std::size_t strip : {std::size_t{1}, std::size_t{3}, h})
        ASSERT_EQ(refined(e, a, w, h, r, strip, way), plain)
            << w << "x" << h << " radius " << r.radius << " tolerance " << r.tolerance
            << " contrast " << r.contrast << " mean radius " << r.mean_radius << " strip " << strip
            << " way " << static_cast<int>(way) << " at " << simd_name(simd_in_use());
    ASSERT_EQ(refined(e, a, w, h, r, h, refine_way::chosen, true), plain)
        << w << "x" << h << " radius " << r.radius << " tolerance " << r.tolerance << " contrast "
        << r.contrast << " mean radius " << r.mean_radius << ", told the plain differences, at "
        << simd_name(simd_in_use());
  }
}

// Each way of refining, at each vector level this processor runs, on
// small images and on rows wider than the widest vector's lanes.
TEST(local_means, every_way_is_the_plain_twin_at_every_level) {
  const simd_level was = simd_in_use();
  for (const simd_level level : simd_levels) {
    if (!use_simd(level)) continue;
    std::mt19937 random(29);
    held_to_the_twin<unsigned char>(random, 255, 23);
    held_to_the_twin<wide_sample>(random, 65535, 23);
    held_to_the_twin<unsigned char>(random, 255, 200);
    held_to_the_twin<wide_sample>(random, 65535, 200);
    held_to_the_twin<unsigned char>(random, 255, 40, 7, 40);
    held_to_the_twin<wide_sample>(random, 65535, 40, 7, 40);
  }
  use_simd(was);
}

}  // namespace
