#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fail.h"
#include "html_report.h"
#include "pair.h"
#include "progress.h"
#include "select.h"
#include "temporaries.h"
#include "tree.h"

namespace {

// ---------------------------------------------------------------------------
// The run: workers take the pairs a batch at a time, in order, and make
// each pair's line and report parts into the batch; the main thread prints
// the batches in order as they are done. Workers stay within a window of
// batches ahead of the printer, so memory does not grow with the number of
// pairs, and the two sides meet once a batch, not once a pair: handing
// every pair over on its own had cost the printer and the workers more
// than comparing small pairs did.

// What a batch of pairs gives the printer: their lines, one after another,
// and for each pair its verdict and its parts of the reports.
struct batch {
  std::string text;
  std::vector<std::size_t> line_ends;  // where each pair's line ends in text
  std::vector<verdict> kinds;
  std::vector<formatted_pair> reports;  // with reports only
  std::vector<char> updated;            // whether each pair's baseline was replaced
  std::vector<std::string> pages;       // each pair's part of the HTML report, with one only
  bool done = false;
};

// Gives the calling thread a descriptor table of its own, a copy of the
// process's. Every open and close takes its table's lock, and with one
// table for all the workers that lock held them up more than the reading
// did: on 15 cores, 64 x 64 pairs went 3 times faster with a table each
// (bench/tree). Where it cannot be had (a sandbox may refuse unshare), the
// thread goes on with the shared one.
void own_descriptor_table() {
  (void)::unshare(CLONE_FILES);
}

// One run of compare_trees: the walker, the workers and the printer, and
// what they share under the lock.
class tree_run {
 public:
  tree_run(const tree_options& o, const gray_image* mask) : o_(o), mask_(mask) {
    if (o.reports.any()) reports_.emplace(o.reports, o.json ? stderr : stdout);
    folders_ = {open_tree_folder(o.expected_dir), open_tree_folder(o.actual_dir)};
  }

  int run() {
    // A signal waits for every worker to be between its steps.
    const signals_in_one_thread signals;
    start_workers();
    print_batches();
    return finish();
  }

 private:
  // What a worker has taken: batch b, of the pairs from first on.
  struct taken {
    std::size_t b, first;
    std::vector<const pair_entry*> pairs;
  };

  // Takes each part of the walk in turn, this shard's pairs of it alone.
  void publish(std::vector<pair_entry>& part) {
    if (part.empty()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (pair_entry& p : part)
        if (o_.shards == 0 || seen_++ % o_.shards == o_.shard - 1) pairs_.push_back(std::move(p));
    }
    listed_.notify_all();
  }

  void walk_trees() {
    if (o_.only) {
      std::vector<pair_entry> all = all_pairs(o_.expected_dir, o_.actual_dir, ::readdir, o_.jobs);
      select_pairs(all, *o_.only);
      publish(all);
    } else {
      walk_in_parts(o_.expected_dir, o_.actual_dir, ::readdir, o_.jobs,
                    [this](std::vector<pair_entry>& part) { publish(part); });
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      walked_ = true;
    }
    listed_.notify_all();
    ready_.notify_one();
    sized_.notify_one();  // a run with no pair to size
  }

  // Takes the next batch, waiting for room in the window and for the walk
  // where wait is true; false when there is no batch left. Batches are
  // smaller while few pairs are there to take or few are left, so that
  // every worker has some.
  bool take(std::unique_lock<std::mutex>& hold, bool wait, taken& out) {
    for (;;) {
      auto full = [&] { return next_ >= printed_ + window_ || given_ >= printed_pairs_ + ahead_; };
      if (wait && full()) {
        ++room_waiters_;
        room_.wait(hold, [&] { return !full(); });
        --room_waiters_;
        continue;
      }
      if (given_ < pairs_.size()) break;
      if (walked_ || !wait) return false;
      listed_.wait(hold);
    }
    const std::size_t left = pairs_.size() - given_;
    const std::size_t size =
        std::clamp<std::size_t>(left / ((walked_ ? 8 : 2) * jobs_), 1, batch_most_);
    out.b = next_++;
    out.first = given_;
    out.pairs.clear();
    for (std::size_t i = 0; i < size; ++i) out.pairs.push_back(&pairs_[given_ + i]);
    given_ += size;
    return true;
  }

