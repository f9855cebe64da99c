/*
 * Writes a new baseline, either at a plain path or inside an expected tree. Both routes end in one
 * helper, which writes through an output_file and commits last, so an error on the way returns
 * before the commit. The tree route first steps down folder by folder, each opened relative to the
 * descriptor of the one before.
 */
#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "descriptor.h"
#include "output_file.h"

namespace {

error store(const output_file::place& where, const std::string& name, const std::string& shown,
            std::string_view bytes) {
  output_file out(where, name, shown);
  if (out.failure()) return out.failure();
  if (!out.write(bytes.data(), bytes.size())) return out.failure();
  if (!out.commit()) return out.failure();
  return {};
}

}  // namespace

error store_baseline(const std::string& path, std::string_view bytes) {
  return store({AT_FDCWD, true}, path, path, bytes);
}

error store_tree_baseline(int tree, const std::string& tree_path, const std::string& relative,
                          bool make, bool walked_link, std::string_view bytes,
                          std::string& culprit) {
  culprit = tree_path;
  // A duplicate, since folder is replaced on the way down while tree stays the caller's.
  file_descriptor folder(tree >= 0 ? ::fcntl(tree, F_DUPFD_CLOEXEC, 0)
                                   : ::open(tree_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return error(error_kind::open, "Unable to open file");
  std::size_t from = 0;
  // For "a/b/c.png" this opens "a", then "b", and leaves from at 4, the start of "c.png"; a name
  // without a slash skips the loop.
  for (std::size_t slash; (slash = relative.find('/', from)) != std::string::npos;
       from = slash + 1) {
    const std::string part = relative.substr(from, slash - from);
    culprit = tree_path + "/" + relative.substr(0, slash);
    auto open_part = [&] {
      return file_descriptor(
          ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    file_descriptor next = open_part();
    if (next.get() < 0 && errno == ENOENT && make) {
      // EEXIST means that something took the name since the failed open; opening it again decides
      // whether it is a folder.
      if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return error(error_kind::open, "Unable to open file");
      next = open_part();
    }
    // A link to a folder is no folder of the tree: the walk did not go in.
    if (next.get() < 0)
      return errno == ENOTDIR || errno == ELOOP ? error(error_kind::wrong_type, "Not a folder")
                                                : error(error_kind::open, "Unable to open file");
    folder = std::move(next);
  }
  culprit = tree_path + "/" + relative;
  return store({folder.get(), walked_link}, relative.substr(from), culprit, bytes);
}
