// graycmp's image layer: PGM of one and two bytes a sample and grey PNG of
// every depth, from files, pipes and memory; every refusal of a PNG and
// its message; and the PGM and PNG it writes.
#include "image.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "error_printing.h"
#include "fail.h"
#include "png_io.h"
#include "png_support.h"
#include "support.h"

namespace {

using image_test = scratch_test;

// Widens the samples to 16 bits whether the image holds one or two bytes a sample, so that one
// expected vector serves both layouts.
std::vector<std::uint16_t> samples_of(const gray_image& image) {
  std::vector<std::uint16_t> out(image.samples());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(image.sample(i));
  return out;
}

// Reads data as a pipe delivers it, a little at a time.
error read_from_pipe(const bytes& data, gray_image& image) {
  int ends[2];
  if (::pipe(ends) != 0) return error(error_kind::open, "no pipe");
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t put =
          ::write(ends[1], data.data() + at, std::min<std::size_t>(data.size() - at, 1000));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(ends[1]);
  });
  error refused = try_read_image(ends[0], "-", image);
  writer.join();
  ::close(ends[0]);
  return refused;
}

// The shapes below give width, height, depth, colour type (0 is grey), interlacing and filters, in
// that order. A row of 13 samples at depth 1 takes two bytes with 3 bits to spare; a 1 x 1
// interlaced image has samples in the first pass only.
struct grey_case {
  const char* name;
  png_shape shape;
};

PRINTS_AS_ITS_NAME(grey_case)

// Every depth, with and without interlacing, at sizes that leave partial
// bytes at row ends and passes of Adam7 that are empty.
const grey_case grey_cases[] = {
    {"depth_1", {13, 7, 1}},
    {"depth_2", {13, 7, 2}},
    {"depth_4", {13, 7, 4}},
    {"depth_8", {301, 9, 8}},
    {"depth_16", {301, 9, 16}},
    {"depth_1_interlaced", {13, 7, 1, 0, true}},
    {"depth_2_interlaced", {5, 3, 2, 0, true}},
    {"depth_4_interlaced", {1, 1, 4, 0, true}},
    {"depth_8_interlaced", {301, 9, 8, 0, true}},
    {"depth_16_interlaced", {33, 17, 16, 0, true}},
    {"depth_8_no_filters", {64, 4, 8, 0, false, PNG_FILTER_NONE}},
    {"depth_16_paeth", {64, 4, 16, 0, false, PNG_FILTER_PAETH}},
    // Each filter alone, the first row included, over 16 KiB of rows
    // (libpng's writer then keeps zlib's 32 KiB window).
    {"depth_8_sub", {300, 70, 8, 0, false, PNG_FILTER_SUB}},
    {"depth_8_up", {300, 70, 8, 0, false, PNG_FILTER_UP}},
    {"depth_8_average", {300, 70, 8, 0, false, PNG_FILTER_AVG}},
    {"depth_8_paeth", {300, 70, 8, 0, false, PNG_FILTER_PAETH}},
    {"depth_8_any_filter", {300, 70, 8}},
    {"depth_16_sub", {151, 70, 16, 0, false, PNG_FILTER_SUB}},
    {"depth_16_up", {151, 70, 16, 0, false, PNG_FILTER_UP}},
    {"depth_16_average", {151, 70, 16, 0, false, PNG_FILTER_AVG}},
    {"depth_16_paeth_wide", {151, 70, 16, 0, false, PNG_FILTER_PAETH}},
    {"depth_16_any_filter", {151, 70, 16}},
};

// scratch_test is already a fixture, so the parameter is added through WithParamInterface, not by
// deriving from TestWithParam.
class grey_png_test : public scratch_test, public ::testing::WithParamInterface<grey_case> {};

