/*
 * Gives the command-line tools their shared front end: argument checks, help and version text, and
 * the reading of PGM inputs. A tool calls check_arguments before it touches argv, then reads its
 * images with read_input or read_pgm_pair. Trouble ends the run here through fail() or stop(), so
 * callers get back only usable images and test no result.
 */
#include "tool.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "byte_source.h"
#include "descriptor.h"
#include "version.h"

namespace {

// The first byte of the PNG signature, which graycmp takes a PNG by.
constexpr int png_first_byte = 0x89;

}  // namespace

// What these print goes through stdio's standard output, whose failures
// stop() tells once, from the stream's error flag and its last flush.
void print_usage(const usage_text& usage) {
  std::printf("\nExecutable: %s %s\nInput: %s\nOutput: %s\n", usage.tool, usage.operands,
              usage.input, usage.output);
}

void print_help(const usage_text& usage) {
  std::printf(
      "Usage: %s %s\n%s\n\n"
      "      --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "\nExit status: %s\n",
      usage.tool, usage.synopsis, usage.what, usage.exit);
}

void print_version(const char* tool) {
  std::printf("%s %s\n", tool, graytools_version);
  stop(status_ok);
}

void check_arguments(int argc, char** argv, const usage_text& usage, int fewest, int most) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(usage);
    stop(status_ok);
  }
  // No stop() is needed here as after print_help: print_version ends the run itself.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) print_version(usage.tool);
  // argc counts the program's name too: with fewest and most both 2, only argc == 3 passes.
  if (argc - 1 < fewest || argc - 1 > most) {
    print_usage(usage);
    stop(status_trouble);
  }
}

pgm_image read_input(const std::string& path) {
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("Unable to open file", path);
  byte_source in(file.get());
  // Peeking leaves the byte in the source, so the PGM reader still starts at the first one. An
  // empty file gives -1, which does not match, and goes on to that reader.
  if (in.peek() == png_first_byte)
    fail("Not a binary PGM (P5) file but PNG (graycmp compares PNG)", path);
  pgm_image image;
  std::string maxval;  // as the header writes it, when refused
  if (const error e = try_read_pgm(file.get(), in, path, image, 0, max_maxval, &maxval)) {
    // A maxval that graycmp takes says so.
    const int value = image.header.maxval;
    // Relies on the header's maxval being filled in even when the read fails. Values outside this
    // range get the plain message below.
    if (e.kind() == error_kind::unsupported && value > max_maxval && value <= max_wide_maxval)
      fail("Unsupported maxval " + maxval + " (1 to " + std::to_string(max_maxval) +
               "; graycmp compares 16-bit PGM)",
           path);
    fail(e.what(), path);
  }
  return image;
}

pgm_pair read_pgm_pair(const std::string& first, const std::string& second,
                       bool (*agree)(const pgm_header&, const pgm_header&),
                       std::string_view heading) {
  // The first image is read completely before the second is opened, so when both are bad the first
  // is the one reported.
  pgm_pair pair{read_input(first), {}};
  pair.b = read_input(second);
  const pgm_header& a = pair.a.header;
  const pgm_header& b = pair.b.header;
  if (!agree(a, b)) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::printf("%.*s\n", static_cast<int>(heading.size()), heading.data());
    std::printf("image: \t%s\t%s\n", first.c_str(), second.c_str());
    std::printf("width: \t%d\t%d\n", a.width, b.width);
    std::printf("height:\t%d\t%d\n", a.height, b.height);
    std::printf("max:   \t%d\t%d\n", a.maxval, b.maxval);
    stop(status_trouble);
  }
  return pair;
}
