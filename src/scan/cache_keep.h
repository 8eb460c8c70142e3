// SPDX-License-Identifier: MIT
// Which pages the scan gives back to the kernel after a step: only those it
// brought into the page cache itself. Dropping the whole step would also drop
// what others keep cached there, such as the metadata of a file system
// mounted from the disk being scanned, which they then read again.
#pragma once

#include <cstdint>
#include <vector>

#include "sys/world.h"

// Which pages of the disk were in the page cache at one look, one byte per
// page from OFFSET on, 1 for resident.
struct cache_look {
    int64_t offset = 0;
    std::vector<unsigned char> pages;
};

// The pages of the step that starts at NOW.offset and spans STEPPAGES that
// count as cached before the step: resident now and, where the previous look
// covered them too, resident then. A page that came in between the two looks
// came with the read-ahead of the previous step, so it is the scan's. Both
// looks are in pages of PAGESIZE bytes.
std::vector<unsigned char> cached_before_step(const cache_look& previous, const cache_look& now, size_t stepPages,
                                              int64_t pageSize);

struct byte_range {
    int64_t offset;
    int64_t len;
};

// The runs of [OFFSET, OFFSET + LEN) whose pages were not cached before the
// step, for POSIX_FADV_DONTNEED. CACHED covers the pages from OFFSET (a
// multiple of PAGESIZE) on; pages past its end count as not cached. A run that
// reaches the end of the range ends at OFFSET + LEN, so a partial last page at
// the end of a disk goes as it did when the whole step was dropped.
std::vector<byte_range> ranges_to_drop(int64_t offset, int64_t len, const std::vector<unsigned char>& cached,
                                       int64_t pageSize);

// The step's pages that were cached before it, from a look at the cache over
// the step and the one after it (where this step's read-ahead may reach),
// kept in LAST for the next step. All 0 where the cache cannot be asked, so
// that the whole step is dropped.
std::vector<unsigned char> look_before_step(disk_port& disk, int fd, int64_t offset, int64_t len, cache_look& last);

// Gives back the pages of [OFFSET, OFFSET + DONE) that were not cached before
// the step.
void drop_step(disk_port& disk, int fd, int64_t offset, int64_t done, const std::vector<unsigned char>& cachedBefore);
