// The window test and the clusters of differing samples against their
// plain twins, on a table of shapes (one sample, one row, one column, odd
// widths, windows larger than the image), for samples of one byte and of
// two, the passes cut into strips and bands anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "clusters.h"
#include "simd.h"
#include "window.h"

namespace {

struct shape {
  std::size_t width, height;
};

const shape shapes[] = {{1, 1},  {1, 7},  {7, 1},   {2, 2},   {3, 5},   {17, 3},
                        {5, 17}, {33, 9}, {31, 31}, {64, 12}, {101, 7}, {9, 70}};

// Samples that mostly agree, in smooth patches and noise, some far apart;
// two-byte ones spread over the whole range.
template <typename value>
void make_pair(const shape& s, std::uint32_t seed, int spread, std::vector<value>& e,
               std::vector<value>& a) {
  constexpr int top = value(~value{0});
  std::mt19937 random(seed);
  const std::size_t n = s.width * s.height;
  e.resize(n);
  a.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = i % s.width, y = i / s.width;
    e[i] = static_cast<value>(random() % 6 == 0 ? random() % (top + 1)
                                                : (x * 37 + y * 11) * (top / 255) % (top + 1));
    const int step = static_cast<int>(random() % 100) < spread
                         ? static_cast<int>(random() % (top / 4 + 1)) - top / 8
                         : 0;
    a[i] = static_cast<value>(std::clamp(int{e[i]} + step, 0, top));
  }
}

std::vector<wide_sample> stored(const std::vector<std::uint16_t>& values) {
  std::vector<wide_sample> out;
  for (std::uint16_t v : values) out.push_back(wide_sample_of(v));
  return out;
}

std::string name(const shape& s, unsigned r, unsigned t, int spread) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + ", radius " +
         std::to_string(r) + ", tolerance " + std::to_string(t) + ", spread " +
         std::to_string(spread);
}

// The pass over strips of every height from one row to the whole image,
// sharing one room, at every vector level this processor runs, against the
// plain twin of the whole.
template <typename sample>
void expect_window_twins(const sample* e, const sample* a, const shape& s, unsigned r, unsigned t,
                         const std::string& where) {
  const std::size_t n = s.width * s.height;
  std::vector<unsigned char> plain(n, 0x55), fast(n, 0x55);
  window_differ_plain(e, a, s.width, s.height, r, t, 0, s.height, plain.data());
  const simd_level was = simd_in_use();
  for (const simd_level level : simd_levels) {
    if (!use_simd(level)) continue;
    window_room room;
    for (std::size_t strip : {s.height, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      std::fill(fast.begin(), fast.end(), 0x55);
      for (std::size_t y = 0; y < s.height; y += strip) {
        const std::size_t y1 = std::min(s.height, y + strip);
        window_differ(e, a, s.width, s.height, r, t, y, y1, fast.data() + y * s.width, room);
      }
      ASSERT_EQ(fast, plain) << where << ", strips of " << strip << ", at "
                             << simd_name(simd_in_use());
    }
  }
  use_simd(was);
}

const unsigned radii[] = {0, 1, 2, 3, 4, 5, 7, 16};

TEST(window, fast_and_plain_agree_on_one_byte_samples) {
  std::uint32_t seed = 1;
  for (const shape& s : shapes)
    for (const int spread : {0, 1, 10, 100})
      for (const unsigned r : radii)
        for (const unsigned t : {0u, 1u, 9u, 254u, 255u, 70000u}) {
          std::vector<std::uint8_t> e, a;
          make_pair(s, seed++, spread, e, a);
          expect_window_twins(e.data(), a.data(), s, r, t, name(s, r, t, spread));
        }
}

TEST(window, fast_and_plain_agree_on_two_byte_samples) {
  std::uint32_t seed = 5000;
  for (const shape& s : shapes)
    for (const int spread : {0, 1, 10, 100})
      for (const unsigned r : radii)
        for (const unsigned t : {0u, 1u, 300u, 65534u, 65535u}) {
          std::vector<std::uint16_t> ev, av;
          make_pair(s, seed++, spread, ev, av);
          const std::vector<wide_sample> e = stored(ev), a = stored(av);
          expect_window_twins(e.data(), a.data(), s, r, t, name(s, r, t, spread));
        }
}

// The definition at its edges: at radius 0 the plain difference; a step
// that a window of radius 1 covers passes, and one sample beyond it does
// not; the windows clipped at the corners.
TEST(window, a_shifted_edge_passes_within_the_radius_only) {
  const shape s{9, 6};
  std::vector<std::uint8_t> e(s.width * s.height), a(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    e[i] = i % s.width < 4 ? 10 : 200;
    a[i] = i % s.width < 5 ? 10 : 200;  // the edge one sample to the right
  }
  window_room room;
  std::vector<unsigned char> out(e.size());
  window_differ(e.data(), a.data(), s.width, s.height, 0, 0, 0, s.height, out.data(), room);
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(out[i] != 0, i % s.width == 4) << i;
  window_differ(e.data(), a.data(), s.width, s.height, 1, 0, 0, s.height, out.data(), room);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(e.size()));
  // Two samples over: a window of 1 no longer reaches the other side,
  // from either image's view (E's at 4, A's at 5).
  for (std::size_t i = 0; i < e.size(); ++i) a[i] = i % s.width < 6 ? 10 : 200;
  window_differ(e.data(), a.data(), s.width, s.height, 1, 0, 0, s.height, out.data(), room);
  for (std::size_t i = 0; i < e.size(); ++i)
    EXPECT_EQ(out[i] != 0, i % s.width == 4 || i % s.width == 5) << i;
  window_differ(e.data(), a.data(), s.width, s.height, 2, 0, 0, s.height, out.data(), room);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(e.size()));
  // Two-sided: the tolerance widens both ranges, but only by t.
  for (std::size_t i = 0; i < e.size(); ++i) a[i] = static_cast<std::uint8_t>(e[i] + 5);
  window_differ(e.data(), a.data(), s.width, s.height, 16, 4, 0, s.height, out.data(), room);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0) << "beyond both ranges by 1 somewhere";
}

