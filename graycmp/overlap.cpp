#include "overlap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "descriptor.h"
#include "image.h"
#include "options.h"
#include "output_file.h"
#include "pair_line.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file a name leads to, links followed ("-": standard input).
std::optional<struct stat> identity(const std::string& path) {
  struct stat info {};
  const int status = path == "-" ? ::fstat(STDIN_FILENO, &info) : ::stat(path.c_str(), &info);
  if (status != 0) return std::nullopt;
  return info;
}

// A folder by where it is, whether it exists or is yet to be made: the
// deepest folder of its name that exists, and the names below it still to
// be made, as a run makes them ("new/.." is where "new" is made). Each
// step is resolved as the kernel resolves it, links and ".." included.
struct place {
  file_descriptor folder;  // the part that exists; -1 when none is a folder
  struct stat id {};
  std::vector<std::string> rest;
  bool found() const { return folder.get() >= 0; }
};

place locate(const std::string& path) {
  std::string existing = !path.empty() && path[0] == '/' ? "/" : ".";
  place where;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(from, slash - from);
    from = slash + 1;
    struct stat info {};
    if (part.empty() || part == ".") continue;
    if (!where.rest.empty()) {
      if (part == "..")
        where.rest.pop_back();
      else
        where.rest.push_back(part);
    } else if (::stat((existing + "/" + part).c_str(), &info) == 0) {
      existing += "/" + part;
    } else {
      where.rest.push_back(part);
    }
  }
  where.folder = file_descriptor(::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (where.found() && ::fstat(where.folder.get(), &where.id) != 0)
    where.folder = file_descriptor();
  return where;
}

// The folder that a file of this name is in, or would be made in: the
// links at the end of the name followed, as an output follows them.
place folder_of_file(const std::string& name) {
  return locate(folder_of(output_target(name)));
}

