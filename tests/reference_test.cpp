// The tools' results against independent implementations: netpbm's
// pamarith, and numpy where netpbm has no matching operation.
#include "pgm.h"
#include "support.h"

namespace {

class reference_test : public scratch_test {
 protected:
  void SetUp() override {
    // Runs first, because put needs the scratch folder.
    scratch_test::SetUp();
    // Different seeds give two unlike images, so both orders of a and b occur among the samples.
    put("a.pgm", pgm(width, height, 255, noise(width, height, 11)));
    put("b.pgm", pgm(width, height, 255, noise(width, height, 12)));
  }

  // The samples of a PGM file, which must have the noise pair's size.
  bytes samples_of(const std::string& name) const {
    const pgm_image image = read_pgm((work() / name).string());
    // Without the size checks an image of 240 x 320 with the same bytes would pass, since only the
    // samples are returned.
    EXPECT_EQ(image.header.width, width);
    EXPECT_EQ(image.header.height, height);
    return bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples());
  }

  // The numpy script below spells the size out as 320 * 240, so the two must change together.
  static constexpr int width = 320;
  static constexpr int height = 240;
};

TEST_F(reference_test, results_equal_pamarith) {
  REQUIRE_PROGRAM("pamarith");
  const struct {
    const char* tool;
    const char* operation;
    const char* output;
  } cases[] = {
      {"graydelta", "-difference", "diffed.pgm"},
      {"grayminus", "-subtract", "sub.pgm"},
      {"graymax", "-maximum", "comb.pgm"},
  };
  for (const auto& c : cases) {
    const run_result ours = run_tool(c.tool, {"a.pgm", "b.pgm"});
    // graydelta returns 1 for images that differ, as these do; higher values are failures.
    ASSERT_LE(ours.status, 1) << c.tool << ": " << ours.err;
    const run_result theirs =
        shell(std::string("pamarith ") + c.operation + " a.pgm b.pgm > reference.pgm", work());
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(samples_of(c.output), samples_of("reference.pgm")) << c.tool;
  }
}

TEST_F(reference_test, graymaskmax_equals_numpy) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  if (shell("/usr/bin/python3 -c 'import numpy'", work()).status != 0)
    GTEST_SKIP() << "reference not installed: numpy";
  ASSERT_EQ(run_tool("graymaskmax", {"a.pgm", "b.pgm"}).status, 0);
  // load keeps the last 76800 bytes, which skips a header of any length. The mask needs both
  // samples above 75: 100 and 76 give 100, but 200 and 75 give 0.
  const run_result r = run({"/usr/bin/python3", "-c",
                            "import numpy as np\n"
                            "def load(p):\n"
                            "    d = open(p, 'rb').read()\n"
                            "    return np.frombuffer(d[len(d) - 320 * 240:], np.uint8)\n"
                            "a, b = load('a.pgm'), load('b.pgm')\n"
                            "m = np.where((a > 75) & (b > 75), np.maximum(a, b), 0)\n"
                            "open('reference.raw', 'wb').write(m.astype(np.uint8).tobytes())\n"},
                           work());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples_of("comb.pgm"), get("reference.raw"));
}

}  // namespace
