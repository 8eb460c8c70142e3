// SPDX-License-Identifier: MIT
// Where a slow read was slow. A read through the page cache waits for the
// whole requests that the kernel's read-ahead and the step's will-need advice
// built over its bytes, on a block device up to a few MiB long: the read that
// waits is the first to need a page of the request that met the slow place,
// up to a request before that place; and other slow places whose requests
// were in flight at the same time are waited out alongside, by no read of
// their own. So the read's own bytes and the stretch past them that it may
// have waited for, to the end of what the advice asked for, are read again
// past the page cache,
// in pieces the size of the scan's own requests, and each slow piece met is
// a slow place told (neighbouring slow pieces as one). Where none is slow the
// read is told where the scan waited; a later slow read inside a stretch
// already searched is not told again, since what was slow there was told.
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

// The stretch that the read of LEN bytes at OFFSET may have waited for, or
// waited out alongside: its own requests and what the advice asked for up to
// ADVISEDEND, with the read-ahead past either, on a disk of DEVICEEND bytes (UINT64_MAX: unknown) scanned up
// to AREAEND, less what an earlier search covered, up to SEARCHED.
slow_search slow_search_for(uint64_t offset, int len, uint64_t advisedEnd, uint64_t areaEnd, uint64_t deviceEnd,
                            uint64_t searched, unsigned sectorSize, int piece, double slowTime);

// Slow places a search tells at most: a stretch holds no more pieces.
constexpr int kMostSlowPlaces = 16;

struct slow_found {
    int places = 0;
    uint64_t at[kMostSlowPlaces] = {};  // the first piece of each run of slow pieces, in order
    uint64_t searchedTo = 0;            // past the last piece read
    int reads = 0;
    bool stopped = false;
};

// Reads the stretch in pieces, first to last. A failed or short read (the
// device's end) or a stop ends it.
slow_found find_slow_pieces(sector_reader& r, const slow_search& a);

// Where the slow read R at OFFSET of the step ST is told: its places, in
// r.slowAt, or none for its own offset; r.slowTold when a search before told
// what was slow where it lies. BUF takes the pieces (kReadBufferBytes bytes,
// page-aligned); the time taken is no part of the step's rate.
void place_slow_read(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                     read_result& r, char* buf);
