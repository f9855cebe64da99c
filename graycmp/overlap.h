// What a run reads and what it writes, kept apart: no output may replace,
// append to or lie among the inputs, nor one output be written into a
// folder that another replaces whole. Checked once, before anything is
// read or compared, whatever names, links or ".." lead to each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// Every name a run was given, by what it does with it. "-" is standard
// input among the inputs, and standard output (skipped) among the outputs.
// A file named "-" is given as "./-".
struct run_paths {
  std::vector<std::string> inputs;        // files read: images, the mask, lists, shards
  std::vector<std::string> trees;         // folders read, every file under them
  std::vector<std::string> outputs;       // files written or appended to: -o, --junit, --summary
  std::optional<std::string> updated;     // an input that --update replaces, yet to be made or not
  std::optional<std::string> diff_dir;    // a folder written into: --diff-dir
  std::optional<std::string> report_dir;  // a folder replaced whole: --report
};

// Why a run is refused, and the name given on the command line that it
// concerns ("WHAT: NAME").
struct overlap {
  enum class kind {
    output_is_input,     // an output file is an input file, by any name
    output_in_tree,      // an output file is or would be made inside a tree
    folder_and_tree,     // an output folder is a tree, holds one or lies inside one
    folder_holds_input,  // --diff-dir holds an input file
    report_holds_file,   // --report holds what the run reads or writes
    trees_nest,          // a tree is the other tree or lies inside it
    outputs_collide,     // two outputs take one name, or a folder lies below a file's
    diff_image_name,     // an output file may take the place of a difference image or its folder
  };
  kind what;
  std::string name;
  // The message, to be followed by name.
  const char* message() const;
};

// The first overlap among paths, or nothing. The files that the trees'
// links lead to are inputs as the trees' own files are. A name that cannot be found,
// or an output that exists and is not a regular file (a terminal, a pipe,
// a device), overlaps nothing here; opening it later says what is wrong.
std::optional<overlap> find_overlap(const run_paths& paths);

struct options;
struct merged_run;

// Everything the run reads, and everything it writes, kept apart before
// anything is read or compared: an output naming an input would replace
// it (-o the golden image with its own difference image, --junit or
// --summary a baseline, a list or a shard), one inside a tree would mix
// with its files, and one inside the report would go with it. A merge's
// report reads the trees and the mask of its shards' settings, merged:
// checked again with them once they are known. Returns the first overlap
// as an error of kind overlap, naming the file.
error refuse_overlaps(const options& o, const merged_run* merged = nullptr);
