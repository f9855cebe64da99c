// Inputs read where they lie: a regular file's raster mapped into memory
// instead of copied.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pixels.h"

// Makes buffer a read-only view of the size bytes of the regular file fd
// that start at offset, with their pages read in; nothing before or after
// them is mapped. A file cut short by another process while it is mapped
// would raise SIGBUS on the next read of a page past its new end; here that
// ends the run with "Input changed while being read: NAME" and
// status_trouble, with no output replaced (outputs take their names after
// the last read). False when it cannot be mapped: read it instead.
//
// Only for programs that read with one thread: a thread of a tree
// comparison reads its files, so that one cut file is that pair's trouble.
bool map_input(pixel_buffer& buffer, int fd, off_t offset, std::size_t size,
               const std::string& name);