// The same file goes in by four ways that must agree. The last argument for a path is the size
// from which the file is mapped: SIZE_MAX keeps to plain reads, 0 asks for mapping even a small
// file.
TEST_P(grey_png_test, reads_the_samples_as_stored_from_a_file_a_pipe_and_memory) {
  const png_shape& shape = GetParam().shape;
  const auto samples =
      noise_samples(static_cast<std::size_t>(shape.width) * shape.height, shape.depth, 3);
  const bytes file = encode_png(shape, samples);
  put("in.png", file);
  // The reader reports the largest value of the depth, 1 for one bit, 15 for four, 65535 for
  // sixteen, and leaves the samples unscaled.
  const int maxval = shape.depth == 16 ? 65535 : (1 << shape.depth) - 1;
  for (const char* way : {"file", "mapped file", "pipe", "memory"}) {
    // A fresh image for each way, so that samples left by the way before cannot make a failed read
    // look right.
    gray_image image;
    error refused;
    if (std::strcmp(way, "file") == 0)
      refused = try_read_image((work() / "in.png").string(), image, SIZE_MAX);
    else if (std::strcmp(way, "mapped file") == 0)
      refused = try_read_image((work() / "in.png").string(), image, 0);
    else if (std::strcmp(way, "pipe") == 0)
      refused = read_from_pipe(file, image);
    else
      refused =
          try_read_image(reinterpret_cast<const unsigned char*>(file.data()), file.size(), image);
    // An empty error means success. The assertion ends the test here, as the checks below mean
    // nothing for an image that was not read.
    ASSERT_EQ(refused, "") << way;
    EXPECT_EQ(image.header.width, shape.width) << way;
    EXPECT_EQ(image.header.height, shape.height) << way;
    EXPECT_EQ(image.header.maxval, maxval) << way;
    EXPECT_EQ(samples_of(image), samples) << way;
  }
}

INSTANTIATE_TEST_SUITE_P(image, grey_png_test, ::testing::ValuesIn(grey_cases), param_name());

TEST_F(image_test, one_image_reads_into_the_memory_of_another) {
  // A tree's worker reuses its images: a wide image after a narrow one and
  // back must not keep anything of the one before.
  gray_image image;
  // The wide image has 1200 samples in 2400 bytes, the narrow one 2500 samples in 2500 bytes:
  // going from one to the other changes the count, the sample size and the byte size, up and then
  // down.
  const auto wide = noise_samples(40 * 30, 16, 1);
  const auto narrow = noise_samples(50 * 50, 8, 2);
  const bytes files[] = {encode_png({40, 30, 16}, wide), encode_png({50, 50, 8}, narrow),
                         encode_png({40, 30, 16}, wide)};
  for (const bytes& f : files) {
    put("x.png", f);
    ASSERT_EQ(try_read_image((work() / "x.png").string(), image, SIZE_MAX), "");
    // The image's own width flag picks the expected vector. If only the flag were left over from
    // the image before, the vectors compared would differ in length, 1200 against 2500.
    EXPECT_EQ(samples_of(image), image.wide() ? wide : narrow);
  }
}

TEST_F(image_test, a_large_png_decodes_whole_into_new_and_reused_memory_or_is_refused) {
  // Past 4 MiB of samples the pages are filled in on another thread while
  // libpng decodes into them: nothing decoded may be lost to it, in fresh
  // memory, in the memory of the image before (all of it filled, or a
  // larger image's rows past it), and a file cut short is refused as ever.
  const png_shape shapes[] = {{1536, 2800, 8}, {1536, 2800, 8}, {1536, 1900, 16}};
  gray_image image;
  bytes file;
  for (const png_shape& shape : shapes) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(shape.width) * shape.height);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] =
          static_cast<std::uint16_t>((i * 2654435761u >> 7) & (shape.depth == 16 ? 0xffff : 0xff));
    file = encode_png(shape, samples);
    put("large.png", file);
    ASSERT_EQ(try_read_image((work() / "large.png").string(), image), "") << shape.depth;
    ASSERT_EQ(image.header.height, shape.height);
    EXPECT_TRUE(samples_of(image) == samples) << shape.depth << " " << shape.height;
  }
  const bytes cut = file.substr(0, file.size() / 2);
  EXPECT_EQ(try_read_image(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), image),
            "Truncated PNG file");
  gray_image fresh;
  EXPECT_EQ(try_read_image(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), fresh),
            "Truncated PNG file");
}

