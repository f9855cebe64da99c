// The passes written with vector instructions, at every level of simd.h the processor runs
// (SSE2, AVX2, AVX-512), against their plain twins, for samples of one and of two bytes, on rows
// of every length around each level's vector width and the block sizes, with and without a keep
// mask, at every kind of tolerance.
#include "passes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

// A level by its name in the tests' messages (found by argument-dependent lookup).
void PrintTo(simd_level level, std::ostream* out) {
  *out << simd_name(level);
}

namespace {

template <typename sample = unsigned char>
struct rows {
  std::vector<sample> e, a;
  std::vector<unsigned char> keep;
};

// Samples that mostly agree, so that spans start and end anywhere, with
// some far apart (for two bytes, many by the largest amounts); a keep mask
// of 0xff and 0.
template <typename sample = unsigned char>
rows<sample> make_rows(std::size_t n, std::uint32_t seed, int spread) {
  constexpr int top = sample(~sample{0});
  std::mt19937 random(seed);
  rows<sample> r{std::vector<sample>(n), std::vector<sample>(n), std::vector<unsigned char>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.e[i] = static_cast<sample>(random() % 8 == 0 ? top * (random() % 2) : random());
    const int step = static_cast<int>(random() % 100) < spread
                         ? static_cast<int>(random() % (2 * top + 1)) - top
                         : 0;
    r.a[i] = static_cast<sample>(std::clamp(int{r.e[i]} + step, 0, top));
    r.keep[i] = random() % 4 == 0 ? 0 : 0xff;
  }
  return r;
}

// Values as images hold them, most significant byte first, and back.
std::vector<wide_sample> stored(const std::vector<std::uint16_t>& values) {
  std::vector<wide_sample> out;
  for (std::uint16_t v : values) out.push_back(wide_sample_of(v));
  return out;
}
std::vector<std::uint16_t> values(const std::vector<wide_sample>& samples) {
  std::vector<std::uint16_t> out;
  for (wide_sample s : samples) out.push_back(static_cast<std::uint16_t>(value_of(s)));
  return out;
}

bool same(const run_figures& x, const run_figures& y) {
  return x.sum == y.sum && x.sum_squares == y.sum_squares && x.differing == y.differing &&
         x.max == y.max && x.peak_e == y.peak_e && x.peak_a == y.peak_a;
}

bool same(const run_span& x, const run_span& y) {
  return x.first == y.first && (x.first == run_span::none || x.last == y.last);
}

// The vector pass in use against its plain twin on one run: the figures
// with a span and without, and the span.
template <typename sample>
void expect_twins_agree(const sample* e, const sample* a, const unsigned char* keep, std::size_t n,
                        unsigned tolerance, bool peaks, const std::string& where) {
  run_figures fast, plain, without;
  run_span fast_span, plain_span;
  add_figures(e, a, keep, n, tolerance, peaks, fast, &fast_span);
  add_figures_plain(e, a, keep, n, tolerance, peaks, plain, &plain_span);
  add_figures(e, a, keep, n, tolerance, peaks, without);
  EXPECT_TRUE(same(fast, plain)) << where;
  EXPECT_TRUE(same(without, plain)) << where << ", no span";
  EXPECT_TRUE(same(fast_span, plain_span))
      << where << ": " << fast_span.first << "-" << fast_span.last << " against "
      << plain_span.first << "-" << plain_span.last;
  EXPECT_EQ(plain_span.first == run_span::none, plain.differing == 0) << where;
}

std::string case_name(std::size_t n, int spread, unsigned tolerance, bool masked, bool peaks) {
  return std::to_string(n) + " samples, spread " + std::to_string(spread) + ", tolerance " +
         std::to_string(tolerance) + (masked ? ", masked" : "") + (peaks ? ", peaks" : "");
}

// Around each level's vector width (16, 32 and 64) and the steps between its
// counters' emptying (255 of each width), and the plain twin's 4096 blocks.
const std::size_t lengths[] = {0,     1,     15,    16,    17,    31,    32,   33,
                               63,    64,    65,    127,   128,   129,   255,  4080,
                               4095,  4096,  4097,  4111,  8160,  8161,  8191, 8193,
                               16319, 16320, 16321, 16385, 32641, 65535, 70001};
// Two-byte samples are counted in 16-bit lanes emptied every 32767 steps of
// eight, sixteen or thirty-two: runs beyond 262136, 524272 and 1048544
// samples fill a lane past that.
const std::size_t wide_lengths[] = {0,  1,  7,  8,  9,    15,    16,     17,     31,
                                    32, 33, 63, 65, 4095, 70001, 262143, 300007, 1048607};

// Every level this processor runs, each in turn; the level in use before
// again after.
class each_level : public ::testing::TestWithParam<simd_level> {
 protected:
  void SetUp() override {
    if (!use_simd(GetParam())) GTEST_SKIP() << "this processor lacks " << simd_name(GetParam());
  }
  void TearDown() override { simd_in_use() = before; }
  const simd_level before = simd_in_use();
};

TEST_P(each_level, fast_and_plain_figures_of_two_byte_samples_agree) {
  std::uint32_t seed = 1000;
  for (const std::size_t n : wide_lengths) {
    for (const int spread : {0, 3, 100}) {
      const rows<std::uint16_t> r = make_rows<std::uint16_t>(n, seed++, spread);
      const std::vector<wide_sample> e = stored(r.e), a = stored(r.a);
      for (const unsigned tolerance : {0u, 1u, 255u, 256u, 4095u, 65534u, 65535u, 70000u}) {
        for (const bool masked : {false, true}) {
          for (const bool peaks : {false, true}) {
            const unsigned char* keep = masked ? r.keep.data() : nullptr;
            expect_twins_agree(e.data(), a.data(), keep, n, tolerance, peaks,
                               case_name(n, spread, tolerance, masked, peaks));
          }
        }
      }
    }
  }
}

// Rows in which every sample differs fill each 16-bit counting lane to
// the step cap: a row of 262,144 samples is 32,768 steps of eight, one
// more than a signed lane holds, so the pass must empty its lanes before.
// Around it, rows a step shorter and longer, masked and not, with spans;
// and the same for the steps of sixteen and of thirty-two.
TEST_P(each_level, two_byte_rows_that_differ_everywhere_count_every_sample) {
  for (const std::size_t n : {262136u, 262143u, 262144u, 262152u, 524272u, 524288u, 524304u,
                              1048544u, 1048576u, 1048607u}) {
    std::vector<wide_sample> e(n), a(n);
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = wide_sample_of(static_cast<std::uint16_t>(i % 65536));
      a[i] = wide_sample_of(static_cast<std::uint16_t>((i + 1 + i % 3) % 65536));
    }
    const std::vector<unsigned char> keep(n, 0xff);
    for (const unsigned char* k : {static_cast<const unsigned char*>(nullptr), keep.data()}) {
      for (const unsigned tolerance : {0u, 1u}) {
        run_figures fast;
        run_span span;
        add_figures(e.data(), a.data(), k, n, 0, true, fast, &span);
        EXPECT_EQ(fast.differing, n) << n << (k ? ", masked" : "");
        EXPECT_EQ(span.first, 0u) << n;
        EXPECT_EQ(span.last, n - 1) << n;
        expect_twins_agree(e.data(), a.data(), k, n, tolerance, true,
                           case_name(n, 100, tolerance, k != nullptr, true) + ", all differ");
      }
    }
  }
}

