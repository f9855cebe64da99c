// The tree's reader: an image read by name within an open folder, into
// the memory a worker keeps from file to file, never mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"
#include "image.h"

// Tree mode reads every file into the worker's own buffers, never maps
// one. A mapped file cut short by another process raises SIGBUS at its
// next page, which ends the whole run; a file cut while it is read is a
// short read, and only its pair is in trouble. Reading is also what small
// files want: each unmapping stalls every thread of the process (on 15
// cores, 256 KiB pairs went 6 800 a second mapped against 17 000 read,
// 1 MiB pairs 3 200 against 4 200: bench/tree).
constexpr std::size_t never_map = SIZE_MAX;

// What a worker keeps from file to file for reading: the header's length
// in the last file, and room for a header. Files of a tree mostly share
// their headers' length and their size, so a file is read with one readv
// straight into the image's own memory: the header into head, the raster
// where it is compared. Anything else (another length, another size, a
// file cut short, a PNG) takes the slower way, which checks all that the
// reader of a single file checks.
struct file_reader {
  std::size_t header = 0;  // the last file's header length; 0 before the first
  unsigned char head[4096];
};

// Reads the image at path, which is name within the folder descriptor
// folder (AT_FDCWD for the working folder), into image.
error read_image_at(int folder, const char* name, const std::string& path, file_reader& reader,
                    gray_image& image);
