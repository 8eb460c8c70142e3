// SPDX-License-Identifier: MIT
// What one disk's scan found, and the rates worked out from it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct scan_result {
    time_t timeBegin = 0;        // calendar seconds
    time_t timeEnd = 0;
    int countSlow = 0;
    int countUnreadable = 0;
    int countGiveUps = 0;        // give-ups
    double longestReadTime = 0;  // seconds
    double minRate = 0;          // bytes per second, over the steps
    double maxRate = 0;
    uint64_t bytesRead = 0;      // every byte the reads returned
    uint64_t bytesSkipped = 0;   // left unread: the rest of each step a failed read ended
    double ratedBytes = 0;       // the steps' bytes that count for their rates
    double ratedSeconds = 0;     // the steps' durations
    double aveRate = 0;          // set when the scan ends
    double effRate = 0;
    double yieldSeconds = 0;     // waited for other programs' I/O to end (--yield)
    std::string faultLines;      // the first recorded fault messages, each ending in a line feed
    int faultLinesKept = 0;      // how many faultLines holds
    int faultLinesMore = 0;      // recorded after those, in the log and the outbox's lines only
    // What the exact passes over the failed areas found (--exact-bad-sectors).
    bool exact = false;               // the scan looked for bad sectors exactly
    unsigned sectorSize = 0;          // bytes per sector of the count and numbers below
    uint64_t badSectors = 0;
    uint64_t bytesUntried = 0;        // neither read nor found bad: an area's time ran out
    std::vector<uint64_t> badSectorNumbers;  // the first kMaxBadSectorsNamed, in order
    friend bool operator==(const scan_result&, const scan_result&) = default;
};

// A failing disk can record a fault in every step of a long scan without
// ever giving up; the lines kept for the e-mail and the state file stop
// here, so memory and the file stay bounded whatever the count.
constexpr int kMaxFaultLines = 1000;
// The bad sectors a record names by number; the rest are counted only.
constexpr int kMaxBadSectorsNamed = 100;

// The data rate while reading: the steps' rated bytes over their durations.
inline double average_rate(const scan_result& r)
{
    return r.ratedBytes / r.ratedSeconds;
}

// The scan is over at timeEnd: the average and effective rates.
void finish_rates(scan_result& r);
