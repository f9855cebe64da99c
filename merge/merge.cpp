#include "merge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "compare.h"
#include "fail.h"
#include "shard_file.h"
#include "shard_readers.h"
#include "temporaries.h"
#include "tree.h"

// The shards by their K, once each shard has its summary: one split, one
// set of settings, every shard once.
std::vector<shard_file*> shards_in_order(std::vector<shard_file>& shards) {
  const shard_file& first = shards[0];
  std::vector<shard_file*> by_shard(first.shards, nullptr);
  for (shard_file& f : shards) {
    if (f.shards != first.shards)
      fail("Shard " + shard_name(f.shard, f.shards) + " of another split than " + first.name +
               "'s (" + shard_name(first.shard, first.shards) + ")",
           f.name);
    if (f.settings != first.settings || f.updated.has_value() != first.updated.has_value())
      fail("Shard with other settings than " + first.name + "'s", f.name);
    shard_file*& slot = by_shard[f.shard - 1];
    if (slot != nullptr)
      fail("Shard " + shard_name(f.shard, f.shards) + " given twice" +
               (slot->name == f.name ? "" : ", also as " + slot->name),
           f.name);
    slot = &f;
  }
  for (unsigned k = 1; k <= first.shards; ++k)
    if (by_shard[k - 1] == nullptr) fail("Missing shard", shard_name(k, first.shards));
  return by_shard;
}

int merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                 const report_options& report, unsigned jobs, merge_sink* sink) {
  // Written in large pieces where no one watches line by line: in stdio's
  // own 4 KiB, the system calls had cost a merge a tenth of its time.
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 18);
  std::optional<ci_reports> reports;
  if (report.any()) reports.emplace(report, json ? stderr : stdout);

  // The summaries first: one split, one set of settings, every shard once.
  std::vector<shard_file> shards(files.size());
  const std::size_t buffer = std::clamp<std::size_t>((std::size_t{16} << 20) / files.size(),
                                                     std::size_t{4} << 10, std::size_t{64} << 10);
  for (std::size_t i = 0; i < files.size(); ++i) open_shard(shards[i], files[i], buffer);
  const std::vector<shard_file*> order = shards_in_order(shards);
  const shard_file& first = shards[0];

  merged_run run;
  if (sink != nullptr) {
    if (!read_run(first.settings, first.gates, run))
      not_json_lines(first, "no summary on its last line");
    sink->start(run);
  }
  if (reports) {
    // What the pairs will add up to, if the shards hold what they say.
    verdict_counts total{};
    for (const shard_file* f : order)
      for (std::size_t v = 0; v < total.size(); ++v) total[v] += f->counts[v];
    reports->announce(total, 0.0);
  }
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
  plan.reports = reports ? &*reports : nullptr;
  // Fewer pairs a batch as the shards grow in number, so that what they
  // hold together stays a few thousand pairs.
  plan.lines = std::clamp<std::size_t>(1024 / order.size(), 1, 64);
  const signals_in_one_thread signals;  // a signal waits for the workers
  shard_readers readers(order, plan, jobs);

  // The pairs of the whole run, index i from shard i mod N + 1: one pair
  // at a time from each shard in turn.
  std::vector<const shard_batch*> batch(order.size());  // each shard's, and the next pair in it
  for (std::size_t k = 0; k < order.size(); ++k) batch[k] = &readers.current(k);
  std::vector<std::size_t> at(order.size(), 0);
  auto next_batch = [&](std::size_t k) {
    readers.next(k);
    batch[k] = &readers.current(k);
    at[k] = 0;
  };
  std::string previous;
  verdict_counts counts{}, updated{};
  std::size_t ended = order.size();  // the shard that ran out first
  for (std::size_t i = 0;; ++i) {
    const std::size_t k = i % order.size();
    shard_file& f = *order[k];
    if (at[k] == batch[k]->kinds.size() && batch[k]->end == shard_end::none) next_batch(k);
    const shard_batch* b = batch[k];
    const std::size_t p = at[k]++;
    if (p == b->kinds.size()) {
      if (b->end == shard_end::unreadable || b->end == shard_end::bad_line) fail(b->what, f.name);
      if (b->end == shard_end::no_summary)
        fail(not_json_lines("no summary on its last line"), f.name);
      if (!b->summary_matches) fail(not_json_lines("a summary before its last line"), f.name);
      ended = k;
      break;
    }
    const std::size_t path_from = p == 0 ? 0 : b->path_ends[p - 1];
    const std::string_view path(b->paths.data() + path_from, b->path_ends[p] - path_from);
    if (i > 0 && path <= previous) {
      if (path < previous)
        fail(not_json_lines("pairs out of order at " + json_string(std::string(path))), f.name);
      // The pairs of one run are all of them in order: one path twice is two
      // shards of one split of different runs, or of one shard of a run.
      const shard_file& other = *order[(k + order.size() - 1) % order.size()];
      fail("Path " + json_string(std::string(path)) +
               (&other == &f ? " twice" : " in two shards, also in " + other.name),
           f.name);
    }
    previous.assign(path);
    const verdict kind = b->kinds[p];
    ++f.seen[static_cast<int>(kind)];
    ++counts[static_cast<int>(kind)];
    if (b->updated[p] == refused) fail(b->what, f.name);
    if (b->updated[p] == 1) {
      ++f.seen_updated;
      ++updated[static_cast<int>(kind)];
    }
    const std::size_t text_from = p == 0 ? 0 : b->text_ends[p - 1];
    std::fwrite(b->text.data() + text_from, 1, b->text_ends[p] - text_from, stdout);
    if (reports) reports->add(b->reports[p]);
    if (sink != nullptr && kind != verdict::pass) sink->add(kind, b->parts[p]);
  }
  // Every other shard is at its summary too, and each says what it held.
  for (std::size_t k = 0; k < order.size(); ++k) {
    shard_file& f = *order[k];
    if (k != ended && at[k] == batch[k]->kinds.size() && batch[k]->end == shard_end::none)
      next_batch(k);
    const shard_batch* b = batch[k];
    if (k != ended) {
      if (b->end == shard_end::unreadable && at[k] == b->kinds.size()) fail(b->what, f.name);
      if (at[k] != b->kinds.size() || b->end != shard_end::summary || !b->summary_matches)
        fail(not_json_lines("more pairs than its shard of the others' has"), f.name);
    }
    if (b->after == shard_end::unreadable) fail(b->after_what, f.name);
    if (b->after == shard_end::bad_line) fail(not_json_lines("lines after its summary"), f.name);
    if (f.seen != f.counts || (f.updated && *f.updated != f.seen_updated))
      fail(not_json_lines("pairs that its summary does not count"), f.name);
  }
  std::optional<std::size_t> replaced;
  if (first.updated) replaced = updated[0] + updated[1] + updated[2] + updated[3] + updated[4];
  if (!quiet)
    std::printf("%s\n", tree_summary_line(counts, json, 0, 0, first.settings, replaced).c_str());
  // The lines are all out before a report is put in place, as in a run:
  // one whose reader has gone ends here, its reports left unmade.
  if (std::fflush(stdout) != 0) stop(status_trouble);
  if (reports) reports->finish(counts, 0.0);
  if (sink != nullptr) sink->finish(counts, replaced.value_or(0));
  return tree_status(counts, updated);
}
