// SPDX-License-Identifier: MIT
// The scan loop against a scripted disk and clock: every read, seek, advice
// and sleep goes through the script, so days-long paced scans of terabyte
// disks run in moments and faults land exactly where a test puts them.
#include "scan/scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include "e2e.h"
#include "log_text.h"
#include "mem_stream.h"
#include "sys/units.h"
#include "scripted_disk.h"

namespace {

struct scan_run {
    std::string log;
    scan_end end;
};

scan_run scan(scripted_disk& sc, uint64_t offset, uint64_t end, time_t seconds, uint64_t stepBytes = 10 * kMiB,
              const char* name = "/dev/sdb")
{
    mem_stream log;
    scan_end e = scripted_scan(sc, scripted_config(name, offset, end, stepBytes, seconds), log.f);
    return {log.text(), e};
}

struct utc {
    utc()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST(ScanLoop, HundredGibibytesInADay)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 107374182400;
    scan_run r = scan(sc, 0, sc.capacity, 86400);
    std::vector<std::string> l = split_lines(r.log);
    ASSERT_EQ(r.end, scan_end::reported);
    ASSERT_EQ(l.size(), 3u) << r.log;
    EXPECT_EQ(l[0], "Sun Mar 13 07:06:41 2011: Size of '/dev/sdb' is 107374182400 (102400 MiBytes) (100 GiBytes), "
                    "allocated time 86400 sec, data rate 1.2 MiBytes/sec");
    EXPECT_EQ(l[1], "At 102400 MiBytes: EOF, remaining: 0.");
    // 10240 steps with data and the empty one at the end, which brings the minimum to 0.
    EXPECT_EQ(sc.requests.size(), 10240u * 40 + 1);
    EXPECT_NE(l[2].find(", elapsed 86400 sec,"), std::string::npos) << l[2];
    EXPECT_NE(l[2].find("data rate: min: 0, max: 250, average: 250 MiBytes/sec, effective: 1 MiBytes/sec"),
              std::string::npos) << l[2];
    // Step k waits for k step periods of 8.4375 s; the first two follow at once.
    ASSERT_EQ(sc.sleeps.size(), 10240u);
    EXPECT_NEAR(sc.sleeps[0], 8.4375 - 0.08, 1e-6);  // after two steps of 40 reads of 1 ms
}

TEST(ScanLoop, SevenDaysForATerabyte)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 1000204886016;
    scan_run r = scan(sc, 0, sc.capacity, 604800);
    std::vector<std::string> l = split_lines(r.log);
    ASSERT_EQ(l.size(), 4u) << r.log;
    EXPECT_NE(l[0].find("is 1000204886016 (953870 MiBytes) (932 GiBytes), allocated time 604800 sec, data rate 1.6 MiBytes/sec"),
              std::string::npos) << l[0];
    // The last step: 38 full requests, one that reaches the end, one that returns nothing.
    EXPECT_EQ(l[1], "At 953860 MiBytes: End of file: short read error at offset 10182656.");
    EXPECT_EQ(l[2], "At 953860 MiBytes: EOF, remaining: 0.");
    ASSERT_EQ(sc.requests.size(), 95386u * 40 + 40);
    EXPECT_EQ(sc.requests[sc.requests.size() - 2], 262144);
    EXPECT_EQ(sc.requests.back(), 262144);  // the rest of the step, 303104 bytes, asked for in the usual piece
    // The last target lies 6.16 s before the allocated time is up.
    double elapsed = (double)(sc.clockUsec - 1000000) * 1e-6;
    EXPECT_NEAR(elapsed, 604793.84, 0.2);
}

// A scan that ends after its deadline says by how much, as a recorded fault
// (log, summary file, e-mail); one that keeps it, or has none, says nothing.
TEST(ScanLoop, AMissedDeadlineIsRecordedWithItsMargin)
{
    struct row {
        const char* what;
        time_t seconds;
        int64_t readUsec;
        const char* line;  // the recorded line, or null
    } rows[] = {
        // 100 MiB in 400 reads of 50 ms: 20 s of reading for 10 s allotted.
        {"reads too slow for the plan", 10, 50000, "At 100 MiBytes: Ended 10 sec after its deadline, allocated 10 sec\n"},
        {"on time", 100, 50000, nullptr},
        {"no deadline", 0, 50000, nullptr},
    };
    for (const row& w : rows) {
        scripted_disk sc;
        sc.capacity = 100 * kMiB;
        sc.readUsec = w.readUsec;
        mem_stream log;
        scan_result result;
        scan_end e = scripted_scan(sc, scripted_config("/dev/sdb", 0, 100 * kMiB, 10 * kMiB, w.seconds), log.f, {},
                                   &result);
        EXPECT_EQ(e, scan_end::reported) << w.what;
        std::string text = log.text();
        if (w.line != nullptr) {
            EXPECT_NE(text.find(w.line), std::string::npos) << w.what << text;
            EXPECT_NE(result.faultLines.find(w.line), std::string::npos) << w.what;
        } else {
            EXPECT_EQ(text.find("after its deadline"), std::string::npos) << w.what << text;
            EXPECT_EQ(result.faultLines, "") << w.what;
        }
    }
}

