// Files from the image programs people already have: netpbm, ImageMagick,
// GraphicsMagick and PIL. What they write must read with the samples they
// decode themselves; what the tools write must read back in each of them;
// and the results must equal netpbm's pamarith on the same images.
#include <functional>

#include "pgm.h"
#include "reference_programs.h"
#include "support.h"

namespace {

const char* const python = "/usr/bin/python3";
const char* const imagemagick = "/usr/bin/convert";  // not a stand-in earlier on PATH

// Asks for the interpreter first, so that it is not started where it is missing.
bool have_pil() {
  return have_program(python) &&
         run({python, "-c", "import PIL, numpy"}, fs::temp_directory_path()).status == 0;
}

using program = reference_program;

// The files here are 8-bit, so each command prints one byte a sample without a header. netpbm's
// has sed delete the PAM header, up to and including the ENDHDR line.
const program programs[] = {
    {"netpbm", [] { return have_program("pamtopam"); }, "pamtopam < FILE | sed '1,/^ENDHDR$/d'"},
    {"ImageMagick", [] { return have_program(imagemagick); },
     "/usr/bin/convert FILE -depth 8 gray:-"},
    {"GraphicsMagick", [] { return have_program("gm"); }, "gm convert FILE -depth 8 gray:-"},
    {"PIL", have_pil,
     "/usr/bin/python3 -c 'import sys; from PIL import Image; "
     "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())' FILE"},
};

// Searches this file's table; an unknown name throws rather than passing for a program that is not
// installed.
const program& find_program(const std::string& name) {
  return find_program(programs, name);
}

struct written_file {
  const char* name;
  const char* writer;  // the program that writes it
  const char* command;
};

PRINTS_AS_ITS_NAME(written_file)

// Written by each program, with and without comments, including
// ImageMagick's built-in sample images turned grey.
const written_file written[] = {
    {"netpbm_ramp", "netpbm", "pgmramp -lr 300 200 > out.pgm"},
    {"netpbm_noise", "netpbm", "pgmnoise -randomseed=3 300 200 > out.pgm"},
    {"netpbm_ellipse", "netpbm", "pgmramp -ellipse 256 256 > out.pgm"},
    {"im_rose", "ImageMagick", "/usr/bin/convert rose: -colorspace Gray -depth 8 out.pgm"},
    {"im_logo", "ImageMagick",
     "/usr/bin/convert logo: -colorspace Gray -depth 8 -set comment 'ImageMagick logo' out.pgm"},
    {"im_wizard", "ImageMagick", "/usr/bin/convert wizard: -colorspace Gray -depth 8 out.pgm"},
    {"im_granite", "ImageMagick",
     "/usr/bin/convert granite: -colorspace Gray -depth 8 -set comment 'granite' out.pgm"},
    {"im_netscape", "ImageMagick", "/usr/bin/convert netscape: -colorspace Gray -depth 8 out.pgm"},
    {"gm_rose", "GraphicsMagick", "gm convert rose: -colorspace Gray out.pgm"},
    {"gm_logo_comment", "GraphicsMagick",
     "gm convert logo: -colorspace Gray -comment 'from GraphicsMagick' out.pgm"},
    {"pil_gradient", "PIL",
     "/usr/bin/python3 -c \"from PIL import Image; Image.linear_gradient('L').save('out.pgm')\""},
    {"pil_noise", "PIL",
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.effect_noise((300, 200), 60).save('out.pgm')\""},
};

class real_file_test : public scratch_test, public ::testing::WithParamInterface<written_file> {
 protected:
  // Reads with the suite's own read_pgm, so comparing the result with another program's output
  // tests that reader. The length is the number of samples, one byte each, which suits 8-bit files
  // only.
  bytes samples_of(const std::string& name) {
    const pgm_image image = read_pgm((work() / name).string());
    return bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples());
  }
};

