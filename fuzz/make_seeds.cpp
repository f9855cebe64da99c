// Writes the seed corpora from the tests' table of header cases: every
// accepted layout with a raster and every refused file, alone (header_fuzz)
// and as tool runs (tools_fuzz: tool byte, first file's length as two
// little-endian bytes, first file, second file). Run from fuzz/:
//     cmake --build build-fuzz --target graytools_make_seeds &&
//       (cd fuzz && ../build-fuzz/fuzz/make_seeds)
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "../tests/header_cases.h"
#include "../tests/png_support.h"

namespace {

void save(const std::string& corpus, const std::string& data) {
  std::uint64_t hash = 1469598103934665603u;  // FNV-1a, for a stable name
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211u;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  ::mkdir("corpus", 0777);
  ::mkdir(("corpus/" + corpus).c_str(), 0777);
  std::ofstream("corpus/" + corpus + "/" + name, std::ios::binary) << data;
}

void tool_run(int tool, const std::string& a, const std::string& b) {
  std::string data(1, static_cast<char>(tool));
  data.push_back(static_cast<char>(a.size() & 0xff));
  data.push_back(static_cast<char>(a.size() >> 8 & 0xff));
  save("tools_fuzz", data + a + b);
}

}  // namespace

int main() {
  using namespace header_cases;
  const std::string raster = "ABCDEFGH";
  const std::string good = "P5\n4 2\n255\n" + raster;
  for (const accepted& c : accepted_headers) {
    if (c.head.size() > 4096) continue;  // the long comment: a seed need not be that long
    save("header_fuzz", c.head + raster);
    for (int tool = 0; tool < 6; ++tool) tool_run(tool, c.head + raster, good);
  }
  for (const refused& c : refused_files) {
    save("header_fuzz", c.data);
    for (int tool = 0; tool < 6; ++tool) {
      tool_run(tool, good, c.data);
      tool_run(tool, c.data, good);
    }
  }
  for (int tool = 0; tool < 6; ++tool) {
    tool_run(tool, good, "P5\n2 4\n255\n" + raster);
    tool_run(tool, good, "P5\n4 2\n15\n" + raster);
  }

  constexpr int graycmp = 5;
  const std::string wide = "P5\n4 2\n65535\n" + raster + raster;
  const std::string wide_other = "P5\n4 2\n1000\n" + raster + "ABCDEFGh";
  save("header_fuzz", wide);
  tool_run(graycmp, wide, wide_other);
  for (int depth : {1, 2, 4, 8, 16}) {
    for (bool interlaced : {false, true}) {
      const png_shape shape{9, 5, depth, 0, interlaced};
      const std::string a = encode_png(shape, noise_samples(45, depth, 1));
      const std::string b = encode_png(shape, noise_samples(45, depth, 2));
      save("header_fuzz", a);
      tool_run(graycmp, a, b);
    }
  }
  const std::string png8 = encode_png({4, 2, 8}, noise_samples(8, 8, 3));
  tool_run(graycmp, png8, good);
  tool_run(graycmp, encode_png({4, 2, 16}, noise_samples(8, 16, 3)), wide);
  for (int colour : {2, 3, 4, 6}) {
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::string file = encode_png({4, 2, 8, colour}, noise_samples(8 * channels, 8, 4));
    save("header_fuzz", file);
    tool_run(graycmp, png8, file);
  }
  return 0;
}