TEST_P(each_level, fast_and_plain_figures_and_spans_agree) {
  std::uint32_t seed = 1;
  for (const std::size_t n : lengths) {
    for (const int spread : {0, 3, 100}) {
      const rows r = make_rows(n, seed++, spread);
      for (const unsigned tolerance : {0u, 1u, 17u, 254u, 255u, 256u, 65535u}) {
        for (const bool masked : {false, true}) {
          for (const bool peaks : {false, true}) {
            const unsigned char* keep = masked ? r.keep.data() : nullptr;
            expect_twins_agree(r.e.data(), r.a.data(), keep, n, tolerance, peaks,
                               case_name(n, spread, tolerance, masked, peaks));
          }
        }
      }
    }
  }
}

TEST_P(each_level, fast_and_plain_counts_agree) {
  std::uint32_t seed = 100;
  for (const std::size_t n : lengths)
    for (const int spread : {1, 3, 100}) {
      const rows r = make_rows(n, seed++, spread);
      EXPECT_EQ(count_differing(r.e.data(), r.a.data(), n),
                count_differing_plain(r.e.data(), r.a.data(), n))
          << n;
    }
}

// The span's ends taken from the lane masks of the first and the last
// vector step, and from the samples after the last step, at every lane.
TEST_P(each_level, a_single_difference_is_its_own_span_wherever_it_stands) {
  for (const std::size_t n : {1u, 16u, 47u, 64u, 193u, 4097u}) {
    for (std::size_t at = 0; at < n; at += at < 193 ? 1 : 997) {
      std::vector<unsigned char> e(n, 7), a(n, 7);
      a[at] = 9;
      run_figures figures;
      run_span span;
      add_figures(e.data(), a.data(), nullptr, n, 1, false, figures, &span);
      EXPECT_EQ(span.first, at) << n;
      EXPECT_EQ(span.last, at) << n;
      EXPECT_EQ(count_differing(e.data(), a.data(), n), 1u);
      // Another difference further on moves only the last.
      if (at + 40 < n) {
        a[at + 40] = 0;
        add_figures(e.data(), a.data(), nullptr, n, 1, false, figures, &span);
        EXPECT_EQ(span.first, at) << n;
        EXPECT_EQ(span.last, at + 40) << n;
      }
    }
  }
}

