// graycmp --merge SHARD_FILE...: what one run over the whole tree prints,
// from the JSON Lines of its shards.
#pragma once

#include "options.h"

// Merges the shards of o; status is the run's (see run_status). Returns
// what stopped the run before the merge instead, naming the file.
error merge_mode(const options& o, int& status);
