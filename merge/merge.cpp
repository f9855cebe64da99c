#include "merge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "json_writer.h"
#include "shard_file.h"
#include "shard_readers.h"
#include "temporaries.h"

namespace {

// Each file opened, and its summary read from its last line.
error open_each(const std::vector<std::string>& files, std::vector<shard_file>& shards) {
  shards.resize(files.size());
  const std::size_t buffer = std::clamp<std::size_t>((std::size_t{16} << 20) / files.size(),
                                                     std::size_t{4} << 10, std::size_t{64} << 10);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (error e = open_shard(shards[i], files[i], buffer)) return e;
  return {};
}

// The shards by their K into by_shard, once each shard has its summary:
// one split, one set of settings, every shard once.
error check_split(std::vector<shard_file>& shards, std::vector<shard_file*>& by_shard) {
  const shard_file& first = shards[0];
  by_shard.assign(first.shards, nullptr);
  for (shard_file& f : shards) {
    if (f.shards != first.shards)
      return error(error_kind::mismatch,
                   "Shard " + shard_name(f.shard, f.shards) + " of another split than " +
                       first.name + "'s (" + shard_name(first.shard, first.shards) + ")",
                   f.name);
    if (f.settings != first.settings || f.updated.has_value() != first.updated.has_value())
      return error(error_kind::mismatch, "Shard with other settings than " + first.name + "'s",
                   f.name);
    shard_file*& slot = by_shard[f.shard - 1];
    if (slot != nullptr)
      return error(error_kind::mismatch,
                   "Shard " + shard_name(f.shard, f.shards) + " given twice" +
                       (slot->name == f.name ? "" : ", also as " + slot->name),
                   f.name);
    slot = &f;
  }
  for (unsigned k = 1; k <= first.shards; ++k)
    if (by_shard[k - 1] == nullptr)
      return error(error_kind::mismatch, "Missing shard", shard_name(k, first.shards));
  return {};
}

// What the pairs will add up to, if the shards hold what they say.
verdict_counts announced(const std::vector<shard_file*>& order) {
  verdict_counts total{};
  for (const shard_file* f : order)
    for (std::size_t v = 0; v < total.size(); ++v) total[v] += f->counts[v];
  return total;
}

// The pairs of the whole run, index i from shard i mod N + 1: one pair at
// a time from each shard in turn, added to the reporters in that order,
// and each checked against the one before.
class interleave {
 public:
  interleave(const std::vector<shard_file*>& order, shard_readers& readers, reporter_set& reporters)
      : order_(order),
        readers_(readers),
        reporters_(reporters),
        batch_(order.size()),
        at_(order.size(), 0),
        ended_(order.size()) {
    for (std::size_t k = 0; k < order.size(); ++k) batch_[k] = &readers.current(k);
  }

  // Every pair, up to the first shard that runs out.
  error all_pairs() {
    for (std::size_t i = 0;; ++i) {
      bool last = false;
      if (error e = take(i, last)) return e;
      if (last) return {};
    }
  }

  // Every other shard is at its summary too, and each says what it held.
  error check_ends() {
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const shard_file& f = *order_[k];
      if (k != ended_) refill(k);
      const shard_batch& b = *batch_[k];
      if (k != ended_) {
        if (b.end == shard_end::unreadable && at_[k] == b.kinds.size()) return b.what;
        if (at_[k] != b.kinds.size() || b.end != shard_end::summary || !b.summary_matches)
          return not_json_lines(f, "more pairs than its shard of the others' has");
      }
      if (b.after == shard_end::unreadable) return b.after_what;
      if (b.after == shard_end::bad_line) return not_json_lines(f, "lines after its summary");
      if (f.seen != f.counts || (f.updated && *f.updated != f.seen_updated))
        return not_json_lines(f, "pairs that its summary does not count");
    }
    return {};
  }

  verdict_counts counts{}, updated{};

 private:
  // Shard k's next batch, once the main thread is done with its current one.
  void refill(std::size_t k) {
    if (at_[k] != batch_[k]->kinds.size() || batch_[k]->end != shard_end::none) return;
    readers_.next(k);
    batch_[k] = &readers_.current(k);
    at_[k] = 0;
  }

  // Pair i, or, with last set, the end of its shard's pairs.
  error take(std::size_t i, bool& last) {
    const std::size_t k = i % order_.size();
    shard_file& f = *order_[k];
    refill(k);
    const shard_batch& b = *batch_[k];
    const std::size_t p = at_[k]++;
    if (p == b.kinds.size()) {
      last = true;
      ended_ = k;
      return end_of_pairs(f, b);
    }
    const std::size_t path_from = p == 0 ? 0 : b.path_ends[p - 1];
    const std::string_view path(b.paths.data() + path_from, b.path_ends[p] - path_from);
    if (i > 0 && path <= previous_) return out_of_order(path, k);
    previous_.assign(path);
    const verdict kind = b.kinds[p];
    ++f.seen[static_cast<int>(kind)];
    ++counts[static_cast<int>(kind)];
    if (b.updated[p] == refused) return b.what;
    if (b.updated[p] == 1) {
      ++f.seen_updated;
      ++updated[static_cast<int>(kind)];
    }
    const std::size_t n = reporters_.size();
    if (n == 0) return {};
    return reporters_.add(kind, b.parts, p == 0 ? 0 : b.ends[p * n - 1], &b.ends[p * n]);
  }

