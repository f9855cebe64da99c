// Inputs read where they lie: a regular file's raster mapped into memory
// instead of copied.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pixels.h"

// Makes buffer a read-only view of the size bytes of the regular file fd
// that start at offset, with their pages read in (samples, an image's
// samples, may be faulted in instead: see fault_in_mappings_from); nothing
// before or after them is mapped. A file cut short by another process
// while it is mapped would raise SIGBUS on the next read of a page past
// its new end; here that ends the run with "Input changed while being
// read: NAME" and status_trouble, with no output replaced (outputs take
// their names after the last read). False when it cannot be mapped: read
// it instead.
//
// Not for a tree comparison: its threads read their files, so that one cut
// file is that pair's trouble.
bool map_input(pixel_buffer& buffer, int fd, off_t offset, std::size_t size,
               const std::string& name, bool samples = false);

// Maps samples of size bytes or more from now on without reading their
// pages in: they are faulted in as they are first read. For a program
// whose passes over a large image run on several threads, each faulting in
// its own band: filling the page tables on one thread first took longer
// than the passes did. Other inputs, such as a PNG file that one thread
// decodes, are still read in first. Not while another thread maps an input.
void fault_in_mappings_from(std::size_t size);
