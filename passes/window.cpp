#include "window.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "simd.h"

namespace {

// Up to this radius a window's extreme is taken as 2R vector minima (or
// maxima) of shifted rows; above it, in van Herk's blocks of 2R + 1, three
// operations a sample whatever the radius.
constexpr unsigned direct_most = 3;

template <typename T>
constexpr T top_of = static_cast<T>(~T{0});

template <typename T>
struct room_of;
template <>
struct room_of<std::uint8_t> {
  static std::vector<std::uint8_t>& pad(window_room& r) { return r.narrow_pad; }
  static std::vector<std::uint8_t>& rows(window_room& r) { return r.narrow_rows; }
  static std::vector<std::uint8_t>& g(window_room& r) { return r.narrow_g; }
  static std::vector<std::uint8_t>& h(window_room& r) { return r.narrow_h; }
  static std::vector<std::uint8_t>& line(window_room& r) { return r.narrow_line; }
  static std::vector<std::uint8_t>& values(window_room& r) { return r.narrow_values; }
};
template <>
struct room_of<std::uint16_t> {
  static std::vector<std::uint16_t>& pad(window_room& r) { return r.wide_pad; }
  static std::vector<std::uint16_t>& rows(window_room& r) { return r.wide_rows; }
  static std::vector<std::uint16_t>& g(window_room& r) { return r.wide_g; }
  static std::vector<std::uint16_t>& h(window_room& r) { return r.wide_h; }
  static std::vector<std::uint16_t>& line(window_room& r) { return r.wide_line; }
  static std::vector<std::uint16_t>& values(window_room& r) { return r.wide_values; }
};

// A row's samples as values.
void load(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  std::memcpy(out, in, n);
}
void load(const wide_sample* in, std::size_t n, std::uint16_t* out) {
  // Copied whole, then each value's bytes swapped in place: the compiler
  // makes one vector shuffle of the loop.
  std::memcpy(out, in, 2 * n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint16_t>(out[i] << 8 | out[i] >> 8);
}

template <bool low, typename T>
T pick(T x, T y) {
  if constexpr (low)
    return x < y ? x : y;
  else
    return x > y ? x : y;
}

// The sample that leaves an extreme as it is: the top for a minimum, 0
// for a maximum.
template <bool low, typename T>
constexpr T neutral = low ? top_of<T> : T{0};

// out[x] = the extreme of pad[x .. x + 2r], for x < n, in van Herk's
// blocks (the smaller radii go through both_bounds); pad holds n + 2r.
// g and h are room for n + 2r values.
template <bool low, typename T>
void row_extremes(const T* pad, std::size_t n, unsigned r, T* out, T* g, T* h) {
  const std::size_t span = 2 * std::size_t{r};
  const std::size_t block = span + 1, length = n + span;
  for (std::size_t start = 0; start < length; start += block) {
    const std::size_t end = std::min(length, start + block);
    g[start] = pad[start];
    for (std::size_t i = start + 1; i < end; ++i) g[i] = pick<low>(g[i - 1], pad[i]);
    h[end - 1] = pad[end - 1];
    for (std::size_t i = end - 1; i > start; --i) h[i - 1] = pick<low>(h[i], pad[i - 1]);
  }
  for (std::size_t x = 0; x < n; ++x) out[x] = pick<low>(h[x], g[x + span]);
}

// The vector loops of the smallest radii: window_kernels.inc, compiled
// for each level of simd.h (or once, plainly, where there are none), the
// row of the level in use taken at every call.
struct window_kernels {
  void (*narrow_along)(const std::uint8_t* pad, std::size_t n, unsigned r, std::uint8_t* lo,
                       std::uint8_t* hi);
  void (*wide_along)(const std::uint16_t* pad, std::size_t n, unsigned r, std::uint16_t* lo,
                     std::uint16_t* hi);
  void (*narrow_down)(const std::uint8_t* const* lo, const std::uint8_t* const* hi, unsigned rows,
                      const std::uint8_t* v, std::size_t n, std::uint8_t t, unsigned char* o);
  void (*wide_down)(const std::uint16_t* const* lo, const std::uint16_t* const* hi, unsigned rows,
                    const std::uint16_t* v, std::size_t n, std::uint16_t t, unsigned char* o);
  std::uint32_t (*narrow_differ)(const unsigned char* e, const unsigned char* a, std::size_t n,
                                 std::uint8_t t, unsigned char* o);
  std::uint32_t (*wide_differ)(const wide_sample* e, const wide_sample* a, std::size_t n,
                               std::uint16_t t, unsigned char* o);
};

}  // namespace

#if GRAY_SIMD
#define SIMD_KERNELS "window_kernels.inc"
#include "simd_targets.h"
#undef SIMD_KERNELS

namespace {

constexpr window_kernels window_table[simd_level_count] = {sse2::kernels, avx2::kernels,
                                                           avx512::kernels};

const window_kernels& window_in_use() {
  return window_table[static_cast<int>(simd_in_use())];
}

}  // namespace
#else
namespace portable {
#include "window_kernels.inc"
}  // namespace portable

namespace {

const window_kernels& window_in_use() {
  return portable::kernels;
}

}  // namespace
#endif

namespace {

// Flags in o the positions of a row of n samples where |E - A| > t, and
// returns how many.
std::uint32_t differ_row(const unsigned char* e, const unsigned char* a, std::size_t n,
                         std::uint8_t t, unsigned char* o) {
  return window_in_use().narrow_differ(e, a, n, t, o);
}
std::uint32_t differ_row(const wide_sample* e, const wide_sample* a, std::size_t n, std::uint16_t t,
                         unsigned char* o) {
  return window_in_use().wide_differ(e, a, n, t, o);
}

// The minima and the maxima along a padded row of n + 2r values, at once,
// for a radius of at most direct_most.
void along_both(const std::uint8_t* pad, std::size_t n, unsigned r, std::uint8_t* lo,
                std::uint8_t* hi) {
  window_in_use().narrow_along(pad, n, r, lo, hi);
}
void along_both(const std::uint16_t* pad, std::size_t n, unsigned r, std::uint16_t* lo,
                std::uint16_t* hi) {
  window_in_use().wide_along(pad, n, r, lo, hi);
}

// The extremes down rows + 1 rows of lo and hi (the window's rows, 1 to
// 2 direct_most + 1), and the judged samples v against both, flagged in o.
void down_both(const std::uint8_t* const* lo, const std::uint8_t* const* hi, unsigned rows,
               const std::uint8_t* v, std::size_t n, std::uint8_t t, unsigned char* o) {
  window_in_use().narrow_down(lo, hi, rows, v, n, t, o);
}
void down_both(const std::uint16_t* const* lo, const std::uint16_t* const* hi, unsigned rows,
               const std::uint16_t* v, std::size_t n, std::uint16_t t, unsigned char* o) {
  window_in_use().wide_down(lo, hi, rows, v, n, t, o);
}

// The pass over one strip: for each of the four bounds (A's minimum and
// maximum against E, E's against A), the rows' extremes along the rows,
// then down the columns, then the judged image's samples against them.
template <typename T, typename S>
class strip_pass {
 public:
  strip_pass(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
             unsigned tolerance, window_room& room)
      : e_(e),
        a_(a),
        width_(width),
        height_(height),
        r_(radius),
        t_(static_cast<T>(std::min<unsigned>(tolerance, top_of<T>))),
        pad_(room_of<T>::pad(room)),
        rows_(room_of<T>::rows(room)),
        g_(room_of<T>::g(room)),
        h_(room_of<T>::h(room)),
        line_(room_of<T>::line(room)),
        values_(room_of<T>::values(room)),
        row_counts_(room.row_differences) {}

