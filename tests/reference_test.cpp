// The tools' results against independent implementations: netpbm's
// pamarith.
#include "pgm.h"
#include "support.h"

namespace {

class reference_test : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    put("a.pgm", pgm(width, height, 255, noise(width, height, 11)));
    put("b.pgm", pgm(width, height, 255, noise(width, height, 12)));
  }

  // The samples of a PGM file, which must have the noise pair's size.
  bytes samples_of(const std::string& name) const {
    const pgm_image image = read_pgm((work() / name).string());
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    return bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples());
  }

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
  };
  for (const auto& c : cases) {
    const run_result ours = run_tool(c.tool, {"a.pgm", "b.pgm"});
    ASSERT_LE(ours.status, 1) << c.tool << ": " << ours.err;
    const run_result theirs =
        shell(std::string("pamarith ") + c.operation + " a.pgm b.pgm > reference.pgm", work());
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(samples_of(c.output), samples_of("reference.pgm")) << c.tool;
  }
}

}  // namespace
