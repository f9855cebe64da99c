#include "tool.h"

#include <cstdio>
#include <cstring>

#include "version.h"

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
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) print_version(usage.tool);
  if (argc - 1 < fewest || argc - 1 > most) {
    print_usage(usage);
    stop(status_trouble);
  }
}

pgm_pair read_pgm_pair(const std::string& first, const std::string& second,
                       bool (*agree)(const pgm_header&, const pgm_header&),
                       std::string_view heading) {
  pgm_pair pair{read_pgm(first), {}};
  pair.b = read_pgm(second);
  const pgm_header& a = pair.a.header;
  const pgm_header& b = pair.b.header;
  if (!agree(a, b)) {
    std::printf("%.*s\n", static_cast<int>(heading.size()), heading.data());
    std::printf("image: \t%s\t%s\n", first.c_str(), second.c_str());
    std::printf("width: \t%d\t%d\n", a.width, b.width);
    std::printf("height:\t%d\t%d\n", a.height, b.height);
    std::printf("max:   \t%d\t%d\n", a.maxval, b.maxval);
    stop(status_trouble);
  }
  return pair;
}