  void run(std::size_t y0, std::size_t y1, unsigned char* out) {
    if (y0 >= y1 || width_ == 0 || t_ == top_of<T>) {
      row_counts_.assign(y0 < y1 ? y1 - y0 : 0, 0);
      std::fill(out, out + (y1 - y0) * width_, 0);
      return;
    }
    // A position whose samples are within t of each other passes (each
    // window holds the other image's own sample): only those that differ
    // plainly are judged by the windows. Where they are few against the
    // windows' size, each is judged on its own window; else the strip's
    // whole rows are passed.
    const std::size_t plain = plain_differences(y0, y1, out);
    if (plain == 0 || r_ == 0) return;
    // A position judged on its own costs some 4 (2R + 1)^2 scalar steps, a
    // sample of whole rows some half a step.
    const std::size_t side = 2 * std::size_t{r_} + 1;
    if (plain * side * side * 8 < (y1 - y0) * width_) return judge_each(y0, y1, out);
    std::fill(out, out + (y1 - y0) * width_, 0);
    lo_ = y0 >= r_ ? y0 - r_ : 0;
    hi_ = std::min(height_, y1 + r_);
    const std::size_t span = 2 * std::size_t{r_};
    pad_.resize(width_ + span);
    rows_.resize((hi_ - lo_) * width_);
    line_.resize(width_);
    values_.resize(width_);
    if (r_ <= direct_most) {
      // Both extremes of a window at once, A's against E, then E's
      // against A: rows_ holds the minima along the rows, g_ the maxima.
      g_.resize(rows_.size());
      both_bounds(a_, e_, y0, y1, out);
      both_bounds(e_, a_, y0, y1, out);
      return;
    }
    const std::size_t tall = (y1 - y0 + span) * width_;
    g_.resize(std::max(tall, width_ + span));
    h_.resize(std::max(tall, width_ + span));
    bound<true>(a_, e_, y0, y1, out);
    bound<false>(a_, e_, y0, y1, out);
    bound<true>(e_, a_, y0, y1, out);
    bound<false>(e_, a_, y0, y1, out);
  }

