// Fuzzes the whole path from two input files to a written output through
// the real tools. The input is: one byte choosing the tool, two bytes
// (little-endian) giving the length of the first file, the first file, and
// the second file. Refusals throw tool_exit in this build, so a run goes
// on after them; what a tool wrote must read back as a sound image.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fail.h"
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

void clean_up() {
  for (const char* name :
       {"a.pgm", "b.pgm", "diffed.pgm", "sub.pgm", "comb.pgm", "a.int", "cmp.pgm"})
    std::remove(name);
  ::rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) std::abort();
  throw_on_stop(true);
  std::atexit(clean_up);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned choice = data[0] % 6;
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
  if (choice == 5) {
    // graycmp with a difference image: written exactly when the headers agree.
    char program[] = "graycmp", diff[] = "-o", out[] = "cmp.pgm", a[] = "a.pgm", b[] = "b.pgm",
         quiet[] = "-q";
    char* argv[] = {program, quiet, diff, out, a, b, nullptr};
    int status;
    try {
      status = graycmp_main(6, argv);
    } catch (const tool_exit& stop) {
      status = stop.status;
    }
    const bool written = exists("cmp.pgm");
    std::remove("cmp.pgm");
    if (status == status_trouble && written) __builtin_trap();
    if (status == status_ok && !written) __builtin_trap();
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
