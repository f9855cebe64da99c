// graycmp --merge: the JSON Lines of the shards of one tree comparison
// (graycmp -r --json --shard=K/N for K = 1 ... N) read back into exactly
// what one run over the whole tree prints, text or JSON, with its reports
// and its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ci_report.h"

// Each file's summary, on its last line, is read first: the files must be
// regular files, of one split, with the same settings, every shard once.
// Then the pair lines are read one at a time from each file in turn, which
// is the order of the whole run, so memory does not grow with the pairs.
// Anything else stops the merge with status 2, naming the file. Up to
// jobs threads read the shards.
int merge_shards(const std::vector<std::string>& files, bool json, bool quiet,
                 const report_options& reports, unsigned jobs);

// What one line of graycmp -r --json is: a pair's line, whose path is put
// in path, the summary, or neither.
enum class json_line { pair, summary, other };
json_line read_json_line(std::string_view line, std::string& path);