 private:
  // Flags in out the positions of rows [y0, y1) where |E - A| > t, and
  // returns how many.
  std::size_t plain_differences(std::size_t y0, std::size_t y1, unsigned char* out) {
    const std::size_t w = width_;
    std::size_t count = 0;
    row_counts_.resize(y1 - y0);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint32_t row = differ_row(e_ + y * w, a_ + y * w, w, t_, out + (y - y0) * w);
      row_counts_[y - y0] = row;
      count += row;
    }
    return count;
  }

  // Judges each position flagged in out on its own window, clearing those
  // that pass.
  void judge_each(std::size_t y0, std::size_t y1, unsigned char* out) {
    const std::size_t w = width_, h = height_, r = r_;
    const unsigned t = t_;
    auto at = [](const S* image, std::size_t i) -> unsigned {
      if constexpr (std::is_same_v<S, wide_sample>)
        return value_of(image[i]);
      else
        return image[i];
    };
    for (std::size_t y = y0; y < y1; ++y) {
      if (row_counts_[y - y0] == 0) continue;
      unsigned char* o = out + (y - y0) * w;
      const std::size_t top = y >= r ? y - r : 0, bottom = std::min(h - 1, y + r);
      for (std::size_t x = 0; x < w;) {
        // Eight positions a step past those that pass.
        std::uint64_t word;
        while (x + 8 <= w && (std::memcpy(&word, o + x, 8), word == 0)) x += 8;
        if (x >= w) break;
        if (o[x] == 0) {
          ++x;
          continue;
        }
        // A run of flags: the range of each column its windows reach, down
        // the window's rows, once for the run; then each window's.
        const std::size_t x0 = x;
        while (x < w && o[x] != 0) ++x;
        const std::size_t left = x0 >= r ? x0 - r : 0, right = std::min(w - 1, x - 1 + r);
        columns_.resize(right - left + 1);
        for (std::size_t qx = left; qx <= right; ++qx) {
          column_range c{top_of<T>, 0, top_of<T>, 0};
          for (std::size_t qy = top; qy <= bottom; ++qy) {
            const unsigned ve = at(e_, qy * w + qx), va = at(a_, qy * w + qx);
            c.min_e = std::min(c.min_e, ve);
            c.max_e = std::max(c.max_e, ve);
            c.min_a = std::min(c.min_a, va);
            c.max_a = std::max(c.max_a, va);
          }
          columns_[qx - left] = c;
        }
        for (std::size_t p = x0; p < x; ++p) {
          unsigned min_e = top_of<T>, max_e = 0, min_a = top_of<T>, max_a = 0;
          const std::size_t from = p >= left + r ? p - r : left, to = std::min(right, p + r);
          for (std::size_t q = from; q <= to; ++q) {
            const column_range& c = columns_[q - left];
            min_e = std::min(min_e, c.min_e);
            max_e = std::max(max_e, c.max_e);
            min_a = std::min(min_a, c.min_a);
            max_a = std::max(max_a, c.max_a);
          }
          const unsigned ve = at(e_, y * w + p), va = at(a_, y * w + p);
          const bool passes =
              ve + t >= min_a && ve <= max_a + t && va + t >= min_e && va <= max_e + t;
          if (passes) o[p] = 0;
        }
      }
    }
  }

