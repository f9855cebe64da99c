/*
 * Streams one file into an output_file in chunks of at most 256 KiB, committing only once a read
 * returns 0, so each error return leaves the copy uncommitted.
 */
#include "update.h"

#include <fcntl.h>
#include <unistd.h>

#include "descriptor.h"
#include "output_file.h"

error copy_baseline(const std::string& from, const std::string& to, std::string& culprit) {
  culprit = from;
  const file_descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return "Unable to open file";
  culprit = to;
  output_file out(to);
  if (!out.error().empty()) return out.error();
  std::string chunk(std::size_t{1} << 18, '\0');
  for (ssize_t got; (got = read_retrying(in.get(), chunk.data(), chunk.size())) != 0;) {
    if (got < 0) {
      // By now culprit names the destination, so a failed read must point it back at the source.
      culprit = from;
      return "Unable to read file";
    }
    if (!out.write(chunk.data(), static_cast<std::size_t>(got))) return out.error();
  }
  if (!out.commit()) return out.error();
  return {};
}