// Two checks on one file: read_pgm must agree with the writer's own decoder, and then graymax, run
// on the file with itself, must give those samples again, since the larger of x and x is x.
TEST_P(real_file_test, reads_with_the_samples_its_writer_decodes) {
  const program& writer = find_program(GetParam().writer);
  // Comes before the command is run, so that a missing program counts as a skip and not as a
  // failure.
  if (!writer.present()) GTEST_SKIP() << "reference not installed: " << writer.name;
  const run_result made = shell(GetParam().command, work());
  ASSERT_EQ(made.status, 0) << made.err;
  const run_result decoded = shell(with_file(writer.decode, "out.pgm"), work());
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // For netpbm the status is that of sed at the end of the pipeline, so a failed decode may show
  // only as empty output.
  ASSERT_FALSE(decoded.out.empty());
  EXPECT_TRUE(same_bytes(samples_of("out.pgm"), decoded.out));

  // And every tool takes it: graymax of a file with itself gives its samples.
  const run_result r = run_tool("graymax", {"out.pgm", "out.pgm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(samples_of("comb.pgm"), decoded.out));
}

INSTANTIATE_TEST_SUITE_P(tools, real_file_test, ::testing::ValuesIn(written), param_name());

// The name appears only in failure messages. Both files must have one size, because the test reads
// the size from a.pgm and expects it of every output.
struct image_pair {
  const char* name;
  const char* make;  // writes a.pgm and b.pgm of one size
};

const image_pair pairs[] = {
    {"rose_and_negated",
     "/usr/bin/convert rose: -colorspace Gray -depth 8 a.pgm && "
     "/usr/bin/convert a.pgm -negate -set comment negated b.pgm"},
    {"granite_imagemagick_and_graphicsmagick",
     "/usr/bin/convert granite: -colorspace Gray -depth 8 a.pgm && "
     "gm convert granite: -colorspace Gray -blur 0x2 b.pgm"},
    {"ramp_and_noise",
     "pgmramp -diagonal 333 211 > a.pgm && pgmnoise -randomseed=9 333 211 > b.pgm"},
};

// Derived for samples_of alone. Its test is a TEST_F, which has no parameter, so GetParam must not
// be called there; the pairs are walked in a loop instead.
class real_pair_test : public real_file_test {};

// For each pair and tool, pamarith's result on the same inputs is the reference. The tool's output
// must match it when read by read_pgm and when decoded by every entry of programs, and pamfile and
// identify must describe its header correctly.
TEST_F(real_pair_test, results_equal_pamarith_and_read_back_everywhere) {
  // Asked once at the start, since the loops below use these programs without checking again.
  for (const char* needed : {"pamarith", "pamfile", "gm", imagemagick, "/usr/bin/identify"})
    if (!have_program(needed)) GTEST_SKIP() << "reference not installed: " << needed;
  if (!have_pil()) GTEST_SKIP() << "reference not installed: PIL";
  // For samples 10 and 30 the three rows give 20, 0 and 30: a subtraction that would go below zero
  // stops at 0.
  const struct {
    const char* tool;
    const char* output;
    const char* reference;  // the pamarith operation
  } tools[] = {
      {"graydelta", "diffed.pgm", "-difference"},
      {"grayminus", "sub.pgm", "-subtract"},
      {"graymax", "comb.pgm", "-maximum"},
  };
  for (const image_pair& pair : pairs) {
    const run_result made = shell(pair.make, work());
    ASSERT_EQ(made.status, 0) << pair.name << ": " << made.err;
    const pgm_image a = read_pgm((work() / "a.pgm").string());
    const std::string size =
        std::to_string(a.header.width) + " by " + std::to_string(a.header.height);
    for (const auto& t : tools) {
      const run_result r = run_tool(t.tool, {"a.pgm", "b.pgm"});
      // Status 1 is no failure: graydelta ends with it when the images differ.
      ASSERT_LE(r.status, 1) << pair.name << " " << t.tool << ": " << r.err;
      const run_result reference =
          shell(std::string("pamarith ") + t.reference + " a.pgm b.pgm > reference.pgm", work());
      ASSERT_EQ(reference.status, 0) << reference.err;
      const bytes expected = samples_of("reference.pgm");
      // Samples are compared, not whole files, because the headers may differ: graydelta, for one,
      // writes its count of differing pixels as a comment.
      EXPECT_TRUE(same_bytes(samples_of(t.output), expected)) << pair.name << " " << t.tool;

      const run_result described = shell(std::string("pamfile ") + t.output, work());
      // A part of the line is enough, such as "PGM raw, 333 by 211", as pamfile prints more around
      // it.
      EXPECT_NE(described.out.find("PGM raw, " + size), std::string::npos) << described.out;
      const run_result identified =
          shell(std::string("/usr/bin/identify -format '%m %w %h %z' ") + t.output, work());
      // The format has no newline, so the whole output can be compared: "PGM 333 211 8" for the
      // ramp and noise pair.
      EXPECT_EQ(identified.out, "PGM " + std::to_string(a.header.width) + " " +
                                    std::to_string(a.header.height) + " 8")
          << identified.err;
      for (const program& p : programs) {
        // The status is not looked at, as a failed decode shows up as different bytes.
        const run_result decoded = shell(with_file(p.decode, t.output), work());
        EXPECT_TRUE(same_bytes(decoded.out, expected))
            << pair.name << " " << t.tool << " read by " << p.name;
      }
    }
  }
}

}  // namespace
