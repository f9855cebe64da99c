#include "ssim.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

// Each product is rounded on its own, as written: a fused multiply-add,
// which the AVX-512 copy below could use and the baseline one cannot,
// would round differently, and the copies and the twin would disagree.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The fast path (ssim_kernels.inc) is compiled for each level of simd.h;
// what both it and the twin use is inlined into each, compiled for the
// level of the function it is inlined into.
#define SSIM_INLINE [[gnu::always_inline]] inline

namespace {

constexpr double k1 = 0.01, k2 = 0.03;

// Both windows work on the sum p = x + y and the difference m = x - y of
// the two images' samples rather than on x and y: four quantities (p, m,
// p^2, m^2) to filter instead of five (x, y, x^2, y^2, xy), since
//
//   2 mx my = (mp^2 - mm^2) / 2,   mx^2 + my^2 = (mp^2 + mm^2) / 2,
//   2 vxy = (vp - vm) / 2,         vx + vy = (vp + vm) / 2,
//
// and where the windows are the same, m is 0 throughout, numerator and
// denominator are the same double and S is exactly 1.

// A quantity for one sample pair, and the window sums: exact integers, for
// 8-bit samples in 32 bits (49 x 510^2 < 2^24), for 16-bit ones in 64.
template <typename Sample>
using sum_t = std::conditional_t<sizeof(Sample) == 1, std::int32_t, std::int64_t>;

// ---------------------------------------------------------------------------
// The map at one position

// The uniform window from its four sums (N = 49). The means and variances
// have the denominators N and N (N - 1): multiplying the factors of S
// through by them leaves integers, each below 2^46 and so exact in
// double, and only the constants, the two products and the quotient round.
struct uniform_constants {
  double c1, c2;  // 2 C1 N^2 and 2 C2 N (N - 1)
};

uniform_constants make_uniform_constants(unsigned maxval) {
  const double l = maxval;
  return {2 * ((k1 * l) * (k1 * l)) * (49 * 49), 2 * ((k2 * l) * (k2 * l)) * (49 * 48)};
}

SSIM_INLINE double uniform_map(double sp, double sm, double spp, double smm,
                               const uniform_constants& c) {
  constexpr double n = 49;
  const double vp = n * spp - sp * sp;
  const double vm = n * smm - sm * sm;
  const double a1 = (sp * sp - sm * sm) + c.c1;
  const double b1 = (sp * sp + sm * sm) + c.c1;
  const double a2 = (vp - vm) + c.c2;
  const double b2 = (vp + vm) + c.c2;
  return (a1 * a2) / (b1 * b2);
}

// The Gaussian window from its four weighted means.
struct gaussian_constants {
  double c1, c2;  // 2 C1 and 2 C2
  double w[6];    // the weight at distance k from the centre
};

gaussian_constants make_gaussian_constants(unsigned maxval) {
  // As scipy.ndimage makes the filter: exp(-x^2 / (2 sigma^2)) for x from
  // -5 to 5 (sigma 1.5, truncated at 3.5 sigma: radius int(3.5 x 1.5 +
  // 0.5)), each divided by their sum, added as numpy adds eleven numbers.
  constexpr double sigma = 1.5;
  double phi[11];
  for (int i = 0; i < 11; ++i) {
    const double x = i - 5;
    phi[i] = std::exp(-0.5 / (sigma * sigma) * (x * x));
  }
  double sum = ((phi[0] + phi[1]) + (phi[2] + phi[3])) + ((phi[4] + phi[5]) + (phi[6] + phi[7]));
  sum = sum + phi[8] + phi[9] + phi[10];
  gaussian_constants c{};
  const double l = maxval;
  c.c1 = 2 * ((k1 * l) * (k1 * l));
  c.c2 = 2 * ((k2 * l) * (k2 * l));
  for (int k = 0; k <= 5; ++k) c.w[k] = phi[5 + k] / sum;
  return c;
}

// The map from the four weighted means, and one tap pair of the 11-tap
// filter, as scipy's correlate1d takes a symmetric filter: the centre
// times its weight, then the pairs at distance 5, 4, ... 1, each pair
// added before it is weighted. For a double, and for a vector of them
// (each lane the same operations): ssim_kernels.inc defines them again in
// each level's namespace, where that level's vectors may be passed.
#define SSIM_GAUSSIAN_ARITHMETIC                                                      \
  template <typename T>                                                               \
  SSIM_INLINE T gaussian_map(T mp, T mm, T mpp, T mmm, const gaussian_constants& c) { \
    const T vp = mpp - mp * mp;                                                       \
    const T vm = mmm - mm * mm;                                                       \
    const T a1 = (mp * mp - mm * mm) + c.c1;                                          \
    const T b1 = (mp * mp + mm * mm) + c.c1;                                          \
    const T a2 = (vp - vm) + c.c2;                                                    \
    const T b2 = (vp + vm) + c.c2;                                                    \
    return (a1 * a2) / (b1 * b2);                                                     \
  }                                                                                   \
  template <typename T>                                                               \
  SSIM_INLINE T tap(T total, T pair, T weight) {                                      \
    return total + pair * weight;                                                     \
  }

// The twin's copy, in a namespace of its own (the kernels' copies are
// found first, and these are not found along with them).
namespace twin {
SSIM_GAUSSIAN_ARITHMETIC
}  // namespace twin

// ---------------------------------------------------------------------------
// Sums and totals, shared by both paths so that they give the same bits

// A row of map values summed in eight interleaved partial sums (the vector
// lanes of the fast path), then those in a fixed tree.
// add_to_lanes may take a row in pieces, each but the last a whole number
// of eights.
SSIM_INLINE void add_to_lanes(double* lane, const double* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) lane[k] += s[i + k];
  for (std::size_t k = 0; i < n; ++i, ++k) lane[k] += s[i];
}

