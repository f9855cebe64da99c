/*
 * Cuts the image into bands of rows and, a thread to a band where threads can be had, flags the
 * samples that fail the window test and gathers them into clusters. Clusters that cross a border
 * are then joined, which needs every band finished, and only after that can their sizes be held
 * against min_cluster. The counts of the bands are summed into one result. Each task writes only
 * its own band or part, so no locks are needed.
 */
#include "sift.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "keep.h"
#include "local_means.h"
#include "window.h"

namespace {

// The clusters of rows [y0, y1): their window test, strip by strip, refined
// by the contrast and the local means, the positions not judged (masked or
// ignored) taken out.
template <typename sample>
void sift_rows(const gray_image& expected, const gray_image& actual, const gray_image* mask,
               const std::vector<rectangle>& ignore, const compare_settings& settings,
               std::size_t y0, std::size_t y1, cluster_band& band) {
  const auto w = static_cast<std::size_t>(expected.header.width);
  const auto h = static_cast<std::size_t>(expected.header.height);
  // No more rows than the band has, so a short band does not allocate flags it would never fill.
  const std::size_t strip = std::min(window_strip_rows(w, settings.radius), y1 - y0);
  std::vector<unsigned char> flags(strip * w), keep(w);
  band.reserve(y1 - y0);
  window_room room;
  local_means_room means;
  const bool selective = mask != nullptr || !ignore.empty();
  const unsigned tolerance = settings.tolerance_for(expected.header.maxval);
  const sample* e = samples_of(expected, sample{});
  const sample* a = samples_of(actual, sample{});
  for (std::size_t y = y0; y < y1; y += strip) {
    const std::size_t end = std::min(y1, y + strip);
    window_differ(e, a, w, h, settings.radius, tolerance, y, end, flags.data(), room);
    // Works on the flags just made and on the row differences in the room given to the window
    // test, so it must follow that test for the same strip.
    local_means_refine(e, a, w, h, settings.radius, tolerance, settings.contrast,
                       settings.mean_radius, y, end, flags.data(), means, refine_way::chosen,
                       room.row_differences.data());
    for (std::size_t row = y; row < end; ++row) {
      unsigned char* f = flags.data() + (row - y) * w;
      // The tests above see the whole images and know nothing of mask or ignore. A position not
      // judged is cleared here, before its row reaches the band, or it would join clusters and be
      // counted.
      if (selective &&
          fill_keep(mask, ignore, static_cast<std::int64_t>(w), static_cast<std::int64_t>(row), 0,
                    static_cast<std::int64_t>(w), keep.data()))
        for (std::size_t x = 0; x < w; ++x) f[x] &= keep[x];
      band.add_row(f);
    }
  }
  band.finish();
}

}  // namespace

void sift_samples(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                  const std::vector<rectangle>& ignore, const compare_settings& settings,
                  unsigned threads, bool runs, compare_result& result) {
  const auto w = static_cast<std::size_t>(expected.header.width);
  const auto height = static_cast<std::size_t>(expected.header.height);
  // At least one band, even for 0 threads, and never more than there are rows, so that no band is
  // empty.
  const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(threads, height));
  std::vector<cluster_band> bands;
  // The first row given here must match y0 in the task below: 10 rows in 3 bands begin at 0, 3 and
  // 6, the last taking 4 rows.
  for (std::size_t b = 0; b < count; ++b) bands.emplace_back(w, height * b / count, runs);
  // Each band's clusters, then, once their borders are joined, what each
  // band's come to.
  auto in_bands = [count](const auto& task) {
    std::vector<std::thread> helpers;
    // Band 0 is kept for the calling thread, so helpers begin at 1.
    std::size_t started = 1;
    for (; started < count; ++started) {
      try {
        helpers.emplace_back(task, started);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one does the rest
      }
    }
    task(0);
    // The bands that got no thread: of 4, if the start for band 2 fails, this thread does 0, 2 and
    // 3 while a helper does 1.
    for (std::size_t b = started; b < count; ++b) task(b);
    // The tasks refer to locals of the caller, so none may still run when this returns.
    for (std::thread& t : helpers) t.join();
  };
  in_bands([&](std::size_t b) {
    const std::size_t y0 = height * b / count, y1 = height * (b + 1) / count;
    if (expected.wide())
      sift_rows<wide_sample>(expected, actual, mask, ignore, settings, y0, y1, bands[b]);
    else
      sift_rows<unsigned char>(expected, actual, mask, ignore, settings, y0, y1, bands[b]);
  });
  const joined_clusters joined = join_bands(bands);
  const std::size_t most = settings.regions ? most_regions : 0;
  std::vector<counted_clusters> parts(count);
  auto count_part = [&](std::size_t b) {
    parts[b] = count_band(bands, joined, b, settings.min_cluster, most);
  };
  // Few clusters are counted here, sooner than threads would start.
  std::size_t clusters = 0;
  // A sum over the bands before joining, so a cluster that crosses a border counts more than once;
  // it only chooses how to count, not what.
  for (const cluster_band& band : bands) clusters += band.clusters().size();
  if (clusters < (std::size_t{1} << 16))
    for (std::size_t b = 0; b < count; ++b) count_part(b);
  else
    in_bands(count_part);
  counted_clusters c;
  for (const counted_clusters& part : parts) add_counts(c, part, most);
  result.differing = c.counted;
  result.isolated = c.isolated;
  // With nothing counted there are no bounds to copy, and all are set to 0.
  if (c.any) {
    result.left = static_cast<std::int64_t>(c.left);
    result.right = static_cast<std::int64_t>(c.right);
    result.top = static_cast<std::int64_t>(c.top);
    result.bottom = static_cast<std::int64_t>(c.bottom);
    result.first_x = static_cast<std::int64_t>(c.first_x);
    result.first_y = static_cast<std::int64_t>(c.first_y);
  } else {
    result.left = result.right = result.top = result.bottom = result.first_x = result.first_y = 0;
  }
  // Cleared first, so a result used again keeps nothing of an earlier pair. With a window alone,
  // min_cluster at 1 and no regions, both stay empty.
  result.clusters.reset();
  result.regions.reset();
  if (settings.min_cluster > 1 || settings.regions) result.clusters = c.clusters;
  if (settings.regions) result.regions = c.regions;
  if (runs)
    result.counted = std::make_shared<const counted_runs>(
        runs_that_count(bands, joined, settings.min_cluster, height));
}
