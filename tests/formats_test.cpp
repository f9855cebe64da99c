// graycmp run as a process on the other greyscale formats: 16-bit PGM and
// grey PNG of every depth, as images, masks and standard input, in pair
// and tree mode; the difference images it writes as PGM and PNG; and the
// PNGs it refuses, with nothing written.
#include <cstring>

#include "error_printing.h"
#include "image.h"
#include "png_support.h"
#include "support.h"

namespace {

// Keeps just the low byte of each sample, which loses nothing up to 255; both() therefore calls it
// for depths below 16 only.
bytes narrow(const std::vector<std::uint16_t>& samples) {
  bytes out;
  for (std::uint16_t s : samples) out.push_back(static_cast<char>(s));
  return out;
}

// The same samples as a PGM of maxval 2^depth - 1 and as a PNG of depth.
struct image_files {
  bytes pgm_file, png_file;
};

// The samples must already fit the depth, since neither branch masks them. Depth 2 gives maxval (1
// << 2) - 1 = 3.
image_files both(int width, int height, int depth, const std::vector<std::uint16_t>& samples) {
  const int maxval = depth == 16 ? 65535 : (1 << depth) - 1;
  // A PGM spends a whole byte on a sample at any maxval up to 255 and two bytes, the most
  // significant first, above that, so only depth 16 needs big_endian.
  return {pgm(width, height, maxval, depth == 16 ? big_endian(samples) : narrow(samples)),
          encode_png({width, height, depth}, samples)};
}

// The pairs the tests share, 40 x 30 samples each at 16 and at 8 bits, kept both as files in the
// scratch folder and as vectors from which the expected results are computed.
class formats_test : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    e16 = noise_samples(40 * 30, 16, 1);
    a16 = e16;
    // Even places change by exactly 256 and odd ones by 32767 or 32769, as the top and the bottom
    // bit flip together: 0 becomes 32769, 1 becomes 32768. A tolerance of 300 thus lets the even
    // ones through, and 32768 parts the odd ones.
    for (std::size_t i = 0; i < a16.size(); i += 7)
      a16[i] = static_cast<std::uint16_t>(a16[i] ^ (i % 2 ? 0x8001 : 0x0100));
    // Place 7 is a multiple of 7 and so differs already: setting it leaves the number of differing
    // samples at 172, which the tests of the difference image count on.
    e16[7] = 0;  // the largest difference there is
    a16[7] = 65535;
    e8 = noise_samples(40 * 30, 8, 2);
    a8 = e8;
    // Flipping bit 2 makes each changed sample differ by exactly 4, so this pair fails the exact
    // check but passes under a tolerance of 300.
    for (std::size_t i = 3; i < a8.size(); i += 11) a8[i] = static_cast<std::uint16_t>(a8[i] ^ 4);
    const image_files e16_files = both(40, 30, 16, e16), a16_files = both(40, 30, 16, a16);
    const image_files e8_files = both(40, 30, 8, e8), a8_files = both(40, 30, 8, a8);
    put("e16.pgm", e16_files.pgm_file);
    put("e16.png", e16_files.png_file);
    put("a16.pgm", a16_files.pgm_file);
    put("a16.png", a16_files.png_file);
    put("e8.pgm", e8_files.pgm_file);
    put("e8.png", e8_files.png_file);
    put("a8.pgm", a8_files.pgm_file);
    put("a8.png", a8_files.png_file);
  }
  run_result cmp(const std::vector<std::string>& args) const { return run_tool("graycmp", args); }
  // The JSON result with the names left out, to hold two runs side by side.
  std::string figures(const std::string& e, const std::string& a,
                      std::vector<std::string> options = {}) const {
    // The options are a copy, so the caller's list stays as it was and can be used for the next
    // pair.
    options.insert(options.end(), {"--json", e, a});
    const run_result r = cmp(options);
    // Pass (0) and fail (1) both print a result and both are welcome here; trouble (2) prints
    // none, and substr would then throw on the missing key.
    EXPECT_LE(r.status, 1) << e << " " << a << ": " << r.err;
    // The file names stand before the verdict in the line, so cutting there drops them and keeps
    // all that follows.
    return r.out.substr(r.out.find("\"verdict\""));
  }
  // An empty string from try_read_image means success; otherwise its message shows in the failed
  // check, and the test goes on with whatever the image then holds.
  gray_image image(const std::string& name) const {
    gray_image out;
    EXPECT_EQ(try_read_image((work() / name).string(), out), "") << name;
    return out;
  }
  std::vector<std::uint16_t> e16, a16, e8, a8;
};

