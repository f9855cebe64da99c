// The SSIM kernel through its own interface, for 8-bit and 16-bit samples
// (maxvals up to 65535): the closed forms that flat windows give, single
// windows against the textbook definition, exactly 1 for identical images,
// no result where no window fits, what a selection averages, the fast path
// against its twin on every instruction set and thread count, and
// scikit-image.
#include "ssim.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ssim_reference.h"
#include "support.h"

namespace {

template <typename Sample>
struct image_pair {
  std::size_t width = 0, height = 0;
  unsigned maxval = 0;
  std::vector<Sample> e, a;

  ssim_pair<Sample> view() const { return {e.data(), a.data(), width, height, maxval}; }
};

enum class content { noise, smooth, flat };

// Reproducible pairs: the expected image of the kind asked for, and the
// actual one from it with a third of its samples moved by up to an eighth
// of the range (a flat pair: another flat level).
template <typename Sample>
image_pair<Sample> make_pair(std::size_t width, std::size_t height, unsigned maxval, content kind,
                             std::uint32_t seed) {
  std::mt19937 random(seed);
  auto upto = [&](unsigned n) { return static_cast<unsigned>(random() % (n + 1)); };
  image_pair<Sample> p{width, height, maxval, {}, {}};
  p.e.resize(width * height);
  const unsigned level = upto(maxval);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      double v = level;
      if (kind == content::noise) v = upto(maxval);
      if (kind == content::smooth)
        v = maxval * (0.5 + 0.4 * std::sin(static_cast<double>(x) / 5) *
                                std::cos(static_cast<double>(y) / 7)) +
            static_cast<double>(upto(2));
      p.e[y * width + x] = static_cast<Sample>(std::min<double>(maxval, std::round(v)));
    }
  }
  p.a = p.e;
  if (kind == content::flat) {
    std::fill(p.a.begin(), p.a.end(), static_cast<Sample>(upto(maxval)));
    return p;
  }
  for (Sample& s : p.a) {
    if (random() % 3 != 0) continue;
    const long moved = long{s} + static_cast<long>(upto(maxval / 8 + 1)) - (maxval / 16 + 1);
    s = static_cast<Sample>(std::clamp<long>(moved, 0, maxval));
  }
  return p;
}

// For rows of width positions: those where (x + 2y) % 5 == 0 left out,
// every third row wholly in.
ssim_selection sparse_selection(std::size_t width) {
  return [width](std::size_t y, unsigned char* keep) {
    if (y % 3 == 0) return false;
    for (std::size_t x = 0; x < width; ++x) keep[x] = (x + 2 * y) % 5 != 0;
    return true;
  };
}

// Every level of simd.h this processor runs.
std::vector<simd_level> levels_here() {
  std::vector<simd_level> levels;
  for (simd_level level : simd_levels)
    if (simd_runs(level)) levels.push_back(level);
  return levels;
}

// The passes at a level for as long as it lives, then the level before.
struct at_level {
  explicit at_level(simd_level level) { use_simd(level); }
  ~at_level() { simd_in_use() = before; }
  at_level(const at_level&) = delete;
  at_level& operator=(const at_level&) = delete;
  const simd_level before = simd_in_use();
};

const char* name_of(ssim_window w) {
  return w == ssim_window::uniform ? "uniform" : "gaussian";
}

// ---------------------------------------------------------------------------
// Independent computations

// SSIM of one window from its samples, as the paper defines it: weighted
// means, variances and covariance (weights summing to 1; the sample
// covariance when bessel), in long double.
long double textbook(const std::vector<long double>& x, const std::vector<long double>& y,
                     const std::vector<long double>& weight, bool bessel, unsigned maxval) {
  long double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += weight[i] * x[i];
    my += weight[i] * y[i];
  }
  long double vx = 0, vy = 0, vxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    vx += weight[i] * (x[i] - mx) * (x[i] - mx);
    vy += weight[i] * (y[i] - my) * (y[i] - my);
    vxy += weight[i] * (x[i] - mx) * (y[i] - my);
  }
  if (bessel) {
    const long double n = static_cast<long double>(x.size());
    vx *= n / (n - 1);
    vy *= n / (n - 1);
    vxy *= n / (n - 1);
  }
  const long double c1 = (0.01L * maxval) * (0.01L * maxval);
  const long double c2 = (0.03L * maxval) * (0.03L * maxval);
  return (2 * mx * my + c1) * (2 * vxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
}

