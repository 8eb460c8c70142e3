// SPDX-License-Identifier: MIT
// An ended scan as a test writes one: its times, bytes, counts and whether
// it gave up, then what its exact pass found, where it had one.
#pragma once

#include <cstdint>
#include <ctime>

#include "scan/record.h"

inline ended_scan ended(time_t begin, time_t end, uint64_t bytesRead, int slow, int unreadable, int giveUps,
                        bool gaveUp, bool exact = false, uint64_t badSectors = 0, uint64_t bytesUntried = 0)
{
    ended_scan e;
    e.result.timeBegin = begin;
    e.result.timeEnd = end;
    e.result.bytesRead = bytesRead;
    e.result.countSlow = slow;
    e.result.countUnreadable = unreadable;
    e.result.countGiveUps = giveUps;
    e.result.exact = exact;
    e.result.badSectors = badSectors;
    e.result.bytesUntried = bytesUntried;
    e.gaveUp = gaveUp;
    return e;
}
