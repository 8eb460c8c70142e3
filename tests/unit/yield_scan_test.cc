// The scan loop giving way to others (--yield) over a scripted disk whose
// counters show others' reads in busy spells of the scripted clock: it waits
// them out, catches up at its ceiling rate, keeps its deadline, and without
// --yield never looks at the counters at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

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
    disk.capacity = areaMiB * mib;
    scan_config cfg = scripted_config("/dev/sdb", 0, areaMiB * mib, 10 * mib, seconds);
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

TEST(YieldScan, WaitsOutOthersThenCatchesUpWithinItsTime)
{
    // 1000 MiB in 1000 s; others read for the first 300 s. Each look of the
    // scan sees them until then; the last sighting is at most one wait of
    // 100 ms before 300 s, and the scan reads 100 ms after it.
    scripted_disk disk;
    disk.busyUsec = {{kStart, at_sec(300)}};
    yield_run r = scan_yielding(disk, 1000, 1000);
    EXPECT_GE(r.firstReadSec, 300.0);
    EXPECT_LT(r.firstReadSec, 300.1);
    EXPECT_NEAR(r.result.yieldSeconds, r.firstReadSec, 1e-6);
    EXPECT_NE(r.log.find("Yielded to other I/O for 300.0 sec\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Stopped yielding"), std::string::npos) << r.log;
    // Far behind the ceiling's line, it then reads as fast as the disk goes:
    // 1000 MiB at 250 MiB/s.
    EXPECT_NEAR(r.lastReadSec - r.firstReadSec, 4, 0.1);
    EXPECT_EQ(r.result.bytesRead, 1000 * mib);
}

TEST(YieldScan, QuietDiskReadsAheadUpToTheCeilingOnly)
{
    // Four times the planned 1 MiB/s: the last step, at 1000 MiB, after 250 s.
    scripted_disk disk;
    yield_run r = scan_yielding(disk, 1000, 1000);
    EXPECT_EQ(r.result.yieldSeconds, 0);
    EXPECT_NE(r.log.find("Yielded to other I/O for 0.0 sec\n"), std::string::npos) << r.log;
    EXPECT_NEAR(r.lastReadSec, 250, 0.1);
}

TEST(YieldScan, TheDeadlineWinsOverAnEndlesslyBusyDisk)
{
    scripted_disk disk;
    disk.busyUsec = {{kStart, kForever}};
    yield_run r = scan_yielding(disk, 1000, 1000);
    // At the ceiling the whole area takes 250 s: yielding ends with 250 s left.
    EXPECT_EQ(count_of(r.log, "Stopped yielding"), 1u) << r.log;
    EXPECT_NE(r.log.find("At 0 MiBytes: Stopped yielding to other I/O, to end within the allocated time\n"),
              std::string::npos)
        << r.log;
    EXPECT_NEAR(r.result.yieldSeconds, 750, 0.2);
    EXPECT_LT(r.lastReadSec, 1000.0);
    EXPECT_EQ(r.result.bytesRead, 1000 * mib);
}

TEST(YieldScan, WithoutAllottedTimeAMinimumRateKeepsItGoing)
{
    scripted_disk disk;
    disk.busyUsec = {{kStart, kForever}};
    yield_run r = scan_yielding(disk, 100, 0);
    EXPECT_EQ(r.result.bytesRead, 100 * mib);
    // 1 MiB/s, so the last step, at 100 MiB, comes after 100 s, nearly all of them given way.
    EXPECT_NEAR(r.lastReadSec, 100, 0.2);
    EXPECT_GT(r.result.yieldSeconds, 99);
    EXPECT_EQ(r.log.find("Stopped yielding"), std::string::npos) << r.log;
}

TEST(YieldScan, WithoutAdviceItWaitsBetweenRequestsAndTheWaitIsNoPartOfTheRate)
{
    scripted_disk disk;
    disk.adviseResult = -1;
    disk.adviseErrno = ENOSYS;
    // Others start during the fourth read of the first step and go on for
    // half a second, before the minimum rate (1 MiB/s) would override them.
    disk.busyUsec = {{at_sec(0.0035), at_sec(0.5)}};
    yield_run r = scan_yielding(disk, 20, 0);
    ASSERT_GE(disk.readAtUsec.size(), 6u);
    EXPECT_EQ(disk.readAtUsec[3] - kStart, 3000) << "the fourth read waited";
    EXPECT_GE(disk.readAtUsec[4] - kStart, 500000) << "the fifth read did not wait";
    EXPECT_NEAR(r.result.yieldSeconds, (double)(disk.readAtUsec[4] - disk.readAtUsec[3] - 1000) / 1e6, 1e-6);
    // 10 MiB at 1 ms a 256 KiB read: 250 MiB/s in both steps, the wait left out.
    EXPECT_GT(r.result.ratedBytes / r.result.ratedSeconds, 240 * 1048576.0);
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
        disk.capacity = 10 * mib;
        disk.scheduler = r.scheduler;
        scan_config cfg = scripted_config("/dev/sdb", 0, 10 * mib);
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
    m.disks[1].yieldSeconds = 12.5;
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
