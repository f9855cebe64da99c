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

// The samples of rows [s0, s1), as values.
template <typename S>
void values_of(const S* img, std::size_t w, std::size_t s0, std::size_t s1,
               std::vector<std::int32_t>& out) {
  out.resize((s1 - s0) * w);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int32_t>(value(img[s0 * w + i]));
}

// The sums of the (2m+1)^2 samples around each position of rows [s0, s1),
// coordinates clamped: a column sum a sample, then a running sum along the
// row. At most 33^2 x 65535, which an int32 holds.
template <typename S>
void box_sums(const S* img, std::int64_t w, std::int64_t h, std::int64_t m, std::size_t s0,
              std::size_t s1, std::vector<std::int32_t>& column, std::vector<std::int32_t>& sums) {
  column.resize(static_cast<std::size_t>(w));
  sums.resize((s1 - s0) * static_cast<std::size_t>(w));
  for (std::size_t row = s0; row < s1; ++row) {
    const auto y = static_cast<std::int64_t>(row);
    std::fill(column.begin(), column.end(), 0);
    for (std::int64_t dy = -m; dy <= m; ++dy) {
      const S* src = img + clamped(y + dy, h) * w;
      for (std::int64_t x = 0; x < w; ++x)
        column[static_cast<std::size_t>(x)] += static_cast<std::int32_t>(value(src[x]));
    }
    std::int32_t* out = sums.data() + (row - s0) * static_cast<std::size_t>(w);
    std::int32_t s = 0;
    for (std::int64_t dx = -m; dx <= m; ++dx) s += column[static_cast<std::size_t>(clamped(dx, w))];
    for (std::int64_t x = 0; x < w; ++x) {
      out[x] = s;
      s += column[static_cast<std::size_t>(clamped(x + m + 1, w))];
      s -= column[static_cast<std::size_t>(clamped(x - m, w))];
    }
  }
}

// The least and greatest value of each position's window of radius r,
// clipped to the image, for rows [y0, y1) of values given for rows
// [s0, s1) (which hold every row of those windows that lies in the
// image): along the rows, then down the columns, (2r+1) values a sample
// each way.
void window_ranges(const std::vector<std::int32_t>& v, std::size_t w, std::size_t s0,
                   std::size_t s1, std::size_t y0, std::size_t y1, std::size_t r,
                   local_means_room::ranges& out) {
  const std::size_t rows = s1 - s0;
  out.row_lo.resize(rows * w);
  out.row_hi.resize(rows * w);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int32_t* in = v.data() + row * w;
    std::int32_t* lo = out.row_lo.data() + row * w;
    std::int32_t* hi = out.row_hi.data() + row * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t from = x > r ? x - r : 0, to = std::min(w - 1, x + r);
      std::int32_t l = in[from], g = in[from];
      for (std::size_t q = from + 1; q <= to; ++q) {
        l = std::min(l, in[q]);
        g = std::max(g, in[q]);
      }
      lo[x] = l;
      hi[x] = g;
    }
  }
  out.lo.resize((y1 - y0) * w);
  out.hi.resize((y1 - y0) * w);
  for (std::size_t y = y0; y < y1; ++y) {
    const std::size_t from = std::max(s0, y > r ? y - r : 0), to = std::min(s1 - 1, y + r);
    std::int32_t* lo = out.lo.data() + (y - y0) * w;
    std::int32_t* hi = out.hi.data() + (y - y0) * w;
    std::copy_n(out.row_lo.data() + (from - s0) * w, w, lo);
    std::copy_n(out.row_hi.data() + (from - s0) * w, w, hi);
    for (std::size_t q = from + 1; q <= to; ++q) {
      const std::int32_t* ql = out.row_lo.data() + (q - s0) * w;
      const std::int32_t* qh = out.row_hi.data() + (q - s0) * w;
      for (std::size_t x = 0; x < w; ++x) {
        lo[x] = std::min(lo[x], ql[x]);
        hi[x] = std::max(hi[x], qh[x]);
      }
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
  const std::size_t s0 = y0 > radius ? y0 - radius : 0, s1 = std::min(height, y1 + radius);
  values_of(e, width, s0, s1, room.values);
  window_ranges(room.values, width, s0, s1, y0, y1, radius, room.e);
  values_of(a, width, s0, s1, room.values);
  window_ranges(room.values, width, s0, s1, y0, y1, radius, room.a);
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const std::int64_t m = mean_radius, n = m == 0 ? 0 : (2 * m + 1) * (2 * m + 1);
  if (m != 0) {
    box_sums(e, w, h, m, s0, s1, room.column, room.sums_e);
    window_ranges(room.sums_e, width, s0, s1, y0, y1, radius, room.se);
    box_sums(a, w, h, m, s0, s1, room.column, room.sums_a);
    window_ranges(room.sums_a, width, s0, s1, y0, y1, radius, room.sa);
  }
  const std::int64_t t = tolerance;
  for (std::size_t row = y0; row < y1; ++row) {
    unsigned char* f = out + (row - y0) * width;
    const std::size_t at = (row - y0) * width, sample = row * width, sum = (row - s0) * width;
    for (std::size_t x = 0; x < width; ++x) {
      if (f[x] == 0) continue;
      const std::size_t i = at + x;
      const range re{room.e.lo[i], room.e.hi[i]}, ra{room.a.lo[i], room.a.hi[i]};
      const std::int64_t te = widened(t, contrast, re), ta = widened(t, contrast, ra);
      bool pass = within(value(e[sample + x]), ra, ta) && within(value(a[sample + x]), re, te);
      if (!pass && n != 0)
        pass = within(room.sums_e[sum + x], {room.sa.lo[i], room.sa.hi[i]}, n * ta) &&
               within(room.sums_a[sum + x], {room.se.lo[i], room.se.hi[i]}, n * te);
      if (pass) f[x] = 0;
    }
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
