// SPDX-License-Identifier: MIT
// The exact pass over an area a failed request left (--exact-bad-sectors):
// the area is read again without the page cache, first in pieces, then the
// edges of every failed piece are found with single-sector reads (trimming)
// and what lies between is read in small pieces, sector by sector where a
// piece fails (scraping). What it finds is told in the map's statuses, so
// the bad sectors are named exactly and nothing readable is left unread,
// unless the area's time runs out first.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/map.h"

// --exact-bad-sectors and its time limit for each area.
struct exact_settings {
    bool on = false;
    double areaSeconds = 300;  // a drive can take seconds for each bad sector
};

// The scan's second descriptor on its disk (scan/second_read.h), opened at
// the first need: the exact pass's after a failed request, or a slow read's.
struct second_disk {
    bool tried = false;
    int fd = -1;
    bool direct = false;      // past the page cache
    unsigned sectorSize = 0;  // 0 until looked at
};

// Where the exact pass reads: the disk seam for the scan, a table of bad
// sectors for a test.
struct sector_reader {
    // Bytes returned from offset (0 at the device's end), or -errno.
    virtual int read_at(uint64_t offset, int len) = 0;
    virtual int64_t clock_usec() = 0;  // monotonic
    // Whether the pass must end now (a stop was asked for).
    virtual bool stop() = 0;
    // The last sector where the device's end cuts it short: a block device
    // whose size is not a whole number of its sectors refuses any read past
    // the page cache there, so it may be read another way.
    virtual int read_tail(uint64_t offset, int len) { return read_at(offset, len); }

protected:
    ~sector_reader() = default;
};

// The first pass's pieces: large enough to cross a readable area quickly,
// small enough that one failed piece leaves little to trim.
constexpr int kExactPiece = 65536;
// Scraping reads this much at once, and a failed piece sector by sector.
constexpr int kScrapePiece = 4096;

struct exact_area {
    uint64_t begin = 0;       // the failed request's offset
    uint64_t end = 0;         // the step's end
    uint64_t deviceEnd = UINT64_MAX;  // the device's size, where known: no read goes past it
    unsigned sectorSize = 512;
    double timeLimit = 300;   // seconds for the whole area
};

struct exact_outcome {
    std::vector<map_block> blocks;  // from begin rounded down to a sector to where the area ends, in order
    uint64_t badSectors = 0;
    uint64_t untried = 0;           // bytes left '*', '/' or '?'
    int reads = 0;
    bool timedOut = false;
    bool stopped = false;
    int otherError = 0;             // an error other than EIO ended the pass: its errno
    bool deviceEnd = false;         // the device ended within the area
};

// Reads the area again and tells what each of its sectors is.
exact_outcome exact_pass(sector_reader& r, const exact_area& a);