// Random flags in patches and noise, at every density.
std::vector<unsigned char> make_flags(const shape& s, std::uint32_t seed, int density) {
  std::mt19937 random(seed);
  std::vector<unsigned char> flags(s.width * s.height, 0);
  for (auto& f : flags) f = static_cast<int>(random() % 100) < density ? 0xff : 0;
  // A few solid patches and a diagonal line, which joins only by corners.
  for (int p = 0; p < 3; ++p) {
    const std::size_t x0 = random() % s.width, y0 = random() % s.height;
    for (std::size_t y = y0; y < std::min(s.height, y0 + 1 + random() % 5); ++y)
      for (std::size_t x = x0; x < std::min(s.width, x0 + 1 + random() % 9); ++x)
        flags[y * s.width + x] = 0xff;
  }
  for (std::size_t d = 0; d < std::min(s.width, s.height); d += 1)
    if (random() % 2) flags[d * s.width + d] = 1;
  return flags;
}

// The bands' clusters, the image cut into bands at cuts.
joined_clusters bands_of(const std::vector<unsigned char>& flags, const shape& s,
                         const std::vector<std::size_t>& cuts, std::vector<cluster_band>& bands,
                         bool keep_runs = true) {
  bands.clear();
  std::size_t top = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, s.height);
    if (cut < top) continue;
    cluster_band band(s.width, top, keep_runs);
    for (std::size_t y = top; y < cut; ++y) band.add_row(flags.data() + y * s.width);
    band.finish();
    bands.push_back(std::move(band));
    top = cut;
  }
  return join_bands(bands);
}