bool same(const rows_bounds& x, const rows_bounds& y) {
  return x.top == y.top &&
         (x.top == rows_bounds::none || (x.bottom == y.bottom && x.left == y.left &&
                                         x.right == y.right && x.first_x == y.first_x));
}

// Whole rows in one pass against the plain twin, a row at a time: widths
// around the vector widths, and enough rows that the counters' 255 steps
// end inside a row, at its end and across several, some figures already
// held in the figures added to.
TEST_P(each_level, fast_and_plain_figures_of_whole_rows_agree) {
  struct shape {
    std::size_t width, rows;
  } shapes[] = {{0, 3},    {1, 5},    {15, 40}, {16, 255},  {17, 300}, {31, 20},  {32, 256},
                {33, 9},   {64, 300}, {255, 3}, {256, 64},  {257, 31}, {4097, 2}, {1, 1},
                {63, 270}, {65, 255}, {127, 3}, {129, 130}, {16321, 2}};
  std::uint32_t seed = 500;
  for (const shape& s : shapes) {
    for (const int spread : {0, 1, 100}) {
      const rows r = make_rows(s.width * s.rows, seed++, spread);
      for (const unsigned tolerance : {0u, 1u, 254u, 255u, 300u}) {
        for (const bool peaks : {false, true}) {
          run_figures fast, plain;
          fast.sum = plain.sum = 7;
          fast.max = plain.max = 3;
          rows_bounds fast_bounds, plain_bounds;
          add_row_figures(r.e.data(), r.a.data(), s.width, s.rows, tolerance, peaks, fast,
                          fast_bounds);
          add_row_figures_plain(r.e.data(), r.a.data(), s.width, s.rows, tolerance, peaks, plain,
                                plain_bounds);
          const std::string where = std::to_string(s.width) + "x" + std::to_string(s.rows) + ", " +
                                    case_name(s.width * s.rows, spread, tolerance, false, peaks);
          EXPECT_TRUE(same(fast, plain)) << where;
          EXPECT_TRUE(same(fast_bounds, plain_bounds))
              << where << ": " << fast_bounds.left << "," << fast_bounds.top << " to "
              << fast_bounds.right << "," << fast_bounds.bottom << " against " << plain_bounds.left
              << "," << plain_bounds.top << " to " << plain_bounds.right << ","
              << plain_bounds.bottom;
        }
      }
    }
  }
}

// The bounds of a few differences placed by hand, in every lane position a
// row's first and last can take: the top row's first is the first, the
// leftmost and rightmost come from any row.
TEST_P(each_level, the_bounds_of_whole_rows_span_their_differences) {
  const std::size_t width = 70, rows = 6;
  struct point {
    std::size_t x, y;
  };
  struct bounds_case {
    std::vector<point> differences;
    rows_bounds bounds;
  } cases[] = {
      {{}, {}},
      {{{0, 0}}, {0, 0, 0, 0, 0}},
      {{{69, 5}}, {5, 5, 69, 69, 69}},
      {{{40, 1}, {3, 4}, {65, 2}}, {1, 4, 3, 65, 40}},
      {{{31, 3}, {32, 3}, {33, 3}, {16, 5}}, {3, 5, 16, 33, 31}},
  };
  for (const bounds_case& c : cases) {
    std::vector<unsigned char> e(width * rows, 9), a(width * rows, 9);
    for (const point& p : c.differences) a[p.y * width + p.x] = 0;
    run_figures figures;
    rows_bounds bounds;
    add_row_figures(e.data(), a.data(), width, rows, 0, false, figures, bounds);
    EXPECT_TRUE(same(bounds, c.bounds))
        << c.differences.size() << " differences: " << bounds.left << "," << bounds.top << " to "
        << bounds.right << "," << bounds.bottom << " first " << bounds.first_x;
    EXPECT_EQ(figures.differing, c.differences.size());
    EXPECT_EQ(figures.sum, 9 * c.differences.size());
  }
}

INSTANTIATE_TEST_SUITE_P(passes, each_level, ::testing::ValuesIn(simd_levels),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                           return simd_name(info.param);
                         });

