#include "merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "compare.h"
#include "descriptor.h"
#include "fail.h"
#include "shard_file.h"
#include "temporaries.h"
#include "tree.h"

namespace {

// ---------------------------------------------------------------------------
// The shards read on several threads
//
// A worker reads a run of one shard's lines at a time, checks each and
// makes what the run prints for it and its parts of the reports; the main
// thread takes one pair from each shard in turn, checks their order and
// prints them. Reading and formatting are nearly all the work, and each
// shard's is its own: on one thread a merge of four shards had taken a
// quarter of the run it stands for, not a tenth (bench/tree --ci). Each
// shard has a few batches in hand at most, so memory does not grow with
// the pairs.

// Where a shard's pairs stop.
enum class shard_end {
  none,        // more batches follow
  unreadable,  // a read failed, or the last line has no newline: what says which
  no_summary,  // the file ended before a summary
  bad_line,    // a line that is no pair's, or its "updated": what says which
  summary,     // a summary
};

constexpr char refused = 2;

// A run of one shard's pairs, made by a worker, and what follows them.
struct shard_batch {
  std::string text;  // what is printed for the pairs, one after another
  std::vector<std::size_t> text_ends;
  std::string paths;  // their paths, one after another
  std::vector<std::size_t> path_ends;
  std::vector<verdict> kinds;
  std::vector<char> updated;  // 1 for "updated":true, refused for a value that is no answer
  std::vector<formatted_pair> reports;  // the first kinds.size() of them
  std::vector<std::string> parts;       // with a sink: its piece of each pair, empty for a pass
  shard_end end = shard_end::none;
  std::string what;                   // for unreadable and bad_line
  bool summary_matches = false;       // for summary: it is the last line, read at the start
  shard_end after = shard_end::none;  // after the summary: none, bad_line (a line) or unreadable
  std::string after_what;             // for unreadable

