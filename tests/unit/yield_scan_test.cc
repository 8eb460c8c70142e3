// SPDX-License-Identifier: MIT
// The scan loop giving way to others (--yield) over a scripted disk whose
// counters show others' reads in busy spells of the scripted clock: it waits
// them out, catches up at its ceiling rate, keeps its deadline, and without
// --yield never looks at the counters at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mem_stream.h"
#include "report/metrics.h"
#include "scan/yield_step.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

constexpr int64_t kStart = 1000000;  // the scripted clock at the scan's start, µs
constexpr int64_t kForever = INT64_MAX;

int64_t at_sec(double s)
{
    return kStart + (int64_t)(s * 1e6);
}

struct yield_run {
    std::string log;
    scan_result result;
    double lastReadSec = 0;   // when the last read began, seconds into the scan
    double firstReadSec = 0;
};

yield_run scan_yielding(scripted_disk& disk, uint64_t areaMiB, time_t seconds, bool yield = true)
{
    disk.capacity = areaMiB * kMiB;
    scan_config cfg = scripted_config("/dev/sdb", 0, areaMiB * kMiB, 10 * kMiB, seconds);
    cfg.yield.on = yield;
    mem_stream log;
    yield_run r;
    scripted_scan(disk, cfg, log.f, {}, &r.result);
    r.log = log.text();
    if (!disk.readAtUsec.empty()) {
        r.firstReadSec = (double)(disk.readAtUsec.front() - kStart) / 1e6;
        r.lastReadSec = (double)(disk.readAtUsec.back() - kStart) / 1e6;
    }
    return r;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Bytes the scan had asked for (advice given or a read begun) but not yet got
// back at USEC. Its reads are in order from 0, each taking the disk's readUsec.
uint64_t in_flight_at(const scripted_disk& disk, int64_t usec)
{
    uint64_t asked = 0;
    for (const scripted_advice& a : disk.willNeedAdvice) {
        if (a.usec <= usec) {
            asked = std::max(asked, (uint64_t)(a.offset + a.len));
        }
    }
    uint64_t got = 0;
    uint64_t end = 0;
    for (size_t i = 0; i < disk.requests.size() && disk.readAtUsec[i] <= usec; i++) {
        end += (uint64_t)disk.requests[i];
        asked = std::max(asked, end);
        if (disk.readAtUsec[i] + disk.readUsec <= usec) {
            got = end;
        }
    }
    return asked - got;
}

// The first advice given at or after USEC, or null.
const scripted_advice* advice_from(const scripted_disk& disk, int64_t usec)
{
    for (const scripted_advice& a : disk.willNeedAdvice) {
        if (a.usec >= usec) {
            return &a;
        }
    }
    return nullptr;
}

TEST(YieldScan, WaitsOutOthersThenGrowsBackGentlyWithinItsTime)
{
    // 1000 MiB in 1000 s; others read for the first 300 s. The scan looks
    // every 100 ms while it waits: the look at 300 s still finds their last
    // reads, and the scan reads 100 ms after it.
    scripted_disk disk;
    disk.busyUsec = {{kStart, at_sec(300)}};
    yield_run r = scan_yielding(disk, 1000, 1000);
    EXPECT_GE(r.firstReadSec, 300.1 - 1e-9);
    EXPECT_LT(r.firstReadSec, 300.11);
    EXPECT_NEAR(r.result.yieldSeconds, r.firstReadSec, 1e-6);
    EXPECT_NE(r.log.find("Yielded to other I/O for 300.1 sec\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Stopped yielding"), std::string::npos) << r.log;
    // Right after them it has 64 KiB on its way at a time, twice that a
    // second later, and so on; until the window is a whole step again, 8 s
    // into the quiet, no part it asks for begins further ahead of its plan
    // (1 MiB/s) than a paced scan would: a step.
    double quiet = r.firstReadSec - 0.1;
    for (double t : {0.0, 0.99}) {
        const scripted_advice* a = advice_from(disk, at_sec(r.firstReadSec + t));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->len, 65536) << t;
    }
    EXPECT_EQ(advice_from(disk, at_sec(r.firstReadSec + 1.01))->len, 131072);
    for (const scripted_advice& a : disk.willNeedAdvice) {
        double t = (double)(a.usec - kStart) / 1e6;
        if (t < quiet + 8.1) {
            EXPECT_LE((double)a.offset, (double)kMiB * t + 10.0 * kMiB) << "asked at " << t << " s";
        }
    }
    EXPECT_EQ(disk.willNeedAdvice.back().len, (int64_t)(10 * kMiB));
    // Then it is 308 MiB in, and reads the rest at 250 MiB/s.
    EXPECT_NEAR(r.lastReadSec, quiet + 8.1 + 692 / 250.0, 0.2);
    EXPECT_EQ(r.result.bytesRead, 1000 * kMiB);
}