TEST(clusters, bands_and_their_join_agree_with_the_flood) {
  std::uint32_t seed = 1;
  std::vector<shape> all(std::begin(shapes), std::end(shapes));
  all.push_back({300, 40});
  all.push_back({16, 16});
  for (const shape& s : all)
    for (const int density : {0, 2, 20, 50, 80, 100}) {
      const std::vector<unsigned char> flags = make_flags(s, seed++, density);
      std::vector<std::uint32_t> labels;
      const std::vector<cluster> plain =
          label_clusters_plain(flags.data(), s.width, s.height, &labels);
      std::mt19937 random(seed);
      for (int cutting = 0; cutting < 6; ++cutting) {
        std::vector<std::size_t> cuts;
        if (cutting == 1)
          for (std::size_t y = 1; y <= s.height; ++y) cuts.push_back(y);  // a row a band
        else if (cutting > 1)
          for (int c = 0; c < cutting; ++c) cuts.push_back(random() % (s.height + 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(s.height);
        std::vector<cluster_band> bands;
        const joined_clusters joined = bands_of(flags, s, cuts, bands);
        const std::string where = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                  ", density " + std::to_string(density) + ", cutting " +
                                  std::to_string(cutting);
        ASSERT_EQ(every_cluster(bands, joined), plain) << where;
        std::vector<cluster_band> lean;
        const joined_clusters lean_joined = bands_of(flags, s, cuts, lean, false);
        ASSERT_EQ(every_cluster(lean, lean_joined), plain) << where << ", no runs kept";
        std::size_t differing = 0;
        for (const cluster_band& b : bands) differing += b.differing();
        EXPECT_EQ(differing, static_cast<std::size_t>(std::count_if(
                                 flags.begin(), flags.end(), [](unsigned char f) { return f; })))
            << where;
        for (const std::size_t least : {1u, 2u, 3u, 8u, 1000u}) {
          // Counted band by band as the list of the flood is.
          for (const std::size_t most : {0u, 1u, 3u, 1000u}) {
            const counted_clusters fast = count_clusters(bands, joined, least, most);
            const counted_clusters slow = count_clusters(plain, least, most);
            ASSERT_TRUE(fast.counted == slow.counted && fast.isolated == slow.isolated &&
                        fast.clusters == slow.clusters && fast.any == slow.any &&
                        fast.regions == slow.regions)
                << where << ", at least " << least << ", most " << most;
            if (slow.any) {
              ASSERT_TRUE(fast.left == slow.left && fast.right == slow.right &&
                          fast.top == slow.top && fast.bottom == slow.bottom &&
                          fast.first_x == slow.first_x && fast.first_y == slow.first_y)
                  << where << ", at least " << least;
            }
          }
          const counted_runs runs = runs_that_count(bands, joined, least, s.height);
          std::vector<unsigned char> counted(flags.size(), 0);
          for (std::size_t y = 0; y < s.height; ++y)
            for (std::size_t i = runs.row_start[y]; i < runs.row_start[y + 1]; ++i)
              for (std::uint32_t x = runs.runs[i].x0; x < runs.runs[i].x1; ++x)
                counted[y * s.width + x] = 1;
          for (std::size_t p = 0; p < flags.size(); ++p)
            ASSERT_EQ(counted[p] != 0, labels[p] != 0 && plain[labels[p] - 1].samples >= least)
                << where << ", at least " << least << ", sample " << p;
        }
      }
    }
}

// The filter, the regions in the row order of their first samples, the
// list capped but every cluster counted.
TEST(clusters, the_filter_counts_the_large_and_lists_the_first_regions) {
  const shape s{40, 30};
  std::vector<unsigned char> flags(s.width * s.height, 0);
  auto patch = [&](std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    for (std::size_t y = y0; y < y0 + h; ++y)
      for (std::size_t x = x0; x < x0 + w; ++x) flags[y * s.width + x] = 0xff;
  };
  patch(30, 2, 3, 3);   // 9, first at (30, 2)
  patch(5, 3, 2, 2);    // 4
  patch(1, 10, 4, 5);   // 20
  patch(20, 20, 1, 1);  // 1
  // A V joined at its foot only: first at its left arm's top.
  for (std::size_t i = 0; i < 5; ++i) {
    flags[(22 + i) * s.width + 10 + i] = 0xff;
    flags[(22 + i) * s.width + 18 - i] = 0xff;
  }
  const std::vector<cluster> all = label_clusters_plain(flags.data(), s.width, s.height);
  ASSERT_EQ(all.size(), 5u);
  const counted_clusters c = count_clusters(all, 5);
  EXPECT_EQ(c.counted, 9u + 20u + 9u);
  EXPECT_EQ(c.isolated, 4u + 1u);
  EXPECT_EQ(c.clusters, 3u);
  ASSERT_EQ(c.regions.size(), 3u);
  EXPECT_EQ(c.regions[0].first_x, 30u);
  EXPECT_EQ(c.regions[1].first_y, 10u);
  EXPECT_EQ(c.regions[2].samples, 9u);
  EXPECT_EQ(c.regions[2].left, 10u);
  EXPECT_EQ(c.regions[2].right, 18u);
  EXPECT_EQ(c.regions[2].first_x, 10u);
  EXPECT_EQ(c.regions[2].first_y, 22u);
  EXPECT_TRUE(c.any);
  EXPECT_EQ(c.first_x, 30u);
  EXPECT_EQ(c.first_y, 2u);
  EXPECT_EQ(c.left, 1u);
  EXPECT_EQ(c.right, 32u);
  EXPECT_EQ(c.top, 2u);
  EXPECT_EQ(c.bottom, 26u);
  const counted_clusters capped = count_clusters(all, 1, 2);
  EXPECT_EQ(capped.clusters, 5u);
  EXPECT_EQ(capped.regions.size(), 2u);
  EXPECT_EQ(capped.counted, 43u);
  EXPECT_FALSE(count_clusters(all, 21).any);
}

}  // namespace
