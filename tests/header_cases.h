// The one table of PGM headers that the reader's tests, the tools' tests
// and the fuzzers' seeds share: every layout that is read, with where its
// raster starts, and every file that is refused, with its message.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace header_cases {

struct accepted {
  const char* name;
  std::string head;  // the header; a raster of width x height follows
  int width, height, maxval;
  std::size_t raster_start;  // offset of the first sample
};

struct refused {
  const char* name;
  std::string data;  // the whole file
  const char* message;
};

inline const std::string long_comment = "#" + std::string(100000, 'c') + "\n";

inline const accepted accepted_headers[] = {
    {"comments_before_size", "P5\n# a\n# b\n4 2\n255\n", 4, 2, 255, 19},
    {"three_numbers_on_size_line", "P5\n4 2 255\n", 4, 2, 255, 11},
    // Only the CR separates maxval from the raster: the LF is the first sample.
    {"maxval_line_ends_crlf", "P5\n4 2\n255\r\n", 4, 2, 255, 11},
    {"crlf_everywhere", "P5\r\n4 2\r\n255\r\n", 4, 2, 255, 13},
    {"three_numbers_line_ends_crlf", "P5\n4 2 255\r\n", 4, 2, 255, 12},
    {"three_numbers_line_ends_in_blanks", "P5\n4 2 255  \t\n", 4, 2, 255, 14},
    {"three_numbers_line_ends_in_a_comment", "P5\n4 2 255 # note\n", 4, 2, 255, 18},
    {"whole_header_on_magic_line", "P5 4 2 255\n", 4, 2, 255, 11},
    {"magic_line_header_space_separator", "P5 4 2 255 ", 4, 2, 255, 11},
    {"one_field_per_line", "P5\n4\n2\n255\n", 4, 2, 255, 11},
    {"blank_and_comment_before_maxval", "P5\n4 2\n\n# c\n255\n", 4, 2, 255, 16},
    {"comment_after_size_numbers", "P5\n4 2 # size\n255\n", 4, 2, 255, 18},
    {"tabs", "P5\t4\t2\t255\n", 4, 2, 255, 11},
    {"comment_ended_by_cr", "P5\n#c\r4 2\n255\n", 4, 2, 255, 14},
    {"leading_zeros", "P5\n004 002\n0255\n", 4, 2, 255, 16},
    // Taken as a %d scan takes it (netpbm refuses it): a decision, kept.
    {"plus_sign", "P5\n+4 2\n255\n", 4, 2, 255, 12},
    {"small_maxval", "P5\n4 2\n15\n", 4, 2, 15, 10},
    {"maxval_one", "P5\n4 2\n1\n", 4, 2, 1, 9},
    {"comment_longer_than_a_line_buffer", "P5\n" + long_comment + "4 2\n255\n", 4, 2, 255,
     3 + long_comment.size() + 8},
    {"hash_inside_comment", "P5\n# 1 # 2 ## x\n4 2\n255\n", 4, 2, 255, 24},
    {"hash_glued_to_a_number", "P5\n4 2#c\n255\n", 4, 2, 255, 13},
    {"vertical_tab_and_form_feed", "P5\v4\f2\v255\n", 4, 2, 255, 11},
};

// A comment longer than the reader's buffer, so that the raster starts
// past the bytes of the first read.
inline const std::string ten_kilobyte_comment = "#" + std::string(10000, 'c') + "\n";