// Maxval 256 is the smallest that takes two bytes a sample. Values such as 0x0102 and 0x0201, 258
// and 513, are both valid under maxval 1000, so swapped bytes show up as wrong samples and not as
// a refusal.
TEST_F(image_test, two_byte_pgm_samples_are_read_most_significant_first) {
  const struct {
    int maxval;
    std::vector<std::uint16_t> samples;
  } cases[] = {
      {256, {0, 1, 255, 256}},
      {1000, {999, 1000, 0x0102, 0x0201}},
      {65535, {0xffff, 0x00ff, 0xff00, 0x1234}},
  };
  for (const auto& c : cases) {
    const bytes file = pgm(2, 2, c.maxval, big_endian(c.samples));
    put("w.pgm", file);
    // Both the mapped and the plain way of reading a file have to put the two bytes together in
    // the same order.
    for (const std::size_t map_from : {std::size_t{0}, SIZE_MAX}) {
      gray_image image;
      ASSERT_EQ(try_read_image((work() / "w.pgm").string(), image, map_from), "") << c.maxval;
      EXPECT_EQ(image.header.maxval, c.maxval);
      EXPECT_EQ(samples_of(image), c.samples) << c.maxval << " " << map_from;
    }
    gray_image piped, in_memory;
    ASSERT_EQ(read_from_pipe(file, piped), "");
    EXPECT_EQ(samples_of(piped), c.samples);
    ASSERT_EQ(
        try_read_image(reinterpret_cast<const unsigned char*>(file.data()), file.size(), in_memory),
        "");
    EXPECT_EQ(samples_of(in_memory), c.samples);
  }
  // One byte a sample up to 255, as ever.
  put("n.pgm", pgm(3, 1, 255, "\x01\x02\xff"));
  // Maxval 255 is the last with one byte a sample: the three raster bytes are three samples, where
  // a two-byte reading would want six.
  gray_image image;
  ASSERT_EQ(try_read_image((work() / "n.pgm").string(), image), "");
  EXPECT_EQ(samples_of(image), (std::vector<std::uint16_t>{1, 2, 255}));
}

struct refused_case {
  const char* name;
  bytes data;
  const char* message;
  error_kind kind;  // what callers tell it by
};

PRINTS_AS_ITS_NAME(refused_case)

