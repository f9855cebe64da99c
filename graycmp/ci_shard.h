// Which shard a CI job is, from the variables the CI sets.
#pragma once

#include <string>

// --shard=auto (n == 0) or --shard=auto/N: K and N from the variables of
// GitLab (CI_NODE_INDEX from 1, CI_NODE_TOTAL), CircleCI
// (CIRCLE_NODE_INDEX from 0, CIRCLE_NODE_TOTAL) or Buildkite
// (BUILDKITE_PARALLEL_JOB from 0, BUILDKITE_PARALLEL_JOB_COUNT), or, with N
// given, K from Kubernetes' JOB_COMPLETION_INDEX (from 0). Returns {K, N},
// K from 1, or an empty K and what is wrong, naming the variables.
struct shard_choice {
  unsigned shard = 0, shards = 0;
  std::string error;
};
shard_choice shard_from_environment(unsigned n);