TEST_F(formats_test, a_png_and_a_pgm_of_the_same_samples_are_one_image) {
  // Without a tolerance or a gate one differing sample would give status 1, so 0 means equal
  // samples and equal headers, in either order of the formats.
  for (const char* e : {"e8.pgm", "e8.png"})
    for (const char* a : {"e8.pgm", "e8.png"}) EXPECT_EQ(cmp({e, a}).status, 0) << e << " " << a;
  for (const char* e : {"e16.pgm", "e16.png"})
    for (const char* a : {"e16.pgm", "e16.png"}) EXPECT_EQ(cmp({e, a}).status, 0) << e << " " << a;
  // Every figure, options and all, is the same whichever format holds them.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-t", "300", "--ignore=5,5,10,10"}, {"-m", "e8.png"}}) {
    // One run on two PGMs is the yardstick for the pure PNG and the mixed pair. The mask in the
    // last set of options is 8 bits deep and serves the 16-bit images too.
    const std::string from_pgm = figures("e16.pgm", "a16.pgm", options);
    EXPECT_EQ(figures("e16.png", "a16.png", options), from_pgm);
    EXPECT_EQ(figures("e16.pgm", "a16.png", options), from_pgm);
    EXPECT_EQ(figures("e8.png", "a8.png", options), figures("e8.pgm", "a8.pgm", options));
  }
  // Low depths read as stored: a 2-bit PNG is a PGM of maxval 3.
  const auto low = noise_samples(13 * 5, 2, 3);
  // A row of 13 samples at 2 bits takes 26 bits, so its fourth byte ends in 6 bits of padding that
  // must not be read as samples. Were the samples stretched to 255, the maxvals would differ from
  // the PGM's 3.
  const image_files files = both(13, 5, 2, low);
  put("low.pgm", files.pgm_file);
  put("low.png", files.png_file);
  EXPECT_EQ(cmp({"low.png", "low.pgm"}).status, 0);
}

TEST_F(formats_test, widths_of_sample_that_differ_are_maxvals_that_differ) {
  const run_result r = cmp({"e8.png", "e16.pgm"});
  // A disagreement of headers is a failed comparison, status 1, and not trouble, status 2.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "e8.png e16.pgm: maxvals differ: 255 and 65535\n");
  const run_result json = cmp({"--json", "e16.png", "e8.pgm"});
  EXPECT_EQ(json.status, 1);
  // The plain keys describe the expected image and the actual_ ones the other. Here the wider
  // image comes first, the reverse of the run above.
  EXPECT_NE(json.out.find("\"reason\":\"maxval\",\"width\":40,\"height\":30,\"maxval\":65535,"
                          "\"actual_width\":40,\"actual_height\":30,\"actual_maxval\":255"),
            std::string::npos)
      << json.out;
}

TEST_F(formats_test, standard_input_takes_either_format) {
  for (const char* input : {"e16.png", "e16.pgm"}) {
    // Redirected from a file, standard input has a length that can be asked for, unlike the pipe
    // below.
    const run_result r = shell(tool("graycmp") + " --json - a16.pgm < " + input, work());
    EXPECT_EQ(r.status, 1) << input << ": " << r.err;
    // Standard input is named "-" in the line, so only the part from the verdict on can equal the
    // run on named files.
    EXPECT_EQ(r.out.substr(r.out.find("\"verdict\"")), figures("e16.pgm", "a16.pgm")) << input;
    // Through a pipe, whose length nobody knows beforehand.
    const run_result piped =
        shell("cat " + std::string(input) + " | " + tool("graycmp") + " a16.png -", work());
    EXPECT_EQ(piped.status, 1) << input << ": " << piped.err;
  }
}