// Whether the folder open at fd is root or lies under it, climbing by
// ".." to the root of the filesystem tree: a bind mount or a link on the
// way makes no difference.
bool under(int fd, const struct stat& root) {
  file_descriptor up;
  for (int at = fd;;) {
    struct stat here {};
    if (::fstat(at, &here) != 0) return false;
    if (same_file(here, root)) return true;
    file_descriptor next(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (next.get() < 0 || ::fstat(next.get(), &above) != 0 || same_file(above, here)) return false;
    up = std::move(next);
    at = up.get();
  }
}

// Whether inner is the folder outer or lies inside it. A folder yet to be
// made holds only what is to be made inside it.
bool lies_in(const place& inner, const place& outer) {
  if (!inner.found() || !outer.found()) return false;
  if (outer.rest.empty()) return under(inner.folder.get(), outer.id);
  return same_file(inner.id, outer.id) && inner.rest.size() >= outer.rest.size() &&
         std::equal(outer.rest.begin(), outer.rest.end(), inner.rest.begin());
}

// An output file by where it is: the file its name leads to, or, for one
// yet to be made, the place of the name it will take, the last of rest.
struct spot {
  std::optional<struct stat> file;
  place where;  // when there is no file
};

spot spot_of(const std::string& name) {
  spot at;
  at.file = identity(name);
  if (!at.file) at.where = locate(output_target(name));
  return at;
}

// Whether two outputs are one file, or would be made at one name.
bool same_spot(const spot& a, const spot& b) {
  if (a.file || b.file) return a.file && b.file && same_file(*a.file, *b.file);
  return a.where.found() && b.where.found() && same_file(a.where.id, b.where.id) &&
         a.where.rest == b.where.rest;
}

// Whether the output file at would stand in the way of an output folder:
// the folder is that file, or is to be made at its name or below it.
bool blocks_folder(const spot& at, const std::string& name, const place& folder) {
  if (at.file) {
    const std::optional<struct stat> there = identity(name);
    return there && same_file(*there, *at.file);
  }
  return !folder.rest.empty() && lies_in(folder, at.where);
}

// The last part of a name, links at its end followed.
std::string last_part(const std::string& name) {
  const std::string target = output_target(name);
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// The names of the folders from root down to the folder open at fd, or
// nothing when root does not hold it. Each is found in its parent by its
// inode, as the kernel has it; a mount point by what is mounted there.
std::optional<std::vector<std::string>> names_below(int fd, const struct stat& root) {
  std::vector<std::string> names;
  file_descriptor up;
  for (int at = fd;;) {
    struct stat here {};
    if (::fstat(at, &here) != 0) return std::nullopt;
    if (same_file(here, root)) {
      std::reverse(names.begin(), names.end());
      return names;
    }
    file_descriptor parent(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (parent.get() < 0 || ::fstat(parent.get(), &above) != 0 || same_file(above, here))
      return std::nullopt;
    const folder_stream dir = open_folder(file_descriptor(::dup(parent.get())));
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> name;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string candidate = entry->d_name;
      struct stat info {};
      if (candidate != "." && candidate != ".." &&
          (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
          ::fstatat(parent.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_file(info, here)) {
        name = candidate;
        break;
      }
    }
    if (!name) return std::nullopt;
    names.push_back(*name);
    up = std::move(parent);
    at = up.get();
  }
}

// The path below the difference folder diff that the output file named
// output takes, or nothing when it does not lie inside diff.
std::optional<std::string> path_in(const std::string& output, const place& diff) {
  const place folder = folder_of_file(output);
  if (!folder.found() || !diff.found()) return std::nullopt;
  std::vector<std::string> parts;
  if (diff.rest.empty()) {
    std::optional<std::vector<std::string>> names = names_below(folder.folder.get(), diff.id);
    if (!names) return std::nullopt;
    parts = std::move(*names);
    parts.insert(parts.end(), folder.rest.begin(), folder.rest.end());
  } else if (lies_in(folder, diff)) {
    parts.assign(folder.rest.begin() + static_cast<std::ptrdiff_t>(diff.rest.size()),
                 folder.rest.end());
  } else {
    return std::nullopt;
  }
  std::string path;
  for (const std::string& part : parts) path += part + "/";
  return path + last_part(output);
}

// Whether name lies inside the difference folder diff where either tree
// has a folder, whose pairs' difference images would go there.
bool at_folder_of_pairs(const std::string& name, const place& diff,
                        const std::vector<std::string>& trees) {
  const std::optional<std::string> below = path_in(name, diff);
  if (!below) return false;
  for (const std::string& tree : trees) {
    struct stat info {};
    if (::lstat((tree + "/" + *below).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  }
  return false;
}

// Every image under folder that the walk of a tree reads by a name that
// does not show it: links to files, which the walk follows, so what they
// lead to is read as the tree's own files are; and files whose inode is
// one of others (an output's, which has other hard links). Links to
// folders are not walked, nor are folders that cannot be read (the walk
// reports those).
void hidden_images(const std::string& folder, const std::vector<ino_t>& others,
                   std::vector<std::string>& found) {
  std::vector<std::string> subfolders;
  {  // closed before the folders below are opened
    const folder_stream dir = open_folder(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      unsigned char type = entry->d_type;
      struct stat info {};
      if (type == DT_UNKNOWN && ::lstat(path.c_str(), &info) == 0)
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      if (type == DT_DIR) {
        subfolders.push_back(path);
      } else if (has_image_name(name.c_str())) {
        if (type == DT_LNK || (type == DT_REG && std::find(others.begin(), others.end(),
                                                           entry->d_ino) != others.end()))
          found.push_back(path);
      }
    }
  }
  for (const std::string& sub : subfolders) hidden_images(sub, others, found);
}

}  // namespace

const char* overlap::message() const {
  switch (what) {
    case kind::output_is_input:
      return "Output would overwrite an input";
    case kind::output_in_tree:
      return "Output lies inside an input tree";
    case kind::folder_and_tree:
      return "Output folder is, holds or lies inside an input tree";
    case kind::folder_holds_input:
      return "Output folder holds an input";
    case kind::report_holds_file:
      return "Report folder holds a file that the run reads or writes";
    case kind::trees_nest:
      return "Tree is or lies inside the other tree";
    case kind::outputs_collide:
      return "Output takes the name of another output";
    case kind::diff_image_name:
      return "Output may take the place of a difference image";
  }
  return "Output would overwrite an input";
}

namespace {

using kind = overlap::kind;

// Where a run's folders are, each found once.
struct run_places {
  std::vector<place> trees;
  std::optional<place> diff, report;
};

// Each output folder with its name as given.
using named_folder = std::pair<const std::optional<place>*, const std::optional<std::string>*>;
std::array<named_folder, 2> output_folders(const run_paths& paths, const run_places& at) {
  return {named_folder{&at.diff, &paths.diff_dir}, named_folder{&at.report, &paths.report_dir}};
}

run_places locate_folders(const run_paths& paths) {
  run_places at;
  for (const std::string& tree : paths.trees) at.trees.push_back(locate(tree));
  if (paths.diff_dir) at.diff = locate(*paths.diff_dir);
  if (paths.report_dir) at.report = locate(*paths.report_dir);
  return at;
}

// One tree inside the other: its pairs would be compared with themselves,
// and an update would copy the tree into itself. An output folder that is
// a tree, lies inside one or holds one would write difference images over
// inputs or among them for the next run to find, or replace a tree whole.
std::optional<overlap> folders_overlap(const run_paths& paths, const run_places& at) {
  for (std::size_t i = 0; i < at.trees.size(); ++i)
    for (std::size_t j = 0; j < at.trees.size(); ++j)
      if (i != j && lies_in(at.trees[i], at.trees[j]))
        return overlap{kind::trees_nest, paths.trees[i]};
  for (const auto& [folder, name] : output_folders(paths, at)) {
    if (!*folder) continue;
    for (const place& tree : at.trees)
      if (lies_in(**folder, tree) || lies_in(tree, **folder))
        return overlap{kind::folder_and_tree, **name};
  }
  return std::nullopt;
}

// Every file the run reads: those named, and those that links in the
// trees lead to, which are read as the trees' own files are, wherever
// they lie; an output with other hard links may be a tree's file by
// another name. The trees' links are looked for only where something is
// written.
std::vector<std::string> every_input(const run_paths& paths, const run_places& at) {
  std::vector<std::string> inputs = paths.inputs;
  if (paths.outputs.empty() && !at.diff && !at.report) return inputs;
  std::vector<ino_t> linked_outputs;
  for (const std::string& output : paths.outputs) {
    const std::optional<struct stat> file = identity(output);
    if (output != "-" && file && S_ISREG(file->st_mode) && file->st_nlink > 1)
      linked_outputs.push_back(file->st_ino);
  }
  for (const std::string& tree : paths.trees) hidden_images(tree, linked_outputs, inputs);
  return inputs;
}

// What the output file may not be: an input (it would be replaced or
// appended to), among a tree's files, in the folder that the report
// replaces, at the name of an output before it (written), or where an
// output folder or a difference image is to be made. Only a regular file
// can be lost so: a terminal or a pipe is left alone. Standard output
// ("-") is an input only by a redirection to one. The output's spot joins
// written.
std::optional<overlap> output_overlap(const std::string& output, const run_paths& paths,
                                      const run_places& at,
                                      const std::vector<std::optional<struct stat>>& input_ids,
                                      std::vector<std::pair<spot, const std::string*>>& written) {
  std::optional<struct stat> file = identity(output);
  if (output == "-") {
    struct stat out {};
    file.reset();
    if (::fstat(STDOUT_FILENO, &out) == 0) file = out;
  }
  if (file && !S_ISREG(file->st_mode)) return std::nullopt;
  if (file)
    for (const std::optional<struct stat>& in : input_ids)
      if (in && same_file(*in, *file)) return overlap{kind::output_is_input, output};
  if (output == "-") return std::nullopt;
  const place folder = folder_of_file(output);
  for (const place& tree : at.trees)
    if (lies_in(folder, tree)) return overlap{kind::output_in_tree, output};
  if (at.report && lies_in(folder, *at.report))
    return overlap{kind::report_holds_file, *paths.report_dir};
  // Two outputs at one name: the one written last would be all that is
  // left of either; a file where an output folder is to be made would
  // take its place, or keep the folder from being made.
  spot here = spot_of(output);
  for (const auto& [other, name] : written)
    if (same_spot(here, other)) return overlap{kind::outputs_collide, output};
  for (const auto& [folder_out, name] : output_folders(paths, at))
    if (*folder_out && blocks_folder(here, **name, **folder_out))
      return overlap{kind::outputs_collide, output};
  // Inside the difference folder, a name that ends as an image's is the
  // name of the difference image of any pair at that path, and one that
  // a tree has a folder at holds the difference images of its pairs.
  if (at.diff && lies_in(folder, *at.diff)) {
    if (has_image_name(last_part(output).c_str())) return overlap{kind::diff_image_name, output};
    if (at_folder_of_pairs(output, *at.diff, paths.trees))
      return overlap{kind::diff_image_name, output};
  }
  written.emplace_back(std::move(here), &output);
  return std::nullopt;
}

// No input may lie in an output folder: the difference images would take
// the names of such files, and the report replaces its folder whole. Nor
// may the difference folder be the report's, or lie inside it: the report
// would take its images away when it replaces its folder, nor the report
// lie in the difference folder where a tree has a folder of pairs, whose
// difference images would go into the report's folder.
std::optional<overlap> inputs_in_folders(const run_paths& paths, const run_places& at,
                                         const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    if (input == "-") continue;
    const place folder = folder_of_file(input);
    if (at.diff && lies_in(folder, *at.diff))
      return overlap{kind::folder_holds_input, *paths.diff_dir};
    if (at.report && lies_in(folder, *at.report))
      return overlap{kind::report_holds_file, *paths.report_dir};
  }
  if (at.diff && at.report &&
      (lies_in(*at.diff, *at.report) ||
       at_folder_of_pairs(*paths.report_dir, *at.diff, paths.trees)))
    return overlap{kind::report_holds_file, *paths.report_dir};
  return std::nullopt;
}

}  // namespace

std::optional<overlap> find_overlap(const run_paths& paths) {
  const run_places at = locate_folders(paths);
  if (std::optional<overlap> found = folders_overlap(paths, at)) return found;
  const std::vector<std::string> inputs = every_input(paths, at);
  std::vector<std::optional<struct stat>> input_ids;
  for (const std::string& input : inputs) input_ids.push_back(identity(input));
  std::vector<std::pair<spot, const std::string*>> written;
  if (paths.updated) written.emplace_back(spot_of(*paths.updated), &*paths.updated);
  for (const std::string& output : paths.outputs)
    if (std::optional<overlap> found = output_overlap(output, paths, at, input_ids, written))
      return found;
  return inputs_in_folders(paths, at, inputs);
}

error refuse_overlaps(const options& o, const merged_run* merged) {
  // A shard, a JUnit file or a summary named "-" is a file of that name.
  auto file = [](const std::string& name) { return name == "-" ? "./-" : name; };
  run_paths paths;
  if (o.merge) {
    std::transform(o.shard_files.begin(), o.shard_files.end(), std::back_inserter(paths.inputs),
                   file);
    if (merged != nullptr) {
      paths.trees = {merged->expected, merged->actual};
      if (merged->mask) paths.inputs.push_back(*merged->mask);
    }
  } else if (o.recursive) {
    paths.trees = {o.expected, o.actual};
    paths.inputs = o.only_from;
  } else {
    paths.inputs = {o.expected, o.actual};
    if (o.update != update_mode::none) paths.updated = o.expected;
  }
  if (o.mask) paths.inputs.push_back(*o.mask);
  if (o.diff) paths.outputs.push_back(*o.diff);
  for (const std::optional<std::string>* name : {&o.junit, &o.summary})
    if (*name) paths.outputs.push_back(file(**name));
  paths.diff_dir = o.diff_dir;
  paths.report_dir = o.report_dir;
  if (const std::optional<overlap> found = find_overlap(paths))
    return error(error_kind::overlap, found->message(), found->name);
  return {};
}
