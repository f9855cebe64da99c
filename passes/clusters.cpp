#include "clusters.h"

#include <algorithm>
#include <cstring>

cluster_band::cluster_band(std::size_t width, std::size_t top, bool keep_runs)
    : width_(width), top_(top), keep_runs_(keep_runs) {}

std::uint32_t cluster_band::root(std::uint32_t node) {
  while (parent_[node] != node) {
    parent_[node] = parent_[parent_[node]];
    node = parent_[node];
  }
  return node;
}

// Joins the clusters of two roots into the earlier, which takes the
// later's figures; returns it.
std::uint32_t cluster_band::unite(std::uint32_t x, std::uint32_t y) {
  if (x == y) return x;
  if (y < x) std::swap(x, y);
  parent_[y] = x;
  cluster& into = nodes_[x];
  const cluster& from = nodes_[y];
  into.samples += from.samples;
  into.left = std::min(into.left, from.left);
  into.right = std::max(into.right, from.right);
  into.bottom = std::max(into.bottom, from.bottom);
  return x;
}

namespace {

// Bit i set where flags[i] is not 0, for n <= 64 flags.
std::uint64_t flag_bits(const unsigned char* flags, std::size_t n) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f, high = 0x8080808080808080;
  constexpr std::uint64_t gather = 0x0102040810204080;  // each byte's high bit to the top byte
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, flags + i, 8);
    // The high bit of each byte set where the byte is not 0.
    const std::uint64_t set = (((word & low7) + low7) | word) & high;
    bits |= ((set >> 7) * gather >> 56) << i;
  }
  for (; i < n; ++i) bits |= std::uint64_t{flags[i] != 0} << i;
  return bits;
}

// Whether all of 64 flags are 0.
bool none_set(const unsigned char* flags) {
  std::uint64_t words[8];
  std::memcpy(words, flags, 64);
  return (words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) ==
         0;
}

unsigned lowest(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits));
}

}  // namespace

void cluster_band::reserve(std::size_t rows) {
  // No more clusters begin in a row than every other sample, but room for
  // that many is 22 bytes a sample of address space, which a limit on it
  // refuses for an image whose differences are few: past a bound, the
  // lists grow as clusters come.
  constexpr std::size_t most_reserved = std::size_t{1} << 16;
  const std::size_t room = std::min(rows * ((width_ + 1) / 2), most_reserved);
  nodes_.reserve(room);
  parent_.reserve(room);
}

void cluster_band::add_row(const unsigned char* flags) {
  const std::size_t w = width_;
  const auto y = static_cast<std::uint32_t>(top_ + rows_);
  here_.clear();
  here_label_.clear();
  std::size_t i = 0;
  // Each run joined to every run of the row above it touches, corners
  // included.
  auto add_run = [&](std::size_t start, std::size_t end) {
    const sample_run run{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
    differing_ += end - start;
    while (i < above_.size() && above_[i].x1 < run.x0) ++i;
    std::uint32_t node = UINT32_MAX;
    for (std::size_t k = i; k < above_.size() && above_[k].x0 <= run.x1; ++k) {
      const std::uint32_t r = root(above_label_[k]);
      node = node == UINT32_MAX ? r : unite(root(node), r);
    }
    if (node == UINT32_MAX) {
      node = static_cast<std::uint32_t>(nodes_.size());
      parent_.push_back(node);
      cluster c;
      c.left = c.first_x = run.x0;
      c.right = run.x1 - 1;
      c.top = c.bottom = c.first_y = y;
      nodes_.push_back(c);
    } else {
      cluster& c = nodes_[node];
      c.left = std::min(c.left, run.x0);
      c.right = std::max(c.right, run.x1 - 1);
      c.bottom = y;
    }
    nodes_[node].samples += run.x1 - run.x0;
    here_.push_back(run);
    here_label_.push_back(node);
  };
  // The runs found 64 flags at a time, from the bits of those that are
  // set; a run may go on from one step to the next.
  bool open = false;
  std::size_t open_start = 0;
  for (std::size_t base = 0; base < w; base += 64) {
    const std::size_t n = std::min<std::size_t>(64, w - base);
    // Sixty-four flags that are all 0, outside a run, passed over at a look.
    if (!open && n == 64 && none_set(flags + base)) continue;
    // Past the row's end, the bits are 0: no run goes on beyond it.
    std::uint64_t bits = flag_bits(flags + base, n);
    if (bits == 0 && !open) continue;
    if (open) {
      if (~bits == 0) continue;  // the run goes on through these 64
      const unsigned end = lowest(~bits);
      add_run(open_start, base + end);
      open = false;
      bits &= ~std::uint64_t{0} << end;
    }
    while (bits != 0) {
      const unsigned start = lowest(bits);
      const std::uint64_t unset = ~bits & (~std::uint64_t{0} << start);
      if (unset == 0) {
        open = true;
        open_start = base + start;
        break;
      }
      const unsigned end = lowest(unset);
      add_run(base + start, base + end);
      bits &= ~std::uint64_t{0} << end;
    }
  }
  if (open) add_run(open_start, w);
  if (rows_ == 0) {
    first_ = here_;
    first_label_ = here_label_;
  }
  if (keep_runs_) {
    runs_.insert(runs_.end(), here_.begin(), here_.end());
    run_label_.insert(run_label_.end(), here_label_.begin(), here_label_.end());
    row_start_.push_back(runs_.size());
  }
  above_.swap(here_);
  above_label_.swap(here_label_);
  ++rows_;
}

void cluster_band::finish() {
  // A node's parent comes before it: in turn, each points at its root,
  // and each root becomes the next cluster.
  // The roots are moved down in place, into the band's clusters.
  std::vector<std::uint32_t>& number = parent_;
  std::uint32_t count = 0;
  for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
    if (parent_[n] == n) {
      nodes_[count] = nodes_[n];
      number[n] = count++;
    } else {
      // The parent, earlier, holds its cluster's number already.
      number[n] = number[parent_[n]];
    }
  }
  nodes_.resize(count);
  clusters_ = std::move(nodes_);
  for (std::uint32_t& label : first_label_) label = number[label];
  for (std::uint32_t& label : above_label_) label = number[label];
  for (std::uint32_t& label : run_label_) label = number[label];
  nodes_ = {};
  parent_ = {};
}