TEST(passes, the_widest_level_the_processor_runs_is_in_use) {
  // SSE2 runs on every x86-64; AVX2 and AVX-512 where the processor has them.
#if GRAY_SIMD
  EXPECT_TRUE(simd_runs(simd_level::sse2));
  EXPECT_EQ(simd_runs(simd_level::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(simd_runs(simd_level::avx512), __builtin_cpu_supports("avx512bw") != 0);
#endif
  simd_level widest = simd_level::sse2;
  for (const simd_level level : simd_levels)
    if (simd_runs(level)) widest = level;
  EXPECT_EQ(simd_in_use(), widest);
  for (const simd_level level : simd_levels) {
    EXPECT_EQ(use_simd(level), simd_runs(level)) << simd_name(level);
    EXPECT_EQ(simd_in_use(), simd_runs(level) ? level : widest) << simd_name(level);
    use_simd(widest);
  }
}

// A two-byte row's span, from the lane masks of the vector steps and from
// the samples after the last one, wherever its one difference stands; and
// another difference further on moves only the last.
TEST_P(each_level, a_single_two_byte_difference_is_its_own_span_wherever_it_stands) {
  for (const std::size_t n : {1u, 16u, 47u, 97u, 4097u}) {
    for (std::size_t at = 0; at < n; at += at < 97 ? 1 : 997) {
      std::vector<wide_sample> we(n, wide_sample_of(7000)), wa(n, wide_sample_of(7000));
      wa[at] = wide_sample_of(65535);
      run_figures figures;
      run_span span;
      add_figures(we.data(), wa.data(), nullptr, n, 58534, false, figures, &span);
      EXPECT_EQ(span.first, at) << n;
      EXPECT_EQ(span.last, at) << n;
      if (at + 20 < n) {
        wa[at + 20] = wide_sample_of(0);
        add_figures(we.data(), wa.data(), nullptr, n, 6999, false, figures, &span);
        EXPECT_EQ(span.first, at) << n;
        EXPECT_EQ(span.last, at + 20) << n;
      }
    }
  }
}

TEST(passes, each_style_draws_what_it_says) {
  const unsigned char e[] = {10, 200, 50, 50, 0};
  const unsigned char a[] = {20, 100, 50, 49, 255};
  const unsigned char keep[] = {0xff, 0xff, 0xff, 0xff, 0};
  struct style_case {
    diff_style style;
    const unsigned char* keep;
    std::vector<unsigned char> drawn;
  } cases[] = {
      {diff_style::abs, nullptr, {10, 100, 0, 1, 255}},
      {diff_style::abs, keep, {10, 100, 0, 1, 0}},
      {diff_style::mask, nullptr, {250, 250, 0, 0, 250}},
      {diff_style::overlay, keep, {250, 250, 12, 12, 63}},
  };
  for (const style_case& c : cases) {
    std::vector<unsigned char> out(5);
    draw_difference(c.style, e, a, c.keep, 5, 1, 250, out.data());
    EXPECT_EQ(out, c.drawn) << static_cast<int>(c.style);
  }
}

TEST(passes, each_style_draws_two_byte_samples_and_any_tolerance) {
  // 0x0102 and 0x0201 differ by 255, not 0 nor 65535 - 255.
  const std::vector<wide_sample> e = stored({1000, 65535, 300, 50, 0, 0x0102});
  const std::vector<wide_sample> a = stored({3000, 0, 300, 49, 65535, 0x0201});
  const unsigned char keep[] = {0xff, 0xff, 0xff, 0xff, 0, 0xff};
  struct style_case {
    diff_style style;
    const unsigned char* keep;
    unsigned tolerance;
    std::vector<std::uint16_t> drawn;
  } cases[] = {
      {diff_style::abs, nullptr, 1, {2000, 65535, 0, 1, 65535, 255}},
      {diff_style::abs, keep, 1, {2000, 65535, 0, 1, 0, 255}},
      {diff_style::mask, nullptr, 1999, {4095, 4095, 0, 0, 4095, 0}},
      {diff_style::mask, nullptr, 65535, {0, 0, 0, 0, 0, 0}},
      {diff_style::mask, nullptr, 70000, {0, 0, 0, 0, 0, 0}},
      {diff_style::overlay, keep, 2000, {750, 4095, 75, 12, 16383, 128}},
  };
  for (const style_case& c : cases) {
    std::vector<wide_sample> out(6);
    draw_difference(c.style, e.data(), a.data(), c.keep, 6, c.tolerance, 4095, out.data());
    EXPECT_EQ(values(out), c.drawn) << static_cast<int>(c.style) << " " << c.tolerance;
  }
  run_figures wide;
  add_figures_plain(e.data(), a.data(), nullptr, 6, 254, false, wide);
  EXPECT_EQ(wide.sum, 2000u + 65535 + 1 + 65535 + 255);
  // A byte never differs by more than 255, whatever the vector lanes hold.
  const std::vector<unsigned char> x(40, 0), y(40, 255);
  std::vector<unsigned char> out(40);
  draw_difference(diff_style::mask, x.data(), y.data(), nullptr, 40, 300, 255, out.data());
  EXPECT_EQ(out, std::vector<unsigned char>(40, 0));
  run_figures figures;
  add_figures(x.data(), y.data(), nullptr, 40, 300, false, figures);
  EXPECT_EQ(figures.differing, 0u);
}

}  // namespace