  // Why shard f's pairs end where they do, if not at its summary.
  static error end_of_pairs(const shard_file& f, const shard_batch& b) {
    if (b.end == shard_end::unreadable || b.end == shard_end::bad_line) return b.what;
    if (b.end == shard_end::no_summary) return not_json_lines(f, "no summary on its last line");
    if (!b.summary_matches) return not_json_lines(f, "a summary before its last line");
    return {};
  }

  // The refusal of a path of shard k that does not come after the one before.
  error out_of_order(std::string_view path, std::size_t k) const {
    const shard_file& f = *order_[k];
    if (path < previous_)
      return not_json_lines(f, "pairs out of order at " + json_string(std::string(path)));
    // The pairs of one run are all of them in order: one path twice is two
    // shards of one split of different runs, or of one shard of a run.
    const shard_file& other = *order_[(k + order_.size() - 1) % order_.size()];
    return error(error_kind::mismatch,
                 "Path " + json_string(std::string(path)) +
                     (&other == &f ? " twice" : " in two shards, also in " + other.name),
                 f.name);
  }

  const std::vector<shard_file*>& order_;
  shard_readers& readers_;
  reporter_set& reporters_;
  std::vector<const shard_batch*> batch_;  // each shard's, and the next pair in it
  std::vector<std::size_t> at_;
  std::size_t ended_;  // the shard that ran out first
  std::string previous_;
};

// What the lines are read for: what the reporters need, and at least least.
reading reading_for(const reporter_set& reporters, pair_detail least) {
  const pair_detail need = std::max(reporters.needs(), least);
  // The images are read from the files that a line names.
  if (reporters.shows_images() || need == pair_detail::everything) return reading::reports;
  return need == pair_detail::failures ? reading::text : reading::place;
}

// What every batch of the shards is made with.
batch_plan plan_for(const std::vector<shard_file*>& order, const reporter_set& reporters,
                    const merged_images* images, pair_detail least) {
  const shard_file& first = *order[0];
  batch_plan plan;
  plan.need = reading_for(reporters, least);
  plan.ssim = first.ssim;
  plan.gates = &first.gates;
  plan.updating = first.updated.has_value();
  plan.diff_dir = &first.diff_dir;
  plan.diff_suffix = &first.diff_suffix;
  plan.reporters = &reporters;
  plan.images = images;
  // Fewer pairs a batch as the shards grow in number, so that what they
  // hold together stays a few thousand pairs.
  plan.lines = std::clamp<std::size_t>(1024 / order.size(), 1, 64);
  return plan;
}

// The pairs read, checked and added to the reporters in the order of the
// whole run; the readers' threads ended before it returns.
error interleave_pairs(const std::vector<shard_file*>& order, const batch_plan& plan, unsigned jobs,
                       reporter_set& reporters, run_totals& totals) {
  shard_readers readers(order, plan, jobs);
  interleave pairs(order, readers, reporters);
  if (error e = pairs.all_pairs()) return e;
  if (error e = pairs.check_ends()) return e;
  totals.counts = pairs.counts;
  totals.updated = pairs.updated;
  return {};
}

}  // namespace

error open_shards(const std::vector<std::string>& files, opened_shards& shards) {
  if (error e = open_each(files, shards.files)) return e;
  return check_split(shards.files, shards.order);
}

error read_merged_run(const opened_shards& shards, merged_run& run) {
  const shard_file& first = shards.files[0];
  if (!read_run(first.settings, first.gates, run))
    return not_json_lines(first, "no summary on its last line");
  return {};
}

run_header merge_header(const opened_shards& shards, const merged_run* run) {
  const shard_file& first = shards.files[0];
  run_header header;
  header.mode = run_mode::merge;
  if (run != nullptr) {
    header.expected = run->expected;
    header.actual = run->actual;
    header.mask = run->mask;
    header.settings = run->settings;
  }
  header.settings_json = first.settings;
  header.updating = first.updated.has_value();
  // What the pairs will add up to, if the shards hold what they say.
  header.counts = announced(shards.order);
  return header;
}

error merge_pairs(opened_shards& shards, reporter_set& reporters, const merged_images* images,
                  pair_detail least, unsigned jobs, run_totals& totals) {
  // Written in large pieces where no one watches line by line: in stdio's
  // own 4 KiB, the system calls had cost a merge a tenth of its time.
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 18);
  if (error e = reporters.begin(merge_header(shards, images ? &images->run() : nullptr))) return e;
  const batch_plan plan = plan_for(shards.order, reporters, images, least);
  // A signal waits for the workers, and for the reports put in place.
  const signals_in_one_thread signals;
  if (error e = interleave_pairs(shards.order, plan, jobs, reporters, totals)) return e;
  // The lines are all out before a report is put in place, as in a run:
  // one whose reader has gone ends there, the reports after it unmade.
  return reporters.finish(totals);
}
