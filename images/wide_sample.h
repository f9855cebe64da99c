// A two-byte sample as PGM and PNG store it, the more significant byte
// first. Images of such samples keep them so in memory: a PGM's raster is
// compared where it lies in the mapped file, at whatever address, with no
// pass to reorder its bytes, and written as it is made.
#pragma once

struct wide_sample {
  unsigned char high, low;
};
static_assert(sizeof(wide_sample) == 2 && alignof(wide_sample) == 1, "two bytes, at any address");

inline unsigned value_of(wide_sample s) {
  return unsigned{s.high} << 8 | s.low;
}
inline wide_sample wide_sample_of(unsigned value) {
  return {static_cast<unsigned char>(value >> 8 & 0xff), static_cast<unsigned char>(value & 0xff)};
}
