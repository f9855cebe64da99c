// The bytes of an image as they come, from a file or a pipe, kept whole
// so that what was read can be stored again as it was.
#pragma once

#include <string>

#include "error.h"
#include "image.h"

// Reads an actual image that may become a baseline from fd: its bytes into bytes, as they come (a
// PGM up to the end of its raster, a PNG whole), and the image into image from those bytes. What is
// stored later is then the very image that was compared, whatever becomes of the file, its name or
// the pipe meanwhile. Returns what is wrong, as try_read_image does.
error read_to_accept(int fd, std::string& bytes, gray_image& image);