SSIM_INLINE double lanes_total(const double* lane) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

SSIM_INLINE double row_total(const double* s, std::size_t n) {
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  add_to_lanes(lane, s, n);
  return lanes_total(lane);
}

// Leaves out the positions of map row s (positions r to r + n - 1 of image
// row y) that the selection does not count, and returns how many count.
std::size_t select_row(const ssim_selection* selection, std::size_t y, std::size_t r,
                       unsigned char* keep, double* s, std::size_t n) {
  if (selection == nullptr || !(*selection)(y, keep)) return n;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool counts = keep[r + i] != 0;
    s[i] = counts ? s[i] : 0.0;
    count += counts;
  }
  return count;
}

// The map rows in chunks, which the threads take in turn until none is
// left, so that a thread the system holds back takes fewer. A chunk's
// total is its rows' totals added in order, and the mean comes from the
// chunks' totals added in order: the same bits however many threads took
// which chunks.
struct work {
  static constexpr std::size_t chunk_rows = 32;
  std::size_t rows, chunks;
  std::vector<double> chunk_totals;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> count{0};

  explicit work(std::size_t map_rows)
      : rows(map_rows), chunks((map_rows + chunk_rows - 1) / chunk_rows), chunk_totals(chunks) {}

  // The next chunk and its map rows [first, end); false when none is left.
  bool take(std::size_t& chunk, std::size_t& first, std::size_t& end) {
    chunk = next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks) return false;
    first = chunk * chunk_rows;
    end = std::min(rows, first + chunk_rows);
    return true;
  }

  // The Gaussian window's map rows, taken in pieces: a chunk at a time
  // until the last tail_rows, then piece_rows at a time, so that the
  // threads finish together; each row's total goes into row_totals, and
  // total_rows then adds each chunk's rows in order, as a chunk's own
  // thread would have.
  static constexpr std::size_t tail_rows = 16 * chunk_rows, piece_rows = 8;
  static_assert(piece_rows <= chunk_rows);
  std::vector<double> row_totals;
  std::atomic<std::size_t> next_row{0};

  // The next piece of map rows [first, end); false when none is left.
  bool take_rows(std::size_t& first, std::size_t& end) {
    std::size_t at = next_row.load(std::memory_order_relaxed);
    for (;;) {
      if (at >= rows) return false;
      const std::size_t size = rows - at > tail_rows ? chunk_rows : piece_rows;
      if (next_row.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) {
        first = at;
        end = std::min(rows, at + size);
        return true;
      }
    }
  }

  void total_rows() {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      double total = 0;
      for (std::size_t j = chunk * chunk_rows; j < std::min(rows, (chunk + 1) * chunk_rows); ++j)
        total += row_totals[j];
      chunk_totals[chunk] = total;
    }
  }

  std::optional<double> mean() const {
    if (count == 0) return std::nullopt;
    double total = 0;
    for (double t : chunk_totals) total += t;
    return total / static_cast<double>(count);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The fast path, ssim_kernels.inc compiled for each level of simd.h

#if GRAY_SIMD
#define SIMD_KERNELS "ssim_kernels.inc"
#include "simd_targets.h"
#undef SIMD_KERNELS
#else
namespace plain_build {
#include "ssim_kernels.inc"
}  // namespace plain_build
#endif

namespace {

template <typename Sample>
using chunks_function = void (*)(const ssim_pair<Sample>&, ssim_window, const ssim_selection*,
                                 work&);

// The level in use's copy; off x86-64, the one copy there is.
template <typename Sample>
chunks_function<Sample> chunks_in_use() {
#if GRAY_SIMD
  static constexpr chunks_function<Sample> table[simd_level_count] = {
      sse2::any_chunks<Sample>, avx2::any_chunks<Sample>, avx512::any_chunks<Sample>};
  return table[static_cast<int>(simd_in_use())];
#else
  return plain_build::any_chunks<Sample>;
#endif
}

// ---------------------------------------------------------------------------
// The twin: each position on its own, one operation at a time

template <typename Sample>
double plain_uniform_at(const ssim_pair<Sample>& p, std::size_t x, std::size_t y,
                        const uniform_constants& c) {
  using sum = sum_t<Sample>;
  sum sp = 0, sm = 0, spp = 0, smm = 0;
  for (std::size_t v = y - 3; v <= y + 3; ++v) {
    for (std::size_t u = x - 3; u <= x + 3; ++u) {
      const sum e = p.expected[v * p.width + u], a = p.actual[v * p.width + u];
      sp += e + a;
      sm += e - a;
      spp += (e + a) * (e + a);
      smm += (e - a) * (e - a);
    }
  }
  return uniform_map(static_cast<double>(sp), static_cast<double>(sm), static_cast<double>(spp),
                     static_cast<double>(smm), c);
}

template <typename Sample>
double plain_gaussian_at(const ssim_pair<Sample>& p, std::size_t x, std::size_t y,
                         const gaussian_constants& c) {
  // The filter down each of the eleven columns, then across them.
  double v[4][11];
  for (std::size_t i = 0; i < 11; ++i) {
    const std::size_t u = x + i - 5;
    auto e = [&](std::size_t row) -> double { return p.expected[row * p.width + u]; };
    auto a = [&](std::size_t row) -> double { return p.actual[row * p.width + u]; };
    auto sum_of = [&](std::size_t row) { return e(row) + a(row); };
    auto difference = [&](std::size_t row) { return e(row) - a(row); };
    const double cp = sum_of(y), cm = difference(y);
    double t[4] = {cp * c.w[0], cm * c.w[0], (cp * cp) * c.w[0], (cm * cm) * c.w[0]};
    for (std::size_t k = 5; k >= 1; --k) {
      const double lp = sum_of(y - k), rp = sum_of(y + k);
      const double lm = difference(y - k), rm = difference(y + k);
      t[0] = twin::tap(t[0], lp + rp, c.w[k]);
      t[1] = twin::tap(t[1], lm + rm, c.w[k]);
      t[2] = twin::tap(t[2], lp * lp + rp * rp, c.w[k]);
      t[3] = twin::tap(t[3], lm * lm + rm * rm, c.w[k]);
    }
    for (std::size_t q = 0; q < 4; ++q) v[q][i] = t[q];
  }
  double g[4];
  for (std::size_t q = 0; q < 4; ++q) {
    g[q] = v[q][5] * c.w[0];
    for (std::size_t k = 5; k >= 1; --k) g[q] = twin::tap(g[q], v[q][5 - k] + v[q][5 + k], c.w[k]);
  }
  return twin::gaussian_map(g[0], g[1], g[2], g[3], c);
}

// Positions r to size - r - 1 of each axis: how many, 0 when the window
// does not fit.
std::size_t inner(std::size_t size, std::size_t r) {
  return size > 2 * r ? size - 2 * r : 0;
}

}  // namespace

template <typename Sample>
std::optional<double> ssim(const ssim_pair<Sample>& pair, ssim_window window,
                           const ssim_selection* selection, unsigned threads) {
  static_assert(std::is_same_v<Sample, std::uint8_t> || std::is_same_v<Sample, std::uint16_t>);
  const std::size_t r = ssim_radius(window);
  const std::size_t rows = inner(pair.height, r), columns = inner(pair.width, r);
  if (rows == 0 || columns == 0) return std::nullopt;
  work w(rows);
  if (window == ssim_window::gaussian) w.row_totals.resize(rows);
  // A thread for fewer positions than this costs more to start than it saves.
  constexpr std::size_t thread_positions = std::size_t{1} << 16;
  const std::size_t helpers = std::min({std::size_t{std::max(threads, 1u)}, w.chunks,
                                        rows * columns / thread_positions + 1}) -
                              1;
  const chunks_function<Sample> run = chunks_in_use<Sample>();
  // As many helpers as can be had: where a limit (of threads, or of address
  // space for their stacks) refuses one, this thread and those there are
  // take the chunks.
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      workers.emplace_back([&] { run(pair, window, selection, w); });
    } catch (const std::system_error&) {
      break;
    }
  }
  run(pair, window, selection, w);
  for (std::thread& t : workers) t.join();
  if (window == ssim_window::gaussian) w.total_rows();
  return w.mean();
}