  void clear() {
    text.clear();
    text_ends.clear();
    paths.clear();
    path_ends.clear();
    kinds.clear();
    updated.clear();
    parts.clear();
    end = after = shard_end::none;
    what.clear();
    after_what.clear();
    summary_matches = false;
  }
};

// What every batch is made with.
struct batch_plan {
  bool json = false, quiet = false;
  reading need = reading::place;
  bool ssim = false;                 // the run took the SSIM
  const run_gates* gates = nullptr;  // what the run judged its pairs by
  bool updating = false;             // the run was to update baselines
  const std::optional<std::string>* diff_dir = nullptr;
  const std::string* diff_suffix = nullptr;
  const ci_reports* reports = nullptr;  // when asked for
  const merge_sink* sink = nullptr;     // when given
  const merged_run* run = nullptr;      // with a sink
  std::size_t lines = 64;               // pairs a batch
};

// Reads the next batch of shard f's pairs into b.
void make_batch(shard_file& f, const batch_plan& plan, shard_batch& b) {
  b.clear();
  std::string_view line;
  pair_line& pair = f.pair;
  while (b.kinds.size() < plan.lines) {
    if (!next_line(f, line, b.what)) {
      b.end = b.what.empty() ? shard_end::no_summary : shard_end::unreadable;
      return;
    }
    if (line.compare(0, summary_start.size(), summary_start) == 0) {
      b.end = shard_end::summary;
      b.summary_matches = line == f.summary;
      if (next_line(f, line, b.after_what))
        b.after = shard_end::bad_line;
      else if (!b.after_what.empty())
        b.after = shard_end::unreadable;
      return;
    }
    ++f.lines;
    if (!read_pair(line, f.reader, plan.need, plan.ssim, pair)) {
      b.end = shard_end::bad_line;
      b.what = not_json_lines("line " + std::to_string(f.lines));
      return;
    }
    const line_check check =
        check_line(f.reader.members, pair.kind, *plan.gates, f.reader.box, f.figures);
    if (check == line_check::malformed) {
      b.end = shard_end::bad_line;
      b.what = not_json_lines("line " + std::to_string(f.lines));
      return;
    }
    const auto replaced = find(f.reader.members, "updated");
    const bool was_updated = replaced && *replaced == "true";
    // Refused once its place in the order has been checked, as the run
    // would have refused it there.
    if (check == line_check::other_settings)
      b.what = not_json_lines("line " + std::to_string(f.lines) +
                              ": settings other than its "
                              "summary's");
    else if (check == line_check::other_verdict)
      b.what = not_json_lines("line " + std::to_string(f.lines) +
                              ": a verdict that its figures do not give");
    else if (plan.updating != replaced.has_value() ||
             (replaced && !was_updated && *replaced != "false"))
      b.what = not_json_lines("line " + std::to_string(f.lines));
    else if (plan.sink != nullptr && pair.kind != verdict::pass &&
             !(pair.expected == plan.run->expected + "/" + pair.path &&
               pair.actual == plan.run->actual + "/" + pair.path))
      // The report reads the files it names: only those of the trees.
      b.what = not_json_lines("line " + std::to_string(f.lines) + ": files other than its trees'");
    if (plan.sink != nullptr) b.parts.emplace_back();
    if (plan.sink != nullptr && b.what.empty() && pair.kind != verdict::pass) {
      merged_pair shown;
      shown.index = (f.lines - 1) * f.shards + (f.shard - 1);
      shown.kind = pair.kind;
      shown.path = pair.path;
      shown.expected = pair.expected;
      shown.actual = pair.actual;
      shown.details = pair.details;
      shown.figures = pair.kind == verdict::fail ? &f.figures : nullptr;
      shown.updated = was_updated;
      b.parts.back() = plan.sink->part(shown);
    }
    if (!b.what.empty()) pair.kind = verdict::trouble;  // a place holder: nothing of it is printed
    if (!plan.quiet) {
      if (plan.json) {
        b.text.append(line).push_back('\n');
      } else if (pair.kind != verdict::pass) {
        append_tree_text_line(b.text, pair.kind, pair.path, pair.details);
        b.text.push_back('\n');
        if (was_updated) {
          b.text += "updated ";  // updated_line()
          append_escaped_controls(b.text, pair.path);
          b.text.push_back('\n');
        }
      }
    }
    b.text_ends.push_back(b.text.size());
    b.paths += pair.path;
    b.path_ends.push_back(b.paths.size());
    b.kinds.push_back(pair.kind);
    b.updated.push_back(b.what.empty() ? was_updated : refused);
    if (plan.reports != nullptr) {
      pair_report& r = f.report;
      make_pair_report(r, pair.kind, pair.path, pair.expected, pair.actual, pair.details);
      if (pair.pixels && *plan.diff_dir)
        r.diff.append(**plan.diff_dir).append("/").append(pair.path).append(*plan.diff_suffix);
      // The batch's parts are made over those of the batch it had held.
      if (b.reports.size() < b.kinds.size()) b.reports.resize(b.kinds.size());
      plan.reports->format(r, b.reports[b.kinds.size() - 1]);
    }
    if (!b.what.empty()) {
      b.end = shard_end::bad_line;
      return;
    }
  }
}

// The shards' batches, made by workers ahead of the main thread, a few
// for each shard at most.
class shard_readers {
 public:
  shard_readers(const std::vector<shard_file*>& shards, const batch_plan& plan, unsigned jobs)
      : shards_(shards), plan_(plan), queues_(shards.size()) {
    for (queue& q : queues_) q.slots.resize(depth);
    // As many workers as can be had, up to one a shard; with none the main
    // thread reads the shards itself.
    for (unsigned j = 0; j < jobs && j < shards.size(); ++j) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  shard_readers(const shard_readers&) = delete;
  shard_readers& operator=(const shard_readers&) = delete;
  ~shard_readers() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Shard k's batch that the main thread is at, made first if need be.
  // Called at each batch, not at each pair: the workers share the lock.
  const shard_batch& current(std::size_t k) {
    queue& q = queues_[k];
    if (workers_.empty()) {
      if (q.made == q.taken) {
        make_batch(*shards_[k], plan_, q.slots[q.made % depth]);
        ++q.made;
      }
    } else {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [&] { return q.made > q.taken; });
    }
    return q.slots[q.taken % depth];
  }
  // The main thread is done with shard k's current batch.
  void next(std::size_t k) {
    if (workers_.empty()) {
      ++queues_[k].taken;
      return;
    }
    bool half;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue& q = queues_[k];
      ++q.taken;
      half = q.made - q.taken == depth / 2;
    }
    // A worker is woken when half the shard's batches are used, to make
    // several at one waking rather than one each time.
    if (half) room_.notify_one();
  }

 private:
  static constexpr std::size_t depth = 8;  // batches a shard has in hand

  struct queue {
    std::vector<shard_batch> slots;  // batch i in slot i % depth
    std::size_t made = 0, taken = 0;
    bool busy = false;   // a worker is making its next batch
    bool ended = false;  // its last batch is made
  };

  // Makes batches for the shards with room for one, the one with the
  // fewest in hand first: the main thread takes them evenly.
  void work() {
    shard_batch made;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      queue* pick = nullptr;
      std::size_t k = 0;
      for (std::size_t i = 0; i < queues_.size(); ++i) {
        queue& q = queues_[i];
        if (q.busy || q.ended || q.made >= q.taken + depth) continue;
        if (pick == nullptr || q.made - q.taken < pick->made - pick->taken) {
          pick = &q;
          k = i;
        }
      }
      if (stopping_) return;
      if (pick == nullptr) {
        if (std::all_of(queues_.begin(), queues_.end(), [](const queue& q) { return q.ended; }))
          return;
        room_.wait(hold);
        continue;
      }
      pick->busy = true;
      hold.unlock();
      make_batch(*shards_[k], plan_, made);
      hold.lock();
      std::swap(pick->slots[pick->made % depth], made);  // the old slot's memory for the next
      ++pick->made;
      pick->busy = false;
      pick->ended = pick->slots[(pick->made - 1) % depth].end != shard_end::none;
      ready_.notify_one();
    }
  }

  const std::vector<shard_file*>& shards_;
  const batch_plan& plan_;
  std::vector<queue> queues_;
  std::mutex lock_;
  std::condition_variable ready_, room_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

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