const std::vector<refused_case>& refused_cases() {
  static const std::vector<refused_case> cases = [] {
    const bytes rows(4 * 2, 'x');
    const bytes idat = png_chunk("IDAT", png_idat_data(rows, 4));
    const bytes iend = png_chunk("IEND", "");
    const bytes good = png_file(4, 2, 8, 0, idat + iend);
    bytes bad_crc = good;
    bad_crc[good.size() - iend.size() - 1] ^= 1;  // the IDAT's CRC
    bytes bad_data = good;
    bad_data[33 + 8 + 3] ^= 0x40;  // in the compressed data: CRC and data both wrong
    bytes bad_ihdr_crc = good;
    bad_ihdr_crc[29] ^= 1;
    bytes bad_ancillary_crc = png_file(4, 2, 8, 0, png_chunk("tEXt", "a\0b") + idat + iend);
    bad_ancillary_crc[33 + 8 + 3] ^= 1;
    const bytes short_data = png_idat_data(rows.substr(0, 4), 4);  // one row of two
    // The image data split by another chunk, within the image and after it.
    const bytes data = png_idat_data(rows, 4);
    const bytes text = png_chunk("tEXt", bytes("a\0b", 3));
    const bytes split =
        png_chunk("IDAT", data.substr(0, 5)) + text + png_chunk("IDAT", data.substr(5)) + iend;
    const bytes after = idat + text + png_chunk("IDAT", "") + iend;
    std::vector<refused_case> c = {
        {"rgb", encode_png({2, 2, 8, PNG_COLOR_TYPE_RGB}, noise_samples(12, 8, 1)),
         "Not a greyscale image (PNG colour type 2, RGB)", error_kind::unsupported},
        {"palette", encode_png({2, 2, 8, PNG_COLOR_TYPE_PALETTE}, noise_samples(4, 8, 1)),
         "Not a greyscale image (PNG colour type 3, palette)", error_kind::unsupported},
        {"grey_alpha", encode_png({2, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA}, noise_samples(8, 8, 1)),
         "Not a greyscale image (PNG colour type 4, grey with alpha)", error_kind::unsupported},
        {"rgba", encode_png({2, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA}, noise_samples(16, 16, 1)),
         "Not a greyscale image (PNG colour type 6, RGB with alpha)", error_kind::unsupported},
        {"idat_crc", bad_crc, "Damaged PNG file (IDAT: CRC error)", error_kind::malformed},
        {"idat_data", bad_data, "Damaged PNG file (IDAT: incorrect data check)",
         error_kind::malformed},
        {"ihdr_crc", bad_ihdr_crc, "Damaged PNG file (IHDR: CRC error)", error_kind::malformed},
        {"ancillary_crc", bad_ancillary_crc, "Damaged PNG file (tEXt: CRC error)",
         error_kind::malformed},
        {"no_image_data", png_file(4, 2, 8, 0, iend), "Damaged PNG file (no image data)",
         error_kind::malformed},
        // No IDAT before IEND, told by the chunks, whatever libpng's words
        // for it: an IEND cut after its header, one with data, one that
        // image data follows; a length libpng refuses outright stays its
        // refusal.
        {"iend_header_alone", png_file(4, 2, 8, 0, "") + png_uint32(0) + "IEND",
         "Damaged PNG file (no image data)", error_kind::malformed},
        {"iend_with_data", png_file(4, 2, 8, 0, png_chunk("IEND", "abc")),
         "Damaged PNG file (no image data)", error_kind::malformed},
        {"iend_before_the_image_data", png_file(4, 2, 8, 0, iend + idat + iend),
         "Damaged PNG file (no image data)", error_kind::malformed},
        {"iend_past_31_bits", png_file(4, 2, 8, 0, "") + png_uint32(0x80000000u) + "IEND",
         "Damaged PNG file (PNG unsigned integer out of range)", error_kind::malformed},
        {"short_image_data", png_file(4, 2, 8, 0, png_chunk("IDAT", short_data) + iend),
         "Damaged PNG file (Not enough image data)", error_kind::malformed},
        // The second row's filter type 5: one filtered run of 9 bytes
        // after the first row's filter byte.
        {"filter_past_4",
         png_file(4, 2, 8, 0, png_chunk("IDAT", png_idat_data("xxxx\x05xxxx", 9)) + iend),
         "Damaged PNG file (bad adaptive filter value)", error_kind::malformed},
        {"bad_depth", png_file(4, 2, 3, 0, idat + iend), "Damaged PNG file (Invalid IHDR data)",
         error_kind::malformed},
        {"idat_split", png_file(4, 2, 8, 0, split), "Damaged PNG file (IDAT not consecutive)",
         error_kind::malformed},
        {"idat_after_the_image", png_file(4, 2, 8, 0, after),
         "Damaged PNG file (IDAT not consecutive)", error_kind::malformed},
        {"cut_in_signature", good.substr(0, 5), "Truncated PNG file", error_kind::truncated},
        {"cut_in_ihdr", good.substr(0, 20), "Truncated PNG file", error_kind::truncated},
        {"cut_in_idat", good.substr(0, good.size() - iend.size() - 6), "Truncated PNG file",
         error_kind::truncated},
        {"cut_before_iend", good.substr(0, good.size() - iend.size()), "Truncated PNG file",
         error_kind::truncated},
        {"wrong_signature", "\x89PNG\r\n\x1a\r" + good.substr(8), "Not a PNG file",
         error_kind::not_format},
        // 60 bytes claiming 10^10 samples, and a claim just beyond what
        // deflate could make of the data.
        {"claim_beyond_the_data", png_file(100000, 100000, 8, 0, idat + iend),
         "Truncated image data", error_kind::truncated},
        {"claim_past_1032_to_1", png_file(1032 * 8 * 64, 1, 8, 0, idat + iend),
         "Truncated image data", error_kind::truncated},
        {"not_an_image", "GIF89a", "Not a PGM (P5) or PNG file", error_kind::not_format},
        {"maxval_past_16_bits", pgm(1, 1, 65536, "ab"), "Unsupported maxval 65536 (1 to 65535)",
         error_kind::unsupported},
        {"wide_raster_cut", pgm(2, 1, 256, "abc"), "Truncated image data", error_kind::truncated},
    };
    return c;
  }();
  return cases;
}

class refused_image_test : public scratch_test,
                           public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_image_test, is_refused_with_its_reason_from_a_file_a_pipe_and_memory) {
  const refused_case& c = GetParam();
  put("bad", c.data);
  gray_image image;
  const error refusals[] = {
      try_read_image((work() / "bad").string(), image), read_from_pipe(c.data, image),
      try_read_image(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(), image)};
  for (const error& refused : refusals) {
    EXPECT_EQ(refused, c.message);
    EXPECT_EQ(refused.kind(), c.kind) << refused.what();
  }
}

INSTANTIATE_TEST_SUITE_P(image, refused_image_test, ::testing::ValuesIn(refused_cases()),
                         param_name());

