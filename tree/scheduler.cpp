#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "json_writer.h"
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

// What a batch of pairs gives the printer: every reporter's part of each
// pair, one after another in one string, and for each pair its verdict.
struct batch {
  std::string parts;
  std::vector<std::uint32_t> ends;  // where each part ends: the reporters' count a pair
  std::vector<verdict> kinds;
  std::vector<char> updated;  // whether each pair's baseline was replaced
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

// What a worker leaves behind: its images, the memory it read its pairs
// into.
struct parked_images {
  gray_image expected, actual;
};

// One run of compare_trees: the walker, the workers and the printer, and
// what they share under the lock.
class tree_run {
 public:
  tree_run(const tree_options& o, const gray_image* mask, reporter_set& reporters)
      : o_(o), mask_(mask), reporters_(reporters) {
    folders_ = {open_tree_folder(o.expected_dir), open_tree_folder(o.actual_dir)};
  }

  error run(run_totals& totals) {
    if (error e = reporters_.begin(header())) return e;
    // A signal waits for every worker to be between its steps.
    const signals_in_one_thread signals;
    start_workers();
    const error failed = print_batches();
    totals.counts = counts_;
    totals.updated = updated_;
    totals.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return failed ? failed : reporters_.finish(totals);
  }

 private:
  // What a worker has taken: batch b, of the pairs from first on.
  struct taken {
    std::size_t b, first;
    std::vector<const pair_entry*> pairs;
  };

  // What the reporters know of the run before its first pair.
  run_header header() const {
    run_header h;
    h.mode = run_mode::tree;
    h.expected = o_.expected_dir;
    h.actual = o_.actual_dir;
    h.mask = o_.mask;
    h.settings = o_.settings;
    h.settings_json = settings_json(o_.expected_dir, o_.actual_dir, o_.mask, o_.settings,
                                    o_.diff_dir, o_.diff_suffix);
    h.shard = o_.shard;
    h.shards = o_.shards;
    h.updating = o_.update != update_mode::none;
    return h;
  }