// A machine that sleeps for 300 s in the middle of a paced scan: the
// deadline on the calendar does not wait for it, so the schedule counts the
// sleep and the rest is read faster to end on time, yielding or not.
TEST(ScanLoop, ASuspendCountsInTheSchedule)
{
    for (bool yield : {false, true}) {
        SCOPED_TRACE(yield ? "yielding" : "paced");
        scripted_disk sc;
        sc.capacity = 100 * kMiB;
        sc.suspendAtRead = 200;  // in the fifth step, some 400 s in
        sc.suspendUsec = 300 * 1000000LL;
        scan_config cfg = scripted_config("/dev/sdb", 0, 100 * kMiB, 10 * kMiB, 1000);
        cfg.yield.on = yield;
        mem_stream log;
        EXPECT_EQ(scripted_scan(sc, cfg, log.f), scan_end::reported);
        double ended = (double)(sc.schedule_usec() - 1000000) / 1e6;
        EXPECT_LE(ended, 1000 + 1) << log.text();
        EXPECT_EQ(log.text().find("after its deadline"), std::string::npos) << log.text();
    }
}

TEST(ScanLoop, PositioningAndEnds)
{
    utc tz;
    struct row {
        const char* what;
        uint64_t capacity, begin, end;
        int seekCurFailsAt;  // -1: never
        std::vector<std::pair<size_t, std::string>> lineIs;   // line n is this
        std::vector<std::pair<size_t, std::string>> lineHas;  // line n holds this
        size_t lineCount;  // 0: not counted
        long requests;     // -1: not counted
    };
    const std::string noRates = "data rate: min: inf, max: -inf, average: " + nan_text() + " MiBytes/sec";
    const row rows[] = {
        {"a scan from an offset starts by moving there", 300 * kMiB, 100 * kMiB, 300 * kMiB, -1,
         {{1, "At 100 MiBytes: Reset position from 0 to 104857600"}, {2, "At 300 MiBytes: EOF, remaining: 0."}},
         {{0, "allocated time 0 sec, data rate inf MiBytes/sec"}}, 0, -1},
        {"an end inside the disk: nothing past it is read", 1000 * kMiB, 0, 100 * kMiB, -1, {}, {}, 2, 10 * 40},
        {"an offset beyond the end reads nothing", 1000 * kMiB, 200 * kMiB, 100 * kMiB, -1, {}, {}, 0, 0},
        {"one byte shows as 1 MiB and 1 GiB", 1, 0, 1, -1,
         {{1, "At 0 MiBytes: End of file: short read error at offset 1."}, {2, "At 0 MiBytes: EOF, remaining: 0."}},
         {{0, "is 1 (1 MiBytes) (1 GiBytes)"}}, 0, -1},
        {"the position cannot be read: the loop ends, the summary still comes", 100 * kMiB, 0, 100 * kMiB, 1,
         {{1, "At 0 MiBytes: Cannot determine position in file '/dev/sdb' to 0 MiBytes (0), errno: 9 (Bad file "
              "descriptor)"}},
         {{2, noRates}}, 0, -1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scripted_disk sc;
        sc.capacity = c.capacity;
        sc.seekCurFailsAt = c.seekCurFailsAt;
        scan_run r = scan(sc, c.begin, c.end, 0);
        std::vector<std::string> l = split_lines(r.log);
        EXPECT_EQ(r.end, scan_end::reported);
        EXPECT_TRUE(r.log.ends_with("\n")) << r.log;
        for (const auto& [n, text] : c.lineIs) {
            ASSERT_LT(n, l.size()) << r.log;
            EXPECT_EQ(l[n], text);
        }
        for (const auto& [n, text] : c.lineHas) {
            ASSERT_LT(n, l.size()) << r.log;
            EXPECT_NE(l[n].find(text), std::string::npos) << l[n];
        }
        if (c.lineCount != 0) {
            EXPECT_EQ(l.size(), c.lineCount) << r.log;
        }
        if (c.requests >= 0) {
            EXPECT_EQ(sc.requests.size(), (size_t)c.requests);
        }
        EXPECT_TRUE(sc.sleeps.empty()) << "no pacing asked for";
    }
}

// What a scan reads, counts and maps is its area: a fault past an area that
// ends inside the disk is not its own, and a disk that ends before the area
// does (it shrank, or a smaller disk took its name) leaves the rest of the
// area unreadable, told once, in the counts, the map and the mailed lines.
TEST(ScanLoop, TheAreaIsTheArea)
{
    utc tz;
    struct row {
        const char* what;
        uint64_t capacity, end;
        uint64_t faultAt;            // UINT64_MAX: none
        int64_t shrinkAtRead;        // at this read the disk shrinks to shrinkTo; -1: never
        uint64_t shrinkTo;
        int unreadable, giveUps;
        uint64_t bytesRead;
        std::vector<map_block> map;  // the whole map
        const char* faultLine;       // in the lines the mail carries, or null for none
    };
    const char* ended = "At 100 MiBytes: Unreadable area at offset 0: The disk ends 104857600 bytes before the area, "
                        "giving up.\n";
    const row rows[] = {
        {"a fault past an area that ends inside the disk", 200 * kMiB, 100 * kMiB, 105 * kMiB, -1, 0, 0, 0, 100 * kMiB,
         {{0, 100 * kMiB, kMapRescued}}, nullptr},
        {"an area that ends inside a step", 200 * kMiB, 95 * kMiB, 97 * kMiB, -1, 0, 0, 0, 95 * kMiB,
         {{0, 95 * kMiB, kMapRescued}}, nullptr},
        {"a fault in an area to the disk's end", 100 * kMiB, 100 * kMiB, 99 * kMiB, -1, 0, 1, 0, 99 * kMiB,
         {{0, 99 * kMiB, kMapRescued}, {99 * kMiB, 256 * 1024, kMapFailed}, {99 * kMiB + 256 * 1024, 768 * 1024, kMapUntried}},
         "At 90 MiBytes: Unreadable area at offset 9437184: I/O error 1, errno: 5 (Input/output error)\n"},
        {"a smaller disk in the name's place", 100 * kMiB, 200 * kMiB, UINT64_MAX, -1, 0, 1, 1, 100 * kMiB,
         {{0, 100 * kMiB, kMapRescued}, {100 * kMiB, 100 * kMiB, kMapFailed}}, ended},
        {"a disk that shrinks under the scan", 200 * kMiB, 200 * kMiB, UINT64_MAX, 10 * 40 + 1, 100 * kMiB, 1, 1, 100 * kMiB,
         {{0, 100 * kMiB, kMapRescued}, {100 * kMiB, 100 * kMiB, kMapFailed}}, ended},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scripted_disk sc;
        sc.capacity = c.capacity;
        if (c.faultAt != UINT64_MAX) {
            sc.faults.push_back({c.faultAt, 1, EIO});
        }
        sc.beforeRead = [&sc, &c]() {
            if (sc.readCount + 1 == c.shrinkAtRead) {
                sc.capacity = c.shrinkTo;
            }
        };
        mem_stream log;
        scan_result result;
        scan_record rec;
        scan_end e = scripted_scan(sc, scripted_config("/dev/sdb", 0, c.end, 10 * kMiB, 0), log.f, {}, &result, &rec);
        EXPECT_EQ(e, scan_end::reported);
        EXPECT_EQ(result.countUnreadable, c.unreadable) << log.text();
        EXPECT_EQ(result.countGiveUps, c.giveUps) << log.text();
        EXPECT_EQ(result.bytesRead, c.bytesRead);
        EXPECT_EQ(map_blocks(rec.map), c.map);
        EXPECT_EQ(rec.phase, c.giveUps > 0 ? scan_phase::gave_up : scan_phase::finished);
        if (c.faultLine != nullptr) {
            EXPECT_EQ(result.faultLines, c.faultLine);
        } else {
            EXPECT_EQ(result.faultLines, "");
        }
    }
}

TEST(ScanLoop, FailedReadSkipsTheRestOfTheStep)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 40 * kMiB;
    sc.faults.push_back({12 * kMiB, 1, EIO});  // the ninth request of the step at 10 MiB
    scan_run r = scan(sc, 0, sc.capacity, 0);
    std::vector<std::string> l = split_lines(r.log);
    EXPECT_EQ(l[1], "At 10 MiBytes: Unreadable area at offset 2097152: I/O error 1, errno: 5 (Input/output error)");
    EXPECT_EQ(l[2], "At 20 MiBytes: Reset position from 12582912 to 20971520");
    // The skipped 8 MiB are missing from every later "remaining".
    EXPECT_EQ(l[3], "At 40 MiBytes: EOF, remaining: 8388608.");
    EXPECT_NE(l[4].find("0 slow reads, 1 unreadable areas, 0 aborted"), std::string::npos);
    // The read-ahead window the failure cut is given back.
    EXPECT_EQ(sc.normal, 1);
}