// Ancillary chunks around one run of IDAT chunks, and large ones, are
// read past: the split that is refused above is only of the image data.
TEST(image_format, png_chunks_around_one_run_of_image_data_are_read_past) {
  const bytes rows = "abcdefgh";
  const bytes data = png_idat_data(rows, 4);
  const bytes text = png_chunk("tEXt", bytes("a\0b", 3));
  const bytes big = png_chunk("prIv", bytes(3 << 20, 'z'));  // a private chunk of 3 MiB
  for (const bytes& chunks :
       {text + png_chunk("IDAT", data) + text, big + png_chunk("IDAT", data) + big,
        png_chunk("IDAT", data.substr(0, 3)) + png_chunk("IDAT", "") +
            png_chunk("IDAT", data.substr(3)) + text}) {
    const bytes file = png_file(4, 2, 8, 0, chunks + png_chunk("IEND", ""));
    gray_image image;
    ASSERT_EQ(
        try_read_image(reinterpret_cast<const unsigned char*>(file.data()), file.size(), image),
        "");
    EXPECT_EQ(samples_of(image), std::vector<std::uint16_t>(rows.begin(), rows.end()));
  }
}

// What libpng takes beyond a plain file is taken still, with the samples
// of the plain file: more data than the image holds, bytes after the zlib
// stream, an empty IDAT after it, an unknown critical chunk after the
// data, an IEND with data, bytes after IEND.
TEST(image_format, png_oddities_libpng_takes_read_as_the_plain_file) {
  const bytes rows = "abcdefgh";
  const bytes data = png_idat_data(rows, 4);
  const bytes idat = png_chunk("IDAT", data), iend = png_chunk("IEND", "");
  const bytes files[] = {
      png_file(4, 2, 8, 0, png_chunk("IDAT", png_idat_data(rows + "ijkl", 4)) + iend),
      png_file(4, 2, 8, 0, png_chunk("IDAT", data + "junk") + iend),
      png_file(4, 2, 8, 0, idat + png_chunk("IDAT", "") + iend),
      png_file(4, 2, 8, 0, idat + png_chunk("ZZZZ", "") + iend),
      png_file(4, 2, 8, 0, idat + png_chunk("IEND", "x")),
      png_file(4, 2, 8, 0, idat + iend) + "junk",
  };
  for (const bytes& file : files) {
    gray_image image;
    ASSERT_EQ(
        try_read_image(reinterpret_cast<const unsigned char*>(file.data()), file.size(), image),
        "");
    EXPECT_EQ(samples_of(image), std::vector<std::uint16_t>(rows.begin(), rows.end()));
  }
}

// Only the end of the name counts, and the dot is part of it: "png" and "dpng" are PGM, as is a
// name with a blank after the ending. "x/.Png" is PNG, though std::filesystem would see no
// extension in it.
TEST(image_format, png_for_a_name_ending_in_png_in_any_case) {
  const struct {
    const char* name;
    image_format format;
  } cases[] = {
      {"d.png", image_format::png}, {"D.PNG", image_format::png},  {"x/.Png", image_format::png},
      {"d.pgm", image_format::pgm}, {"png", image_format::pgm},    {"d.png.pgm", image_format::pgm},
      {"dpng", image_format::pgm},  {"d.pnG ", image_format::pgm}, {"-", image_format::pgm},
      {"d.jpg", image_format::pgm},
  };
  for (const auto& c : cases) EXPECT_EQ(format_for(c.name), c.format) << c.name;
}

// A tree's images are the names that end in ".pgm" or ".png", in any case;
// each is read and written in the format that its name says.
TEST(image_format, a_tree_image_ends_in_pgm_or_png_in_any_case) {
  const struct {
    const char* name;
    bool image;
    image_format format;
  } cases[] = {
      {"d.pgm", true, image_format::pgm},     {"D.PGM", true, image_format::pgm},
      {".pGm", true, image_format::pgm},      {"d.png", true, image_format::png},
      {"d.PnG", true, image_format::png},     {"d.png.pgm", true, image_format::pgm},
      {"d.pgm.png", true, image_format::png}, {"pgm", false, image_format::pgm},
      {"dpgm", false, image_format::pgm},     {"d.pg", false, image_format::pgm},
      {"d.ppm", false, image_format::pgm},    {"d.xgm", false, image_format::pgm},
      {"d.pgn", false, image_format::pgm},    {"d,png", false, image_format::pgm},
      {"d.png ", false, image_format::pgm},   {"d.pgm/", false, image_format::pgm},
      {"", false, image_format::pgm},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_image_name(c.name), c.image) << c.name;
    EXPECT_EQ(format_for(c.name), c.format) << c.name;
  }
}

// The chunks of a PNG file, in order, and the rows its IDATs inflate to.
struct png_parts {
  std::vector<std::string> chunks;
  bytes ihdr, text, inflated;
  bool crcs_right = true;  // every chunk's
  int inflated_as = Z_OK;  // what zlib said of the IDAT data: Z_OK, whole and its Adler-32 right
};

