// Two rules that refine the window test (window.h) for renders, scans
// and depth maps, each an option of graycmp's (docs/robust.md):
//
// - the tolerance that follows the local contrast (--contrast=K): the
//   bounds taken from image X at position p widen by K % of X's range over
//   the window W(p),
//     T_X(p) = t + floor(K x (max X(q) - min X(q)) / 100), q in W(p);
//   p passes when min A(q) - T_A(p) <= E(p) <= max A(q) + T_A(p) and
//   min E(q) - T_E(p) <= A(p) <= max E(q) + T_E(p);
// - the test of the local means (--mean-radius=M): S_X(p) is the sum of
//   the n = (2M+1)^2 samples of X around p, coordinates outside the image
//   clamped to its edge; a position that fails the test above differs only
//   when the sums fail it too, over the same window, with n x T_X(p).
//
// W(p) is the (2R+1) x (2R+1) window around p clipped to the image, as
// in window.h; every sample takes part. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wide_sample.h"

// The largest mean radius and contrast the rules take.
constexpr unsigned most_mean_radius = 16;
constexpr unsigned most_contrast = 100;

// What one strip works in, kept from strip to strip: how many flags each
// of its rows holds; rows of values, their ranges and their box sums, and
// which rows they are; for a run of flags judged on its own, its
// tolerances and its windows' sums.
struct local_means_room {
  std::vector<std::uint32_t> row_flags;
  std::vector<std::uint16_t> narrow;
  std::vector<std::uint32_t> wide;
  std::vector<std::size_t> held;
  std::vector<std::int64_t> run_bounds, run_columns, run_sums_e, run_sums_a;
  struct range {  // the least and the greatest of some values
    std::int64_t lo, hi;
  };
  std::vector<range> run_columns_e, run_columns_a;
};

// How a strip's flags are refined: each flagged position on its own (its
// windows' ranges and the sums around it added up there), or the strip's
// whole rows at once (every window's range, every box sum); chosen: by
// how many flags the strip holds. Either gives the same flags.
enum class refine_way { chosen, each, rows };

// Rows [y0, y1) of two width x height images, out[(y - y0) * width + x]
// as window_differ leaves it for the same radius and tolerance (0xff where
// the window test fails, 0 where it passes): clears each flagged position
// that passes by the rules above, and touches no other. A strip with no
// flag costs one look at its flags; one with few, some (2R+1)(2R+2M+1)
// values a flag; one with many, (2R+1) values a sample each way for each
// window's range. most_flags, when given, says for each row of the strip
// at least how many flags it holds (window_room::row_differences), which
// spares counting them; else they are counted. radius at most most_window_radius, mean_radius at
// most most_mean_radius, contrast at most most_contrast.
void local_means_refine(const unsigned char* e, const unsigned char* a, std::size_t width,
                        std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                        unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                        local_means_room& room, refine_way way = refine_way::chosen,
                        const std::uint32_t* most_flags = nullptr);
void local_means_refine(const wide_sample* e, const wide_sample* a, std::size_t width,
                        std::size_t height, unsigned radius, unsigned tolerance, unsigned contrast,
                        unsigned mean_radius, std::size_t y0, std::size_t y1, unsigned char* out,
                        local_means_room& room, refine_way way = refine_way::chosen,
                        const std::uint32_t* most_flags = nullptr);

// Their plain twins: the window test and the rules above from their
// definition at every position of rows [y0, y1), each sum added up sample
// by sample; out is written whole (0xff where the position differs, 0
// where it passes).
void local_means_differ_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                              std::size_t height, unsigned radius, unsigned tolerance,
                              unsigned contrast, unsigned mean_radius, std::size_t y0,
                              std::size_t y1, unsigned char* out);
void local_means_differ_plain(const wide_sample* e, const wide_sample* a, std::size_t width,
                              std::size_t height, unsigned radius, unsigned tolerance,
                              unsigned contrast, unsigned mean_radius, std::size_t y0,
                              std::size_t y1, unsigned char* out);
