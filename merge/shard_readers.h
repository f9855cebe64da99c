// The shards of a merge read on several threads.
//
// A worker reads a run of one shard's lines at a time, checks each and
// has the reporters format it (and capture its images, for a report that
// shows them); the main thread takes one pair from each shard in turn,
// checks their order and adds them to the reporters. Reading and formatting are nearly all the
// work, and each shard's is its own: on one thread a merge of four shards had taken a quarter of
// the run it stands for, not a tenth (bench/tree --ci). Each shard has a few batches in hand at
// most, so memory does not grow with the pairs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "merged_images.h"
#include "pair_line.h"
#include "reporter.h"
#include "shard_file.h"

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
  // Every reporter's part of each pair, one after another, and where each
  // part ends: reporters.size() ends a pair.
  std::string parts;
  std::vector<std::uint32_t> ends;
  std::string paths;  // their paths, one after another
  std::vector<std::size_t> path_ends;
  std::vector<verdict> kinds;
  std::vector<char> updated;  // 1 for "updated":true, refused for a value that is no answer
  shard_end end = shard_end::none;
  error what;                         // for unreadable and bad_line, about the file
  bool summary_matches = false;       // for summary: it is the last line, read at the start
  shard_end after = shard_end::none;  // after the summary: none, bad_line (a line) or unreadable
  error after_what;                   // for unreadable

  void clear() {
    parts.clear();
    ends.clear();
    paths.clear();
    path_ends.clear();
    kinds.clear();
    updated.clear();
    end = after = shard_end::none;
    what = {};
    after_what = {};
    summary_matches = false;
  }
};

// What every batch is made with.
struct batch_plan {
  reading need = reading::place;
  bool ssim = false;                 // the run took the SSIM
  const run_gates* gates = nullptr;  // what the run judged its pairs by
  bool updating = false;             // the run was to update baselines
  const std::optional<std::string>* diff_dir = nullptr;
  const std::string* diff_suffix = nullptr;
  const reporter_set* reporters = nullptr;
  const merged_images* images = nullptr;  // when a reporter shows them
  std::size_t lines = 64;                 // pairs a batch
};

// The shards' batches, made by workers ahead of the main thread, a few
// for each shard at most.
class shard_readers {
 public:
  shard_readers(const std::vector<shard_file*>& shards, const batch_plan& plan, unsigned jobs);
  shard_readers(const shard_readers&) = delete;
  shard_readers& operator=(const shard_readers&) = delete;
  ~shard_readers();

  // Shard k's batch that the main thread is at, made first if need be.
  // Called at each batch, not at each pair: the workers share the lock.
  const shard_batch& current(std::size_t k);
  // The main thread is done with shard k's current batch.
  void next(std::size_t k);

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
  void work();

  const std::vector<shard_file*>& shards_;
  const batch_plan& plan_;
  std::vector<queue> queues_;
  std::mutex lock_;
  std::condition_variable ready_, room_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