  // Ends the run early: no batch is taken after, and the walk reads no
  // entry more.
  void cancel() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      cancelled_ = true;
    }
    walk_cancelled_.store(true, std::memory_order_relaxed);
    room_.notify_all();
    listed_.notify_all();
    sized_.notify_all();
  }

  // readdir, or the end of every folder once the run is cancelled.
  dirent* read_entry(DIR* folder) const {
    if (walk_cancelled_.load(std::memory_order_relaxed)) {
      errno = ECANCELED;
      return nullptr;
    }
    return ::readdir(folder);
  }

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
    const entry_reader read = [this](DIR* folder) { return read_entry(folder); };
    if (o_.only) {
      std::vector<pair_entry> all = all_pairs(o_.expected_dir, o_.actual_dir, read, o_.jobs);
      select_pairs(all, *o_.only);
      publish(all);
    } else {
      walk_in_parts(o_.expected_dir, o_.actual_dir, read, o_.jobs,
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
  // where wait is true; false when there is no batch left, or the run is
  // cancelled. Batches are smaller while few pairs are there to take or
  // few are left, so that every worker has some.
  bool take(std::unique_lock<std::mutex>& hold, bool wait, taken& out) {
    for (;;) {
      if (cancelled_) return false;
      auto full = [&] { return next_ >= printed_ + window_ || given_ >= printed_pairs_ + ahead_; };
      if (wait && full()) {
        ++room_waiters_;
        room_.wait(hold, [&] { return !full() || cancelled_; });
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
    out.parts.clear();
    out.ends.clear();
    out.kinds.clear();
    out.updated.clear();
    for (std::size_t k = 0; k < in.pairs.size(); ++k) {
      // Once cancelled, no baseline more is replaced: nothing will tell it.
      if (walk_cancelled_.load(std::memory_order_relaxed)) break;
      const pair_count pair = compare_pair(o_, mask_, reporters_, in.first + k, *in.pairs[k],
                                           folders_, own, out.parts, out.ends);
      out.kinds.push_back(pair.kind);
      out.updated.push_back(pair.updated);
    }
  }

  // Each side is woken only when it is waited for: the printer for the
  // batch it prints next, a worker only when the window had filled or the
  // walk had not yet given a pair to take.
  void work(parked_images& parked) {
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
      if (told) {
        sized_.notify_one();
        listed_.notify_all();  // large pairs: a worker for each pair listed
      }
    }
    ready_.notify_one();  // the printer may be waiting for a batch that no one will take
    // The images outlive the worker; its descriptors (its folders, in its
    // own table) are closed here, with it.
    parked.expected = std::move(own.expected);
    parked.actual = std::move(own.actual);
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
        if (j > 0 && o_.default_jobs && !workers_.empty() && !work_for(j)) break;
        if (j == (jobs_ + 1) / 2 && o_.default_jobs && !workers_.empty()) {
          std::unique_lock<std::mutex> hold(lock_);
          sized_.wait(hold, [&] {
            return sizes_ != pair_sizes::unknown || (walked_ && given_ == pairs_.size());
          });
          if (sizes_ == pair_sizes::large) break;
        }
        parked_images& parked = parked_.emplace_back();
        workers_.emplace_back([this, &parked] { work(parked); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (workers_.empty() && walker_.joinable()) walker_.join();
  }

  // Whether a worker more, the one after j others, has pairs to take: by
  // default a worker starts once the walk has listed pairs for it, and
  // none does once the walk is over with too few pairs left to share.
  // Waits for the walk until then.
  bool work_for(std::size_t j) {
    std::unique_lock<std::mutex> hold(lock_);
    const auto listed = [&] {
      return pairs_.size() >= (sizes_ == pair_sizes::large ? j + 1 : j * start_share);
    };
    listed_.wait(hold, [&] { return cancelled_ || walked_ || listed(); });
    if (cancelled_) return false;
    return listed() || pairs_.size() - given_ >= last_share;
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

  // Gives a batch's pairs to the reporters in order, counting them, and
  // flushes what they print: each pair's parts of the reports follow each
  // other, as they would alone.
  error print(const batch& current, progress_line& progress) {
    const std::size_t members = reporters_.size();
    std::size_t from = 0;
    for (std::size_t k = 0; k < current.kinds.size(); ++k) {
      const verdict kind = current.kinds[k];
      ++counts_[static_cast<int>(kind)];
      if (current.updated[k]) ++updated_[static_cast<int>(kind)];
      if (members == 0) continue;
      const std::uint32_t* ends = current.ends.data() + k * members;
      if (reporters_.any_output(from, ends)) progress.clear();
      if (error e = reporters_.add(kind, current.parts, from, ends)) return e;
      from = ends[members - 1];
    }
    return reporters_.flush();
  }

  // The printer: the batches in order as they are done, then the workers
  // and the walker joined. A reporter's failure cancels the run: the
  // workers stop after the batch they are at, the walk at its next entry.
  error print_batches() {
    progress_line progress(o_.quiet);
    std::size_t shown = 0, found = 0;
    batch current;
    error failed;
    for (std::size_t b = 0;; ++b) {
      bool waiters = false;
      if (!next_batch(b, current, waiters, found)) break;
      if (waiters) room_.notify_one();  // one batch freed: one worker
      failed = print(current, progress);
      shown += current.kinds.size();
      if (failed) {
        cancel();
        break;
      }
      progress.update(shown, found, shown - counts_[static_cast<int>(verdict::pass)]);
    }
    for (std::thread& t : workers_) t.join();
    if (walker_.joinable()) walker_.join();
    // The last batch may have come before the walk had said it was the last.
    if (!failed && found != shown)
      progress.update(shown, shown, shown - counts_[static_cast<int>(verdict::pass)]);
    return failed;
  }

  const tree_options& o_;
  const gray_image* mask_;
  reporter_set& reporters_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  tree_folders folders_;
  const std::size_t jobs_ = std::max(1u, o_.jobs);
  // The window: workers stay within so many batches, and pairs, of the
  // printer, whatever the size of the batches. On a machine busy with
  // other work a worker, or the printer, is often held up for a few
  // milliseconds, and every other worker waits once it has gone the whole
  // window past it: a window of 64 + 16 a job batches and 64 x (4 + 2 a
  // job) pairs had 20 000 pairs of 64 x 64 on 15 jobs take 309 ms at a
  // load of 55, four times that 185 (the probe, with no order to keep,
  // 109), for 1.1 times the peak memory (a pair's JSON line is about 550
  // bytes). On a quiet machine the window is never full.
  const std::size_t window_ = 4 * (64 + 16 * jobs_), ahead_ = 256 * (4 + 2 * jobs_);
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
  // By default worker j starts once the walk has listed j x 128 pairs,
  // two full batches a worker: on a small tree the walk is most of the
  // run, and workers started before there is work for them only crowd its
  // threads and wake at each part it lists. Once the walk is over, the
  // rest start while 16 pairs or more wait to be taken. Large pairs, once
  // found, take a worker for each pair listed.
  static constexpr std::size_t start_share = 128, last_share = 16;
  static constexpr std::size_t large_pair = std::size_t{1} << 20;  // a raster's bytes
  enum class pair_sizes { unknown, small, large } sizes_ = pair_sizes::unknown;
  std::condition_variable sized_;
  // Pairs a batch at most. With an HTML report a failing pair costs about
  // ten passing ones (its three images), and failures tend to come
  // together, a folder of them: batches of 64 left a few workers with
  // every image while the others waited at the window's end. Batches of
  // 16 took 2 to 10 ms off such a run of 0.05 to 0.065 s (bench/tree
  // --report); runs without a report keep batches of 64.
  const std::size_t batch_most_ = reporters_.shows_images() ? 16 : 64;
  std::thread walker_;
  std::vector<std::thread> workers_;
  pair_worker own_;  // the main thread's, when it has no worker
  // Each worker's images, freed only once the run is over and the
  // workers gone: unmapping them as each worker ended, with the others
  // still running, stalled every one of them; the run's end had taken 1.3
  // to 2 ms on 2 000 pairs of 64 x 64 on 15 jobs, 0.2 now.
  std::deque<parked_images> parked_;
  taken mine_;
  verdict_counts counts_{}, updated_{};
  bool cancelled_ = false;  // under the lock
  std::atomic<bool> walk_cancelled_{false};
};

}  // namespace

error compare_trees(const tree_options& o, const gray_image* mask, reporter_set& reporters,
                    run_totals& totals) {
  tree_run run(o, mask, reporters);
  return run.run(totals);
}

// Measured on 15 CPUs (bench/tree), trees of 20 000 pairs of 64 x 64,
// 2 000 of 256 x 256 and 200 of 2048 x 2048 went fastest on all 15, or
// within a few hundredths of it, and slower on twice as many: each worker
// has a descriptor table of its own, so opening and closing files no
// longer holds the workers up as they grow in number (with one table, 4 to
// 8 had been best). The CPUs are this process's affinity, which taskset
// and cgroup cpusets narrow.
unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(std::min(CPU_COUNT(&set), 1024));
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<unsigned>(std::min(cores, 1024L)) : 1u;
}