template <typename Sample>
std::optional<double> ssim_plain(const ssim_pair<Sample>& pair, ssim_window window,
                                 const ssim_selection* selection) {
  const std::size_t r = ssim_radius(window);
  const std::size_t rows = inner(pair.height, r), columns = inner(pair.width, r);
  if (rows == 0 || columns == 0) return std::nullopt;
  const uniform_constants uc = make_uniform_constants(pair.maxval);
  const gaussian_constants gc = make_gaussian_constants(pair.maxval);
  work w(rows);
  std::vector<double> s(columns);
  std::vector<unsigned char> keep(pair.width);
  std::size_t chunk, first, end;
  while (w.take(chunk, first, end)) {
    double total = 0;
    for (std::size_t j = first; j < end; ++j) {
      const std::size_t y = j + r;
      for (std::size_t i = 0; i < columns; ++i)
        s[i] = window == ssim_window::uniform ? plain_uniform_at(pair, i + r, y, uc)
                                              : plain_gaussian_at(pair, i + r, y, gc);
      w.count += select_row(selection, y, r, keep.data(), s.data(), columns);
      total += row_total(s.data(), columns);
    }
    w.chunk_totals[chunk] = total;
  }
  return w.mean();
}

template std::optional<double> ssim(const ssim_pair<std::uint8_t>&, ssim_window,
                                    const ssim_selection*, unsigned);
template std::optional<double> ssim(const ssim_pair<std::uint16_t>&, ssim_window,
                                    const ssim_selection*, unsigned);
template std::optional<double> ssim_plain(const ssim_pair<std::uint8_t>&, ssim_window,
                                          const ssim_selection*);
template std::optional<double> ssim_plain(const ssim_pair<std::uint16_t>&, ssim_window,
                                          const ssim_selection*);