  // Flags in out where judged's sample lies beyond the window's range of
  // window_of, widened by t, for a radius of at most direct_most.
  void both_bounds(const S* window_of, const S* judged, std::size_t y0, std::size_t y1,
                   unsigned char* out) {
    const std::size_t w = width_;
    T* pad = pad_.data();
    for (std::size_t y = lo_; y < hi_; ++y) {
      load(window_of + y * w, w, pad + r_);
      std::fill(pad, pad + r_, pad[r_]);
      std::fill(pad + r_ + w, pad + w + 2 * r_, pad[r_ + w - 1]);
      T* lo = rows_.data() + (y - lo_) * w;
      T* hi = g_.data() + (y - lo_) * w;
      along_both(pad, w, r_, lo, hi);
    }
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t first = y >= r_ ? y - r_ : 0, last = std::min(hi_, y + r_ + 1);
      const T* lo[2 * direct_most + 1];
      const T* hi[2 * direct_most + 1];
      for (std::size_t q = first; q < last; ++q) {
        lo[q - first] = rows_.data() + (q - lo_) * w;
        hi[q - first] = g_.data() + (q - lo_) * w;
      }
      const T* v;
      if constexpr (std::is_same_v<T, S>) {
        v = judged + y * w;
      } else {
        load(judged + y * w, w, values_.data());
        v = values_.data();
      }
      unsigned char* o = out + (y - y0) * w;
      down_both(lo, hi, static_cast<unsigned>(last - first), v, w, t_, o);
    }
  }

  // Flags in out where judged's sample lies beyond the window's extreme
  // of window_of (below the minimum less t when low, above the maximum
  // plus t otherwise), for a radius above direct_most.
  template <bool low>
  void bound(const S* window_of, const S* judged, std::size_t y0, std::size_t y1,
             unsigned char* out) {
    along_rows<low>(window_of);
    const std::size_t w = width_;
    for (std::size_t y = y0; y < y1; ++y) {
      const T* extreme = down_columns<low>(y, y0, y1);
      load(judged + y * w, w, values_.data());
      const T* v = values_.data();
      unsigned char* o = out + (y - y0) * w;
      const T t = t_, room = static_cast<T>(top_of<T> - t_);
      if constexpr (low) {
        // v + t < min, with v + t at most the top: past it, nothing is below.
        for (std::size_t x = 0; x < w; ++x)
          o[x] |= static_cast<T>(std::min(v[x], room) + t) < extreme[x] ? 0xff : 0;
      } else {
        for (std::size_t x = 0; x < w; ++x)
          o[x] |= v[x] > static_cast<T>(std::min(extreme[x], room) + t) ? 0xff : 0;
      }
    }
  }

  // rows_ = the extremes along each row lo_ .. hi_ of image.
  template <bool low>
  void along_rows(const S* image) {
    const std::size_t w = width_, span = 2 * std::size_t{r_};
    T* pad = pad_.data();
    std::fill(pad, pad + r_, neutral<low, T>);
    std::fill(pad + r_ + w, pad + w + span, neutral<low, T>);
    for (std::size_t y = lo_; y < hi_; ++y) {
      load(image + y * w, w, pad + r_);
      row_extremes<low>(pad, w, r_, rows_.data() + (y - lo_) * w, g_.data(), h_.data());
    }
  }

  // The extremes of the window around each position of row y, down the
  // columns of rows_: a row of van Herk's blocks over the strip (made at
  // its first row).
  template <bool low>
  const T* down_columns(std::size_t y, std::size_t y0, std::size_t y1) {
    const std::size_t w = width_;
    if (y == y0) column_blocks<low>(y0, y1);
    // Row i of the blocks stands for image row y0 - r + i.
    const std::size_t i = y - y0, span = 2 * std::size_t{r_};
    const T* h = h_.data() + i * w;
    const T* g = g_.data() + (i + span) * w;
    T* line = line_.data();
    for (std::size_t x = 0; x < w; ++x) line[x] = pick<low>(h[x], g[x]);
    return line;
  }

  // Van Herk's prefix (g) and suffix (h) extremes of each block of 2R + 1
  // rows, over image rows y0 - R to y1 - 1 + R, those outside the image
  // neutral: row i of each stands for image row y0 - R + i.
  template <bool low>
  void column_blocks(std::size_t y0, std::size_t y1) {
    const std::size_t w = width_, span = 2 * std::size_t{r_}, block = span + 1;
    const std::size_t n = y1 - y0 + span;
    auto source = [&](std::size_t i) -> const T* {
      if (y0 + i < r_ || y0 + i - r_ >= height_) return nullptr;
      return rows_.data() + (y0 + i - r_ - lo_) * w;
    };
    // A block's first row: from, or neutral.
    auto begin = [&](T* to, const T* from) {
      if (from == nullptr)
        std::fill(to, to + w, neutral<low, T>);
      else
        std::copy(from, from + w, to);
    };
    // The next: the extreme of the one before and from (neutral or not).
    auto join = [&](T* to, const T* before, const T* from) {
      if (from == nullptr)
        std::copy(before, before + w, to);
      else
        for (std::size_t x = 0; x < w; ++x) to[x] = pick<low>(before[x], from[x]);
    };
    for (std::size_t start = 0; start < n; start += block) {
      const std::size_t end = std::min(n, start + block);
      begin(g_.data() + start * w, source(start));
      for (std::size_t i = start + 1; i < end; ++i)
        join(g_.data() + i * w, g_.data() + (i - 1) * w, source(i));
      begin(h_.data() + (end - 1) * w, source(end - 1));
      for (std::size_t i = end - 1; i > start; --i)
        join(h_.data() + (i - 1) * w, h_.data() + i * w, source(i - 1));
    }
  }

