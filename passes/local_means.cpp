#include "local_means.h"

#include <algorithm>
#include <cstring>

#include "simd.h"
#include "window.h"

namespace {

inline std::int64_t value(unsigned char s) {
  return s;
}
inline std::int64_t value(wide_sample s) {
  return value_of(s);
}

inline std::int64_t clamped(std::int64_t i, std::int64_t n) {
  return std::clamp<std::int64_t>(i, 0, n - 1);
}

// The least and greatest of f(qx, qy) over the window of radius r around
// (x, y), clipped to the w x h image.
using range = local_means_room::range;
template <typename F>
range window_range(F f, std::int64_t x, std::int64_t y, std::int64_t r, std::int64_t w,
                   std::int64_t h) {
  range out{INT64_MAX, INT64_MIN};
  for (std::int64_t qy = std::max<std::int64_t>(0, y - r); qy <= std::min(h - 1, y + r); ++qy)
    for (std::int64_t qx = std::max<std::int64_t>(0, x - r); qx <= std::min(w - 1, x + r); ++qx) {
      const std::int64_t v = f(qx, qy);
      out.lo = std::min(out.lo, v);
      out.hi = std::max(out.hi, v);
    }
  return out;
}

inline bool within(std::int64_t v, range bounds, std::int64_t tolerance) {
  return bounds.lo - tolerance <= v && v <= bounds.hi + tolerance;
}

// The tolerance of the bounds taken from an image of this range over the
// window.
inline std::int64_t widened(std::int64_t tolerance, unsigned contrast, range samples) {
  return tolerance + static_cast<std::int64_t>(contrast) * (samples.hi - samples.lo) / 100;
}

// Whether position (x, y) passes: the window test with the widened
// tolerances, and failing it, the same test of the sums se and sa (each a
// function of the position) with n times the tolerances.
template <typename S, typename Sums>
bool passes(const S* e, const S* a, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
            std::int64_t r, std::int64_t t, unsigned contrast, std::int64_t n, Sums se, Sums sa) {
  const range re =
      window_range([&](auto qx, auto qy) { return value(e[qy * w + qx]); }, x, y, r, w, h);
  const range ra =
      window_range([&](auto qx, auto qy) { return value(a[qy * w + qx]); }, x, y, r, w, h);
  const std::int64_t te = widened(t, contrast, re), ta = widened(t, contrast, ra);
  if (within(value(e[y * w + x]), ra, ta) && within(value(a[y * w + x]), re, te)) return true;
  if (n == 0) return false;
  return within(se(x, y), window_range(sa, x, y, r, w, h), n * ta) &&
         within(sa(x, y), window_range(se, x, y, r, w, h), n * te);
}

// ---------------------------------------------------------------------------
// Each flagged position on its own.

// The box sums of image for a run of flags on row y, x0 to x1 - 1: those of
// every position of their windows (rows top to bottom, columns left to
// right, the window of radius r around each flag clipped to the image),
// each of the (2m+1)^2 samples around it, coordinates clamped. A column sum
// of 2m+1 rows for each column the boxes reach, then 2m+1 of those a
// position, in sums[(qy - top) * (right - left + 1) + qx - left].
template <typename S>
void run_sums(const S* img, std::int64_t left, std::int64_t right, std::int64_t top,
              std::int64_t bottom, std::int64_t m, std::int64_t w, std::int64_t h,
              std::vector<std::int64_t>& columns, std::vector<std::int64_t>& sums) {
  const std::int64_t span = right - left + 1 + 2 * m, across = right - left + 1;
  columns.resize(static_cast<std::size_t>(span));
  sums.resize(static_cast<std::size_t>((bottom - top + 1) * across));
  // Inside the image, the boxes' rows and columns are the image's own.
  const bool inside = left >= m && right + m < w && top >= m && bottom + m < h;
  for (std::int64_t qy = top; qy <= bottom; ++qy) {
    if (inside) {
      const S* from = img + (qy - m) * w + left - m;
      for (std::int64_t j = 0; j < span; ++j) columns[static_cast<std::size_t>(j)] = value(from[j]);
      for (std::int64_t dy = 1; dy <= 2 * m; ++dy) {
        from += w;
        for (std::int64_t j = 0; j < span; ++j)
          columns[static_cast<std::size_t>(j)] += value(from[j]);
      }
    } else {
      for (std::int64_t j = 0; j < span; ++j) {
        const std::int64_t cx = clamped(left - m + j, w);
        std::int64_t s = 0;
        for (std::int64_t dy = -m; dy <= m; ++dy) s += value(img[clamped(qy + dy, h) * w + cx]);
        columns[static_cast<std::size_t>(j)] = s;
      }
    }
    std::int64_t* out = sums.data() + (qy - top) * across;
    std::int64_t s = 0;
    for (std::int64_t j = 0; j < 2 * m; ++j) s += columns[static_cast<std::size_t>(j)];
    for (std::int64_t i = 0; i < across; ++i) {
      s += columns[static_cast<std::size_t>(i + 2 * m)];
      out[i] = s;
      s -= columns[static_cast<std::size_t>(i)];
    }
  }
}

// The least and greatest of each column left to right of rows top to
// bottom, of the values f(x, y) gives, in out[x - left].
template <typename F>
void column_ranges(F f, std::int64_t left, std::int64_t right, std::int64_t top,
                   std::int64_t bottom, std::vector<range>& out) {
  out.resize(static_cast<std::size_t>(right - left + 1));
  for (std::int64_t x = left; x <= right; ++x) {
    range c{f(x, top), f(x, top)};
    for (std::int64_t y = top + 1; y <= bottom; ++y) {
      const std::int64_t v = f(x, y);
      c.lo = std::min(c.lo, v);
      c.hi = std::max(c.hi, v);
    }
    out[static_cast<std::size_t>(x - left)] = c;
  }
}

// The range of columns' ranges over x - r to x + r, clipped to left and
// right.
range across_columns(const std::vector<range>& columns, std::int64_t x, std::int64_t r,
                     std::int64_t left, std::int64_t right) {
  range out{INT64_MAX, INT64_MIN};
  for (std::int64_t q = std::max(left, x - r); q <= std::min(right, x + r); ++q) {
    const range& c = columns[static_cast<std::size_t>(q - left)];
    out.lo = std::min(out.lo, c.lo);
    out.hi = std::max(out.hi, c.hi);
  }
  return out;
}

// Where run_sums put the sum of position (x, y).
inline std::size_t sum_at(std::int64_t x, std::int64_t y, std::int64_t left, std::int64_t top,
                          std::int64_t across) {
  return static_cast<std::size_t>((y - top) * across + x - left);
}

// How many of a row's n flags are set (not 0), eight at a time: the high
// bit of each byte set where the byte is not 0, added up in byte lanes for
// up to 255 steps, then the lanes added up.
std::uint32_t flags_set(const unsigned char* f, std::size_t n) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f, high = 0x8080808080808080;
  constexpr std::uint64_t pairs = 0x00ff00ff00ff00ff, fours = 0x0001000100010001;
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t end = i + 8 * std::min<std::size_t>(255, (n - i) / 8);
    std::uint64_t lanes = 0;
    for (; i < end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, f + i, 8);
      lanes += ((((word & low7) + low7) | word) & high) >> 7;
    }
    // Eight lanes of at most 255, as four of at most 510, as their sum.
    const std::uint64_t halves = (lanes & pairs) + (lanes >> 8 & pairs);
    count += static_cast<std::uint32_t>(halves * fours >> 48);
  }
  for (; i < n; ++i) count += f[i] != 0;
  return count;
}