// The weights of the window at every one of its positions, row by row.
std::vector<long double> window_weights(ssim_window window) {
  if (window == ssim_window::uniform) return std::vector<long double>(49, 1.0L / 49);
  long double g[11], sum = 0;
  for (int k = 0; k < 11; ++k) sum += g[k] = std::exp(-(k - 5) * (k - 5) / 4.5L);
  std::vector<long double> w;
  for (int i = 0; i < 11; ++i)
    for (int j = 0; j < 11; ++j) w.push_back(g[i] / sum * (g[j] / sum));
  return w;
}

template <typename Sample>
void expect_textbook_window(ssim_window window, unsigned maxval, content kind, std::uint32_t seed) {
  const std::size_t side = 2 * ssim_radius(window) + 1;
  const image_pair<Sample> p = make_pair<Sample>(side, side, maxval, kind, seed);
  const std::vector<long double> x(p.e.begin(), p.e.end()), y(p.a.begin(), p.a.end());
  const long double want =
      textbook(x, y, window_weights(window), window == ssim_window::uniform, maxval);
  const std::optional<double> got = ssim(p.view(), window, nullptr, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, static_cast<double>(want), 1e-12)
      << name_of(window) << " maxval " << maxval << " seed " << seed;
}

// ---------------------------------------------------------------------------

// Where both images are flat the variances are 0 and S is
// (2ab + C1) / (a^2 + b^2 + C1) at every position.
TEST(ssim_test, flat_images_give_the_closed_form) {
  const struct {
    unsigned maxval, a, b;
  } cases[] = {
      {1, 0, 0},       {1, 1, 0},       {1, 1, 1},         {255, 200, 100},       {255, 0, 255},
      {255, 3, 4},     {4095, 3, 1000}, {65535, 65535, 0}, {65535, 40000, 40001}, {65535, 1, 65534},
      {256, 256, 128},
  };
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
    for (const auto& c : cases) {
      const long double c1 = (0.01L * c.maxval) * (0.01L * c.maxval);
      const long double want = (2.0L * c.a * c.b + c1) / (1.0L * c.a * c.a + 1.0L * c.b * c.b + c1);
      std::optional<double> got;
      if (c.maxval < 256) {
        const std::vector<std::uint8_t> e(23 * 17, static_cast<std::uint8_t>(c.a)),
            a(23 * 17, static_cast<std::uint8_t>(c.b));
        got =
            ssim(ssim_pair<std::uint8_t>{e.data(), a.data(), 23, 17, c.maxval}, window, nullptr, 1);
      } else {
        const std::vector<std::uint16_t> e(23 * 17, static_cast<std::uint16_t>(c.a)),
            a(23 * 17, static_cast<std::uint16_t>(c.b));
        got = ssim(ssim_pair<std::uint16_t>{e.data(), a.data(), 23, 17, c.maxval}, window, nullptr,
                   1);
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_NEAR(*got, static_cast<double>(want), 1e-12)
          << name_of(window) << " " << c.maxval << " " << c.a << " " << c.b;
    }
  }
}

// A pair the size of one window against the definition: 7 x 7 with the
// sample covariance, 11 x 11 Gaussian with the population one.
TEST(ssim_test, one_window_matches_the_definition) {
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      for (content kind : {content::noise, content::smooth}) {
        expect_textbook_window<std::uint8_t>(window, 255, kind, seed);
        expect_textbook_window<std::uint8_t>(window, 1, kind, seed);
        expect_textbook_window<std::uint16_t>(window, 65535, kind, seed);
        expect_textbook_window<std::uint16_t>(window, 1023, kind, seed);
      }
    }
  }
}

template <typename Sample>
void expect_exactly_one(std::size_t width, std::size_t height, unsigned maxval, content kind) {
  image_pair<Sample> p = make_pair<Sample>(width, height, maxval, kind, 7);
  p.a = p.e;
  const ssim_selection sparse = sparse_selection(width);
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian})
    for (simd_level level : levels_here())
      for (const ssim_selection* selection : {static_cast<const ssim_selection*>(nullptr), &sparse})
        for (unsigned threads : {1u, 8u}) {
          const at_level at(level);
          const std::optional<double> s = ssim(p.view(), window, selection, threads);
          ASSERT_TRUE(s.has_value());
          EXPECT_EQ(*s, 1.0) << name_of(window) << " " << width << "x" << height << " maxval "
                             << maxval << " threads " << threads;
        }
}

TEST(ssim_test, identical_images_give_exactly_one) {
  for (content kind : {content::noise, content::smooth, content::flat}) {
    expect_exactly_one<std::uint8_t>(37, 29, 255, kind);
    expect_exactly_one<std::uint8_t>(37, 29, 1, kind);
    expect_exactly_one<std::uint8_t>(400, 300, 255, kind);  // on several threads
    expect_exactly_one<std::uint16_t>(37, 29, 65535, kind);
    expect_exactly_one<std::uint16_t>(400, 300, 65535, kind);
  }
}

