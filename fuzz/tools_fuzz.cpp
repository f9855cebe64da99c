// Fuzzes the whole path from two input files to a written output through
// the real tools. The input is: one byte choosing the tool, two bytes
// (little-endian) giving the length of the first file, the first file, and
// the second file. Refusals throw tool_exit in this build, so a run goes
// on after them; what a tool wrote must read back as a sound image.
// graycmp writes its difference image as PNG when the first byte divided
// by seven is odd.
//
// The seventh choice fuzzes graycmp's command line instead: the bytes after
// the first three are options separated by NUL bytes, given before a fixed
// pair of images, or before a fixed pair of trees when they ask for -r.
//
// The byte 0xff takes the two files as the JSON Lines of two shards for
// graycmp --merge, which reads files from other machines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fail.h"
#include "image.h"
#include "pgm.h"

int graydelta_main(int argc, char** argv);
int grayminus_main(int argc, char** argv);
int graymax_main(int argc, char** argv);
int graymaskmax_main(int argc, char** argv);
int graydump_main(int argc, char** argv);
int graycmp_main(int argc, char** argv);

namespace {

void put(const char* name, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool exists(const char* name) {
  struct stat info {};
  return ::stat(name, &info) == 0;
}

int run(int (*tool)(int, char**), const char* a, const char* b) {
  char program[] = "tool";
  char first[64], second[64];
  std::snprintf(first, sizeof first, "%s", a);
  std::snprintf(second, sizeof second, "%s", b);
  char* argv[] = {program, first, second, nullptr};
  try {
    return tool(b[0] != '\0' ? 3 : 2, argv);
  } catch (const tool_exit& stop) {
    return stop.status;
  }
}

// graycmp with these arguments; its exit status.
int run_graycmp(std::vector<std::string> args) {
  args.insert(args.begin(), "graycmp");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  try {
    return graycmp_main(static_cast<int>(args.size()), argv.data());
  } catch (const tool_exit& stop) {
    return stop.status;
  }
}

// What a two-image tool wrote has the size of its inputs.
void check_output(const char* name, const pgm_image& a) {
  pgm_image out;
  try {
    out = read_pgm(name);
  } catch (const tool_exit&) {
    __builtin_trap();  // the suite could not read its own output
  }
  if (out.header.width != a.header.width || out.header.height != a.header.height) __builtin_trap();
}

char scratch[] = "/tmp/tools-fuzz-XXXXXX";

// Two images and two small trees for the command lines to work on.
void make_fixtures() {
  const std::string pair[] = {"P5\n4 2\n255\nABCDEFGH", "P5\n4 2\n255\nABCDEFGx"};
  auto write = [](const char* name, const std::string& text) {
    put(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  write("fe.pgm", pair[0]);
  write("fa.pgm", pair[1]);
  for (const char* dir : {"te", "ta", "te/sub", "ta/sub"}) ::mkdir(dir, 0777);
  write("te/same.pgm", pair[0]);
  write("ta/same.pgm", pair[0]);
  write("te/sub/differs.PGM", pair[0]);
  write("ta/sub/differs.PGM", pair[1]);
  write("te/gone.pgm", pair[0]);
  write("ta/new.pgm", pair[1]);
}

// graycmp with the options in data; names with a slash are left out, so
// that nothing is written outside the scratch folder.
void fuzz_command_line(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"-q"};
  bool trees = false;
  for (std::size_t at = 0; at < size && words.size() < 13;) {
    std::size_t end = at;
    while (end < size && data[end] != 0) ++end;
    std::string word(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
    if (word.empty() || word.size() > 64 || word.find('/') != std::string::npos) continue;
    trees = trees || word == "-r" || word == "--recursive";
    words.push_back(word);
  }
  words.push_back(trees ? "te" : "fe.pgm");
  words.push_back(trees ? "ta" : "fa.pgm");
  const int status = run_graycmp(words);
  if (status < 0 || status > 2) __builtin_trap();
  // --update (or any abbreviation of it) may have changed the fixtures:
  // every run starts from the same ones.
  for (const std::string& word : words)
    if (word.compare(0, 3, "--u") == 0) {
      std::remove("te/new.pgm");
      make_fixtures();
      break;
    }
}

void clean_up() {
  // Whatever the fuzzed command lines wrote, with the fixtures.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) std::abort();
  make_fixtures();
  throw_on_stop(true);
  std::atexit(clean_up);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned choice = data[0] % 7;
  const bool merge = data[0] == 0xff;
  const bool png = data[0] / 7 % 2 != 0;
  if (choice == 6) {
    fuzz_command_line(data + 3, size - 3);
    return 0;
  }
  std::size_t first = data[1] | static_cast<std::size_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  if (first > size) first = size;
  put("a.pgm", data, first);
  put("b.pgm", data + first, size - first);
  for (const char* old : {"diffed.pgm", "sub.pgm", "comb.pgm", "a.int"}) std::remove(old);

  static int (*const tools[])(int, char**) = {graydelta_main, grayminus_main, graymax_main,
                                              graymaskmax_main};
  static const char* const outputs[] = {"diffed.pgm", "sub.pgm", "comb.pgm", "comb.pgm"};
  if (merge) {
    // A merge that ends in 0 or 1 has written its JUnit report (2 may be a
    // refusal or a pair in trouble).
    const int status = run_graycmp({"--merge", "--junit=cmp.xml", "--json", "a.pgm", "b.pgm"});
    const bool written = exists("cmp.xml");
    std::remove("cmp.xml");
    if (status != status_trouble && !written) __builtin_trap();
    return 0;
  }
  if (choice == 5) {
    // graycmp with a difference image: written exactly when the headers
    // agree, and read back as an image of the first one's size.
    const char* const out = png ? "cmp.png" : "cmp.pgm";
    const int status = run_graycmp({"-q", "-o", out, "a.pgm", "b.pgm"});
    const bool written = exists(out);
    if (status == status_trouble && written) __builtin_trap();
    if (status == status_ok && !written) __builtin_trap();
    if (written) {
      gray_image expected, drawn;
      if (try_read_image("a.pgm", expected) || try_read_image(out, drawn)) __builtin_trap();
      if (drawn.header.width != expected.header.width ||
          drawn.header.height != expected.header.height)
        __builtin_trap();
    }
    std::remove(out);
    return 0;
  }
  if (choice == 4) {
    const int status = run(graydump_main, "a.pgm", "");
    if ((status == status_ok) != exists("a.int")) __builtin_trap();
    return 0;
  }
  const int status = run(tools[choice], "a.pgm", "b.pgm");
  const bool written = exists(outputs[choice]);
  if (status == status_trouble) {
    if (written) __builtin_trap();  // a refusal leaves no output
    return 0;
  }
  if (!written || (status == status_differ && choice != 0)) __builtin_trap();
  try {
    check_output(outputs[choice], read_pgm("a.pgm"));
  } catch (const tool_exit&) {
    __builtin_trap();  // the tool accepted what the reader refuses
  }
  return 0;
}