  const S* e_;
  const S* a_;
  std::size_t width_, height_;
  unsigned r_;
  T t_;
  std::vector<T>& pad_;
  std::vector<T>& rows_;
  std::vector<T>& g_;
  std::vector<T>& h_;
  std::vector<T>& line_;
  std::vector<T>& values_;
  std::size_t lo_ = 0, hi_ = 0;
  std::vector<std::uint32_t>& row_counts_;  // the plain differences of each row of the strip
  // The ranges of the columns a run of flags' windows reach.
  struct column_range {
    unsigned min_e, max_e, min_a, max_a;
  };
  std::vector<column_range> columns_;
};

template <typename S>
unsigned value(S s) {
  if constexpr (std::is_same_v<S, wide_sample>)
    return value_of(s);
  else
    return s;
}

template <typename S>
void plain(const S* e, const S* a, std::size_t width, std::size_t height, unsigned radius,
           unsigned tolerance, std::size_t y0, std::size_t y1, unsigned char* out) {
  const std::int64_t r = radius, w = static_cast<std::int64_t>(width),
                     h = static_cast<std::int64_t>(height);
  const std::int64_t t = tolerance;
  for (std::int64_t y = static_cast<std::int64_t>(y0); y < static_cast<std::int64_t>(y1); ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      std::int64_t min_e = 1 << 30, max_e = -1, min_a = 1 << 30, max_a = -1;
      for (std::int64_t qy = std::max<std::int64_t>(0, y - r); qy <= std::min(h - 1, y + r); ++qy)
        for (std::int64_t qx = std::max<std::int64_t>(0, x - r); qx <= std::min(w - 1, x + r);
             ++qx) {
          const std::int64_t ve = value(e[qy * w + qx]), va = value(a[qy * w + qx]);
          min_e = std::min(min_e, ve);
          max_e = std::max(max_e, ve);
          min_a = std::min(min_a, va);
          max_a = std::max(max_a, va);
        }
      const std::int64_t ve = value(e[y * w + x]), va = value(a[y * w + x]);
      const bool passes = min_a - t <= ve && ve <= max_a + t && min_e - t <= va && va <= max_e + t;
      out[static_cast<std::size_t>(y) * width - y0 * width + static_cast<std::size_t>(x)] =
          passes ? 0 : 0xff;
    }
  }
}

}  // namespace

std::size_t window_strip_rows(std::size_t width, unsigned radius) {
  // Some 2^18 samples of each of the strip's rows' buffers, at least four
  // times the window's height.
  const std::size_t by_width = (std::size_t{1} << 18) / std::max<std::size_t>(width, 1);
  return std::max<std::size_t>({std::min<std::size_t>(by_width, 256), 8 * std::size_t{radius}, 8});
}

void window_differ(const unsigned char* e, const unsigned char* a, std::size_t width,
                   std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                   std::size_t y1, unsigned char* out, window_room& room) {
  strip_pass<std::uint8_t, unsigned char>(e, a, width, height, radius, tolerance, room)
      .run(y0, y1, out);
}

void window_differ(const wide_sample* e, const wide_sample* a, std::size_t width,
                   std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                   std::size_t y1, unsigned char* out, window_room& room) {
  strip_pass<std::uint16_t, wide_sample>(e, a, width, height, radius, tolerance, room)
      .run(y0, y1, out);
}

void window_differ_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                         std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                         std::size_t y1, unsigned char* out) {
  plain(e, a, width, height, radius, tolerance, y0, y1, out);
}

void window_differ_plain(const wide_sample* e, const wide_sample* a, std::size_t width,
                         std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                         std::size_t y1, unsigned char* out) {
  plain(e, a, width, height, radius, tolerance, y0, y1, out);
}
