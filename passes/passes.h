// Per-sample passes over runs of two images' samples, E and A: the figures
// of |E - A| with the first and last difference of a row, the count of
// differing samples, and the difference image in each style. graycmp and graydelta
// both make their passes here.
//
// Each pass comes for samples of a byte and of two (most significant
// first, at any address: see wide_sample); keep masks are a byte a sample
// for both. Each pass written with
// vector instructions has a plain twin that does the same a sample at a
// time; the two must agree exactly, which the tests and
// a fuzzer hold them to. A pass that the compiler vectorises by itself is
// its own twin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "simd.h"
#include "wide_sample.h"

// What a difference image shows: |E - A|, maxval where a sample differs,
// or A at a quarter with the differences at maxval.
enum class diff_style { abs, mask, overlay };

// The figures of a run of samples, added to as runs are passed. A run of
// two-byte samples shorter than 2^31 cannot overflow them; an image's sums
// need more bits (see compare_result).
struct run_figures {
  std::uint64_t sum = 0;            // of |E - A|
  std::uint64_t sum_squares = 0;    // of (E - A)^2
  std::uint64_t differing = 0;      // samples where |E - A| > tolerance
  unsigned max = 0;                 // the largest |E - A|
  unsigned peak_e = 0, peak_a = 0;  // the largest samples, with peaks only
};

// The first and the last position of a run of samples that differ by more
// than the tolerance (where keep is not 0): found in the pass that makes
// the figures, so that a row with differences is not searched again.
struct run_span {
  static constexpr std::size_t none = SIZE_MAX;
  std::size_t first = none;  // none when no sample differs
  std::size_t last = 0;
};

// Adds the figures of n samples to figures. keep, when given, holds 0xff
// where a sample is compared and 0 where it is not. With peaks, the
// largest samples of E and A are found too (compared or not). span, when
// given, is set to the run's own first and last difference.
void add_figures(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span = nullptr);
void add_figures_plain(const unsigned char* e, const unsigned char* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                       run_span* span = nullptr);
void add_figures(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                 std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                 run_span* span = nullptr);
void add_figures_plain(const wide_sample* e, const wide_sample* a, const unsigned char* keep,
                       std::size_t n, unsigned tolerance, bool peaks, run_figures& figures,
                       run_span* span = nullptr);

// Where the differences of a run of whole rows lie, in the rows' own
// positions: the first row that differs (none when none does), the last,
// the leftmost and rightmost difference of any row, and the first
// difference of the first row.
struct rows_bounds {
  static constexpr std::size_t none = SIZE_MAX;
  std::size_t top = none;
  std::size_t bottom = 0, left = 0, right = 0, first_x = 0;
};

// Adds the figures of rows rows of width samples each, one after the
// other with nothing between, every sample compared, to figures (their
// sums must fit it: the caller keeps rows x width below 2^40), and sets
// bounds. One pass, the vector figures carried from row to row and each
// row's first and last difference taken from the same vectors: on rows a
// few hundred samples long, a call a row had cost as much again as the
// samples.
void add_row_figures(const unsigned char* e, const unsigned char* a, std::size_t width,
                     std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                     rows_bounds& bounds);
void add_row_figures_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                           std::size_t rows, unsigned tolerance, bool peaks, run_figures& figures,
                           rows_bounds& bounds);

// The number of the n positions where e and a differ.
std::uint64_t count_differing(const unsigned char* e, const unsigned char* a, std::size_t n);
std::uint64_t count_differing_plain(const unsigned char* e, const unsigned char* a, std::size_t n);

// Draws n samples of the difference image in style into out; where keep
// is given and 0, the sample is drawn as if E and A agreed there.
void draw_difference(diff_style style, const unsigned char* e, const unsigned char* a,
                     const unsigned char* keep, std::size_t n, unsigned tolerance, unsigned maxval,
                     unsigned char* out);
void draw_difference(diff_style style, const wide_sample* e, const wide_sample* a,
                     const unsigned char* keep, std::size_t n, unsigned tolerance, unsigned maxval,
                     wide_sample* out);

// The vector forms of the passes run at the level of simd.h in use (each
// level held to the plain twins by the tests and a fuzzer); use_simd there
// chooses another.

// The comment a difference image carries: "Number of differing pixels = N".
std::string differing_pixels_comment(std::uint64_t differing);
