// SPDX-License-Identifier: MIT
// Where a slow read was slow. A read through the page cache waits for the
// whole requests that the kernel's read-ahead and the step's will-need advice
// built over its bytes, on a block device up to a few MiB long: the read that
// waits is the first to need a page of the request that met the slow place,
// up to a request before that place. So the stretch past the read that it
// may have waited for is read again past the page cache, in pieces the size
// of the scan's own requests, and the first piece that is slow is where the
// slow read is told. Where none is, the slow place was the read's own, which
// is not read a second time (a slow place costs its time once where it was
// told right), and a disk that is quick the second time (its own cache kept
// the data) leaves the read told where the scan waited as well.
#pragma once

#include <cstdint>

#include "scan/scan.h"
#include "scan/trim.h"

// The stretch a slow read may have waited for, and what makes a piece slow.
struct slow_search {
    uint64_t begin = 0;   // the slow read's end, down to a sector
    uint64_t end = 0;     // past the requests its bytes were in, within the area and the device
    int piece = 0;        // bytes of each timed read, a whole number of sectors
    unsigned sectorSize = 512;
    double slowTime = 0;  // seconds: a piece that takes longer is the slow place
};

// How far past a read's end a request that held its bytes may reach: the
// kernel's largest (max_sectors_kb, 1280 KiB by default) and the read-ahead
// window around it, with room to spare.
constexpr uint64_t kRequestReach = 2 * 1048576;

// Slow reads a scan places; a disk slow all over is not read twice over for
// them, and the later ones are told where the scan waited.
constexpr int kPlacedSlowReads = 64;

// The stretch that the read of LEN bytes at OFFSET may have waited for, on
// a disk of DEVICEEND bytes (UINT64_MAX: unknown) scanned up to AREAEND.
slow_search slow_search_for(uint64_t offset, int len, uint64_t areaEnd, uint64_t deviceEnd, unsigned sectorSize,
                            int piece, double slowTime);

struct slow_found {
    bool found = false;
    uint64_t at = 0;  // the slow piece's offset
    int reads = 0;
    bool stopped = false;
};

// Reads the stretch in pieces, first to last, up to the first slow one. A
// failed or short read (the device's end) or a stop ends it, found or not.
slow_found find_slow_piece(sector_reader& r, const slow_search& a);

// The disk offset where the slow read R at OFFSET of the step ST is told, or
// -1 for its own offset. BUF takes the pieces (bufsize bytes, page-aligned);
// the time taken is no part of the step's rate.
int64_t place_slow_read(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                        const read_result& r, char* buf);
