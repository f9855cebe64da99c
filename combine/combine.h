// The one main of graymax and graymaskmax: read two images of one shape,
// merge them sample by sample, and write comb.pgm with the second image's
// header and no comment. Only the kernel and the usage words differ.
#pragma once

#include <cstddef>

#include "tool.h"

// Fills out[i] from a[i] and b[i], for i below n.
using combine_kernel = void (*)(const unsigned char* a, const unsigned char* b, unsigned char* out,
                                std::size_t n);

// Exits 0 when done, 2 on trouble (the usage text when fewer than two
// paths are given).
[[noreturn]] void combine_main(int argc, char** argv, const usage_text& usage,
                               combine_kernel kernel);