TEST(ScanLoop, ShortReadThenTheRestOfTheStepInPieces)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 20 * kMiB;
    sc.shortAt = 100000;
    scan_run r = scan(sc, 0, sc.capacity, 0);
    EXPECT_EQ(split_lines(r.log)[1], "At 0 MiBytes: Short read error at offset 100000, remaining 20871520...");
    ASSERT_GE(sc.requests.size(), 42u);
    EXPECT_EQ(sc.requests[0], 262144);
    int total = 100000;
    size_t i = 1;
    for (; total < 10 * (int)kMiB; i++) {
        EXPECT_EQ(sc.requests[i], std::min(262144, 10 * (int)kMiB - total)) << i;
        total += std::min(262144, 10 * (int)kMiB - total);
    }
    // The rest of the step in pieces of at most 256 KiB, the last one smaller.
    EXPECT_EQ(sc.requests[i - 1], 10 * (int)kMiB - 100000 - 39 * 262144);
}

TEST(ScanLoop, PageCacheAdvice)
{
    utc tz;
    {
        scripted_disk sc;  // given around every step that read something
        sc.capacity = 30 * kMiB;
        scan(sc, 0, sc.capacity, 0);
        EXPECT_EQ(sc.willNeed, 4);
        // Not after the fourth, which met the end at once: a length of 0
        // would drop everything up to the end of the disk.
        EXPECT_EQ(sc.dontNeed, 3);
    }
    struct row {
        int result, err;
        const char* line;
    } unavailable[] = {
        {-1, ENOSYS, "fadvise() not available, too bad! (status -1, errno 38 (Function not implemented))"},
        {-1, ENOTTY, "fadvise() not available, too bad! (status -1, errno 25 (Inappropriate ioctl for device))"},
        {29, 0, "fadvise() not available, too bad! (status 29, errno 0 (Success))"},  // an error given back, not set
    };
    for (const row& u : unavailable) {
        scripted_disk sc;  // said once, and no advice of either kind after it
        sc.capacity = 30 * kMiB;
        sc.adviseResult = u.result;
        sc.adviseErrno = u.err;
        scan_run r = scan(sc, 0, sc.capacity, 0);
        EXPECT_EQ(split_lines(r.log)[1], u.line);
        EXPECT_EQ(sc.willNeed, 1);
        EXPECT_EQ(sc.dontNeed, 0);
        EXPECT_EQ(r.end, scan_end::reported);
    }
    scripted_disk sc;  // any other failure ends the scan without a summary
    sc.capacity = 30 * kMiB;
    sc.adviseResult = -1;
    sc.adviseErrno = EBADF;
    scan_run r = scan(sc, 0, sc.capacity, 0);
    EXPECT_EQ(r.end, scan_end::not_scanned);
    EXPECT_EQ(split_lines(r.log).size(), 2u);
    EXPECT_EQ(split_lines(r.log)[1], "Cannot fadvise(), returned -1, errno: 9 (Bad file descriptor)");
}