TEST(ssim_test, no_result_where_no_window_fits_or_none_is_kept) {
  const struct {
    std::size_t width, height;
    ssim_window window;
  } cases[] = {
      {6, 7, ssim_window::uniform},    {7, 6, ssim_window::uniform},
      {1, 1, ssim_window::uniform},    {10000, 6, ssim_window::uniform},
      {10, 11, ssim_window::gaussian}, {11, 10, ssim_window::gaussian},
      {7, 7, ssim_window::gaussian},   {6, 10000, ssim_window::gaussian},
  };
  for (const auto& c : cases) {
    const image_pair<std::uint8_t> p =
        make_pair<std::uint8_t>(c.width, c.height, 255, content::noise, 3);
    EXPECT_FALSE(ssim(p.view(), c.window, nullptr, 4).has_value()) << c.width << "x" << c.height;
    EXPECT_FALSE(ssim_plain(p.view(), c.window, nullptr).has_value());
  }
  // Only the border, where no window fits, or nothing at all is kept.
  const image_pair<std::uint16_t> p = make_pair<std::uint16_t>(40, 30, 65535, content::noise, 4);
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
    const std::size_t r = ssim_radius(window);
    const ssim_selection border = [r](std::size_t y, unsigned char* keep) {
      for (std::size_t x = 0; x < 40; ++x) keep[x] = y < r || y >= 30 - r || x < r || x >= 40 - r;
      return true;
    };
    const ssim_selection nothing = [](std::size_t, unsigned char* keep) {
      std::fill(keep, keep + 40, 0);
      return true;
    };
    for (const ssim_selection* s : {&border, &nothing}) {
      EXPECT_FALSE(ssim(p.view(), window, s, 1).has_value()) << name_of(window);
      EXPECT_FALSE(ssim_plain(p.view(), window, s).has_value());
    }
  }
}

// A selection of one position gives that position's S, which only the
// samples of its window decide, whether they are kept or not: the same
// double as the pair cut down to that window.
TEST(ssim_test, a_selection_averages_its_positions_over_windows_of_every_sample) {
  const image_pair<std::uint16_t> p = make_pair<std::uint16_t>(50, 40, 65535, content::smooth, 5);
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
    const std::size_t r = ssim_radius(window), side = 2 * r + 1;
    for (const auto& [x0, y0] :
         {std::pair<std::size_t, std::size_t>{r, r}, {20, 17}, {49 - r, 39 - r}}) {
      const ssim_selection one = [&, x0 = x0, y0 = y0](std::size_t y, unsigned char* keep) {
        for (std::size_t x = 0; x < 50; ++x) keep[x] = x == x0 && y == y0;
        return true;
      };
      image_pair<std::uint16_t> cut{side, side, p.maxval, {}, {}};
      for (std::size_t y = y0 - r; y <= y0 + r; ++y) {
        cut.e.insert(cut.e.end(), p.e.begin() + y * 50 + x0 - r, p.e.begin() + y * 50 + x0 + r + 1);
        cut.a.insert(cut.a.end(), p.a.begin() + y * 50 + x0 - r, p.a.begin() + y * 50 + x0 + r + 1);
      }
      const std::optional<double> want = ssim(cut.view(), window, nullptr, 1);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(ssim(p.view(), window, &one, 3), want) << name_of(window) << " " << x0 << "," << y0;
    }
    // Leaving positions out moves the mean.
    const ssim_selection sparse = sparse_selection(50);
    EXPECT_NE(ssim(p.view(), window, &sparse, 1), ssim(p.view(), window, nullptr, 1));
  }
}

// The fast path, in each copy this processor runs and on any number of
// threads, gives the twin's double bit for bit: row widths on either side
// of the vector widths, heights on either side of the chunks of rows that
// threads take, every range of samples, flat areas and selections.
template <typename Sample>
void expect_twin_bits(std::size_t width, std::size_t height, unsigned maxval, content kind) {
  const image_pair<Sample> p = make_pair<Sample>(width, height, maxval, kind, 11);
  const ssim_selection sparse = sparse_selection(width);
  for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
    for (const ssim_selection* selection : {static_cast<const ssim_selection*>(nullptr), &sparse}) {
      const std::optional<double> twin = ssim_plain(p.view(), window, selection);
      for (simd_level level : levels_here())
        for (unsigned threads : {1u, 4u, 15u}) {
          const at_level at(level);
          EXPECT_EQ(ssim(p.view(), window, selection, threads), twin)
              << name_of(window) << " " << width << "x" << height << " maxval " << maxval << " "
              << simd_name(level) << " threads " << threads
              << (selection != nullptr ? " selected" : "");
        }
    }
  }
}

