// SPDX-License-Identifier: MIT
// A failing disk that fails in every step without ever giving up: a hundred
// thousand unreadable areas through the real scan loop. Memory stays small,
// the e-mail stays readable, and the summary file and the map keep them all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e.h"
#include "report/email.h"
#include "report/mapfile.h"
#include "report/outbox.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

// Kilobytes of resident memory at its peak since the last reset, or now.
long status_kb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(strlen(field)));
        }
    }
    return -1;
}

bool reset_peak()
{
    // Writing 5 to clear_refs resets the peak resident size (Linux 4.0 on).
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

// The scan of a disk of AREAS MiB that fails in every step, with the map
// watcher, its summary file in DIR; the result and the e-mail body.
struct failing_scan {
    scan_result r;
    std::string body;
};

failing_scan scan_failing(uint64_t areas, const temp_dir& d)
{
    scripted_disk disk;
    disk.capacity = areas * kMiB;
    disk.readUsec = 10;
    disk.keepRequests = false;
    // In every 1 MiB step the first request returns, the second fails: the
    // run of errors is reset each time, so the scan never gives up.
    disk.periodEvery = kMiB;
    disk.everyPeriod = {256 * 1024, 1, EIO};

    FILE* log = fopen("/dev/null", "w");
    FILE* summary = fopen((d / "scan.sum").c_str(), "w");
    mapfile_watcher map{.dir = d.path, .files = &system_world().files,
                        .commandLine = "vorsk --mapfile-dir " + d.path + " disk", .flog = log};
    outbox lines{.summary = summary};
    scan_watch watches[] = {mapfile_watch(&map), outbox_watch(&lines)};
    scan_config cfg = scripted_config("disk", 0, disk.capacity, kMiB);
    failing_scan out;
    progress_line progress;
    world_seams world = world_of(disk);
    scan_env env;
    env.world = &world;
    env.log = log;
    env.linesOwed = true;
    env.progress = &progress;
    env.watchers = watches;
    scan_record rec;
    EXPECT_EQ(scan_disk(env, cfg, disk.open(cfg.diskname.c_str()), &rec, scan_start::fresh), scan_end::reported);
    notify_end(watches, cfg, rec, true);
    out.r = rec.result;
    out.body = email_body(cfg, out.r, "host", "in the summary file 'scan.sum'");
    fclose(log);
    fclose(summary);
    return out;
}

TEST(Scale, AHundredThousandUnreadableAreas)
{
    constexpr uint64_t kAreas = 100000;
    {
        // Once small first, so that what is measured below is the data, not
        // the code (or an emulator's translation of it) met for the first time.
        temp_dir warm;
        scan_failing(1000, warm);
    }
    temp_dir d;
    long before = status_kb("VmRSS:");
    bool peakReset = reset_peak();
    failing_scan s = scan_failing(kAreas, d);
    long peak = status_kb("VmHWM:");
    const scan_result& r = s.r;
    const std::string& body = s.body;

    EXPECT_EQ(r.countUnreadable, (int)kAreas);
    EXPECT_EQ(r.countGiveUps, 0);
#if defined(__SANITIZE_ADDRESS__)
    (void)before, (void)peak, (void)peakReset;  // the sanitizer's own bookkeeping dwarfs what is measured
#else
    if (peakReset) {
        EXPECT_LT(peak - before, 4096) << "kB of resident memory added at the peak";
        printf("peak resident memory added: %ld kB\n", peak - before);
    }
#endif
    EXPECT_LT(body.size(), 1024u * 1024u);
    EXPECT_EQ(count_of(body, ": I/O error "), (size_t)kMaxFaultLines);
    EXPECT_NE(body.find("... and 99000 more, not shown here: every one is in the log, in the summary file 'scan.sum'.\n"),
              std::string::npos);
    printf("e-mail body: %zu bytes\n", body.size());

    EXPECT_EQ(count_of(read_file(d / "scan.sum"), ": I/O error "), kAreas);
    std::string mapText = read_file(d / "disk.map");
    EXPECT_EQ(count_of(mapText, "  *\n"), kAreas);
    EXPECT_EQ(count_of(mapText, "  +\n"), kAreas);
    printf("map: %zu bytes\n", mapText.size());
}

} // namespace
