// graycmp --merge: the JSON Lines of the shards of one tree comparison
// (graycmp -r --json --shard=K/N for K = 1 ... N) read back into exactly
// what one run over the whole tree tells its reporters, and its exit
// status.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "merged_images.h"
#include "pair_line.h"
#include "reporter.h"
#include "shard_file.h"

// The shard files of one run, opened, their summaries read and checked.
struct opened_shards {
  std::vector<shard_file> files;   // as given
  std::vector<shard_file*> order;  // by K: one split, one set of settings, every shard once
};

// Opens files and reads each summary, on its last line: they must be of
// one split, with the same settings, every shard once. The error, of its
// kind, names the file.
error open_shards(const std::vector<std::string>& files, opened_shards& shards);

// The run that the shards are of, from their settings, for a merge that
// reads its images again: its trees, its mask and its settings.
error read_merged_run(const opened_shards& shards, merged_run& run);

// What the reporters are told of the run before its first pair: the
// counts of the summaries, their settings as written, and with run, the
// trees, the mask and the settings.
run_header merge_header(const opened_shards& shards, const merged_run* run);

// Reads the pair lines one at a time from each shard in turn, which is
// the order of the whole run, so memory does not grow with the pairs, and
// tells them to reporters: begin, then each pair, then finish with totals.
// Up to jobs threads read the shards. least: what the lines are read for
// at least, whatever the reporters need. With images, a line that does not
// pass must name its files as the trees of its run and its path do, and
// they are read again for the reporters that show them. A line that is not
// its run's is refused: the error, of its kind, names the file, and the
// threads that read the shards have ended.
error merge_pairs(opened_shards& shards, reporter_set& reporters, const merged_images* images,
                  pair_detail least, unsigned jobs, run_totals& totals);