template <typename S>
void refine_each(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
                 unsigned tolerance, unsigned contrast, unsigned mean_radius, std::size_t y0,
                 std::size_t y1, unsigned char* out, local_means_room& room) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const std::int64_t r = radius, t = tolerance, m = mean_radius;
  const std::int64_t n = m == 0 ? 0 : (2 * m + 1) * (2 * m + 1);
  std::vector<std::int64_t>& bounds = room.run_bounds;
  for (std::size_t row = y0; row < y1; ++row) {
    if (room.row_flags[row - y0] == 0) continue;
    unsigned char* f = out + (row - y0) * width;
    const auto y = static_cast<std::int64_t>(row);
    for (std::size_t x = 0; x < width;) {
      // Thirty-two positions a step past those that pass, then eight.
      std::uint64_t word[4];
      while (x + 32 <= width &&
             (std::memcpy(word, f + x, 32), (word[0] | word[1] | word[2] | word[3]) == 0))
        x += 32;
      while (x + 8 <= width && (std::memcpy(word, f + x, 8), word[0] == 0)) x += 8;
      if (x >= width) break;
      if (f[x] == 0) {
        ++x;
        continue;
      }
      // A run of flags: each judged by its windows' ranges, then those
      // left by the sums of the run's windows, made once for the run.
      const std::size_t x0 = x;
      while (x < width && f[x] != 0) ++x;
      const std::size_t x1 = x;
      bounds.resize(2 * (x1 - x0));
      bool left_any = false;
      // The ranges of the run's windows' columns, then of each window.
      const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(x0) - r);
      const std::int64_t right = std::min(w - 1, static_cast<std::int64_t>(x1) - 1 + r);
      const std::int64_t top = std::max<std::int64_t>(0, y - r), bottom = std::min(h - 1, y + r);
      column_ranges([&](auto qx, auto qy) { return value(e[qy * w + qx]); }, left, right, top,
                    bottom, room.run_columns_e);
      column_ranges([&](auto qx, auto qy) { return value(a[qy * w + qx]); }, left, right, top,
                    bottom, room.run_columns_a);
      for (std::size_t p = x0; p < x1; ++p) {
        const auto px = static_cast<std::int64_t>(p);
        const range re = across_columns(room.run_columns_e, px, r, left, right);
        const range ra = across_columns(room.run_columns_a, px, r, left, right);
        const std::int64_t te = widened(t, contrast, re), ta = widened(t, contrast, ra);
        if (within(value(e[y * w + px]), ra, ta) && within(value(a[y * w + px]), re, te)) {
          f[p] = 0;
        } else {
          left_any = true;
          bounds[2 * (p - x0)] = te;
          bounds[2 * (p - x0) + 1] = ta;
        }
      }
      if (!left_any || n == 0) continue;
      run_sums(e, left, right, top, bottom, m, w, h, room.run_columns, room.run_sums_e);
      run_sums(a, left, right, top, bottom, m, w, h, room.run_columns, room.run_sums_a);
      const std::int64_t across = right - left + 1;
      column_ranges(
          [&](auto qx, auto qy) { return room.run_sums_e[sum_at(qx, qy, left, top, across)]; },
          left, right, top, bottom, room.run_columns_e);
      column_ranges(
          [&](auto qx, auto qy) { return room.run_sums_a[sum_at(qx, qy, left, top, across)]; },
          left, right, top, bottom, room.run_columns_a);
      for (std::size_t p = x0; p < x1; ++p) {
        if (f[p] == 0) continue;
        const auto px = static_cast<std::int64_t>(p);
        const std::size_t own = sum_at(px, y, left, top, across);
        const range se = across_columns(room.run_columns_e, px, r, left, right);
        const range sa = across_columns(room.run_columns_a, px, r, left, right);
        const std::int64_t te = bounds[2 * (p - x0)], ta = bounds[2 * (p - x0) + 1];
        if (within(room.run_sums_e[own], sa, n * ta) && within(room.run_sums_a[own], se, n * te))
          f[p] = 0;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The strip's whole rows at once: local_means_kernels.inc, compiled for
// each level of simd.h (or once, plainly, where there are none), the row of
// the level in use taken at every call.

namespace {

struct rows_kernels {
  void (*narrow)(const unsigned char* e, const unsigned char* a, std::size_t width,
                 std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                 unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                 local_means_room& room);
  void (*wide)(const wide_sample* e, const wide_sample* a, std::size_t width, std::size_t height,
               unsigned radius, unsigned tolerance, unsigned contrast, unsigned mean_radius,
               std::size_t y0, std::size_t y1, unsigned char* out, local_means_room& room);
};

}  // namespace

#if GRAY_SIMD
#define SIMD_KERNELS "local_means_kernels.inc"
#include "simd_targets.h"
#undef SIMD_KERNELS

namespace {

constexpr rows_kernels rows_table[simd_level_count] = {sse2::kernels, avx2::kernels,
                                                       avx512::kernels};

const rows_kernels& rows_in_use() {
  return rows_table[static_cast<int>(simd_in_use())];
}

}  // namespace
#else
namespace portable {
#include "local_means_kernels.inc"
}  // namespace portable

namespace {

const rows_kernels& rows_in_use() {
  return portable::kernels;
}

}  // namespace
#endif

namespace {

void refine_rows(const unsigned char* e, const unsigned char* a, std::size_t width,
                 std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                 unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                 local_means_room& room) {
  rows_in_use().narrow(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out,
                       room);
}
void refine_rows(const wide_sample* e, const wide_sample* a, std::size_t width, std::size_t height,
                 unsigned radius, unsigned tolerance, unsigned contrast, unsigned mean_radius,
                 std::size_t y0, std::size_t y1, unsigned char* out, local_means_room& room) {
  rows_in_use().wide(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out,
                     room);
}

template <typename S>
void refine(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
            unsigned tolerance, unsigned contrast, unsigned mean_radius, std::size_t y0,
            std::size_t y1, unsigned char* out, local_means_room& room, refine_way way,
            const std::uint32_t* most_flags) {
  if ((contrast == 0 && mean_radius == 0) || y0 >= y1 || width == 0) return;
  const std::size_t samples = (y1 - y0) * width;
  room.row_flags.resize(y1 - y0);
  std::size_t flags = 0;
  for (std::size_t row = 0; row < y1 - y0; ++row) {
    room.row_flags[row] =
        most_flags != nullptr ? most_flags[row] : flags_set(out + row * width, width);
    flags += room.row_flags[row];
  }
  if (flags == 0) return;
  if (way == refine_way::chosen) {
    // A flag on its own costs some (2R+1)^2 scalar steps of each image for
    // its windows' ranges, and where the contrast does not let it pass,
    // some (2R+1)(2R+2M+1)(2M+1) more for the sums; a sample of whole rows,
    // some 2R+1 and 2M+1 vector steps of each image, about a fifth of a
    // scalar one each (measured at 16 MP: at R = M = 1, a flag on its own
    // took some 26 times a sample of whole rows).
    const std::size_t side = 2 * std::size_t{radius} + 1, box = 2 * std::size_t{mean_radius} + 1;
    const std::size_t each =
        2 * side * side + (mean_radius == 0 ? 0 : side * (side + box - 1) * box);
    const std::size_t rows = 2 * (side + (mean_radius == 0 ? 0 : box));
    way = flags * each * 5 < samples * rows ? refine_way::each : refine_way::rows;
  }
  if (way == refine_way::each)
    refine_each(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room);
  else
    refine_rows(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room);
}

template <typename S>
void plain(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
           unsigned tolerance, unsigned contrast, unsigned mean_radius, std::size_t y0,
           std::size_t y1, unsigned char* out) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const std::int64_t m = mean_radius;
  auto sum = [&](const S* img) {
    return [img, w, h, m](std::int64_t x, std::int64_t y) {
      std::int64_t s = 0;
      for (std::int64_t dy = -m; dy <= m; ++dy)
        for (std::int64_t dx = -m; dx <= m; ++dx)
          s += value(img[clamped(y + dy, h) * w + clamped(x + dx, w)]);
      return s;
    };
  };
  const std::int64_t n = m == 0 ? 0 : (2 * m + 1) * (2 * m + 1);
  for (std::size_t row = y0; row < y1; ++row)
    for (std::size_t x = 0; x < width; ++x)
      out[(row - y0) * width + x] =
          passes(e, a, static_cast<std::int64_t>(x), static_cast<std::int64_t>(row), w, h, radius,
                 tolerance, contrast, n, sum(e), sum(a))
              ? 0
              : 0xff;
}

}  // namespace

void local_means_refine(const unsigned char* e, const unsigned char* a, std::size_t width,
                        std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                        unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                        local_means_room& room, refine_way way, const std::uint32_t* most_flags) {
  refine(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room, way,
         most_flags);
}

void local_means_refine(const wide_sample* e, const wide_sample* a, std::size_t width,
                        std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                        unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                        local_means_room& room, refine_way way, const std::uint32_t* most_flags) {
  refine(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room, way,
         most_flags);
}

void local_means_differ_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                              std::size_t height, unsigned radius, unsigned tolerance,
                              unsigned contrast, unsigned mean_radius, std::size_t y0,
                              std::size_t y1, unsigned char* out) {
  plain(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out);
}

void local_means_differ_plain(const wide_sample* e, const wide_sample* a, std::size_t width,
                              std::size_t height, unsigned radius, unsigned tolerance,
                              unsigned contrast, unsigned mean_radius, std::size_t y0,
                              std::size_t y1, unsigned char* out) {
  plain(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out);
}
