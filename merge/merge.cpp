#include "merge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "compare.h"
#include "shard_file.h"
#include "shard_readers.h"
#include "temporaries.h"
#include "tree.h"

namespace {

// Each file opened, and its summary read from its last line.
error open_shards(const std::vector<std::string>& files, std::vector<shard_file>& shards) {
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
// a time from each shard in turn, printed and told to the reports and the
// sink in that order, and each checked against the one before.
class interleave {
 public:
  interleave(const std::vector<shard_file*>& order, shard_readers& readers, ci_reports* reports,
             merge_sink* sink)
      : order_(order),
        readers_(readers),
        reports_(reports),
        sink_(sink),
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
    const std::size_t text_from = p == 0 ? 0 : b.text_ends[p - 1];
    std::fwrite(b.text.data() + text_from, 1, b.text_ends[p] - text_from, stdout);
    if (reports_ != nullptr) reports_->add(b.reports[p]);
    if (sink_ != nullptr && kind != verdict::pass) sink_->add(kind, b.parts[p]);
    return {};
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
  ci_reports* reports_;
  merge_sink* sink_;
  std::vector<const shard_batch*> batch_;  // each shard's, and the next pair in it
  std::vector<std::size_t> at_;
  std::size_t ended_;  // the shard that ran out first
  std::string previous_;
};

// What every batch of the shards is made with.
batch_plan plan_for(const std::vector<shard_file*>& order, bool json, bool quiet,
                    const ci_reports* reports, const merge_sink* sink, const merged_run& run) {
  const shard_file& first = *order[0];
  batch_plan plan;
  plan.json = json;
  plan.quiet = quiet;
  plan.need = reports || sink != nullptr ? reading::reports : json ? reading::place : reading::text;
  plan.sink = sink;
  plan.run = &run;
  plan.ssim = first.ssim;
  plan.gates = &first.gates;
  plan.updating = first.updated.has_value();
  plan.diff_dir = &first.diff_dir;
  plan.diff_suffix = &first.diff_suffix;
  plan.reports = reports;
  // Fewer pairs a batch as the shards grow in number, so that what they
  // hold together stays a few thousand pairs.
  plan.lines = std::clamp<std::size_t>(1024 / order.size(), 1, 64);
  return plan;
}

// The pairs read, checked and told in the order of the whole run.
error merge_pairs(const std::vector<shard_file*>& order, const batch_plan& plan, unsigned jobs,
                  ci_reports* reports, merge_sink* sink, verdict_counts& counts,
                  verdict_counts& updated) {
  shard_readers readers(order, plan, jobs);
  interleave pairs(order, readers, reports, sink);
  if (error e = pairs.all_pairs()) return e;
  if (error e = pairs.check_ends()) return e;
  counts = pairs.counts;
  updated = pairs.updated;
  return {};
}

// The summary line, then the reports put in place.
error finish_run(const shard_file& first, bool json, bool quiet, ci_reports* reports,
                 merge_sink* sink, const verdict_counts& counts, const verdict_counts& updated) {
  std::optional<std::size_t> replaced;
  if (first.updated) replaced = updated[0] + updated[1] + updated[2] + updated[3] + updated[4];
  if (!quiet)
    std::printf("%s\n", tree_summary_line(counts, json, 0, 0, first.settings, replaced).c_str());
  // The lines are all out before a report is put in place, as in a run:
  // one whose reader has gone ends here, its reports left unmade.
  if (std::fflush(stdout) != 0)
    return error(error_kind::write, "Unable to write file", "standard output");
  if (reports) reports->finish(counts, 0.0);
  if (sink != nullptr) sink->finish(counts, replaced.value_or(0));
  return {};
}

}  // namespace

error merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                   const report_options& report, unsigned jobs, int& status, merge_sink* sink) {
  // Written in large pieces where no one watches line by line: in stdio's
  // own 4 KiB, the system calls had cost a merge a tenth of its time.
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 18);
  std::optional<ci_reports> reports;
  if (report.any()) reports.emplace(report, json ? stderr : stdout);

  std::vector<shard_file> shards;
  std::vector<shard_file*> order;
  if (error e = open_shards(files, shards)) return e;
  if (error e = check_split(shards, order)) return e;
  const shard_file& first = shards[0];
  merged_run run;
  if (sink != nullptr) {
    if (!read_run(first.settings, first.gates, run))
      return not_json_lines(first, "no summary on its last line");
    sink->start(run);
  }
  if (reports) reports->announce(announced(order), 0.0);
  ci_reports* const r = reports ? &*reports : nullptr;
  const batch_plan plan = plan_for(order, json, quiet, r, sink, run);
  verdict_counts counts{}, updated{};
  // A signal waits for the workers, and for the reports put in place.
  const signals_in_one_thread signals;
  if (error e = merge_pairs(order, plan, jobs, r, sink, counts, updated)) return e;
  if (error e = finish_run(first, json, quiet, r, sink, counts, updated)) return e;
  status = tree_status(counts, updated);
  return {};
}