std::uint32_t joined_clusters::number(std::size_t b, std::uint32_t k) const {
  const std::vector<std::uint32_t>& on = border[b];
  const auto at = std::lower_bound(on.begin(), on.end(), k);
  if (at == on.end() || *at != k) return inside;
  return first[b] + static_cast<std::uint32_t>(at - on.begin());
}

joined_clusters join_bands(const std::vector<cluster_band>& bands) {
  joined_clusters out;
  out.border.resize(bands.size());
  out.first.resize(bands.size());
  // The clusters on each band's first and last rows, numbered in the
  // bands' order and, within one, in the order of their clusters.
  std::vector<std::uint32_t> own;  // [number]: its cluster in its band
  std::vector<std::uint32_t> band_of;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const cluster_band& band = bands[b];
    std::vector<std::uint32_t>& touching = out.border[b];
    touching = band.first_labels();
    touching.insert(touching.end(), band.last_labels().begin(), band.last_labels().end());
    std::sort(touching.begin(), touching.end());
    touching.erase(std::unique(touching.begin(), touching.end()), touching.end());
    out.first[b] = static_cast<std::uint32_t>(own.size());
    for (const std::uint32_t k : touching) {
      own.push_back(k);
      band_of.push_back(static_cast<std::uint32_t>(b));
    }
  }
  std::vector<std::uint32_t>& parent = out.root;
  parent.resize(own.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<std::uint32_t>(i);
  auto root = [&parent](std::uint32_t x) {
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
    const std::size_t upper_band = b;
    b = next;
    if (upper.rows() == 0 || upper.top() + upper.rows() != lower.top()) continue;
    const std::vector<sample_run>& above = upper.last_runs();
    const std::vector<sample_run>& below = lower.first_runs();
    std::size_t i = 0;
    for (std::size_t j = 0; j < below.size(); ++j) {
      while (i < above.size() && above[i].x1 < below[j].x0) ++i;
      for (std::size_t k = i; k < above.size() && above[k].x0 <= below[j].x1; ++k) {
        const std::uint32_t x = root(out.number(upper_band, upper.last_labels()[k]));
        const std::uint32_t y = root(out.number(next, lower.first_labels()[j]));
        if (x < y)
          parent[y] = x;
        else if (y < x)
          parent[x] = y;
      }
    }
  }
  // The wholes' figures, gathered in their roots, which come first.
  out.whole.resize(own.size());
  for (std::uint32_t g = 0; g < own.size(); ++g) {
    parent[g] = parent[parent[g]];
    const cluster& part = bands[band_of[g]].clusters()[own[g]];
    if (parent[g] == g) {
      out.whole[g] = part;
      continue;
    }
    cluster& c = out.whole[parent[g]];
    c.samples += part.samples;
    c.left = std::min(c.left, part.left);
    c.right = std::max(c.right, part.right);
    c.bottom = std::max(c.bottom, part.bottom);
  }
  return out;
}

const cluster& whole_cluster(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t b, std::size_t k, bool& stands) {
  const std::uint32_t g = joined.number(b, static_cast<std::uint32_t>(k));
  if (g == joined_clusters::inside) {
    stands = true;
    return bands[b].clusters()[k];
  }
  const std::uint32_t r = joined.root[g];
  stands = r == g;
  return joined.whole[r];
}

