// What the programs of the suite share on top of the PGM module: the usage
// texts, --help and --version, and reading the two inputs of a two-image
// tool with the report for images that do not agree.
#pragma once

#include <string>
#include <string_view>

#include "fail.h"
#include "pgm.h"

// The words of a tool's usage text, printed for a wrong count of paths:
//   "\nExecutable: TOOL OPERANDS\nInput: INPUT\nOutput: OUTPUT\n"
// and of its --help, in the GNU form:
//   "Usage: TOOL SYNOPSIS\nWHAT\n\n" the options "\nExit status: EXIT\n"
// (WHAT and EXIT end in a newline of their own when they take more lines).
struct usage_text {
  const char* tool;
  const char* operands;
  const char* input;
  const char* output;
  const char* synopsis;
  const char* what;
  const char* exit;
};

// The usage text on standard output.
void print_usage(const usage_text& usage);
// The --help text on standard output.
void print_help(const usage_text& usage);
// "TOOL VERSION" on standard output, and the end of the run with status_ok.
[[noreturn]] void print_version(const char* tool);

// The command line of a tool taking from fewest to most paths: "--help"
// or "--version" as the only argument prints the help text or "TOOL
// VERSION" on standard output and ends the run with status_ok (a file named
// --help is still ./--help); another count of paths prints the usage text
// and ends it with status_trouble, before any file is opened.
void check_arguments(int argc, char** argv, const usage_text& usage, int fewest, int most);

// No upper bound: paths after the last one used are ignored.
constexpr int any_more = 1 << 30;

// Reads an input image as read_pgm does (the same refusals, the same
// "Unable to open file: NAME"), but a PNG file, or a PGM of two bytes a
// sample, is refused with a word that graycmp compares it.
pgm_image read_input(const std::string& path);

struct pgm_pair {
  pgm_image a;
  pgm_image b;
};

// Reads the two inputs of a two-image tool, first then second. When they
// do not agree, prints the report under heading on standard output (the
// heading, then the two paths, widths, heights and maxvals) and stops with
// status_trouble.
pgm_pair read_pgm_pair(const std::string& first, const std::string& second,
                       bool (*agree)(const pgm_header&, const pgm_header&),
                       std::string_view heading);
