// SPDX-License-Identifier: MIT
// The rate cap (--max-rate): its decisions as functions of their inputs, and
// the real scan loop held to it over a scripted disk and clock, paced or
// not, yielding or not, with a cap above and below the plan.
#include "scan/rate_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mem_stream.h"
#include "scan/yield.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

constexpr double kBytesPerMiB = 1048576.0;

// A step waits only for what is left of its turn; the next turn is one step's
// time at the cap after the later of the turn and the step's start.
TEST(RateCap, WaitAndNextTurn)
{
    struct row {
        const char* what;
        double due, now;
        double wait;
        uint64_t stepBytes;
        double capMiB;
        double nextDue;
    } rows[] = {
        {"its turn has come: no wait", 10.0, 10.0, 0, 10 * kMiB, 5, 12.0},
        {"early: waits for its turn, the next one step later", 12.0, 10.5, 1.5, 10 * kMiB, 5, 14.0},
        {"woken a little early: the stretch keeps its start", 12.0, 11.999, 0.001, 10 * kMiB, 5, 14.0},
        {"late (a slow step, a stop): a new stretch, no catch-up", 12.0, 30.0, 0, 10 * kMiB, 5, 32.0},
        {"the first step of a scan", 0.0, 1000.0, 0, 10 * kMiB, 10, 1001.0},
        {"below one step a second: each step waits its share", 0.0, 5.0, 0, 10 * kMiB, 0.5, 25.0},
        {"a step of 1 MiB at 4 MiB/s", 7.0, 6.0, 1.0, kMiB, 4, 7.25},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_NEAR(cap_wait(r.due, r.now), r.wait, 1e-9);
        double start = r.now + cap_wait(r.due, r.now);
        EXPECT_DOUBLE_EQ(cap_next_due(r.due, start, r.stepBytes, r.capMiB * kBytesPerMiB), r.nextDue);
    }
}