TEST(YieldScan, QuietDiskReadsAheadUpToTheCeilingOnly)
{
    // Four times the planned 1 MiB/s: the last step, at 1000 MiB, after 250 s.
    scripted_disk disk;
    yield_run r = scan_yielding(disk, 1000, 1000);
    EXPECT_EQ(r.result.yieldSeconds, 0);
    EXPECT_NE(r.log.find("Yielded to other I/O for 0.0 sec\n"), std::string::npos) << r.log;
    EXPECT_NEAR(r.lastReadSec, 250, 0.1);
    // It has not watched the disk before it starts, so it starts gently; with
    // nobody about, it asks for whole steps once it has watched for 8.1 s.
    EXPECT_EQ(disk.willNeedAdvice.front().len, 65536);
    for (const scripted_advice& a : disk.willNeedAdvice) {
        if (a.usec >= at_sec(8.1)) {
            EXPECT_EQ(a.len, (int64_t)(10 * kMiB)) << (double)(a.usec - kStart) / 1e6;
        }
    }
}

// The kernel shows the scan's own reads in the disk's counters when they
// are done, after the look that follows them as often as not (its
// read-ahead): what the scan asked for and the counters have not yet shown
// stays its own until they do, or its own reads would pass for others' and
// it would give way to itself. Unpaced, every look follows reads of its own.
TEST(YieldScan, ItsOwnReadsShownLateAreStillItsOwn)
{
    struct row {
        int64_t lagUsec;
        time_t seconds;
    } rows[] = {{0, 0}, {30000, 0}, {250000, 0}, {0, 200}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.lagUsec);
        SCOPED_TRACE(w.seconds);
        scripted_disk disk;
        disk.ownLagUsec = w.lagUsec;
        yield_run r = scan_yielding(disk, 200, w.seconds);
        EXPECT_EQ(r.result.yieldSeconds, 0);
        EXPECT_NE(r.log.find("Yielded to other I/O for 0.0 sec\n"), std::string::npos) << r.log;
        EXPECT_EQ(r.result.bytesRead, 200 * kMiB);
    }
}

// Others' I/O in bursts of 150 ms every 550 ms for a while.
std::vector<std::pair<int64_t, int64_t>> bursts(double from, double to, double busy = 0.15, double every = 0.55)
{
    std::vector<std::pair<int64_t, int64_t>> b;
    for (double t = from; t < to; t += every) {
        b.push_back({at_sec(t), at_sec(t + busy)});
    }
    return b;
}

TEST(YieldScan, ABurstFindsAtMostOneSmallRequestOfTheScansInItsWay)
{
    // 1000 MiB in 60 s; others work in bursts for the first 20 s.
    scripted_disk disk;
    disk.busyUsec = bursts(0, 20);
    yield_run r = scan_yielding(disk, 1000, 60);
    for (const auto& [from, to] : disk.busyUsec) {
        EXPECT_LE(in_flight_at(disk, from), 65536u) << "burst at " << (double)(from - kStart) / 1e6 << " s";
        (void)to;
    }
    // While they come back every half second, it keeps to its plan: no
    // further ahead than a paced scan, one step.
    const double plan = 1000.0 * (double)kMiB / 60;
    for (const scripted_advice& a : disk.willNeedAdvice) {
        double t = (double)(a.usec - kStart) / 1e6;
        if (t < 20) {
            EXPECT_LE((double)a.offset, plan * t + 10.0 * kMiB) << "asked at " << t << " s";
        }
    }
    EXPECT_EQ(r.log.find("Stopped yielding"), std::string::npos) << r.log;
    EXPECT_EQ(r.result.bytesRead, 1000 * kMiB);
    EXPECT_LT(r.lastReadSec, 59.0);
}