png_parts parts_of(const bytes& file) {
  png_parts parts;
  bytes compressed;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = static_cast<std::uint32_t>(
        static_cast<unsigned char>(file[at]) << 24 |
        static_cast<unsigned char>(file[at + 1]) << 16 |
        static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]));
    const std::string type = file.substr(at + 4, 4);
    const bytes data = file.substr(at + 8, length);
    if (parts.chunks.empty() || parts.chunks.back() != type) parts.chunks.push_back(type);
    if (type == "IHDR") parts.ihdr = data;
    if (type == "tEXt") parts.text = data;
    if (type == "IDAT") compressed += data;
    const bytes crc = file.substr(at + 8 + length, 4);
    const auto* typed = reinterpret_cast<const Bytef*>(file.data() + at + 4);
    parts.crcs_right = parts.crcs_right &&
                       crc == png_uint32(static_cast<std::uint32_t>(crc32(0, typed, 4 + length)));
    at += 12 + length;
  }
  uLongf size = 64 << 20;
  parts.inflated.resize(size);
  parts.inflated_as =
      uncompress(reinterpret_cast<Bytef*>(parts.inflated.data()), &size,
                 reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
  parts.inflated.resize(size);
  return parts;
}

// The producer keeps a reference, so the vector must outlive the writing. It only reads the
// vector, so strips may ask for their parts from several threads at once.
raster_producer from(const std::vector<std::uint16_t>& samples, bool wide) {
  return [&samples, wide](std::size_t first, std::size_t count, unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i) {
      // first and count are in samples, so a wide request fills 2 * count bytes, most significant
      // first: 0x1234 becomes 0x12, 0x34.
      if (wide) {
        out[2 * i] = static_cast<unsigned char>(samples[first + i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(samples[first + i] & 0xff);
      } else {
        out[i] = static_cast<unsigned char>(samples[first + i]);
      }
    }
  };
}

TEST_F(image_test, png_output_is_grey_8_or_16_bits_unfiltered_with_the_comment) {
  const struct {
    int width, height, maxval, depth;
  } cases[] = {
      {3, 2, 255, 8},
      {3, 2, 1, 8},
      {700, 300, 255, 8},  // bands of rows, more than one
      {3, 2, 256, 16},
      {5, 1, 65535, 16},
      {700, 300, 4095, 16},
      // Deflated in strips on threads of their own, joined into one stream.
      {2000, 3001, 255, 8},
      {1500, 2003, 65535, 16},
  };
  for (const auto& c : cases) {
    // The depth follows from maxval alone: 255 still gives 8 bits, 256 gives 16. The noise spans
    // the full depth, even for maxval 1 or 4095, which shows that samples are written without
    // scaling or clipping.
    const bool wide = c.maxval > 255;
    const auto samples =
        noise_samples(static_cast<std::size_t>(c.width) * c.height, wide ? 16 : 8, 9);
    const std::string path = (work() / "d.png").string();
    ASSERT_EQ(
        try_write_image(path, {c.width, c.height, c.maxval}, "Number = 3\nx", from(samples, wide)),
        "");
    const bytes file = read_file(path);
    const png_parts parts = parts_of(file);
    EXPECT_EQ(parts.chunks, (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
    // Width and height fill the first 8 bytes of IHDR. Then come the depth and four zeros: grey,
    // deflate, the standard filter method and no interlacing.
    EXPECT_EQ(parts.ihdr.substr(8, 5), static_cast<char>(c.depth) + bytes(4, 0));
    // The line break in the comment is written as a blank. The length, 8 for the keyword with its
    // NUL and 12 for the text, is given because the literal would otherwise end at the NUL.
    EXPECT_EQ(parts.text, bytes("Comment\0Number = 3 x", 20));
    // Every row led by filter 0 (none).
    const std::size_t row = 1 + static_cast<std::size_t>(c.width) * (wide ? 2 : 1);
    // One filter byte and the samples: 3 wide samples make a row of 7 bytes. This must hold before
    // the loop indexes the rows by it.
    ASSERT_EQ(parts.inflated.size(), row * c.height);
    for (int y = 0; y < c.height; ++y) EXPECT_EQ(parts.inflated[y * row], '\0') << y;
    gray_image image;
    ASSERT_EQ(try_read_image(path, image), "");
    // A PNG keeps only the depth, so a maxval of 4095 comes back as 65535 and one of 1 as 255.
    EXPECT_EQ(image.header.maxval, wide ? 65535 : 255);
    EXPECT_EQ(samples_of(image), samples) << c.width << " " << c.maxval;
  }
}

// Each thread keeps its deflater from image to image: images written one
// after another, packed either way, to a name or to a descriptor, each
// read back as it was made.
TEST_F(image_test, png_output_packed_either_way_one_image_after_another_reads_back) {
  std::vector<std::uint16_t> pattern(640 * 480);
  // Repeats after 64 samples, all 64 of them different, and no two neighbours are equal: 0, 37, 74
  // and so on. There is a match to find 64 bytes back, but no run.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = (i % 64) * 37 % 256;
  const struct {
    int width, height, maxval;
    std::vector<std::uint16_t> samples;
  } images[] = {
      {640, 480, 255, pattern},
      {640, 480, 255, std::vector<std::uint16_t>(640 * 480, 0)},
      {31, 7, 65535, noise_samples(31 * 7, 16, 3)},
      {2000, 3001, 255, noise_samples(2000 * 3001, 8, 4)},  // strips on threads of their own
      {3, 2, 255, {1, 2, 3, 4, 5, 6}},
  };
  const std::string path = (work() / "d.png").string();
  for (const png_packing packing : {png_packing::matches, png_packing::runs, png_packing::matches})
    for (const auto& c : images) {
      const bool wide = c.maxval > 255;
      const pgm_header header{c.width, c.height, c.maxval};
      gray_image image;
      ASSERT_EQ(try_write_png(path, header, std::nullopt, from(c.samples, wide), packing), "");
      ASSERT_EQ(try_read_image(path, image), "");
      EXPECT_EQ(samples_of(image), c.samples) << c.width;
      // Emptied on opening, so the read below cannot succeed on what the write by name left there.
      // O_CREAT is not needed, as that write made the file.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // An expectation and not an assertion, so that the descriptor, which stays the caller's to
      // close, is closed after a failure too.
      EXPECT_EQ(try_write_png(fd, "d.png", header, "c", from(c.samples, wide), packing), "");
      ::close(fd);
      ASSERT_EQ(try_read_image(path, image), "");
      EXPECT_EQ(samples_of(image), c.samples) << c.width << " to a descriptor";
    }
  // Matches pack a pattern that runs cannot.
  ASSERT_EQ(try_write_png(path, {640, 480, 255}, std::nullopt, from(pattern, false),
                          png_packing::matches),
            "");
  // The limit is 307200 / 20 = 15360 bytes. Coding 64 equally frequent values one by one takes
  // about 6 bits each, some 230000 bytes, so only matches get below it.
  EXPECT_LT(read_file(path).size(), pattern.size() / 20);
}

// Rows that deflate cannot shrink (noise: a difference where most samples
// differ) are stored as they are, the rest deflated, in any mix, on
// threads or on one: every mix reads back as made, one valid zlib stream
// in chunks with the right CRCs, as large as the rows it stores and no
// larger than those and the deflated rest.
TEST_F(image_test, png_output_stores_the_rows_that_deflate_cannot_shrink) {
  enum fill { sparse, dense, thirds, dense_last, stripes };
  const struct {
    const char* name;
    int width, height, maxval;
    fill f;
  } cases[] = {
      {"dense, strips on threads", 2000, 3001, 255, dense},
      {"dense 16-bit, strips on threads", 1500, 2003, 65535, dense},
      {"dense, one strip", 300, 200, 255, dense},
      {"dense, rows longer than a stored block", 70001, 3, 255, dense},
      {"dense 16-bit, rows longer than a stored block", 40000, 5, 65535, dense},
      {"sparse, strips on threads", 2000, 3001, 255, sparse},
      {"sparse, dense, sparse", 2000, 3001, 255, thirds},
      {"sparse then dense, the last strip stored", 1500, 2003, 65535, dense_last},
      {"dense and sparse in turn", 2000, 3001, 255, stripes},
      {"dense and sparse in turn, one strip", 1000, 1000, 255, stripes},
  };
  const std::string path = (work() / "d.png").string();
  for (const auto& c : cases) {
    const bool wide = c.maxval > 255;
    const std::size_t width = static_cast<std::size_t>(c.width);
    const std::size_t height = static_cast<std::size_t>(c.height);
    // Differences of noise, as graycmp draws them: small ones more often.
    const auto noise = noise_samples(width * height, wide ? 16 : 8, 6);
    const auto other = noise_samples(width * height, wide ? 16 : 8, 7);
    std::vector<std::uint16_t> samples(width * height, 0);
    std::size_t dense_rows = 0, changes = 0;
    bool was_noisy = c.f == dense;
    for (std::size_t y = 0; y < height; ++y) {
      const bool noisy = c.f == dense || (c.f == thirds && y >= height / 3 && y < height * 2 / 3) ||
                         (c.f == dense_last && y >= height / 2) ||
                         (c.f == stripes && y / 150 % 2 == 1);
      dense_rows += noisy ? 1 : 0;
      changes += noisy != was_noisy ? 1 : 0;
      was_noisy = noisy;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t i = y * width + x;
        if (noisy || i % 4999 == 20)
          samples[i] = static_cast<std::uint16_t>(std::max(noise[i], other[i]) -
                                                  std::min(noise[i], other[i]));
      }
    }
    ASSERT_EQ(try_write_png(path, {c.width, c.height, c.maxval}, "c", from(samples, wide)), "")
        << c.name;
    const bytes file = read_file(path);
    const png_parts parts = parts_of(file);
    EXPECT_TRUE(parts.crcs_right) << c.name;
    EXPECT_EQ(parts.inflated_as, Z_OK) << c.name;
    const std::size_t row = 1 + width * (wide ? 2 : 1);
    EXPECT_EQ(parts.inflated.size(), row * height) << c.name;
    gray_image image;
    ASSERT_EQ(try_read_image(path, image), "") << c.name;
    EXPECT_EQ(samples_of(image), samples) << c.name;
    const std::size_t stored = dense_rows * row;
    if (c.f == dense) {
      EXPECT_GE(file.size(), stored) << c.name;  // deflated, 97% of it
    }
    // A band of 256 KiB at a change of kind may go either way.
    EXPECT_LE(file.size(), stored + stored / 100 + changes * (256 << 10) + row * height / 100)
        << c.name;
  }
}

TEST_F(image_test, pgm_output_of_two_byte_samples_is_most_significant_first) {
  // 0xff00 is above the maxval of 1000 and is still expected in the file as it stands: the writer
  // does not check or clip samples.
  const std::vector<std::uint16_t> samples = {0x0102, 0xff00, 0x00ff, 1000};
  const std::string path = (work() / "d.pgm").string();
  ASSERT_EQ(try_write_image(path, {2, 2, 1000}, std::nullopt, from(samples, true)), "");
  EXPECT_EQ(read_file(path), "P5\n2 2\n1000\n" + big_endian(samples));
  // Larger than the writer's chunk, after a header of odd length.
  const auto many = noise_samples(1000 * 300, 16, 4);
  ASSERT_EQ(try_write_image(path, {1000, 300, 65535}, "c", from(many, true)), "");
  // Compared through same_bytes, so that a mismatch does not make EXPECT_EQ print two files of
  // 600000 bytes.
  EXPECT_TRUE(same_bytes(read_file(path), pgm(1000, 300, 65535, big_endian(many), "c")));
}

TEST_F(image_test, a_png_that_cannot_be_written_leaves_the_old_file_whole) {
  const auto samples = noise_samples(256 * 256, 8, 5);
  fs::create_symlink("/dev/full", work() / "full.png");
  fs::create_symlink("/dev/full", work() / "full.pgm");
  const struct {
    const char* name;
    const char* message;
    error_kind kind;
  } cases[] = {
      {"full.png", "Unable to write file", error_kind::write},
      {"full.pgm", "Unable to write file", error_kind::write},
      {"nodir/d.png", "Unable to open file", error_kind::open},
      {"nodir/d.pgm", "Unable to open file", error_kind::open},
  };
  for (const auto& c : cases) {
    const error refused = try_write_image((work() / c.name).string(), {256, 256, 255}, std::nullopt,
                                          from(samples, false));
    EXPECT_EQ(refused, c.message) << c.name;
    EXPECT_EQ(refused.kind(), c.kind) << c.name;
  }
  fs::remove(work() / "full.pgm");

  // A producer that the run stops in: the old file is left as it was.
  put("old.png", "old");
  EXPECT_EXIT(
      {
        (void)try_write_image((work() / "old.png").string(), {2048, 512, 255}, std::nullopt,
                              [](std::size_t first, std::size_t, unsigned char*) {
                                if (first > 0) fail("Stopped", "here");
                              });
      },
      ::testing::ExitedWithCode(status_trouble), "^Stopped: here\n$");
  EXPECT_EQ(get("old.png"), "old");
  EXPECT_EQ(listing(), (std::vector<std::string>{"full.png", "old.png"}));
}

}  // namespace