inline const refused refused_files[] = {
    {"empty", "", "Not a binary PGM (P5) file"},
    {"ascii_pgm", "P2\n2 2\n255\n0 1 2 3\n", "Not a binary PGM (P5) file"},
    {"bitmap", "P4\n8 2\n\xff\x00", "Not a binary PGM (P5) file"},
    {"colour", "P6\n1 1\n255\nabc", "Not a binary PGM (P5) file"},
    {"text", "just some text\n", "Not a binary PGM (P5) file"},
    {"magic_without_white_space", "P5#\n2 1\n255\nab", "Not a binary PGM (P5) file"},
    {"lower_case_magic", "p5\n2 1\n255\nab", "Not a binary PGM (P5) file"},
    {"cut_in_magic", "P", "Not a binary PGM (P5) file"},
    {"cut_after_magic", "P5", "Truncated header"},
    {"cut_after_magic_line", "P5\n", "Truncated header"},
    {"cut_after_width", "P5\n2 ", "Truncated header"},
    {"cut_after_height", "P5\n2 2", "Truncated header"},
    {"cut_after_maxval", "P5\n2 2\n255", "Truncated header"},
    {"three_numbers_line_unended", "P5\n4 2 255", "Truncated header"},
    {"comments_to_the_end", "P5\n# one\n# two", "Truncated header"},
    {"comment_line_to_the_end", "P5\n2 2\n# no newline", "Truncated header"},
    {"cut_before_raster", "P5\n2 2\n255\n", "Truncated image data"},
    {"cut_in_raster", "P5\n2 2\n255\nabc", "Truncated image data"},
    {"cut_in_raster_after_a_long_comment", "P5\n" + ten_kilobyte_comment + "4 2\n255\nabcdefg",
     "Truncated image data"},
    {"maxval_0", "P5\n2 2\n0\nabcd", "Unsupported maxval 0 (1 to 255)"},
    {"maxval_256", "P5\n2 2\n256\nabcdefgh", "Unsupported maxval 256 (1 to 255)"},
    {"maxval_65535", "P5\n2 2\n65535\nabcdefgh", "Unsupported maxval 65535 (1 to 255)"},
    {"maxval_negative", "P5\n2 2\n-255\nabcd", "Unsupported maxval -255 (1 to 255)"},
    {"width_0", "P5\n0 2\n255\n", "Invalid width 0 (1 to 2147483647)"},
    {"height_0", "P5\n2 0\n255\n", "Invalid height 0 (1 to 2147483647)"},
    {"width_negative", "P5\n-2 2\n255\nabcd", "Invalid width -2 (1 to 2147483647)"},
    {"height_negative", "P5\n2 -1\n255\nabcd", "Invalid height -1 (1 to 2147483647)"},
    {"width_past_31_bits", "P5\n2147483648 1\n255\nab",
     "Invalid width 2147483648 (1 to 2147483647)"},
    {"width_past_32_bits", "P5\n4294967298 1\n255\nab",
     "Invalid width 4294967298 (1 to 2147483647)"},
    {"height_past_64_bits", "P5\n1 18446744073709551618\n255\nab",
     "Invalid height 18446744073709551618 (1 to 2147483647)"},
    {"height_of_many_digits", "P5\n1 99999999999999999999999999999\n255\n",
     "Invalid height 999999999999999999999999... (1 to 2147483647)"},
    {"product_past_32_bits", "P5\n65536 65536\n255\nabcd", "Truncated image data"},
    {"largest_claim", "P5\n2147483647 2147483647\n255\nabcd", "Truncated image data"},
    {"far_beyond_the_file", "P5\n100000 100000\n255\nabcd", "Truncated image data"},
    {"word_for_width", "P5\nfour 2\n255\n", "Malformed header at the width"},
    {"sign_without_digits", "P5\n- 2\n255\n", "Malformed header at the width"},
    {"letters_in_size", "P5\n2x2\n255\nabcd", "Malformed header at the width"},
    {"junk_after_height", "P5\n4 2x\n255\n", "Malformed header at the height"},
    {"junk_after_maxval", "P5\n4 2\n255x", "Malformed header at the maxval"},
    {"comment_straight_after_maxval", "P5\n4 2\n255#c\nabcdefgh", "Malformed header at the maxval"},
    // After maxval, a size line holds only blanks or a comment: other
    // programs would take what stands there as samples.
    {"word_after_maxval_on_size_line", "P5\n4 2 255 garbage\nabcdefgh",
     "Malformed header at the maxval"},
    {"number_after_maxval_on_size_line", "P5\n4 2 255 7\nabcdefgh",
     "Malformed header at the maxval"},
    {"lone_cr_after_maxval_on_size_line", "P5\n2 2 255\rA\nBCDEFG",
     "Malformed header at the maxval"},
    {"nul_in_header", std::string("P5\n2\0 2\n255\nabcd", 16), "Malformed header at the width"},
    {"nul_before_width",
     std::string("P5\n\0"
                 "2 2\n255\nabcd",
                 15),
     "Malformed header at the width"},
    {"nul_for_maxval", std::string("P5\n2 2\n\0\nabcd", 13), "Malformed header at the maxval"},
    {"binary_junk", "P5\n\x8f\x01\xfe\xff\x7f junk\nabcd", "Malformed header at the width"},
};

// Test and failure messages name a case by its name.
inline void PrintTo(const accepted& c, std::ostream* out) {
  *out << c.name;
}
inline void PrintTo(const refused& c, std::ostream* out) {
  *out << c.name;
}

// The refusals that the header alone decides (the others need the raster).
inline bool refused_by_header(const refused& c) {
  return std::string(c.message) != "Truncated image data";
}

}  // namespace header_cases