TEST(YieldScan, TheDeadlineWinsOverADiskThatIsNeverFreeForLong)
{
    // 1000 MiB in 1000 s, in steps of 40 reads of 1 ms.
    struct row {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> busy;
        bool stops;
    } rows[] = {
        {"busy all along", {{kStart, kForever}}, true},
        {"bursts with gaps shorter than the quiet interval", bursts(0, 1100, 0.1, 0.15), true},
        {"bursts with room between them, forever", bursts(0, 1100), false},
    };
    for (const row& w : rows) {
        scripted_disk disk;
        disk.keepRequests = false;
        disk.busyUsec = w.busy;
        yield_run r = scan_yielding(disk, 1000, 1000);
        EXPECT_EQ(r.result.bytesRead, 1000 * kMiB) << w.what;
        // It ends within the allotted time, one step and a second.
        EXPECT_LE(r.lastReadSec + 0.001, 1000 + 0.04 + 1) << w.what;
        EXPECT_EQ(count_of(r.log, "Stopped yielding"), w.stops ? 1u : 0u) << w.what << r.log;
        if (w.stops) {
            // At the ceiling the whole area takes 250 s: yielding ends with 250 s left.
            EXPECT_NE(r.log.find("At 0 MiBytes: Stopped yielding to other I/O, to end within the allocated time\n"),
                      std::string::npos)
                << r.log;
            EXPECT_NEAR(r.result.yieldSeconds, 750, 0.2) << w.what;
        }
    }
}

// A stop ends every wait of the scan at once: a wait for others before a step
// or within one, and the pacing between steps; no read begins after it, and
// the scan does not spin on waits the stop has cut short.
TEST(YieldScan, AStopEndsEveryWaitWithinASecond)
{
    struct row {
        const char* what;
        bool yield;
        std::vector<std::pair<int64_t, int64_t>> busy;
        double stopSec;
    } rows[] = {
        {"waiting for a disk busy all along", true, {{kStart, kForever}}, 5},
        {"waiting within a step, after a burst", true, {{kStart + 5000, kForever}}, 5},
        {"pacing between steps", false, {}, 30},
    };
    for (const row& w : rows) {
        scripted_disk disk;
        disk.busyUsec = w.busy;
        disk.stopAtUsec = at_sec(w.stopSec);
        disk.capacity = 1000 * kMiB;
        scan_config cfg = scripted_config("/dev/sdb", 0, 1000 * kMiB, 10 * kMiB, 1000);
        cfg.yield.on = w.yield;
        mem_stream log;
        scan_end end = scripted_scan(disk, cfg, log.f);
        EXPECT_EQ(end, scan_end::stopped) << w.what;
        EXPECT_LE(disk.clockUsec, at_sec(w.stopSec + 1)) << w.what;
        for (int64_t at : disk.readAtUsec) {
            EXPECT_LT(at, disk.stopAtUsec) << w.what;
        }
        EXPECT_LE(disk.sleepsAfterStop, 2) << w.what;
    }
}

// Only a read the kernel does not interrupt holds a stop up past a second,
// and the log says so; a stop during a quick read says nothing of the kind.
TEST(YieldScan, AStopHeldUpByAReadIsSaid)
{
    struct row {
        int64_t slowUsec;
        bool said;
    } rows[] = {{3000000, true}, {1000, false}};
    for (const row& w : rows) {
        scripted_disk disk;
        disk.capacity = 100 * kMiB;
        disk.slowAt = 20 * kMiB;
        disk.slowUsec = w.slowUsec;
        // 80 reads of a millisecond each come before the one at 20 MiB.
        disk.stopAtUsec = at_sec(0.0805);
        mem_stream log;
        scan_end end = scripted_scan(disk, scripted_config("/dev/sdb", 0, 100 * kMiB, 10 * kMiB, 0), log.f);
        EXPECT_EQ(end, scan_end::stopped);
        std::string said = "At 20 MiBytes: The stop waited for a read at offset 20971520 that took 3.000 sec, which "
                           "the kernel does not interrupt\n";
        EXPECT_EQ(log.text().find(said) != std::string::npos, w.said) << log.text();
        EXPECT_EQ(log.text().find("The stop waited") != std::string::npos, w.said) << log.text();
    }
}

TEST(YieldScan, WithoutAllottedTimeAMinimumRateKeepsItGoing)
{
    scripted_disk disk;
    disk.busyUsec = {{kStart, kForever}};
    yield_run r = scan_yielding(disk, 100, 0);
    EXPECT_EQ(r.result.bytesRead, 100 * kMiB);
    // 1 MiB/s, so the last step, at 100 MiB, comes after 100 s, all of them
    // given way but its reads' (a millisecond each, of 64 KiB on a busy disk).
    EXPECT_NEAR(r.lastReadSec, 100, 0.2);
    EXPECT_EQ(disk.requests.front(), 65536);
    EXPECT_NEAR(r.result.yieldSeconds + (double)disk.readCount * 0.001, r.lastReadSec, 0.2);
    EXPECT_EQ(r.log.find("Stopped yielding"), std::string::npos) << r.log;
}

