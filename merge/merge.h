// graycmp --merge: the JSON Lines of the shards of one tree comparison
// (graycmp -r --json --shard=K/N for K = 1 ... N) read back into exactly
// what one run over the whole tree prints, text or JSON, with its reports
// and its exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci_report.h"
#include "compare.h"
#include "error.h"
#include "pair_line.h"

// A pair that does not pass, as its shard's line gives it.
struct merged_pair {
  std::size_t index = 0;  // its place in the whole run
  verdict kind = verdict::fail;
  std::string_view path, expected, actual;  // expected and actual: the trees' files
  std::string_view details;                 // a failure's figures in words, or the trouble
  const compare_result* figures = nullptr;  // a failure's
  bool updated = false;                     // the run replaced its baseline
};

// What a merge makes of the pairs that do not pass besides its lines and
// reports (graycmp --merge --report). start is told the run once every
// summary has been read, before anything is printed; part makes a pair's
// piece, on any thread; add takes the pieces in path order; finish ends
// it with the counts and the baselines replaced.
class merge_sink {
 public:
  virtual ~merge_sink() = default;
  virtual void start(const merged_run& run) = 0;
  virtual std::string part(const merged_pair& pair) const = 0;
  virtual void add(verdict kind, std::string part) = 0;
  virtual void finish(const verdict_counts& counts, std::size_t updated) = 0;
};

// Each file's summary, on its last line, is read first: the files must be
// regular files, of one split, with the same settings, every shard once.
// Then the pair lines are read one at a time from each file in turn, which
// is the order of the whole run, so memory does not grow with the pairs.
// Anything else is refused: the error, of its kind, names the file, and
// the threads that read the shards have ended. Up to jobs threads read
// them. With a sink, a line that does not pass must name its files as the
// trees of its settings and its path do. status: what the run's would have
// been, once the merge is done.
error merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                   const report_options& reports, unsigned jobs, int& status,
                   merge_sink* sink = nullptr);
