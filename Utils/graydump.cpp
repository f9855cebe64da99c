// graydump PATH: writes the samples of one image as text, one line per row,
// each sample as "%d " and each row ended by a newline. The output is PATH
// with its last three characters replaced by "int". Exits 0 when done, 2 on
// trouble.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "output_file.h"
#include "tool.h"

namespace {

const usage_text usage = {"graydump",
                          "image",
                          "one pgm image",
                          "text file (the image's path with its last three characters replaced "
                          "by int) listing the samples row by row",
                          "IMAGE",
                          "List the samples of an 8-bit binary PGM image as rows of decimal "
                          "numbers in a\ntext file beside it, named IMAGE with its last three "
                          "characters replaced by\nint (x.pgm gives x.int).\n"
                          "For 16-bit PGM or PNG images, use graycmp.",
                          "0 done, 2 trouble"};

constexpr std::size_t block_size = std::size_t{1} << 20;

// "v " for each sample value, in the bytes of a word padded with zeros,
// and its length.
struct decimal_table {
  std::uint32_t word[256] = {};
  unsigned char length[256] = {};

  decimal_table() {
    for (int v = 0; v < 256; ++v) {
      char digits[8] = {};
      const int n = std::snprintf(digits, sizeof digits, "%d ", v);
      std::memcpy(&word[v], digits, 4);
      length[v] = static_cast<unsigned char>(n);
    }
  }
};

// Writes the listing through block, of size bytes (at least 16).
void dump(const pgm_image& image, char* block, std::size_t size, output_file& out) {
  static const decimal_table table;
  char* const begin = block;
  char* const end = begin + size;
  char* p = begin;
  const auto width = static_cast<std::size_t>(image.header.width);
  const unsigned char* row = image.pixels.data();
  for (int r = 0; r < image.header.height; ++r, row += width) {
    for (std::size_t c = 0; c < width;) {
      // Room for whole samples of four bytes, and the row's newline.
      const std::ptrdiff_t space = end - p;
      const std::size_t room = space > 4 ? static_cast<std::size_t>(space - 1) / 4 : 0;
      if (room == 0) {
        out.write(begin, static_cast<std::size_t>(p - begin));
        p = begin;
        continue;
      }
      const std::size_t stop = c + std::min(room, width - c);
      // Two samples a step: their texts joined in one 8-byte store (the
      // first text in the low bytes, which come first in memory).
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "joins texts little-endian");
      for (; c + 2 <= stop; c += 2) {
        const unsigned first = row[c];
        const unsigned second = row[c + 1];
        const std::uint64_t joined = table.word[first] | std::uint64_t{table.word[second]}
                                                             << (8 * table.length[first]);
        std::memcpy(p, &joined, 8);
        p += table.length[first] + table.length[second];
      }
      for (; c < stop; ++c) {
        std::memcpy(p, &table.word[row[c]], 4);
        p += table.length[row[c]];
      }
    }
    *p++ = '\n';
  }
  out.write(begin, static_cast<std::size_t>(p - begin));
}

bool same_file(const std::string& x, const std::string& y) {
  struct stat a {};
  struct stat b {};
  return ::stat(x.c_str(), &a) == 0 && ::stat(y.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  check_arguments(argc, argv, usage, 1, any_more);
  const std::string path = argv[1];
  if (path.size() < 3) fail("Path too short to name the output (3 characters at least)", path);
  // The output stands beside the input: "d/ab" or "/dev/fd/63" would put
  // it in another folder ("./dint", "/dev/fdint").
  if (path.find('/', path.size() - 3) != std::string::npos)
    fail("Path does not end in a name of 3 characters at least", path);
  const std::string output = path.substr(0, path.size() - 3) + "int";
  if (output == path) fail("Output would overwrite the input", path);

  const pgm_image image = read_input(path);
  if (same_file(path, output)) fail("Output would overwrite the input", output);
  // At most four bytes a sample and one a row: a small image takes a small
  // block, and none is zero-filled first.
  const std::size_t text_size = image.samples() * 4 + static_cast<std::size_t>(image.header.height);
  const std::size_t size = std::max<std::size_t>(16, std::min(block_size, text_size + 8));
  const std::unique_ptr<char[]> block(new char[size]);
  output_file out(output);
  if (!out.error().empty()) fail(out.error(), output);
  dump(image, block.get(), size, out);
  if (!out.commit()) fail(out.error(), output);
  stop(status_ok);
}
