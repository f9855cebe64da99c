#include "local_means.h"

#include <algorithm>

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
struct range {
  std::int64_t lo, hi;
};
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

// The sums of the (2m+1)^2 samples around each position of rows [s0, s1),
// coordinates clamped: a column sum a sample, then a running sum along the
// row.
template <typename S>
void box_sums(const S* img, std::int64_t w, std::int64_t h, std::int64_t m, std::size_t s0,
              std::size_t s1, std::vector<std::uint32_t>& column,
              std::vector<std::uint32_t>& sums) {
  column.resize(static_cast<std::size_t>(w));
  sums.resize((s1 - s0) * static_cast<std::size_t>(w));
  for (std::size_t row = s0; row < s1; ++row) {
    const auto y = static_cast<std::int64_t>(row);
    std::fill(column.begin(), column.end(), 0u);
    for (std::int64_t dy = -m; dy <= m; ++dy) {
      const S* src = img + clamped(y + dy, h) * w;
      for (std::int64_t x = 0; x < w; ++x)
        column[static_cast<std::size_t>(x)] += static_cast<std::uint32_t>(value(src[x]));
    }
    std::uint32_t* out = sums.data() + (row - s0) * static_cast<std::size_t>(w);
    std::uint32_t s = 0;
    for (std::int64_t dx = -m; dx <= m; ++dx) s += column[static_cast<std::size_t>(clamped(dx, w))];
    for (std::int64_t x = 0; x < w; ++x) {
      out[x] = s;
      s += column[static_cast<std::size_t>(clamped(x + m + 1, w))];
      s -= column[static_cast<std::size_t>(clamped(x - m, w))];
    }
  }
}

template <typename S>
void refine(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
            unsigned tolerance, unsigned contrast, unsigned mean_radius, std::size_t y0,
            std::size_t y1, unsigned char* out, local_means_room& room) {
  if (contrast == 0 && mean_radius == 0) return;
  const std::size_t flags = (y1 - y0) * width;
  if (std::all_of(out, out + flags, [](unsigned char f) { return f == 0; })) return;
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const std::int64_t r = radius, m = mean_radius;
  const std::size_t s0 = y0 > radius ? y0 - radius : 0, s1 = std::min(height, y1 + radius);
  if (m != 0) {
    box_sums(e, w, h, m, s0, s1, room.column_e, room.sums_e);
    box_sums(a, w, h, m, s0, s1, room.column_a, room.sums_a);
  }
  const auto base = static_cast<std::int64_t>(s0);
  auto sums_of = [base, w](const std::vector<std::uint32_t>& sums) {
    return [&sums, base, w](std::int64_t x, std::int64_t y) {
      return static_cast<std::int64_t>(sums[static_cast<std::size_t>((y - base) * w + x)]);
    };
  };
  const auto se = sums_of(room.sums_e), sa = sums_of(room.sums_a);
  const std::int64_t n = m == 0 ? 0 : (2 * m + 1) * (2 * m + 1);
  for (std::size_t row = y0; row < y1; ++row) {
    unsigned char* f = out + (row - y0) * width;
    for (std::size_t x = 0; x < width; ++x)
      if (f[x] != 0 && passes(e, a, static_cast<std::int64_t>(x), static_cast<std::int64_t>(row), w,
                              h, r, tolerance, contrast, n, se, sa))
        f[x] = 0;
  }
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
                        local_means_room& room) {
  refine(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room);
}

void local_means_refine(const wide_sample* e, const wide_sample* a, std::size_t width,
                        std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                        unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                        local_means_room& room) {
  refine(e, a, width, height, radius, tolerance, contrast, mean_radius, y0, y1, out, room);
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