TEST(ScanLoop, RatesOfStepsTimedAtZero)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 20 * kMiB;
    sc.readUsec = 0;
    scan_run r = scan(sc, 0, sc.capacity, 0);
    // Bytes in no time: an infinite maximum; the empty last step is 0/0 and changes neither.
    EXPECT_NE(r.log.find("data rate: min: inf, max: inf,"), std::string::npos) << r.log;
}

TEST(ScanLoop, SteppedWallClockChangesNoTiming)
{
    utc tz;
    scripted_disk sc;
    sc.capacity = 40 * kMiB;
    sc.calendarJumpAtRead = 50;  // the wall clock jumps a day ahead mid-scan
    scan_run r = scan(sc, 0, sc.capacity, 40);
    EXPECT_EQ(r.log.find("Slow read"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("giving up"), std::string::npos) << r.log;
    ASSERT_EQ(sc.sleeps.size(), 4u);
    for (double s : sc.sleeps) {
        EXPECT_LT(s, 10.01);  // one step period at most
    }
    double elapsed = (double)(sc.clockUsec - 1000000) * 1e-6;
    EXPECT_NEAR(elapsed, 40.0, 0.1);
}

TEST(Pacing, WaitFollowsTheSchedule)
{
    // 100 MiB in 100 s from offset 0: step k may start k seconds after the origin.
    EXPECT_DOUBLE_EQ(pacing_wait(1000.0, 1000.5, 100, 10, 0, 100 * kMiB), 9.5);
    EXPECT_DOUBLE_EQ(pacing_wait(1000.0, 1020.0, 100, 10, 0, 100 * kMiB), -10.0);
    // From an offset, the schedule covers only the area.
    EXPECT_DOUBLE_EQ(pacing_wait(0.0, 0.0, 50, 60, 50 * kMiB, 100 * kMiB), 10.0);
    // An empty area makes no sleep (0/0 is not greater than anything).
    EXPECT_FALSE(pacing_wait(0.0, 0.0, 50, 100, 100 * kMiB, 100 * kMiB) > 0.1);
}

} // namespace
