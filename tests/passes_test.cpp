// The passes written with vector instructions against their plain twins,
// on rows of every length around the vector width and the block sizes,
// with and without a keep mask, at every kind of tolerance.
#include "passes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct rows {
  std::vector<unsigned char> e, a, keep;
};

// Samples that mostly agree, so that spans start and end anywhere, with
// some far apart; a keep mask of 0xff and 0.
rows make_rows(std::size_t n, std::uint32_t seed, int spread) {
  std::mt19937 random(seed);
  rows r{std::vector<unsigned char>(n), std::vector<unsigned char>(n),
         std::vector<unsigned char>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.e[i] = static_cast<unsigned char>(random());
    const int step =
        static_cast<int>(random() % 100) < spread ? static_cast<int>(random() % 511) - 255 : 0;
    r.a[i] = static_cast<unsigned char>(std::clamp(int{r.e[i]} + step, 0, 255));
    r.keep[i] = random() % 4 == 0 ? 0 : 0xff;
  }
  return r;
}

bool same(const run_figures& x, const run_figures& y) {
  return x.sum == y.sum && x.sum_squares == y.sum_squares && x.differing == y.differing &&
         x.max == y.max && x.peak_e == y.peak_e && x.peak_a == y.peak_a;
}

const std::size_t lengths[] = {0,    1,    15,   16,   17,   31,   33,    255,  4080,
                               4095, 4096, 4097, 4111, 8191, 8193, 65535, 70001};

TEST(passes, fast_and_plain_figures_agree) {
  std::uint32_t seed = 1;
  for (const std::size_t n : lengths) {
    for (const int spread : {0, 3, 100}) {
      const rows r = make_rows(n, seed++, spread);
      for (const unsigned tolerance : {0u, 1u, 17u, 254u, 255u}) {
        for (const bool masked : {false, true}) {
          for (const bool peaks : {false, true}) {
            const unsigned char* keep = masked ? r.keep.data() : nullptr;
            run_figures fast, plain;
            add_figures(r.e.data(), r.a.data(), keep, n, tolerance, peaks, fast);
            add_figures_plain(r.e.data(), r.a.data(), keep, n, tolerance, peaks, plain);
            EXPECT_TRUE(same(fast, plain))
                << n << " samples, spread " << spread << ", tolerance " << tolerance
                << (masked ? ", masked" : "") << (peaks ? ", peaks" : "");
          }
        }
      }
    }
  }
}

TEST(passes, fast_and_plain_counts_and_spans_agree) {
  std::uint32_t seed = 100;
  for (const std::size_t n : lengths) {
    for (const int spread : {1, 3, 100}) {
      const rows r = make_rows(n, seed++, spread);
      EXPECT_EQ(count_differing(r.e.data(), r.a.data(), n),
                count_differing_plain(r.e.data(), r.a.data(), n))
          << n;
      for (const unsigned tolerance : {0u, 9u, 200u}) {
        for (const bool masked : {false, true}) {
          const unsigned char* keep = masked ? r.keep.data() : nullptr;
          run_figures figures;
          add_figures_plain(r.e.data(), r.a.data(), keep, n, tolerance, false, figures);
          if (figures.differing == 0) continue;  // a span needs a difference
          EXPECT_EQ(differing_span(r.e.data(), r.a.data(), keep, n, tolerance),
                    differing_span_plain(r.e.data(), r.a.data(), keep, n, tolerance))
              << n << " samples, spread " << spread << ", tolerance " << tolerance;
        }
      }
    }
  }
}

TEST(passes, a_single_difference_is_its_own_span_wherever_it_stands) {
  for (const std::size_t n : {1u, 16u, 47u, 4097u}) {
    for (std::size_t at = 0; at < n; at += at < 40 ? 1 : 997) {
      std::vector<unsigned char> e(n, 7), a(n, 7);
      a[at] = 9;
      EXPECT_EQ(differing_span(e.data(), a.data(), nullptr, n, 1),
                (std::pair<std::size_t, std::size_t>(at, at)))
          << n << " " << at;
      EXPECT_EQ(count_differing(e.data(), a.data(), n), 1u);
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

}  // namespace