// Whether the cap keeps a deadline, and how long the rest takes at it.
TEST(RateCap, Outlook)
{
    struct row {
        const char* what;
        uint64_t bytesLeft;
        double timeLeft;
        double capMiB;
        bool misses;
        double seconds;
    } rows[] = {
        {"fits with time to spare", 100 * kMiB, 100, 2, false, 50},
        {"exactly fits", 100 * kMiB, 50, 2, false, 50},
        {"below the plan", 100 * kMiB, 49, 2, true, 50},
        {"a deadline already past", 30 * kMiB, -86400, 2, true, 15},
        {"nothing left to read", 0, -10, 2, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cap_outlook o = cap_outlook_for(r.bytesLeft, r.timeLeft, r.capMiB * kBytesPerMiB);
        EXPECT_EQ(o.missesDeadline, r.misses);
        EXPECT_DOUBLE_EQ(o.seconds, r.seconds);
    }
}

// A yielding scan's rates under the cap: the run-ahead ceiling (four times
// the plan when paced, none when not), the plan it keeps after others' I/O
// and the minimum it keeps however busy the disk.
TEST(RateCap, HoldsTheYieldRates)
{
    struct row {
        const char* what;
        double ceiling, planned, minimum;  // MiB/s, before
        double capMiB;
        double wantCeiling, wantPlanned, wantMinimum;
    } rows[] = {
        {"no cap: as it was", 4, 1, 0, 0, 4, 1, 0},
        {"cap above the ceiling", 4, 1, 0, 10, 4, 1, 0},
        {"cap between plan and ceiling", 4, 1, 0, 2, 2, 1, 0},
        {"cap below the plan", 4, 1, 0, 0.5, 0.5, 0.5, 0},
        {"unpaced: the cap is the ceiling", 0, 0, 1, 20, 20, 0, 1},
        {"unpaced, cap below the minimum", 0, 0, 1, 0.5, 0.5, 0, 0.5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        yield_policy p;
        p.ceilingRate = r.ceiling * kBytesPerMiB;
        p.plannedRate = r.planned * kBytesPerMiB;
        p.minimumRate = r.minimum * kBytesPerMiB;
        cap_yield_policy(p, r.capMiB * kBytesPerMiB);
        EXPECT_DOUBLE_EQ(p.ceilingRate, r.wantCeiling * kBytesPerMiB);
        EXPECT_DOUBLE_EQ(p.plannedRate, r.wantPlanned * kBytesPerMiB);
        EXPECT_DOUBLE_EQ(p.minimumRate, r.wantMinimum * kBytesPerMiB);
    }
}

// The most bytes whose reads began within any one second, by the scripted clock.
uint64_t busiest_second(const scripted_disk& disk)
{
    uint64_t most = 0;
    uint64_t sum = 0;
    size_t first = 0;
    for (size_t i = 0; i < disk.requests.size(); i++) {
        sum += (uint64_t)disk.requests[i];
        while (disk.readAtUsec[i] - disk.readAtUsec[first] >= 1000000) {
            sum -= (uint64_t)disk.requests[first++];
        }
        most = std::max(most, sum);
    }
    return most;
}

constexpr int64_t kStart = 1000000;  // the scripted clock at the scan's start, µs

// The scan loop under the cap: no second above the cap and one step, and
// no slower than the cap (or the plan, where that is lower) needs.
TEST(RateCapScan, NoSecondAboveTheCapAndAStep)
{
    struct row {
        const char* what;
        uint64_t areaMiB;
        time_t seconds;     // allotted; 0: unpaced
        double capMiB;
        bool yield;
        double busyUntil;   // others read from the start until then (s)
        double lastRead;    // when the last read begins (s), give or take
        double slack;
        const char* line;   // a line the log holds
    } rows[] = {
        {"unpaced", 100, 0, 20, false, 0, 4.5, 0.05, ""},
        {"a cap below the plan", 100, 2, 20, false, 0, 4.5, 0.05,
         "Rate cap 20.0 MiBytes/sec cannot keep the allocated time of '/dev/sdb': at the cap the scan ends in 5 sec, at "},
        {"a cap above the plan: the plan rules", 100, 10, 20, false, 0, 9.0, 0.05, ""},
        {"below one step a second", 30, 0, 0.5, false, 0, 40.0, 0.05, ""},
        {"yielding on a quiet disk: the run-ahead held to the cap", 1000, 1000, 2, true, 0, 500, 3,
         "Run-ahead ceiling while yielding: 2.0 MiBytes/sec (rate cap 2.0 MiBytes/sec)\n"},
        {"yielding with a cap below the plan: the deadline wins at once", 100, 2, 20, true, 0, 4.5, 0.1,
         "At 0 MiBytes: Stopped yielding to other I/O, to end within the allocated time\n"},
        {"yielding, unpaced, catching up after others", 200, 0, 20, true, 30, 40, 3,
         "Run-ahead ceiling while yielding: 20.0 MiBytes/sec (rate cap 20.0 MiBytes/sec)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_disk disk;
        disk.capacity = r.areaMiB * kMiB;
        if (r.busyUntil > 0) {
            disk.busyUsec = {{kStart, kStart + (int64_t)(r.busyUntil * 1e6)}};
        }
        scan_config cfg = scripted_config("/dev/sdb", 0, r.areaMiB * kMiB, 10 * kMiB, r.seconds);
        cfg.rateCap = r.capMiB * kBytesPerMiB;
        cfg.yield.on = r.yield;
        mem_stream log;
        scan_result result;
        scripted_scan(disk, cfg, log.f, {}, &result);
        std::string text = log.text();
        EXPECT_EQ(result.bytesRead, r.areaMiB * kMiB);
        EXPECT_LE((double)busiest_second(disk), cfg.rateCap + 10 * kBytesPerMiB);
        EXPECT_NEAR((double)(disk.readAtUsec.back() - kStart) / 1e6, r.lastRead, r.slack);
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        if (*r.line == '\0') {
            EXPECT_EQ(text.find("Rate cap"), std::string::npos) << text;
            EXPECT_EQ(text.find("Run-ahead"), std::string::npos) << text;
        }
    }
}

} // namespace
