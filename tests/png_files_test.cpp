// Grey PNGs and 16-bit PGMs from the image programs people already have:
// PIL, ImageMagick (with its adaptive row filters), netpbm and pypng. What
// they write must read with the samples they decode themselves; the
// 16-bit PGMs and the PNGs graycmp writes must read back in them, and the
// PNGs must pass pngcheck.
#include <cstdio>
#include <cstring>
#include <functional>

#include "error_printing.h"
#include "image.h"
#include "png_support.h"
#include "reference_programs.h"
#include "support.h"

namespace {

// The decode commands below spell out this same path, so the probe for modules asks the
// interpreter that will later run them, not whichever python3 comes first on PATH.
const char* const python = "/usr/bin/python3";  // Debian's, with its modules
const char* const imagemagick = "/usr/bin/convert";

// The list is pasted after "import", so "PIL, numpy" runs as one statement and a single absent
// module makes the exit status nonzero. Without the interpreter the && stops before anything is
// started.
bool have_python_modules(const char* modules) {
  return have_program(python) &&
         run({python, "-c", std::string("import ") + modules}, fs::temp_directory_path()).status ==
             0;
}

// Each prints FILE's samples a byte each, or two, most significant first,
// above 8 bits.
using program = reference_program;

// Looked up by name, so the order is free. PIL's modes that start with "I" are put out as
// big-endian 16-bit values, other modes as bytes. ImageMagick is given depth 8 or 16 according to
// what identify reports. For netpbm, PNG goes through pngtopam and anything else through cat; sed
// then drops the PAM header up to ENDHDR. pypng packs each row unscaled, so a 4-bit sample 15
// comes out as the byte 15.
const program programs[] = {
    {"PIL", [] { return have_python_modules("PIL, numpy"); },
     "/usr/bin/python3 -c 'import sys, numpy; from PIL import Image; "
     "i = Image.open(sys.argv[1]); a = numpy.asarray(i); "
     "sys.stdout.buffer.write(a.astype(\">u2\" if i.mode.startswith(\"I\") else \"u1\").tobytes())'"
     " FILE"},
    {"ImageMagick", [] { return have_program(imagemagick); },
     "d=$(/usr/bin/identify -format %z FILE) && [ $d -le 8 ] && d=8 || d=16; "
     "/usr/bin/convert FILE -depth $d -endian MSB gray:-"},
    {"netpbm", [] { return have_program("pngtopam") && have_program("pamtopam"); },
     "{ case FILE in *.png) pngtopam FILE;; *) cat FILE;; esac; } | pamtopam | sed "
     "'1,/^ENDHDR$/d'"},
    {"pypng", [] { return have_python_modules("png"); },
     "/usr/bin/python3 -c 'import sys, png, struct; w, h, rows, info = "
     "png.Reader(filename=sys.argv[1]).read(); f = \"H\" if info[\"bitdepth\"] > 8 else \"B\"; "
     "[sys.stdout.buffer.write(struct.pack(\">%d%s\" % (len(r), f), *r)) for r in rows]' FILE"},
};

// Binds the shared lookup to this table. A name that is not in it throws std::invalid_argument, so
// a misspelt writer or reader fails the test instead of passing for a program that is not
// installed.
const program& find_program(const std::string& name) {
  return find_program(programs, name);
}

// The samples of an image as the decoders print them, as it holds them.
bytes printed(const gray_image& image) {
  // Nothing is converted here: the comparisons rely on pixels already holding wide samples with
  // the most significant byte first, as the decoders and big_endian give them.
  return bytes(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
}

// One PNG made by another program. The command runs in the test's scratch folder, and writer must
// name an entry of programs, whose decode command supplies the expected samples.
struct written_file {
  const char* name;
  const char* writer;
  const char* command;  // writes out.png
  // What the reader must report, 2^depth - 1 with no scaling up to 8 bits: a 4-bit file gives 15,
  // not 255.
  int maxval;
};

PRINTS_AS_ITS_NAME(written_file)

#define PYPNG(depth, interlace)                                                   \
  "/usr/bin/python3 -c \"import png, random; r = random.Random(5); "              \
  "rows = [[r.randrange(1 << " #depth                                             \
  ") for x in range(37)] for y in range(23)]; "                                   \
  "png.Writer(37, 23, greyscale=True, bitdepth=" #depth ", interlace=" #interlace \
  ")"                                                                             \
  ".write(open('out.png', 'wb'), rows)\""

const written_file written[] = {
    {"pil_8", "PIL",
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.effect_noise((300, 200), 60).save('out.png')\"",
     255},
    {"pil_16", "PIL",
     "/usr/bin/python3 -c \"import numpy; from PIL import Image; "
     "a = numpy.random.default_rng(4).integers(0, 65536, (200, 300), dtype=numpy.uint16); "
     "Image.fromarray(a).save('out.png')\"",
     65535},
    {"imagemagick_8_adaptive", "ImageMagick",
     "/usr/bin/convert -seed 3 -size 300x200 plasma: -colorspace Gray -depth 8 "
     "-define png:color-type=0 -define png:compression-filter=5 out.png",
     255},
    {"imagemagick_16_adaptive", "ImageMagick",
     "/usr/bin/convert -seed 3 -size 300x200 gradient: +noise Gaussian -colorspace Gray -depth 16 "
     "-define png:color-type=0 -define png:compression-filter=5 out.png",
     65535},
    {"imagemagick_8_interlaced", "ImageMagick",
     "/usr/bin/convert -seed 4 -size 123x45 plasma: -colorspace Gray -depth 8 -interlace PNG "
     "-define png:color-type=0 out.png",
     255},
    {"pnmtopng_8", "netpbm", "pgmnoise -randomseed=3 300 200 | pnmtopng > out.png", 255},
    {"pnmtopng_16", "netpbm", "pgmramp -lr -maxval 65535 300 200 | pnmtopng > out.png", 65535},
    {"pnmtopng_interlaced", "netpbm", "pgmramp -ellipse 99 77 | pnmtopng -interlace > out.png",
     255},
    {"pypng_1", "pypng", PYPNG(1, False), 1},
    {"pypng_2", "pypng", PYPNG(2, False), 3},
    {"pypng_4", "pypng", PYPNG(4, False), 15},
    {"pypng_8", "pypng", PYPNG(8, False), 255},
    {"pypng_16", "pypng", PYPNG(16, False), 65535},
    {"pypng_1_interlaced", "pypng", PYPNG(1, True), 1},
    {"pypng_4_interlaced", "pypng", PYPNG(4, True), 15},
    {"pypng_16_interlaced", "pypng", PYPNG(16, True), 65535},
};

class png_file_test : public scratch_test, public ::testing::WithParamInterface<written_file> {};

// The expected samples come from decoding the file just made, not from stored data, so a command
// may produce different noise on each run.
TEST_P(png_file_test, reads_with_the_samples_its_writer_decodes) {
  const program& writer = find_program(GetParam().writer);
  if (!writer.present()) GTEST_SKIP() << "reference not installed: " << writer.name;
  const run_result made = shell(GetParam().command, work());
  ASSERT_EQ(made.status, 0) << made.err;
  const run_result decoded = shell(with_file(writer.decode, "out.png"), work());
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // A shell pipeline ends with the status of its last command, so a decoder that fails ahead of
  // sed can still show status 0. Empty output gives that away.
  ASSERT_FALSE(decoded.out.empty());
  gray_image image;
  ASSERT_EQ(try_read_image((work() / "out.png").string(), image), "");
  EXPECT_EQ(image.header.maxval, GetParam().maxval);
  EXPECT_TRUE(same_bytes(printed(image), decoded.out));
}

INSTANTIATE_TEST_SUITE_P(image, png_file_test, ::testing::ValuesIn(written), param_name());

using written_back_test = scratch_test;

// The producer keeps a reference to samples, which must outlive it. first and count are in
// samples, not bytes, so out needs 2 * count bytes when wide. A wide 0x1234 is stored as 0x12,
// 0x34.
raster_producer from(const std::vector<std::uint16_t>& samples, bool wide) {
  return [&samples, wide](std::size_t first, std::size_t count, unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t v = samples[first + i];
      if (wide) {
        out[2 * i] = static_cast<unsigned char>(v >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
      } else {
        out[i] = static_cast<unsigned char>(v);
      }
    }
  };
}

// Each output is written, read back with the suite's own reader and compared with the source
// samples; that result is then the yardstick for the other programs, and PNGs go on to pngcheck.
TEST_F(written_back_test, sixteen_bit_pgm_and_png_output_reads_back_everywhere) {
  // Mostly zero, as a difference image is; differences of noise
  // everywhere (most samples differ: rows stored, not deflated); or the
  // one above the other.
  enum fill { mostly_zero, dense, half };
  const struct {
    const char* name;
    int maxval;
    std::vector<const char*> readers;
    int width = 321, height = 123;
    fill f = mostly_zero;
  } outputs[] = {
      {"w.pgm", 65535, {"netpbm", "PIL", "ImageMagick"}},
      // PIL and ImageMagick scale what is not 8 or 16 bits to their range.
      {"w12.pgm", 4095, {"netpbm"}},
      {"d.png", 255, {"PIL", "netpbm", "pypng", "ImageMagick"}},
      {"d16.png", 65535, {"PIL", "netpbm", "pypng", "ImageMagick"}},
      // Deflated in strips on several threads.
      {"large.png", 255, {"PIL", "netpbm"}, 2000, 3001},
      {"large16.png", 65535, {"PIL", "netpbm"}, 1500, 2003},
      {"dense.png", 255, {"PIL", "netpbm", "pypng", "ImageMagick"}, 321, 123, dense},
      {"dense16.png", 65535, {"PIL", "netpbm", "pypng", "ImageMagick"}, 321, 123, dense},
      {"dense_large.png", 255, {"PIL", "netpbm"}, 2000, 3001, dense},
      {"dense_large16.png", 65535, {"PIL", "netpbm"}, 1500, 2003, dense},
      {"half.png", 255, {"PIL", "netpbm"}, 2000, 3001, half},
  };
  for (const auto& o : outputs) {
    // A maxval of 4095 also takes two bytes a sample, though it needs just 12 bits.
    const bool wide = o.maxval > 255;
    // Mostly zero with a few of every value, or the differences of two
    // noises.
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(o.width) * o.height, 0);
    const auto some = noise_samples(samples.size(), wide ? 16 : 8, 7);
    const auto other = noise_samples(samples.size(), wide ? 16 : 8, 8);
    // The modulo keeps 16-bit noise within a smaller maxval: for 4095, 0xabcd becomes 0xbcd. For
    // 255 and 65535 it changes nothing, as the noise is already in range.
    for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = some[i] % (o.maxval + 1);
    // First sample of the dense part. The size itself means no dense part, as the loop below then
    // never runs. For half.png it is 6002000 / 2 = 3001000, the middle of row 1500.
    const std::size_t dense_from = o.f == dense  ? 0
                                   : o.f == half ? samples.size() / 2
                                                 : samples.size();
    // Overwrites the sparse values from there on. The difference is bounded by the noise depth,
    // not by maxval, so a dense 12-bit output would need its own reduction.
    for (std::size_t i = dense_from; i < samples.size(); ++i)
      samples[i] =
          static_cast<std::uint16_t>(some[i] > other[i] ? some[i] - other[i] : other[i] - some[i]);
    ASSERT_EQ(try_write_image((work() / o.name).string(), {o.width, o.height, o.maxval}, "comment",
                              from(samples, wide)),
              "");
    gray_image image;
    ASSERT_EQ(try_read_image((work() / o.name).string(), image), "");
    const bytes expected = printed(image);
    bytes made;
    for (std::uint16_t v : samples) made += wide ? big_endian({v}) : bytes(1, static_cast<char>(v));
    EXPECT_TRUE(same_bytes(expected, made)) << o.name << " read back";
    for (const char* reader : o.readers) {
      const program& p = find_program(reader);
      // GTEST_SKIP would leave the whole test here, and with it the remaining readers and outputs,
      // so an absent program is just noted.
      if (!p.present()) {
        std::printf("skipped %s reading %s: reference not installed\n", reader, o.name);
        continue;
      }
      const run_result decoded = shell(with_file(p.decode, o.name), work());
      EXPECT_EQ(decoded.status, 0) << o.name << " " << reader << ": " << decoded.err;
      EXPECT_TRUE(same_bytes(decoded.out, expected)) << o.name << " read by " << reader;
    }
    // The rest applies to PNG alone; the PGM outputs are finished.
    if (format_for(o.name) != image_format::png) continue;
    if (!have_program("pngcheck")) {
      std::printf("skipped pngcheck of %s: not installed\n", o.name);
      continue;
    }
    const run_result checked = shell(std::string("pngcheck -v ") + o.name, work());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    // A valid PNG of the wrong depth would still pass pngcheck's status, so the depth and colour
    // type it prints are checked as well.
    EXPECT_NE(checked.out.find(wide ? "16-bit grayscale" : "8-bit grayscale"), std::string::npos)
        << checked.out;
  }
}

}  // namespace
