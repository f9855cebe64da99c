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
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t first_x = 0, first_y = 0;

  friend bool operator==(const cluster& x, const cluster& y) {
    return x.samples == y.samples && x.left == y.left && x.top == y.top && x.right == y.right &&
           x.bottom == y.bottom && x.first_x == y.first_x && x.first_y == y.first_y;
  }
};

// A run of differing samples in a row: x0 to x1 - 1.
struct sample_run {
  std::uint32_t x0 = 0, x1 = 0;
};

// The clusters of one band of consecutive rows, labelled as rows are
// added: each row's runs against the row above's alone, with a union-find
// of the clusters begun so far that adds up their figures as it joins
// them, so that nothing is kept of the rows between the first and the
// last (unless asked to keep every run, for the samples that count).
class cluster_band {
 public:
  // A band of rows of width samples (below 2^32), its first row top
  // (below 2^32); keep_runs: keep every row's runs with their clusters.
  cluster_band(std::size_t width, std::size_t top, bool keep_runs = false);

  // Makes room for the clusters of rows rows at once, up to 2^16 of them
  // (address space only, touched as it is used), so that few are moved as
  // they grow.
  void reserve(std::size_t rows);
  // Adds the band's next row: width flags, not 0 where a sample differs.
  void add_row(const unsigned char* flags);
  // Ends the band: its clusters numbered in the row order of their first
  // samples, and the runs kept labelled with them.
  void finish();

  std::size_t top() const { return top_; }
  std::size_t rows() const { return rows_; }
  std::size_t differing() const { return differing_; }
  const std::vector<cluster>& clusters() const { return clusters_; }
  // The runs of the band's first and last rows, and after finish their
  // clusters in the band: where the bands are joined.
  const std::vector<sample_run>& first_runs() const { return first_; }
  const std::vector<std::uint32_t>& first_labels() const { return first_label_; }
  const std::vector<sample_run>& last_runs() const { return above_; }
  const std::vector<std::uint32_t>& last_labels() const { return above_label_; }
  // With keep_runs, the runs of row i (0 for the top), and after finish
  // each run's cluster in the band.
  std::size_t row_begin(std::size_t i) const { return row_start_[i]; }
  std::size_t row_end(std::size_t i) const { return row_start_[i + 1]; }
  const std::vector<sample_run>& runs() const { return runs_; }
  const std::vector<std::uint32_t>& labels() const { return run_label_; }

 private:
  std::uint32_t root(std::uint32_t node);
  std::uint32_t unite(std::uint32_t x, std::uint32_t y);

  std::size_t width_, top_;
  bool keep_runs_;
  std::size_t rows_ = 0, differing_ = 0;
  // The clusters begun, each at a run that touched none above it, in the
  // row order of their first samples: the earlier of two joined is the
  // root, which holds their figures.
  std::vector<std::uint32_t> parent_;
  std::vector<cluster> nodes_;
  // The runs of the row above and of this one, with their nodes (then
  // clusters); the first row's.
  std::vector<sample_run> above_, here_, first_;
  std::vector<std::uint32_t> above_label_, here_label_, first_label_;
  std::vector<sample_run> runs_;
  std::vector<std::uint32_t> run_label_;
  std::vector<std::size_t> row_start_{0};
  std::vector<cluster> clusters_;
};

// Bands that follow one another down an image, top first (each
// finished), joined across their borders: only the clusters that touch a
// border take part, each numbered in turn (band by band, in the bands'
// order) and pointing at the first of those it is joined with, which holds
// the figures of the whole.
struct joined_clusters {
  static constexpr std::uint32_t inside = UINT32_MAX;  // touches no border
  // [band]: its clusters on its first and last rows, in order, numbered
  // from first[band] on.
  std::vector<std::vector<std::uint32_t>> border;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> root;  // [number]: the first it is joined with
  std::vector<cluster> whole;       // [number of a root]: the whole's figures

  // The number of band b's cluster k, or inside.
  std::uint32_t number(std::size_t b, std::uint32_t k) const;
};
joined_clusters join_bands(const std::vector<cluster_band>& bands);

// The whole cluster that band b's cluster k is part of; stands: whether k
// is its first part (each whole cluster has one, in the row order of their
// first samples band by band).
const cluster& whole_cluster(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t b, std::size_t k, bool& stands);

// Every whole cluster of the bands, in the row order of its first sample.
std::vector<cluster> every_cluster(const std::vector<cluster_band>& bands,
                                   const joined_clusters& joined);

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
// The same of the whole clusters that stand in band b of joined bands
// (see whole_cluster); and what the bands below one come to, added to
// what it and those above it come to.
counted_clusters count_band(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                            std::size_t b, std::size_t min_samples,
                            std::size_t most = most_regions);
void add_counts(counted_clusters& above, const counted_clusters& below,
                std::size_t most = most_regions);
// The same of the whole clusters of joined bands, without a list of them.
counted_clusters count_clusters(const std::vector<cluster_band>& bands,
                                const joined_clusters& joined, std::size_t min_samples,
                                std::size_t most = most_regions);

// The runs of the samples that count, row by row: row y's are runs[row_start[y]]
// to runs[row_start[y + 1]] (row_start empty when none counts).
struct counted_runs {
  std::vector<std::size_t> row_start;
  std::vector<sample_run> runs;
};
// Of bands that cover the image's height rows in turn, each keeping its
// runs, joined.
counted_runs runs_that_count(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t min_samples, std::size_t height);
