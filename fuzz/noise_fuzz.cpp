// Holds the window test and its refinement by the contrast and the local
// means (at each vector level this processor runs), and the clusters to
// their plain twins on images from the input:
// its first bytes the width, the height, the radius, the tolerance, the
// width of a sample and where the strips and the bands are cut (and, in
// those bytes' high parts, the contrast and the mean radius); the rest the
// samples of both images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clusters.h"
#include "local_means.h"
#include "simd.h"
#include "window.h"

namespace {

template <typename sample>
void check(const sample* e, const sample* a, std::size_t w, std::size_t h, unsigned radius,
           unsigned tolerance, std::size_t strip, std::size_t band_rows, unsigned contrast,
           unsigned mean_radius) {
  std::vector<unsigned char> plain(w * h), fast(w * h);
  window_differ_plain(e, a, w, h, radius, tolerance, 0, h, plain.data());
  // The vector passes at each level this processor runs.
  for (const simd_level level : simd_levels) {
    if (!use_simd(level)) continue;
    window_room room;
    for (std::size_t y = 0; y < h; y += strip)
      window_differ(e, a, w, h, radius, tolerance, y, std::min(h, y + strip), fast.data() + y * w,
                    room);
    if (fast != plain) std::abort();
  }
  if (radius <= 3) {  // the plain twin's sums cost (2R+1)^2 (2M+1)^2 a position
    std::vector<unsigned char> means_plain(w * h);
    local_means_differ_plain(e, a, w, h, radius, tolerance, contrast, mean_radius, 0, h,
                             means_plain.data());
    local_means_room means;
    for (const simd_level level : simd_levels) {
      if (!use_simd(level)) continue;
      for (const refine_way way : {refine_way::chosen, refine_way::each, refine_way::rows}) {
        std::vector<unsigned char> refined = plain;
        for (std::size_t y = 0; y < h; y += strip)
          local_means_refine(e, a, w, h, radius, tolerance, contrast, mean_radius, y,
                             std::min(h, y + strip), refined.data() + y * w, means, way);
        if (refined != means_plain) std::abort();
      }
    }
  }
  std::vector<std::uint32_t> labels;
  const std::vector<cluster> flood = label_clusters_plain(plain.data(), w, h, &labels);
  std::vector<cluster_band> bands;
  for (std::size_t top = 0; top < h; top += band_rows) {
    cluster_band band(w, top, true);
    for (std::size_t y = top; y < std::min(h, top + band_rows); ++y)
      band.add_row(plain.data() + y * w);
    band.finish();
    bands.push_back(std::move(band));
  }
  const joined_clusters joined = join_bands(bands);
  if (!(every_cluster(bands, joined) == flood)) std::abort();
  const std::size_t least = 1 + strip % 5;
  const counted_runs runs = runs_that_count(bands, joined, least, h);
  std::vector<unsigned char> counted(w * h, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t i = runs.row_start[y]; i < runs.row_start[y + 1]; ++i)
      for (std::uint32_t x = runs.runs[i].x0; x < runs.runs[i].x1; ++x) counted[y * w + x] = 1;
  for (std::size_t p = 0; p < w * h; ++p)
    if ((counted[p] != 0) != (labels[p] != 0 && flood[labels[p] - 1].samples >= least))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::size_t w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  const unsigned radius = data[2] % (most_window_radius + 1);
  const bool wide = data[3] & 1;
  const unsigned tolerance = wide ? data[4] * 97u : data[4] % 64;
  const std::size_t strip = 1 + data[5] % 70, band_rows = 1 + data[6] % 70;
  const unsigned contrast = data[6] / 70 * 33, mean_radius = data[5] / 70 % 4;
  data += 7;
  size -= 7;
  const std::size_t bytes = w * h * (wide ? 2 : 1);
  if (size < 2 * bytes) return 0;
  if (wide) {
    std::vector<wide_sample> e(w * h), a(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
      e[i] = {data[2 * i], data[2 * i + 1]};
      a[i] = {data[bytes + 2 * i], data[bytes + 2 * i + 1]};
    }
    check(e.data(), a.data(), w, h, radius, tolerance, strip, band_rows, contrast, mean_radius);
  } else {
    check(data, data + bytes, w, h, radius, tolerance, strip, band_rows, contrast, mean_radius);
  }
  return 0;
}
