#include "clusters.h"

#include <algorithm>
#include <cstring>

cluster_band::cluster_band(std::size_t width, std::size_t top) : width_(width), top_(top) {}

std::uint32_t cluster_band::root(std::uint32_t run) {
  while (label_[run] != run) {
    label_[run] = label_[label_[run]];
    run = label_[run];
  }
  return run;
}

void cluster_band::unite(std::uint32_t x, std::uint32_t y) {
  x = root(x);
  y = root(y);
  if (x < y)
    label_[y] = x;
  else if (y < x)
    label_[x] = y;
}

void cluster_band::add_row(const unsigned char* flags) {
  const std::size_t above = row_start_.size() >= 2 ? row_start_[row_start_.size() - 2] : 0;
  const std::size_t begin = runs_.size();
  const std::size_t w = width_;
  std::size_t x = 0;
  while (x < w) {
    // Eight flags a step over the samples that agree, and over those that
    // differ.
    std::uint64_t word;
    while (x + 8 <= w && (std::memcpy(&word, flags + x, 8), word == 0)) x += 8;
    while (x < w && flags[x] == 0) ++x;
    if (x == w) break;
    const std::size_t start = x;
    while (x + 8 <= w && (std::memcpy(&word, flags + x, 8), word == ~std::uint64_t{0})) x += 8;
    while (x < w && flags[x] != 0) ++x;
    runs_.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(x)});
    label_.push_back(static_cast<std::uint32_t>(runs_.size() - 1));
    differing_ += x - start;
  }
  // Each new run joined to the runs of the row above it touches, corners
  // included.
  std::size_t i = above;
  for (std::size_t j = begin; j < runs_.size(); ++j) {
    while (i < begin && runs_[i].x1 < runs_[j].x0) ++i;
    for (std::size_t k = i; k < begin && runs_[k].x0 <= runs_[j].x1; ++k)
      unite(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(j));
  }
  row_start_.push_back(runs_.size());
}

void cluster_band::finish() {
  // A run's parent comes before it: in turn, each points at its root.
  for (std::size_t i = 0; i < label_.size(); ++i) label_[i] = label_[label_[i]];
  std::vector<std::uint32_t> number(label_.size());
  for (std::size_t row = 0; row + 1 < row_start_.size(); ++row) {
    const std::size_t y = top_ + row;
    for (std::size_t i = row_start_[row]; i < row_start_[row + 1]; ++i) {
      const sample_run run = runs_[i];
      const std::uint32_t r = label_[i];
      if (r == i) {
        number[i] = static_cast<std::uint32_t>(clusters_.size());
        cluster c;
        c.left = run.x0;
        c.right = run.x1 - 1;
        c.top = c.bottom = c.first_y = y;
        c.first_x = run.x0;
        clusters_.push_back(c);
      }
      cluster& c = clusters_[number[r]];
      c.samples += run.x1 - run.x0;
      c.left = std::min<std::size_t>(c.left, run.x0);
      c.right = std::max<std::size_t>(c.right, run.x1 - 1);
      c.bottom = y;
      number[i] = number[r];
    }
  }
  label_ = std::move(number);
}

