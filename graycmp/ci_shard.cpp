/*
 * Works out which shard of how many this job runs, from variables that CI systems and Kubernetes
 * set in the environment. A given count needs only the job's index; without one, a table of CI
 * systems is searched for an index and a total. Either way the index is checked and turned into a
 * shard counted from 1, and what cannot be used comes back as a message in the choice's error.
 */
#include "ci_shard.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "options.h"

namespace {

// A variable set to the empty string counts as unset, so callers have one case to handle for both.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct ci_variables {
  const char* index;
  const char* total;
  unsigned first;  // the index of the first job
  const char* system;
};

const ci_variables ci_systems[] = {
    {"CI_NODE_INDEX", "CI_NODE_TOTAL", 1, "GitLab"},
    {"CIRCLE_NODE_INDEX", "CIRCLE_NODE_TOTAL", 0, "CircleCI"},
    {"BUILDKITE_PARALLEL_JOB", "BUILDKITE_PARALLEL_JOB_COUNT", 0, "Buildkite"},
};

// Needs shards to be at least 1, as the range in the message ends at shards - 1 + first; both
// callers rule out 0 beforehand.
shard_choice from_index(const char* name, const std::string& index, unsigned first,
                        unsigned shards) {
  shard_choice choice;
  const std::optional<std::uint64_t> k = parse_digits(index, most_shards);
  if (!k || *k < first || *k - first >= shards) {
    choice.error = std::string("invalid ") + name + " value '" + index + "' (" +
                   std::to_string(first) + " to " + std::to_string(shards - 1 + first) + ")";
    return choice;
  }
  // With 4 shards, index 3 gives shard 3 where first is 1 and shard 4 where it is 0.
  choice.shard = static_cast<unsigned>(*k - first + 1);
  choice.shards = shards;
  return choice;
}

}  // namespace

shard_choice shard_from_environment(unsigned n) {
  shard_choice choice;
  if (n != 0) {
    const std::optional<std::string> index = variable("JOB_COMPLETION_INDEX");
    if (!index) {
      choice.error = "--shard=auto/" + std::to_string(n) +
                     " found no JOB_COMPLETION_INDEX (a Kubernetes Indexed Job's) in the "
                     "environment";
      return choice;
    }
    return from_index("JOB_COMPLETION_INDEX", *index, 0, n);
  }
  // Table order decides: the first system with either variable set settles the result, even if
  // that is an error.
  for (const ci_variables& ci : ci_systems) {
    const std::optional<std::string> index = variable(ci.index);
    const std::optional<std::string> total = variable(ci.total);
    if (!index && !total) continue;
    // A total of 1 without an index is one job of the whole tree: GitLab
    // sets CI_NODE_TOTAL=1 in a job without parallel:.
    if (!index && parse_digits(*total, most_shards) == 1u) {
      choice.shard = choice.shards = 1;
      return choice;
    }
    if (!index || !total) {
      choice.error = std::string("--shard=auto found ") + (index ? ci.index : ci.total) +
                     " but not " + (index ? ci.total : ci.index) + " in the environment";
      return choice;
    }
    const std::optional<std::uint64_t> shards = parse_digits(*total, most_shards);
    if (!shards || *shards == 0) {
      choice.error = std::string("invalid ") + ci.total + " value '" + *total + "' (1 to 1048576)";
      return choice;
    }
    return from_index(ci.index, *index, ci.first, static_cast<unsigned>(*shards));
  }
  choice.error = "--shard=auto found none of";
  const char* separator = " ";
  for (const ci_variables& ci : ci_systems) {
    choice.error += separator + std::string(ci.index) + " and " + ci.total + " (" + ci.system + ")";
    separator = ", ";
  }
  choice.error += " in the environment";
  return choice;
}
