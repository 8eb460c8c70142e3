// SPDX-License-Identifier: MIT
// The built program giving way on a real block device: a loop device over
// faultyfs's model disk, with a background reader on the same device; the
// idle-class line under --ionice; the metrics sample of the time given way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e.h"
#include "faulty.h"
#include "scan/yield.h"
#include "skip.h"
#include "sys/units.h"

namespace {


std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// The seconds of the log's "Yielded to other I/O for N sec" line; -1 without one.
double yielded_seconds(const std::string& log)
{
    const std::string key = "Yielded to other I/O for ";
    size_t at = log.find(key);
    return at == std::string::npos ? -1 : std::atof(log.c_str() + at + key.size());
}

TEST(YieldEndToEnd, ABackgroundReaderMakesItWaitAndItCatchesUpAfter)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    faulty_disk disk;
    // One head, 4 ms seeks, 200 MB/s: the reader and the scan slow each other down.
    VORSK_START_FAULTY(disk, 512 * kMiB, {"model=4,200"});
    const temp_dir& tmp = disk.dir;
    loop_device loop;
    ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
    // The same 200 MiB read at full speed on the quiet disk, program start
    // included: what catching up can cost at most on this machine now. The
    // scan leaves the page cache as it found it.
    run_result full = run_vorsk({"-o", tmp / "full.log", loop.dev, "200"}, limited(60));
    ASSERT_EQ(full.status, 0) << full.err;

    // Small direct reads over and over in the disk's second half, one at a time.
    background_run reader;
    ASSERT_TRUE(reader.start({"sh", "-c",
                              "while :; do dd if=" + loop.dev +
                                  " of=/dev/null bs=4096 iflag=direct skip=65536 count=20000 2>/dev/null; done"},
                             tmp / "reader.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // 200 MiB in 10 s: 20 MiB/s planned, 80 MiB/s while the disk is quiet.
    background_run scan;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(scan.start(vorsk_command({"--yield", "--scrub-time", "10", "-o", tmp / "scan.log", loop.dev, "200"}),
                           tmp / "scan.out"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string during = read_file(tmp / "scan.log");
    reader.stop();
    EXPECT_EQ(scan.wait(30), 0) << read_file(tmp / "scan.out");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::string log = read_file(tmp / "scan.log");
    EXPECT_GE(yielded_seconds(log), 3.0) << log;
    EXPECT_EQ(log.find("Stopped yielding"), std::string::npos) << log;
    EXPECT_NE(log.find("0 slow reads, 0 unreadable areas, 0 aborted"), std::string::npos) << log;
    EXPECT_EQ(during.find("Disk '"), std::string::npos) << "ended while the reader was still there:\n" << during;
    // Caught up: it ends within its plan and a read of the whole at full
    // speed; without the catch-up it would end the time it gave way (3 s
    // and more) past its plan.
    EXPECT_LE(elapsed, 10 + full.seconds) << log << "a full-speed read took " << full.seconds << " s";
}

class LoopDisk : public ::testing::Test {
protected:
    temp_dir tmp;
    loop_device loop;
    void SetUp() override
    {
        std::string why;
        if (!loop_available(&why)) {
            VORSK_SKIP_OR_FAIL(why);
        }
        make_sparse(tmp / "image", 64 * kMiB);
        ASSERT_TRUE(loop.attach(tmp / "image", true, &why)) << why;
    }
};

TEST_F(LoopDisk, TheIdleClassLineOnlyUnderIonice)
{
    std::string sched = read_file("/sys/block/" + base_name(loop.dev) + "/queue/scheduler");
    if (scheduler_honours_idle(sched.c_str())) {
        GTEST_SKIP() << "this kernel gives loop devices an idle-class scheduler: " << sched;
    }
    const std::string line = "The I/O scheduler of '" + loop.dev + "' is " + chosen_scheduler(sched.c_str()) +
                             ", which ignores the idle I/O class of --ionice: --yield or the bfq scheduler makes "
                             "the scan give way to other I/O\n";
    run_result r = run_vorsk({"--ionice", loop.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, line), 1u) << r.out;
    r = run_vorsk({loop.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("idle I/O class"), std::string::npos) << r.out;
}

TEST_F(LoopDisk, TheMetricsTellTheTimeGivenWayOnlyWithYield)
{
    run_result r = run_vorsk({"--yield", "--metrics", tmp / "y.prom", loop.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string prom = read_file(tmp / "y.prom");
    EXPECT_NE(prom.find("# TYPE vorsk_scan_yield_seconds_total counter\n"
                        "vorsk_scan_yield_seconds_total{device=\"" + loop.dev + "\"} "),
              std::string::npos)
        << prom;
    EXPECT_NE(r.out.find("Yielded to other I/O for "), std::string::npos) << r.out;

    r = run_vorsk({"--metrics", tmp / "n.prom", loop.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "n.prom").find("yield"), std::string::npos);
    EXPECT_EQ(r.out.find("ield"), std::string::npos) << r.out;
}

} // namespace
