// The reporters of a run, built from the options: which there are, and
// where each writes. A new reporter is one line here.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "reporter.h"

// The reporters the options ask for but the HTML report, into set, in the
// order each pair is told to them and the run finished: the text lines or
// the JSON Lines (none with -q) to lines, named lines_name in a message;
// GitHub's annotations, to standard error beside the JSON Lines, else to
// lines; the JUnit file; the Markdown summary.
void add_lines_and_ci_reporters(const options& o, std::FILE* lines, const char* lines_name,
                                reporter_set& set);

// Those, and the HTML report last, so that nothing of a report is put in
// place once the lines could not be written, though its folder is checked
// before any other report's file is opened. from_stdin: the paths of a
// list that --only-from read from standard input, which the report's
// commands give one by one.
void make_reporters(const options& o, std::FILE* lines, const char* lines_name,
                    const std::vector<std::string>& from_stdin, reporter_set& set);

// What the reporters are told before the pair of pair mode (the tree
// tells them its own).
run_header pair_header(const options& o);
