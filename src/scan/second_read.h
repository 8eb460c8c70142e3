// SPDX-License-Identifier: MIT
// The scan's second look at its disk: a descriptor of its own, past the page
// cache, to read a place again as the disk has it rather than as the cache
// and the read-ahead made of it (a failed area to the sector, a slow read to
// the request that was slow).
#pragma once

#include <cstdint>

#include "scan/scan.h"
#include "scan/trim.h"

// What the log says where the second descriptor falls short: for what it
// was wanted, and what comes of it through the page cache, or without it.
struct second_words {
    const char* purpose;       // "read its bad areas"
    const char* throughCache;  // "its bad areas are read through it"
    const char* none;          // "they are stepped over"
};

// The second descriptor, opened at the first need: past the page cache where
// the disk allows it, else through it. Whether there is one.
bool open_second(const scan_env& env, const scan_config& cfg, scan_state& s, const second_words& words);

// The smallest read the second descriptor takes: the disk's logical sector
// size, where that is a sane power of two, else 512.
unsigned second_sector_size(const scan_env& env, scan_state& s);

// The disk through the second descriptor, into BUF: the yield rules hold for
// its reads while the scan watches the disk, and its clock leaves out the
// time given way to others.
struct second_reader final : sector_reader {
    const scan_env& env;
    const scan_config& cfg;
    scan_state& s;
    char* buf;
    int64_t waitedUsec = 0;

    second_reader(const scan_env& e, const scan_config& c, scan_state& st, char* b) : env(e), cfg(c), s(st), buf(b) {}

    int read_at(uint64_t offset, int len) override;
    // Through the scan's own descriptor, the page cache's: the only way to
    // the bytes of a last sector the device's end cuts short.
    int read_tail(uint64_t offset, int len) override;
    int64_t clock_usec() override { return env.world->clock.clock_usec() - waitedUsec; }
    bool stop() override { return env.world->clock.stop_requested() != 0; }
};

// The end of the disk's scan: the second descriptor closed.
void second_finish(const scan_env& env, scan_state& s);