  // Makes the batch into out.
  void make(const taken& in, batch& out, pair_worker& own) {
    out.text.clear();
    out.line_ends.clear();
    out.kinds.clear();
    out.reports.clear();
    out.updated.clear();
    out.pages.clear();
    for (std::size_t k = 0; k < in.pairs.size(); ++k) {
      const pair_entry& pair = *in.pairs[k];
      const auto began = std::chrono::steady_clock::now();
      outcome result = compare_pair(o_, mask_, in.first + k, pair, folders_, own);
      if (!o_.quiet && !result.line.empty()) out.text.append(result.line).push_back('\n');
      out.line_ends.push_back(out.text.size());
      out.kinds.push_back(result.kind);
      out.updated.push_back(result.updated);
      if (o_.report != nullptr) out.pages.push_back(std::move(result.html));
      if (reports_) {
        const std::string& path = pair.path;
        pair_report report = make_pair_report(result.kind, path, o_.expected_dir + "/" + path,
                                              o_.actual_dir + "/" + path, result.details);
        report.diff = std::move(result.diff);
        report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        out.reports.push_back(reports_->format(report));
      }
    }
  }

  // Each side is woken only when it is waited for: the printer for the
  // batch it prints next, a worker only when the window had filled or the
  // walk had not yet given a pair to take.
  void work() {
    own_descriptor_table();
    pair_worker own;
    batch made;
    taken mine;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (!take(hold, true, mine)) break;
      }
      make(mine, made, own);
      bool told = false;
      bool wanted;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        batch& slot = slots_[mine.b % slots_.size()];
        std::swap(slot, made);  // the worker keeps the old slot's memory for its next batch
        slot.done = true;
        wanted = mine.b == printed_;
        if (sizes_ == pair_sizes::unknown) {
          const bool large = own.expected.pixels.size() >= large_pair;
          sizes_ = large ? pair_sizes::large : pair_sizes::small;
          told = true;
        }
      }
      if (wanted) ready_.notify_one();
      if (told) sized_.notify_one();
    }
    ready_.notify_one();  // the printer may be waiting for a batch that no one will take
  }

  // The walk goes on beside the workers, which start on its first pairs
  // while it goes on; without a thread for it, it comes first. As many
  // workers as can be had: where a limit (of threads, or of address space
  // for their stacks) refuses more, the run goes on with those there are,
  // and with none the main thread does the work itself.
  void start_workers() {
    try {
      walker_ = std::thread([this] { walk_trees(); });
    } catch (const std::system_error&) {
      walk_trees();
    }
    for (std::size_t j = 0; j < jobs_; ++j) {
      try {
        if (j == (jobs_ + 1) / 2 && o_.default_jobs && !workers_.empty()) {
          std::unique_lock<std::mutex> hold(lock_);
          sized_.wait(hold, [&] {
            return sizes_ != pair_sizes::unknown || (walked_ && given_ == pairs_.size());
          });
          if (sizes_ == pair_sizes::large) break;
        }
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (workers_.empty() && walker_.joinable()) walker_.join();
  }

  // Takes batch b into current: made here where there is no worker, else
  // waited for from its slot. False once every batch has been printed.
  bool next_batch(std::size_t b, batch& current, bool& waiters, std::size_t& found) {
    if (workers_.empty()) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (!take(hold, false, mine_)) return false;
        found = pairs_.size();
      }
      make(mine_, current, own_);
      return true;
    }
    std::unique_lock<std::mutex> hold(lock_);
    batch& slot = slots_[b % slots_.size()];
    // Done, or none left: every pair given out in batches before this one.
    ready_.wait(hold,
                [&] { return slot.done || (walked_ && given_ == pairs_.size() && b >= next_); });
    if (!slot.done) return false;
    std::swap(current, slot);
    slot.done = false;
    printed_ = b + 1;
    printed_pairs_ += current.kinds.size();
    waiters = room_waiters_ != 0;
    found = walked_ ? pairs_.size() : 0;
    return true;
  }

  // Prints a batch's lines and gives its pairs to the reports, counting
  // them.
  void print(batch& current, progress_line& progress) {
    if (!current.text.empty()) {
      progress.clear();
      if (!reports_) {
        std::fwrite(current.text.data(), 1, current.text.size(), stdout);
      }
    }
    std::size_t from = 0;
    for (std::size_t k = 0; k < current.kinds.size(); ++k) {
      const verdict kind = current.kinds[k];
      ++counts_[static_cast<int>(kind)];
      if (current.updated[k]) ++updated_[static_cast<int>(kind)];
      if (o_.report != nullptr && kind != verdict::pass)
        o_.report->add(kind, std::move(current.pages[k]));
      if (reports_) {
        // A pair's report parts follow its line, as they would alone.
        std::fwrite(current.text.data() + from, 1, current.line_ends[k] - from, stdout);
        if (current.kinds[k] != verdict::pass) progress.clear();
        reports_->add(current.reports[k]);
      }
      from = current.line_ends[k];
    }
    // Lines that cannot be written end the run at once, as a signal
    // would: nothing of the report is put in place (see stop()).
    if (std::fflush(stdout) != 0) stop(status_trouble);
  }

  // The printer: the batches in order as they are done, then the workers
  // and the walker joined.
  void print_batches() {
    progress_line progress(o_.quiet);
    std::size_t shown = 0, found = 0;
    batch current;
    for (std::size_t b = 0;; ++b) {
      bool waiters = false;
      if (!next_batch(b, current, waiters, found)) break;
      if (waiters) room_.notify_one();  // one batch freed: one worker
      print(current, progress);
      shown += current.kinds.size();
      progress.update(shown, found, shown - counts_[static_cast<int>(verdict::pass)]);
    }
    for (std::thread& t : workers_) t.join();
    if (walker_.joinable()) walker_.join();
    // The last batch may have come before the walk had said it was the last.
    if (found != shown)
      progress.update(shown, shown, shown - counts_[static_cast<int>(verdict::pass)]);
  }

  // The summary line and the reports' ends; the run's exit status.
  int finish() {
    std::size_t replaced = 0;
    for (const std::size_t n : updated_) replaced += n;
    const std::optional<std::size_t> updated_count =
        o_.update != update_mode::none ? std::optional(replaced) : std::nullopt;
    if (!o_.quiet)
      std::printf("%s\n",
                  tree_summary_line(counts_, o_.json, o_.shard, o_.shards,
                                    o_.json ? tree_settings_json(o_) : std::string(), updated_count)
                      .c_str());
    if (std::fflush(stdout) != 0) stop(status_trouble);
    if (reports_)
      reports_->finish(
          counts_,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    if (o_.report != nullptr) {
      if (const error e = o_.report->finish(counts_, replaced)) fail(e.what(), o_.report->folder());
    }
    return tree_status(counts_, updated_);
  }

  const tree_options& o_;
  const gray_image* mask_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<ci_reports> reports_;
  tree_folders folders_;
  const std::size_t jobs_ = std::max(1u, o_.jobs);
  // The window: workers stay within so many batches, and pairs, of the
  // printer, whatever the size of the batches.
  const std::size_t window_ = 64 + 16 * jobs_, ahead_ = 64 * (4 + 2 * jobs_);
  std::vector<batch> slots_ = std::vector<batch>(window_);
  std::mutex lock_;
  std::condition_variable ready_, room_, listed_;
  // The pairs as the walk gives them, in order; in a deque, so that a
  // worker's hold on its batch's pairs outlasts the pairs added behind.
  std::deque<pair_entry> pairs_;
  bool walked_ = false;                 // every pair is in pairs
  std::size_t given_ = 0;               // pairs taken by the workers
  std::size_t next_ = 0, printed_ = 0;  // in batches
  std::size_t printed_pairs_ = 0;
  std::size_t room_waiters_ = 0;
  std::size_t seen_ = 0;  // pairs the walk gave, in this shard or not
  // By default half the workers start, and the rest once the first batch
  // has shown its pairs to be small. Large pairs are bound by the memory,
  // and a run on every CPU waits for whichever worker other work holds
  // up: on 15 CPUs, 200 pairs of 2048 x 2048 took 19 to 28 ms on 8 jobs
  // (20 runs, a median of 20.1) and 19 to 166 on 15 (34.2), where 20 000
  // of 64 x 64 took 34.0 on 8 and 27.6 on 15 (bench/tree, hyperfine).
  static constexpr std::size_t large_pair = std::size_t{1} << 20;  // a raster's bytes
  enum class pair_sizes { unknown, small, large } sizes_ = pair_sizes::unknown;
  std::condition_variable sized_;
  // Pairs a batch at most. With an HTML report a failing pair costs about
  // ten passing ones (its three images), and failures tend to come
  // together, a folder of them: batches of 64 left a few workers with
  // every image while the others waited at the window's end. Batches of
  // 16 took 2 to 10 ms off such a run of 0.05 to 0.065 s (bench/tree
  // --report); runs without a report keep batches of 64.
  const std::size_t batch_most_ = o_.report != nullptr ? 16 : 64;
  std::thread walker_;
  std::vector<std::thread> workers_;
  pair_worker own_;  // the main thread's, when it has no worker
  taken mine_;
  verdict_counts counts_{}, updated_{};
};

}  // namespace

int compare_trees(const tree_options& o, const gray_image* mask) {
  tree_run run(o, mask);
  return run.run();
}