joined_clusters join_bands(const std::vector<cluster_band>& bands) {
  std::vector<std::size_t> offset(bands.size() + 1, 0);
  for (std::size_t b = 0; b < bands.size(); ++b)
    offset[b + 1] = offset[b] + bands[b].clusters().size();
  // The bands' clusters, numbered in turn, each pointing at the first of
  // those it is joined with.
  std::vector<std::size_t> parent(offset.back());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&parent](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // Each band's last row against the next band's first, bands of no rows
  // passed over.
  for (std::size_t b = 0, next = 1; next < bands.size(); ++next) {
    if (bands[next].rows() == 0) continue;
    const cluster_band &upper = bands[b], &lower = bands[next];
    const std::size_t lower_offset = offset[next];
    const std::size_t upper_offset = offset[b];
    b = next;
    if (upper.rows() == 0 || upper.top() + upper.rows() != lower.top()) continue;
    const std::size_t a0 = upper.row_begin(upper.rows() - 1), a1 = upper.row_end(upper.rows() - 1);
    const std::size_t b0 = lower.row_begin(0), b1 = lower.row_end(0);
    std::size_t i = a0;
    for (std::size_t j = b0; j < b1; ++j) {
      const sample_run below = lower.runs()[j];
      while (i < a1 && upper.runs()[i].x1 < below.x0) ++i;
      for (std::size_t k = i; k < a1 && upper.runs()[k].x0 <= below.x1; ++k) {
        const std::size_t x = root(upper_offset + upper.labels()[k]);
        const std::size_t y = root(lower_offset + lower.labels()[j]);
        if (x < y)
          parent[y] = x;
        else if (y < x)
          parent[x] = y;
      }
    }
  }
  joined_clusters out;
  out.cluster_of.resize(bands.size());
  std::vector<std::uint32_t> number(parent.size());
  for (std::size_t b = 0; b < bands.size(); ++b) {
    out.cluster_of[b].resize(bands[b].clusters().size());
    for (std::size_t k = 0; k < bands[b].clusters().size(); ++k) {
      const std::size_t g = offset[b] + k;
      parent[g] = parent[parent[g]];
      const cluster& part = bands[b].clusters()[k];
      if (parent[g] == g) {
        number[g] = static_cast<std::uint32_t>(out.clusters.size());
        out.clusters.push_back(part);
      } else {
        number[g] = number[parent[g]];
        cluster& c = out.clusters[number[g]];
        c.samples += part.samples;
        c.left = std::min(c.left, part.left);
        c.right = std::max(c.right, part.right);
        c.bottom = std::max(c.bottom, part.bottom);
      }
      out.cluster_of[b][k] = number[g];
    }
  }
  return out;
}

counted_clusters count_clusters(const std::vector<cluster>& clusters, std::size_t min_samples,
                                std::size_t most) {
  counted_clusters out;
  for (const cluster& c : clusters) {
    if (c.samples < min_samples) {
      out.isolated += c.samples;
      continue;
    }
    out.counted += c.samples;
    ++out.clusters;
    if (out.regions.size() < most) out.regions.push_back(c);
    if (!out.any) {
      out.any = true;
      out.left = c.left;
      out.right = c.right;
      out.top = c.top;
      out.bottom = c.bottom;
      out.first_x = c.first_x;
      out.first_y = c.first_y;
    }
    out.left = std::min(out.left, c.left);
    out.right = std::max(out.right, c.right);
    out.top = std::min(out.top, c.top);
    out.bottom = std::max(out.bottom, c.bottom);
  }
  return out;
}

counted_runs runs_that_count(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t min_samples, std::size_t height) {
  counted_runs out;
  out.row_start.assign(height + 1, 0);
  std::size_t y = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const cluster_band& band = bands[b];
    for (std::size_t row = 0; row < band.rows(); ++row) {
      for (; y <= band.top() + row && y <= height; ++y) out.row_start[y] = out.runs.size();
      for (std::size_t i = band.row_begin(row); i < band.row_end(row); ++i)
        if (joined.clusters[joined.cluster_of[b][band.labels()[i]]].samples >= min_samples)
          out.runs.push_back(band.runs()[i]);
    }
  }
  for (; y <= height; ++y) out.row_start[y] = out.runs.size();
  return out;
}

std::vector<cluster> label_clusters_plain(const unsigned char* flags, std::size_t width,
                                          std::size_t height, std::vector<std::uint32_t>* labels) {
  std::vector<std::uint32_t> own;
  std::vector<std::uint32_t>& label = labels != nullptr ? *labels : own;
  label.assign(width * height, 0);
  std::vector<cluster> out;
  std::vector<std::size_t> flood;
  for (std::size_t p = 0; p < width * height; ++p) {
    if (flags[p] == 0 || label[p] != 0) continue;
    const std::uint32_t number = static_cast<std::uint32_t>(out.size() + 1);
    cluster c;
    c.first_x = c.left = c.right = p % width;
    c.first_y = c.top = c.bottom = p / width;
    label[p] = number;
    flood.assign(1, p);
    while (!flood.empty()) {
      const std::size_t q = flood.back();
      flood.pop_back();
      const std::size_t x = q % width, y = q / width;
      ++c.samples;
      c.left = std::min(c.left, x);
      c.right = std::max(c.right, x);
      c.top = std::min(c.top, y);
      c.bottom = std::max(c.bottom, y);
      for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= y + 1 && ny < height; ++ny)
        for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= x + 1 && nx < width; ++nx) {
          const std::size_t n = ny * width + nx;
          if (flags[n] != 0 && label[n] == 0) {
            label[n] = number;
            flood.push_back(n);
          }
        }
    }
    out.push_back(c);
  }
  return out;
}