TEST(ssim_test, the_fast_path_gives_the_twins_bits) {
  const struct {
    std::size_t width, height;
  } shapes[] = {{1, 1},
                {7, 7},
                {11, 11},
                {12, 13},
                {17, 40},
                {24, 38},
                {31, 39},
                {72, 70},
                {75, 12},
                {100, 11},
                {139, 17},
                {1, 40},
                // The Gaussian window's strips of 64 positions, whole and
                // not, below chunks with an odd number of rows.
                {74, 45},
                {138, 44},
                {213, 21}};
  for (const auto& s : shapes) {
    for (content kind : {content::noise, content::smooth, content::flat}) {
      expect_twin_bits<std::uint8_t>(s.width, s.height, 255, kind);
      expect_twin_bits<std::uint8_t>(s.width, s.height, 1, kind);
      expect_twin_bits<std::uint16_t>(s.width, s.height, 65535, kind);
      expect_twin_bits<std::uint16_t>(s.width, s.height, 4095, kind);
      expect_twin_bits<std::uint16_t>(s.width, s.height, 300, kind);
    }
  }
  // Large enough for several threads, each taking chunks of rows.
  expect_twin_bits<std::uint8_t>(701, 303, 255, content::noise);
  expect_twin_bits<std::uint16_t>(333, 430, 65535, content::smooth);
}

// ---------------------------------------------------------------------------
// Against scikit-image

class ssim_reference_test : public scratch_test {
 protected:
  // The pair as PGM files: 8-bit samples, or 16-bit ones most significant
  // byte first.
  template <typename Sample>
  void put_pair(const std::string& name, const image_pair<Sample>& p) {
    for (const auto* samples : {&p.e, &p.a}) {
      bytes raster;
      for (Sample s : *samples) {
        if (sizeof(Sample) == 2) raster.push_back(static_cast<char>(s >> 8));
        raster.push_back(static_cast<char>(s & 0xff));
      }
      put(name + (samples == &p.e ? "-e.pgm" : "-a.pgm"),
          pgm(static_cast<int>(p.width), static_cast<int>(p.height), static_cast<int>(p.maxval),
              raster));
    }
  }
};

TEST_F(ssim_reference_test, the_kernel_agrees_with_scikit_image) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> cases;
  std::vector<std::optional<double>> ours;
  auto add = [&](const auto& p, const char* mask = "-") {
    const std::string name = "p" + std::to_string(cases.size());
    put_pair(name, p);
    const ssim_selection keep_mask = [&](std::size_t y, unsigned char* keep) {
      for (std::size_t x = 0; x < p.width; ++x) keep[x] = (x * 7 + y * 3) % 4 != 0;
      return true;
    };
    for (ssim_window window : {ssim_window::uniform, ssim_window::gaussian}) {
      cases.push_back(std::string(name_of(window)) + " " + name + "-e.pgm " + name + "-a.pgm " +
                      mask);
      ours.push_back(ssim(p.view(), window, std::string(mask) != "-" ? &keep_mask : nullptr, 4));
    }
  };
  const struct {
    std::size_t width, height;
  } shapes[] = {{7, 7}, {8, 7}, {7, 30}, {11, 11}, {31, 17}, {64, 48}, {12, 40}, {300, 200}};
  std::uint32_t seed = 21;
  for (const auto& s : shapes) {
    for (content kind : {content::noise, content::smooth, content::flat}) {
      for (unsigned maxval : {1u, 2u, 255u})
        add(make_pair<std::uint8_t>(s.width, s.height, maxval, kind, ++seed));
      for (unsigned maxval : {256u, 1000u, 4095u, 65535u})
        add(make_pair<std::uint16_t>(s.width, s.height, maxval, kind, ++seed));
    }
  }
  // A mask the reference reads as a file and the kernel as a selection.
  bytes mask;
  for (std::size_t y = 0; y < 48; ++y)
    for (std::size_t x = 0; x < 64; ++x) mask.push_back((x * 7 + y * 3) % 4 != 0 ? '\1' : '\0');
  put("mask.pgm", pgm(64, 48, 1, mask));
  add(make_pair<std::uint8_t>(64, 48, 255, content::noise, 5), "mask.pgm");
  add(make_pair<std::uint16_t>(64, 48, 65535, content::smooth, 6), "mask.pgm");
  expect_scikit_image(cases, ours, work());
}

}  // namespace
