// The window test of two images E and A of one size: position p passes
// when each image's sample lies within the other's range over the
// (2R+1) x (2R+1) window around p (clipped to the image), widened by the
// tolerance t:
//   min A(q) - t <= E(p) <= max A(q) + t  and  min E(q) - t <= A(p) <= max E(q) + t.
// At radius 0 this is |E - A| <= t. The window's minimum and maximum are
// taken separably, along the rows and then down the columns, in a few
// operations a sample whatever the radius (van Herk / Gil-Werman blocks;
// a direct run of vector minima for the smallest radii). No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wide_sample.h"

// The largest radius the window test takes.
constexpr unsigned most_window_radius = 16;

// What one strip of the pass works in, kept from strip to strip so that a
// band of strips allocates once. Any number of strips may share one room
// in turn; one at a time.
struct window_room {
  std::vector<std::uint8_t> narrow_pad, narrow_rows, narrow_g, narrow_h, narrow_line, narrow_values;
  std::vector<std::uint16_t> wide_pad, wide_rows, wide_g, wide_h, wide_line, wide_values;
  // After a strip's pass: how many positions of each of its rows differ
  // plainly (|E - A| > t), at least as many as the window test flags.
  std::vector<std::uint32_t> row_differences;
};

// How many rows a strip of the pass takes at once for an image of this
// width and radius: its rows are passed along with 2 x radius rows around
// them, so that the strips are tall against the radius, yet small enough
// to stay in the caches.
std::size_t window_strip_rows(std::size_t width, unsigned radius);

// The window test of rows [y0, y1) of two width x height images, row after
// row: out[(y - y0) * width + x] is set to 0xff where position (x, y)
// differs, 0 where it passes. Every sample takes part in the windows; the
// caller leaves out the positions not judged. radius at most
// most_window_radius; tolerance any (from the larger sample's top, nothing
// differs).
void window_differ(const unsigned char* e, const unsigned char* a, std::size_t width,
                   std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                   std::size_t y1, unsigned char* out, window_room& room);
void window_differ(const wide_sample* e, const wide_sample* a, std::size_t width,
                   std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                   std::size_t y1, unsigned char* out, window_room& room);

// Their plain twins: each position's window searched sample by sample.
void window_differ_plain(const unsigned char* e, const unsigned char* a, std::size_t width,
                         std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                         std::size_t y1, unsigned char* out);
void window_differ_plain(const wide_sample* e, const wide_sample* a, std::size_t width,
                         std::size_t height, unsigned radius, unsigned tolerance, std::size_t y0,
                         std::size_t y1, unsigned char* out);
