// The 8-connected clusters of an image's differing samples, labelled on
// the runs of differing samples alone (never on the samples that agree):
// each band of rows on its own, row by row with a union-find of its runs,
// then the bands' borders joined. Each cluster's size, bounds and first
// sample in row order; the clusters in the row order of their first
// samples. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A cluster of differing samples: how many, the smallest rectangle that
// holds them (inclusive), and the first of them in row order.
struct cluster {
  std::size_t samples = 0;
  std::size_t left = 0, top = 0, right = 0, bottom = 0;
  std::size_t first_x = 0, first_y = 0;

  friend bool operator==(const cluster& x, const cluster& y) {
    return x.samples == y.samples && x.left == y.left && x.top == y.top && x.right == y.right &&
           x.bottom == y.bottom && x.first_x == y.first_x && x.first_y == y.first_y;
  }
};

// A run of differing samples in a row: x0 to x1 - 1.
struct sample_run {
  std::uint32_t x0 = 0, x1 = 0;
};

// The runs of one band of consecutive rows, labelled as rows are added.
class cluster_band {
 public:
  // A band of rows of width samples (below 2^32), its first row top.
  cluster_band(std::size_t width, std::size_t top);

  // Adds the band's next row: width flags, not 0 where a sample differs.
  void add_row(const unsigned char* flags);
  // Ends the band: each run's cluster within the band, the band's clusters
  // numbered in the row order of their first samples.
  void finish();

  std::size_t top() const { return top_; }
  std::size_t rows() const { return row_start_.size() - 1; }
  std::size_t differing() const { return differing_; }
  // The runs of the band's row i (0 for its top), and after finish each
  // run's cluster in the band.
  std::size_t row_begin(std::size_t i) const { return row_start_[i]; }
  std::size_t row_end(std::size_t i) const { return row_start_[i + 1]; }
  const std::vector<sample_run>& runs() const { return runs_; }
  const std::vector<std::uint32_t>& labels() const { return label_; }
  const std::vector<cluster>& clusters() const { return clusters_; }

 private:
  std::uint32_t root(std::uint32_t run);
  void unite(std::uint32_t x, std::uint32_t y);

  std::size_t width_, top_;
  std::size_t differing_ = 0;
  std::vector<sample_run> runs_;
  std::vector<std::size_t> row_start_{0};
  // Each run's parent until finish (the smaller run of two is the root,
  // so that a root is its cluster's first run), then its cluster.
  std::vector<std::uint32_t> label_;
  std::vector<cluster> clusters_;
};

// The clusters of bands that follow one another down an image, top first
// (each finished), joined across their borders: every cluster once, in the
// row order of its first sample; cluster_of[b][k] is the cluster that band
// b's cluster k belongs to.
struct joined_clusters {
  std::vector<cluster> clusters;
  std::vector<std::vector<std::uint32_t>> cluster_of;
};
joined_clusters join_bands(const std::vector<cluster_band>& bands);

// Every cluster of width x height flags (not 0 where a sample differs),
// found by a flood from each first sample in row order: the plain twin of
// the bands and their join. labels, when given, gets each sample's cluster
// plus one (0 where none).
std::vector<cluster> label_clusters_plain(const unsigned char* flags, std::size_t width,
                                          std::size_t height,
                                          std::vector<std::uint32_t>* labels = nullptr);

// The most regions a result lists; the clusters past them are counted
// all the same.
constexpr std::size_t most_regions = 1000;

// What the clusters of at least min_samples samples (those that count)
// come to: their samples, how many differing samples were left out in
// smaller ones, how many clusters count, the bounds and the first sample
// of the samples that count (when any does), and the first most of the
// clusters that count, in the row order of their first samples.
struct counted_clusters {
  std::size_t counted = 0, isolated = 0, clusters = 0;
  bool any = false;
  std::size_t left = 0, top = 0, right = 0, bottom = 0, first_x = 0, first_y = 0;
  std::vector<cluster> regions;
};
counted_clusters count_clusters(const std::vector<cluster>& clusters, std::size_t min_samples,
                                std::size_t most = most_regions);

// The runs of the samples that count, row by row: row y's are runs[row_start[y]]
// to runs[row_start[y + 1]] (row_start empty when none counts).
struct counted_runs {
  std::vector<std::size_t> row_start;
  std::vector<sample_run> runs;
};
// Of bands that cover the image's height rows in turn, joined.
counted_runs runs_that_count(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t min_samples, std::size_t height);