std::vector<cluster> every_cluster(const std::vector<cluster_band>& bands,
                                   const joined_clusters& joined) {
  std::vector<cluster> out;
  for (std::size_t b = 0; b < bands.size(); ++b)
    for (std::size_t k = 0; k < bands[b].clusters().size(); ++k) {
      bool stands = false;
      const cluster& c = whole_cluster(bands, joined, b, k, stands);
      if (stands) out.push_back(c);
    }
  return out;
}

namespace {

// The bounds of what counts widened to take in part's, the first sample
// kept from the first that counts: part is a cluster or counts of its own,
// taken in raster order.
template <typename bounded>
void widen(counted_clusters& out, const bounded& part) {
  if (!out.any) {
    out.any = true;
    out.left = part.left;
    out.right = part.right;
    out.top = part.top;
    out.bottom = part.bottom;
    out.first_x = part.first_x;
    out.first_y = part.first_y;
  }
  out.left = std::min<std::size_t>(out.left, part.left);
  out.right = std::max<std::size_t>(out.right, part.right);
  out.top = std::min<std::size_t>(out.top, part.top);
  out.bottom = std::max<std::size_t>(out.bottom, part.bottom);
}

// A cluster that counts or not, added to what they come to.
void add_cluster(counted_clusters& out, const cluster& c, std::size_t min_samples,
                 std::size_t most) {
  if (c.samples < min_samples) {
    out.isolated += c.samples;
    return;
  }
  out.counted += c.samples;
  ++out.clusters;
  if (out.regions.size() < most) out.regions.push_back(c);
  widen(out, c);
}

}  // namespace

counted_clusters count_band(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                            std::size_t b, std::size_t min_samples, std::size_t most) {
  counted_clusters out;
  const std::vector<cluster>& own = bands[b].clusters();
  // The band's clusters in turn, beside its border's, which are in order.
  const std::vector<std::uint32_t>& on = joined.border[b];
  std::size_t next = 0;
  for (std::size_t k = 0; k < own.size(); ++k) {
    if (next == on.size() || on[next] != k) {
      add_cluster(out, own[k], min_samples, most);
      continue;
    }
    const std::uint32_t g = joined.first[b] + static_cast<std::uint32_t>(next++);
    if (joined.root[g] == g) add_cluster(out, joined.whole[g], min_samples, most);
  }
  return out;
}

void add_counts(counted_clusters& above, const counted_clusters& below, std::size_t most) {
  above.counted += below.counted;
  above.isolated += below.isolated;
  above.clusters += below.clusters;
  for (const cluster& c : below.regions) {
    if (above.regions.size() >= most) break;
    above.regions.push_back(c);
  }
  if (below.any) widen(above, below);
}

counted_clusters count_clusters(const std::vector<cluster_band>& bands,
                                const joined_clusters& joined, std::size_t min_samples,
                                std::size_t most) {
  counted_clusters out;
  for (std::size_t b = 0; b < bands.size(); ++b)
    add_counts(out, count_band(bands, joined, b, min_samples, most), most);
  return out;
}

counted_clusters count_clusters(const std::vector<cluster>& clusters, std::size_t min_samples,
                                std::size_t most) {
  counted_clusters out;
  for (const cluster& c : clusters) add_cluster(out, c, min_samples, most);
  return out;
}

counted_runs runs_that_count(const std::vector<cluster_band>& bands, const joined_clusters& joined,
                             std::size_t min_samples, std::size_t height) {
  counted_runs out;
  bool stands = false;
  out.row_start.assign(height + 1, 0);
  std::size_t y = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const cluster_band& band = bands[b];
    for (std::size_t row = 0; row < band.rows(); ++row) {
      for (; y <= band.top() + row && y <= height; ++y) out.row_start[y] = out.runs.size();
      for (std::size_t i = band.row_begin(row); i < band.row_end(row); ++i)
        if (whole_cluster(bands, joined, b, band.labels()[i], stands).samples >= min_samples)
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
    c.first_x = c.left = c.right = static_cast<std::uint32_t>(p % width);
    c.first_y = c.top = c.bottom = static_cast<std::uint32_t>(p / width);
    label[p] = number;
    flood.assign(1, p);
    while (!flood.empty()) {
      const std::size_t q = flood.back();
      flood.pop_back();
      const std::size_t x = q % width, y = q / width;
      ++c.samples;
      c.left = std::min(c.left, static_cast<std::uint32_t>(x));
      c.right = std::max(c.right, static_cast<std::uint32_t>(x));
      c.top = std::min(c.top, static_cast<std::uint32_t>(y));
      c.bottom = std::max(c.bottom, static_cast<std::uint32_t>(y));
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
