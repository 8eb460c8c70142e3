// SPDX-License-Identifier: MIT
// The worked example the report tests share: a 2000398934016-byte disk read
// whole in one day with three slow reads.
#pragma once

#include <cstdlib>
#include <ctime>

#include "scan/scan.h"

// Local time is UTC from here on, so stamps read the same on every machine.
inline void use_utc()
{
    setenv("TZ", "UTC", 1);
    tzset();
}

constexpr uint64_t kWorkedSize = 2000398934016ULL;

// A scan of the whole of DISK, AREA_END bytes.
inline scan_config scan_of(const char* disk, uint64_t areaEnd = kWorkedSize)
{
    scan_config cfg;
    cfg.diskname = disk;
    cfg.areaEnd = areaEnd;
    return cfg;
}

// The scan's counters as the loop leaves them, before finish_rates.
inline scan_result worked_example()
{
    scan_result s;
    s.timeBegin = 1300000000;
    s.timeEnd = 1300086400;
    s.countSlow = 3;
    s.countUnreadable = 0;
    s.countGiveUps = 0;
    s.minRate = 12345678.9;
    s.maxRate = 130023424;
    s.bytesRead = 2000398934016ULL;
    s.ratedBytes = 2000398934016.0;
    s.ratedSeconds = 19876.5;
    s.longestReadTime = 2.34567;
    return s;
}