TEST(YieldScan, WithoutAdviceItWaitsBetweenRequestsAndTheWaitIsNoPartOfTheRate)
{
    scripted_disk disk;
    disk.adviseResult = -1;
    disk.adviseErrno = ENOSYS;
    // Others start during the fourth read of the first step (64 KiB each, as
    // the scan starts gently) and go on for a fifth of a second, before the
    // minimum rate (1 MiB/s) would override them: at 0.25 s.
    disk.busyUsec = {{at_sec(0.0035), at_sec(0.2)}};
    yield_run r = scan_yielding(disk, 20, 0);
    ASSERT_GE(disk.readAtUsec.size(), 6u);
    EXPECT_EQ(disk.readAtUsec[3] - kStart, 3000) << "the fourth read did not wait";
    EXPECT_GE(disk.readAtUsec[4] - kStart, 200000) << "the fifth read waited";
    EXPECT_NEAR(r.result.yieldSeconds, (double)(disk.readAtUsec[4] - disk.readAtUsec[3] - 1000) / 1e6, 1e-6);
    // The steps' time is their reads' alone, a millisecond each: the wait is left out.
    EXPECT_NEAR(r.result.ratedSeconds, (double)disk.readCount * 0.001, 1e-6);
}

TEST(YieldScan, WithoutYieldTheCountersAreNeverRead)
{
    scripted_disk disk;
    disk.busyUsec = {{kStart, kForever}};
    yield_run r = scan_yielding(disk, 100, 100, false);
    EXPECT_EQ(disk.statLooks, 0);
    EXPECT_EQ(r.log.find("ield"), std::string::npos) << r.log;
    EXPECT_EQ(r.result.yieldSeconds, 0);
}

TEST(YieldScan, NoDiskUnderTheFileNoYielding)
{
    scripted_disk disk;
    disk.statErrno = ENODEV;
    disk.busyUsec = {{kStart, kForever}};
    yield_run r = scan_yielding(disk, 100, 100);
    EXPECT_NE(r.log.find("Cannot watch the disk under '/dev/sdb' for other I/O, errno: 19 (No such device): "
                         "the scan does not yield\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.result.yieldSeconds, 0);
    EXPECT_GT(r.lastReadSec, 89) << "not paced as usual";
}

TEST(IdleClass, OneLineWhereTheSchedulerIgnoresIt)
{
    const std::string line = "The I/O scheduler of '/dev/sdb' is none, which ignores the idle I/O class of "
                             "--ionice: --yield or the bfq scheduler makes the scan give way to other I/O\n";
    struct row {
        const char* scheduler;
        bool ionice;
        std::string expected;
    } rows[] = {
        {"[none] mq-deadline kyber\n", true, line},                              // a loop device
        {"none\n", true, line},                                                  // no queue to choose for
        {"[mq-deadline] kyber bfq none\n", true, "is mq-deadline, which ignores"},
        {"mq-deadline kyber [bfq] none\n", true, ""},                            // bfq serves the idle class
        {"noop deadline [cfq]\n", true, ""},                                     // and so did cfq
        {"", true, ""},                                                          // no disk found: nothing to say
        {"[none] mq-deadline kyber\n", false, ""},                               // without --ionice
    };
    for (const row& r : rows) {
        scripted_disk disk;
        disk.capacity = 10 * kMiB;
        disk.scheduler = r.scheduler;
        scan_config cfg = scripted_config("/dev/sdb", 0, 10 * kMiB);
        cfg.idleClass = r.ionice;
        mem_stream log;
        scripted_scan(disk, cfg, log.f);
        std::string text = log.text();
        EXPECT_EQ(count_of(text, "idle I/O class"), r.expected.empty() ? 0u : 1u) << r.scheduler << text;
        EXPECT_NE(text.find(r.expected), std::string::npos) << r.scheduler << text;
    }
}

// The time given way is in the metrics only for scans with --yield, so a run
// without it writes the file it always did.
TEST(YieldMetrics, OnlyForScansThatYield)
{
    run_metrics m;
    m.disks.resize(2);
    m.disks[0].device = "/dev/sda";
    m.disks[1].device = "/dev/sdb";
    m.disks[1].result.yieldSeconds = 12.5;
    std::string without = metrics_text(m);
    EXPECT_EQ(without.find("yield"), std::string::npos);

    m.disks[1].yielding = true;
    std::string with = metrics_text(m);
    EXPECT_NE(with.find("# TYPE vorsk_scan_yield_seconds_total counter\n"
                        "vorsk_scan_yield_seconds_total{device=\"/dev/sdb\"} 12.5\n"
                        "# HELP vorsk_scan_read_duration_seconds"),
              std::string::npos)
        << with;
    EXPECT_EQ(with.find("vorsk_scan_yield_seconds_total{device=\"/dev/sda\"}"), std::string::npos);
}

} // namespace