TEST_F(formats_test, the_difference_image_is_png_by_its_name_and_pgm_otherwise) {
  // |E - A| of the two-byte pair, as the samples of every output.
  std::vector<std::uint16_t> d(e16.size());
  // The smaller is taken from the larger, as a negative result would wrap in the cast to 16 bits.
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint16_t>(e16[i] > a16[i] ? e16[i] - a16[i] : a16[i] - e16[i]);
  // The changed places are the multiples of 7 below 1200, from 0 to 1197 = 171 * 7, which makes
  // 172.
  const std::string comment = "Number of differing pixels = 172";
  for (const char* name : {"d.png", "D.PNG", "d.Png"}) {
    // The run must have failed the pair before the file is looked at; going on after another
    // status would only report a missing or stale image.
    ASSERT_EQ(cmp({"-o", name, "e16.pgm", "a16.png"}).status, 1) << name;
    EXPECT_EQ(get(name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    // The PNG is compared by its decoded samples, so the test does not depend on how well it was
    // compressed; the PGMs below are compared byte for byte, comment included.
    const gray_image drawn = image(name);
    EXPECT_EQ(drawn.header.maxval, 65535);
    // Checked before the loop, which would otherwise index past the end of a smaller image.
    ASSERT_EQ(drawn.samples(), d.size());
    for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(drawn.sample(i), d[i]) << name << " " << i;
  }
  // Only the last extension counts, and a name without one gives a PGM.
  for (const char* name : {"d.pgm", "d.png.pgm", "d"}) {
    ASSERT_EQ(cmp({"-o", name, "e16.png", "a16.png"}).status, 1) << name;
    EXPECT_TRUE(same_bytes(get(name), pgm(40, 30, 65535, big_endian(d), comment.c_str()))) << name;
  }
  // Standard output has no name to choose by, so it gets a PGM even when both inputs are PNGs.
  const run_result out = cmp({"-o", "-", "e16.png", "a16.png"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(same_bytes(out.out, pgm(40, 30, 65535, big_endian(d), comment.c_str())));
  // 8-bit PNG for 8-bit images, each style drawn at the image's maxval.
  ASSERT_EQ(cmp({"-o", "m.png", "--style=mask", "e8.png", "a8.pgm"}).status, 1);
  const gray_image mask = image("m.png");
  EXPECT_EQ(mask.header.maxval, 255);
  for (std::size_t i = 0; i < e8.size(); ++i)
    ASSERT_EQ(mask.pixels.data()[i], e8[i] != a8[i] ? 255 : 0) << i;
  // The bound sits between the two differences of the odd places: 32769 is drawn at full maxval,
  // 32767 is left at 0.
  ASSERT_EQ(cmp({"-o", "m16.pgm", "--style=mask", "-t", "32768", "e16.png", "a16.png"}).status, 1);
  const gray_image mask16 = image("m16.pgm");
  for (std::size_t i = 0; i < d.size(); ++i)
    ASSERT_EQ(mask16.sample(i), d[i] > 32768 ? 65535u : 0u) << i;
}

// A difference image as PNG holds the samples of the PGM one however many
// differ: where most do (independent noise), its rows are stored, not
// deflated, and the file is as large as the raster; where few do, it is
// deflated to a fraction; large images in strips on several threads.
TEST_F(formats_test, a_png_difference_image_holds_the_pgm_ones_samples_however_many_differ) {
  // Three pairs differ nearly everywhere, one only in scattered samples, and two in a band of
  // rows, so that one file holds both kinds of rows.
  const struct {
    int width, height, depth;
    double dense_from, dense_to;  // the share of the samples where most differ
  } pairs[] = {
      {2000, 3001, 8, 0, 1}, {1500, 2003, 16, 0, 1},    {300, 200, 8, 0, 1},
      {2000, 3001, 8, 0, 0}, {2000, 3001, 8, 0.3, 0.6}, {1500, 2003, 16, 0.5, 1},
  };
  for (const auto& p : pairs) {
    // The cast comes before the product so that it is taken in std::size_t.
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    const auto e = noise_samples(n, p.depth, 11), other = noise_samples(n, p.depth, 12);
    auto a = e;
    const auto from = static_cast<std::size_t>(p.dense_from * n);
    const auto to = static_cast<std::size_t>(p.dense_to * n);
    // Outside the dense part every 4999th sample still differs by 1: 1201 of the 6002000 in the
    // fourth pair. Without them that pair would be equal and the runs below would not return 1.
    for (std::size_t i = 0; i < n; ++i)
      if (i >= from && i < to)
        a[i] = other[i];
      else if (i % 4999 == 0)
        a[i] = static_cast<std::uint16_t>(a[i] ^ 1);
    const image_files e_files = both(p.width, p.height, p.depth, e);
    const image_files a_files = both(p.width, p.height, p.depth, a);
    put("e.pgm", e_files.pgm_file);
    put("a.pgm", a_files.pgm_file);
    const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height) + " " +
                             std::to_string(p.dense_from) + "-" + std::to_string(p.dense_to);
    ASSERT_EQ(cmp({"-o", "d.png", "e.pgm", "a.pgm"}).status, 1) << name;
    ASSERT_EQ(cmp({"-o", "d.pgm", "e.pgm", "a.pgm"}).status, 1) << name;
    // From here to the end of the loop body pgm is the image and hides the helper function of that
    // name.
    const gray_image png = image("d.png"), pgm = image("d.pgm");
    EXPECT_EQ(png.header.maxval, pgm.header.maxval) << name;
    EXPECT_TRUE(
        same_bytes(bytes(reinterpret_cast<const char*>(png.pixels.data()), png.pixels.size()),
                   bytes(reinterpret_cast<const char*>(pgm.pixels.data()), pgm.pixels.size())))
        << name;
    // The raster is measured in bytes, to be set against the size of the file: two for each sample
    // at 16 bits.
    const std::size_t raster = pgm.pixels.size(), size = get("d.png").size();
    // Noise does not shrink, so a file smaller than the raster would have lost samples; pairs with
    // equal stretches may well be smaller.
    if (p.dense_from == 0 && p.dense_to == 1) {
      EXPECT_GE(size, raster) << name;
    }
    // The dense bytes may cost 1% more than they are, and the rest 512 KiB plus 1% of the raster.
    // With nothing dense, 6002000 bytes must come down to 584308.
    const auto dense = static_cast<std::size_t>((p.dense_to - p.dense_from) * raster);
    EXPECT_LE(size, dense + dense / 100 + (512 << 10) + raster / 100) << name;
  }
}

TEST_F(formats_test, tolerances_reach_65535) {
  // Sample 7 differs by 65535: at that tolerance it is within the bound, and one below it is the
  // only sample to fail the pair.
  EXPECT_EQ(cmp({"-t", "65535", "e16.pgm", "a16.pgm"}).status, 0);
  EXPECT_EQ(cmp({"-t", "65534", "e16.pgm", "a16.pgm"}).status, 1);
  // A byte never differs by more than 255.
  put("black.pgm", pgm(40, 30, 255, bytes(1200, '\0')));
  put("white.pgm", pgm(40, 30, 255, bytes(1200, '\xff')));
  EXPECT_EQ(cmp({"-t", "254", "black.pgm", "white.pgm"}).status, 1);
  EXPECT_EQ(cmp({"-t", "255", "black.pgm", "white.pgm"}).status, 0);
  // With a gate, a passing pair has a difference image too: nothing in it.
  EXPECT_EQ(
      cmp({"-t", "300", "--max-pixels=0", "-o", "m.pgm", "--style=mask", "black.pgm", "white.pgm"})
          .status,
      0);
  // Each sample differs by 255, yet the mask is all 0, because it shows what counts under the
  // tolerance of 300 and not every change.
  EXPECT_EQ(get("m.pgm"), pgm(40, 30, 255, bytes(1200, '\0'), "Number of differing pixels = 0"));
  const run_result json = cmp({"--json", "-t", "65535", "black.pgm", "white.pgm"});
  // The comma ends the number, so a count such as 05 or 0.5 could not match.
  EXPECT_NE(json.out.find("\"differing\":0,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"tolerance\":65535,"), std::string::npos) << json.out;
}

TEST_F(formats_test, masks_of_either_width_apply_to_images_of_either_width) {
  // Compared only where the mask is not 0: the first ten rows.
  std::vector<std::uint16_t> keep(40 * 30, 0);
  // 256 has a low byte of 0 and 1 a high byte of 0, so a reader that tested either byte alone
  // would drop half of the samples to be kept.
  for (std::size_t i = 0; i < 400; ++i) keep[i] = i % 2 ? 256 : 1;
  put("k16.png", encode_png({40, 30, 16}, keep));
  // Brought down to 0 and 1, the same mask fits a depth of 1.
  for (std::uint16_t& k : keep) k = k != 0;
  put("k1.png", encode_png({40, 30, 1}, keep));
  // The rectangle covers rows 10 to 29 over the full width, which leaves the same 400 samples as
  // the masks do.
  const std::string cut = figures("e16.pgm", "a16.pgm", {"--ignore=0,10,40,20"});
  EXPECT_EQ(figures("e16.pgm", "a16.pgm", {"-m", "k16.png"}), cut);
  EXPECT_EQ(figures("e16.pgm", "a16.pgm", {"-m", "k1.png"}), cut);
  EXPECT_EQ(figures("e8.png", "a8.png", {"-m", "k16.png"}),
            figures("e8.png", "a8.png", {"--ignore=0,10,40,20"}));
}

TEST_F(formats_test, a_sample_above_a_two_byte_maxval_is_trouble) {
  std::vector<std::uint16_t> high(40 * 30, 1000);
  high[77] = 1001;
  // Only a PGM can hold this: the maxval of a PNG is the largest value of its depth, while 1001
  // fits two bytes but not a maxval of 1000.
  put("high.pgm", pgm(40, 30, 1000, big_endian(high)));
  put("ok.pgm", pgm(40, 30, 1000, big_endian(std::vector<std::uint16_t>(40 * 30, 1000))));
  const run_result r = cmp({"ok.pgm", "high.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Sample above maxval: high.pgm\n");
}

TEST_F(formats_test, a_pair_goes_on_without_the_threads_it_would_take) {
  if (!memory_can_be_limited()) GTEST_SKIP() << "a checker needs the address space";
  // Large enough for the difference image to be deflated in strips.
  const auto e = noise_samples(2048 * 2048, 8, 5);
  auto a = e;
  for (std::size_t i = 0; i < a.size(); i += 1001) a[i] = static_cast<std::uint16_t>(a[i] ^ 1);
  put("big_e.png", encode_png({2048, 2048, 8}, e));
  put("big_a.pgm", both(2048, 2048, 8, a).pgm_file);
  // The run without limits gives the figures and the file that the limited one must repeat.
  const run_result whole = cmp({"--json", "-o", "whole.png", "big_e.png", "big_a.pgm"});
  ASSERT_EQ(whole.status, 1) << whole.err;
  // Each thread's stack reserved at 4 GiB in 3 GiB of address space: none
  // can be had.
  const run_result r =
      run({"/bin/sh", "-c", "ulimit -s 4194304 && ulimit -v 3145728 && exec \"$@\"", "sh",
           tool("graycmp"), "--json", "-o", "alone.png", "big_e.png", "big_a.pgm"},
          work());
  // Having no thread to start is neither trouble nor worth a warning: the pair is judged as
  // before.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(r.out.find("\"verdict\"")),
            whole.out.substr(whole.out.find("\"verdict\"")));
  // Equal bytes, not just equal samples: how the image is split and deflated must not depend on
  // the threads there are.
  EXPECT_TRUE(same_bytes(get("alone.png"), get("whole.png")));
}

struct refused_png {
  const char* name;
  bytes data;
  const char* message;
};

TEST_F(formats_test, a_png_it_cannot_take_is_refused_with_nothing_written) {
  const bytes iend = png_chunk("IEND", "");
  const bytes idat = png_chunk("IDAT", png_idat_data(bytes(8, 'x'), 4));
  bytes crc = png_file(4, 2, 8, 0, idat + iend);
  // A chunk ends in a CRC of 4 bytes, and IEND follows IDAT, so this is the third byte of IDAT's
  // CRC. The image data stays intact and only the checksum is wrong.
  crc[crc.size() - iend.size() - 2] ^= 1;
  // The samples fit each header, as in 4 * 2 * 3 = 24 for RGB, so that the colour type alone is
  // refused. The cut at 40 falls 7 bytes into IDAT, after 8 of signature and 25 of IHDR.
  const refused_png cases[] = {
      {"rgb.png", encode_png({4, 2, 8, 2}, noise_samples(24, 8, 1)),
       "Not a greyscale image (PNG colour type 2, RGB)"},
      {"palette.png", encode_png({4, 2, 4, 3}, noise_samples(8, 4, 1)),
       "Not a greyscale image (PNG colour type 3, palette)"},
      {"crc.png", crc, "Damaged PNG file (IDAT: CRC error)"},
      {"cut.png", crc.substr(0, 40), "Truncated PNG file"},
      {"empty.png", png_file(4, 2, 8, 0, iend), "Damaged PNG file (no image data)"},
      // 60 bytes that claim 10^10 samples: refused before any memory is
      // taken for them, under a limit of 100 MiB.
      {"huge.png", png_file(100000, 100000, 8, 0, png_chunk("IDAT", "\x78\x01\x03") + iend),
       "Truncated image data"},
  };
  put("good.png", encode_png({4, 2, 8}, noise_samples(8, 8, 2)));
  for (const refused_png& c : cases) {
    put(c.name, c.data);
    // Each file is tried as the expected image, as the actual one with an output named, and as the
    // mask.
    for (const auto& args : {std::vector<std::string>{c.name, "good.png"},
                             std::vector<std::string>{"-o", "d.png", "good.png", c.name},
                             std::vector<std::string>{"--mask", c.name, "good.png", "good.png"}}) {
      // The limit is in KiB, so 100 * 1024 is 100 MiB, far less than the huge image claims.
      const run_result r = run_tool_limited("graycmp", args, 100 * 1024);
      EXPECT_EQ(r.status, 2) << c.name;
      EXPECT_EQ(r.err, std::string(c.message) + ": " + c.name + "\n");
      EXPECT_EQ(r.out, "");
      // No run here may create it, so finding it would mean the output was opened before the
      // inputs had been accepted.
      EXPECT_FALSE(fs::exists(work() / "d.png")) << c.name;
    }
  }
  // Signature 8, IHDR 25, IDAT 12 + 3 and IEND 12 make 60.
  EXPECT_EQ(get("huge.png").size(), 60u);
}

class formats_tree_test : public scratch_test {
 protected:
  void add(const std::string& path, const bytes& content) {
    fs::create_directories((work() / path).parent_path());
    write_file(work() / path, content);
  }
};

TEST_F(formats_tree_test, png_files_pair_by_their_own_names_and_keep_their_format) {
  const auto e = noise_samples(6 * 4, 16, 1), a = noise_samples(6 * 4, 16, 2);
  const auto e8 = noise_samples(6 * 4, 8, 3), a8 = noise_samples(6 * 4, 8, 4);
  add("e/same.png", encode_png({6, 4, 16}, e));
  add("a/same.png", both(6, 4, 16, e).png_file);
  add("e/UPPER.PNG", encode_png({6, 4, 8}, e8));
  add("a/UPPER.PNG", encode_png({6, 4, 8}, e8));
  add("e/sub/wide.png", encode_png({6, 4, 16}, e));
  add("a/sub/wide.png", encode_png({6, 4, 16}, a));
  add("e/sub/narrow.pgm", both(6, 4, 8, e8).pgm_file);
  add("a/sub/narrow.pgm", both(6, 4, 8, a8).pgm_file);
  // x.png and x.pgm are two names: one missing, one extra.
  add("e/x.png", encode_png({6, 4, 8}, e8));
  add("a/x.pgm", both(6, 4, 8, e8).pgm_file);
  const run_result r = run_tool("graycmp", {"-r", "-j", "2", "--diff-dir=diffs", "-q", "e", "a"});
  EXPECT_EQ(r.status, 1) << r.err;
  // The first run was quiet, so a second one without -q supplies the lines to check.
  const run_result text = run_tool("graycmp", {"-r", "e", "a"});
  // The first line is already a failure: the pairs that pass are not listed, only counted at the
  // end.
  EXPECT_EQ(text.out.substr(0, text.out.find(':')), "fail sub/narrow.pgm") << text.out;
  EXPECT_NE(text.out.find("\nfail sub/wide.png: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nextra x.pgm\nmissing x.png\n"), std::string::npos) << text.out;
  // Names are counted, not files: two equal, two different, and x.png and x.pgm each without a
  // partner. UPPER.PNG is among those that pass, so the case of an extension does not matter.
  EXPECT_NE(text.out.find("6 pairs: 2 passed, 2 failed, 1 missing, 1 extra, 0 trouble\n"),
            std::string::npos)
      << text.out;
  // Each failing pair's difference image under its name, in its format.
  EXPECT_EQ(read_file(work() / "diffs/sub/wide.png").substr(0, 4), "\x89PNG");
  EXPECT_EQ(read_file(work() / "diffs/sub/narrow.pgm").substr(0, 3), "P5\n");
  gray_image drawn;
  ASSERT_EQ(try_read_image((work() / "diffs/sub/wide.png").string(), drawn), "");
  EXPECT_EQ(drawn.header.maxval, 65535);
  for (std::size_t i = 0; i < e.size(); ++i)
    EXPECT_EQ(drawn.sample(i), static_cast<unsigned>(e[i] > a[i] ? e[i] - a[i] : a[i] - e[i])) << i;
  // A pair that passes leaves no difference image behind.
  EXPECT_FALSE(fs::exists(work() / "diffs/same.png"));
}

}  // namespace
