// SPDX-License-Identifier: MIT
// Resumable scans: a scan taken up from its state file ends as the scan that
// never stopped would have, through the real scan loop over a scripted disk,
// and the plan of each disk's start from the states an earlier run left.
// The built program killed and restarted is in e2e/resume_e2e_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <unistd.h>

#include "ended_scans.h"
#include "report/mapfile.h"
#include "report/plot_watch.h"
#include "report/state.h"
#include "report/state_watch.h"
#include "run/resume.h"
#include "report/summary.h"
#include "scan/scan.h"
#include "e2e.h"
#include "scripted_disk.h"
#include "sys/clock.h"
#include "sys/units.h"

namespace {

// ---- Through the real scan loop ----

struct scripted_run {
    scan_result result;
    std::vector<map_block> map;
    std::shared_ptr<scan_record> atEnd;   // the record the scan ended with
    std::string summary;
    std::shared_ptr<scan_record> atStep;  // the record as the chosen step left it
    size_t requestsAtStep = 0;            // the disk's read requests by then
};

// Scans disk with a state watcher and a map watcher; keeps the record as it
// stood after step number stopStep (counting from 1). A resumed scan takes
// up from RESUMED.
scripted_run run_scripted(scripted_disk& disk, const scan_config& cfg, const std::string& dir,
                          const scan_record* resumed, int stopStep)
{
    scripted_run out;
    char* logText = nullptr;
    size_t logSize = 0;
    FILE* flog = open_memstream(&logText, &logSize);
    mapfile_watcher maps{.dir = dir, .files = &system_world().files, .commandLine = "test", .flog = flog};
    state_watcher state{.dir = dir, .flog = flog, .clock = &disk, .files = &system_world().files};
    struct keep {
        int steps;
        int stopStep;
        scripted_run* out;
        const scripted_disk* disk;
    } k{0, stopStep, &out, &disk};
    scan_watch keeper;
    keeper.ctx = &k;
    keeper.step = [](void* ctx, const scan_state& s, const step_state&) {
        keep* p = (keep*)ctx;
        if (++p->steps == p->stopStep) {
            p->out->atStep = std::make_shared<scan_record>(*s.rec);
            p->out->requestsAtStep = p->disk->requests.size();
        }
    };
    std::vector<scan_watch> list{mapfile_watch(&maps), state_watch(&state), keeper};
    out.atEnd = std::make_shared<scan_record>();
    if (resumed != nullptr) {
        *out.atEnd = *resumed;
    }
    EXPECT_EQ(scripted_scan(disk, cfg, flog, list, &out.result, out.atEnd.get(),
                            resumed != nullptr ? scan_start::resume : scan_start::fresh),
              scan_end::reported);
    out.map = map_blocks(out.atEnd->map);
    fclose(flog);
    std::string log(logText, logSize);
    free(logText);
    out.summary = log;
    return out;
}

TEST(ResumeScripted, AScanTakenUpFromItsStateEndsAsTheUnbrokenScan)
{
    temp_dir dir;
    scripted_disk disk;
    disk.capacity = 100 * kMiB;
    disk.faults = {{25 * kMiB + 4096, 4096, EIO}, {75 * kMiB, 300000, EIO}};
    disk.slowAt = 55 * kMiB;
    disk.slowUsec = 3000000;
    scan_config cfg = scripted_config("/dev/scripted", 0, 100 * kMiB, 10 * kMiB, 1000);
    scripted_run whole = run_scripted(disk, cfg, dir.path, nullptr, 5);

    // Stopped after step 5: the state of that moment read back from its text.
    scan_record saved;
    std::string why;
    saved.phase = scan_phase::stopped;
    ASSERT_TRUE(state_parse(state_text(*whole.atStep), &saved, &why)) << why;
    EXPECT_EQ(saved.position, 50u);

    scripted_disk again;
    again.capacity = disk.capacity;
    again.faults = disk.faults;
    again.slowAt = disk.slowAt;
    again.slowUsec = disk.slowUsec;
    again.clockUsec = disk.clockUsec + 5000000;  // a later run: both clocks moved on
    scripted_run rest = run_scripted(again, cfg, dir.path, &saved, 0);

    // The later run read only the second half, and ends with the counts, the
    // fault lines and the map of the scan that never stopped.
    std::vector<int> secondHalf(disk.requests.begin() + (long)whole.requestsAtStep, disk.requests.end());
    EXPECT_EQ(again.requests, secondHalf);
    EXPECT_EQ(rest.result.countUnreadable, whole.result.countUnreadable);
    EXPECT_EQ(rest.result.countSlow, whole.result.countSlow);
    EXPECT_EQ(rest.result.countGiveUps, whole.result.countGiveUps);
    EXPECT_EQ(rest.result.bytesRead, whole.result.bytesRead);
    // Taken up after the deadline, it ends late and says so.
    EXPECT_EQ(rest.result.faultLines,
              whole.result.faultLines + "At 100 MiBytes: Ended " +
                  std::to_string(rest.result.timeEnd - whole.result.timeBegin - cfg.allottedTime) +
                  " sec after its deadline, allocated 1000 sec\n");
    EXPECT_EQ(rest.result.timeBegin, whole.result.timeBegin);
    EXPECT_EQ(rest.map, whole.map);
    EXPECT_NE(rest.summary.find("Resuming scan of '/dev/scripted' at 50 MiBytes, begun " +
                                ctime_text(whole.result.timeBegin) + ", due " +
                                ctime_text(whole.result.timeBegin + cfg.allottedTime) + ", past: unpaced\n"),
              std::string::npos)
        << rest.summary;
    // The summary line covers the whole area.
    EXPECT_EQ(summary_text(cfg, rest.result).substr(0, 40), summary_text(cfg, whole.result).substr(0, 40));

    // The state file now says the scan finished, with the picture and the
    // read times of the scan that never stopped.
    std::string text = read_file(dir / state_name("/dev/scripted"));
    EXPECT_NE(text.find("\nphase finished\n"), std::string::npos);
    scan_record ended;
    ASSERT_TRUE(state_parse(text, &ended, &why)) << why;
    EXPECT_EQ(state_text(ended), state_text(*rest.atEnd));
    // The same picture but for the last bits of times taken from another clock's origin.
    const plot_data& a = *rest.atEnd->plot;
    const plot_data& b = *whole.atEnd->plot;
    EXPECT_EQ(a.nmarks, b.nmarks);
    EXPECT_EQ(0, memcmp(a.marks, b.marks, sizeof a.marks));
    for (int i = 0; i < kPlotBins; i++) {
        EXPECT_EQ(a.bins[i].bytes, b.bins[i].bytes) << i;
        EXPECT_EQ(a.bins[i].steps, b.bins[i].steps) << i;
        EXPECT_EQ(a.bins[i].flags, b.bins[i].flags) << i;
        EXPECT_NEAR(a.bins[i].seconds, b.bins[i].seconds, 1e-9) << i;
    }
    EXPECT_EQ(0, memcmp(ended.reads.counts, whole.atEnd->reads.counts, sizeof ended.reads.counts));
    EXPECT_EQ(ended.plot->nmarks, whole.atEnd->plot->nmarks);
    EXPECT_EQ(std::accumulate(std::begin(whole.atEnd->reads.counts), std::end(whole.atEnd->reads.counts), uint64_t{0}),
              disk.requests.size());

    // Taken up without a scrub time, the scan has no deadline to tell.
    scan_config unpaced = cfg;
    unpaced.allottedTime = 0;
    scripted_disk third;
    third.capacity = disk.capacity;
    third.clockUsec = again.clockUsec;
    scripted_run fast = run_scripted(third, unpaced, dir.path, &saved, 0);
    EXPECT_NE(fast.summary.find("Resuming scan of '/dev/scripted' at 50 MiBytes, begun " +
                                ctime_text(whole.result.timeBegin) + ", unpaced\n"),
              std::string::npos)
        << fast.summary;
}

// Taken up on a box whose wall clock is now a year behind (no real-time
// clock, booted at an old date): the log says so and the scan goes on from
// the time it had run, instead of waiting a year for its schedule. A clock
// that moved on keeps the schedule of the calendar.
TEST(ResumeScripted, AWallClockBehindTheLastSaveStallsNothing)
{
    temp_dir dir;
    scripted_disk disk;
    disk.capacity = 100 * kMiB;
    scan_config cfg = scripted_config("/dev/scripted", 0, 100 * kMiB, 10 * kMiB, 1000);
    scripted_run whole = run_scripted(disk, cfg, dir.path, nullptr, 5);
    scan_record saved;
    std::string why;
    ASSERT_TRUE(state_parse(state_text(*whole.atStep), &saved, &why)) << why;
    ASSERT_GT(saved.written, saved.result.timeBegin);
    const double ranBefore = (double)(saved.written - saved.result.timeBegin);

    scripted_disk again;
    again.capacity = disk.capacity;
    again.calendarBase = disk.calendarBase - 365 * 86400;
    scripted_run rest = run_scripted(again, cfg, dir.path, &saved, 0);
    EXPECT_NE(rest.summary.find("The wall clock, at " + ctime_text(again.calendarBase + 1) +  // the clock at its start
                                ", is before the last save of the scan of '/dev/scripted', at " + ctime_text(saved.written) +
                                ": it goes on from the " + std::to_string((long long)ranBefore) + " sec it had run\n"),
              std::string::npos)
        << rest.summary;
    // The rest of the allotted time, not a year.
    double took = (double)(again.clockUsec - 1000000) / 1e6;
    EXPECT_LT(took, 1000 - ranBefore + 20) << rest.summary;
    EXPECT_GT(took, 1000 - ranBefore - 120) << rest.summary;
}

// A failing disk with more faults than the e-mail keeps lines for, stopped
// after the bound and taken up: the count of lines left out is the unbroken
// scan's, not lost with the stop nor counted twice.
TEST(ResumeScripted, MoreFaultsThanLinesKeptAreCountedAcrossAStop)
{
    temp_dir dir;
    scripted_disk disk;
    disk.capacity = 1300 * kMiB;
    disk.keepRequests = false;
    disk.periodEvery = kMiB;  // one unreadable sector in every 1 MiB step
    disk.everyPeriod = {512 * 1024, 4096, EIO};
    scan_config cfg = scripted_config("/dev/scripted", 0, 1300 * kMiB, kMiB, 0);
    scripted_run whole = run_scripted(disk, cfg, dir.path, nullptr, 1200);
    ASSERT_EQ(whole.result.countUnreadable, 1300);
    ASSERT_EQ(whole.result.faultLinesMore, 300);

    scan_record saved;
    std::string why;
    ASSERT_TRUE(state_parse(state_text(*whole.atStep), &saved, &why)) << why;
    EXPECT_EQ(saved.result.faultLinesMore, 200);
    scripted_disk again;
    again.capacity = disk.capacity;
    again.keepRequests = false;
    again.periodEvery = disk.periodEvery;
    again.everyPeriod = disk.everyPeriod;
    again.clockUsec = disk.clockUsec + 5000000;
    scripted_run rest = run_scripted(again, cfg, dir.path, &saved, 0);
    EXPECT_EQ(rest.result.countUnreadable, 1300);
    EXPECT_EQ(rest.result.faultLinesKept, kMaxFaultLines);
    EXPECT_EQ(rest.result.faultLinesMore, 300);
    EXPECT_EQ(rest.result.faultLines, whole.result.faultLines);
}

// ---- Planning each disk's start ----

// A state of a scan of the 40 MiB file at path, in phase, found in an earlier run.
scan_record state_of_file(const std::string& path, scan_phase phase, disk_port& io = system_world().disk)
{
    scan_record s;
    s.phase = phase;
    s.written = 1765800500;
    int fd = io.open(path.c_str());
    EXPECT_GE(fd, 0) << path;
    EXPECT_TRUE(io.identity(fd, &s.identity)) << path;
    io.close(fd);
    s.diskname = path;
    s.areaEnd = 40 * kMiB;
    s.stepBytes = 10 * kMiB;
    s.allottedTime = 600;
    s.result.timeBegin = 1765800000;
    s.deadline = s.result.timeBegin + s.allottedTime;
    bool ended = phase == scan_phase::finished || phase == scan_phase::gave_up;
    s.result.timeEnd = ended ? 1765800400 : 0;
    s.plannedRate = (double)s.areaEnd / (double)s.allottedTime;
    s.position = ended ? 40 : 20;
    s.returnedUpTo = s.position * kMiB;
    s.result.bytesRead = s.returnedUpTo;
    s.result.countSlow = 2;
    s.result.countGiveUps = phase == scan_phase::gave_up;
    map_begin(&s.map, 0, s.areaEnd, s.areaEnd);
    plot_begin(&s.plot.make(), 0, s.areaEnd, s.plannedRate);
    return s;
}

// Whatever becomes of the state, the plan keeps the disk's last ended scan:
// a new scan after an ended one has that one before it, a scan taken up
// keeps the one it had, and a state kept aside as bad tells nothing.
TEST(ResumePlan, EachDiskKeepsItsLastEndedScan)
{
    const ended_scan older = ended(1763000000, 1763600000, 40 * kMiB, 0, 1, 0, false);
    const ended_scan own = ended(1765800000, 1765800400, 40 * kMiB, 2, 0, 0, false);
    struct row {
        const char* what;
        std::function<void(const std::string& dir, const std::string& disk)> leave;
        bool resumeOnly;
        disk_start_kind kind;
        std::optional<ended_scan> lastEnded;
        bool keptAside = false;  // as NAME.state.bad
    };
    auto saved = [](scan_phase phase, std::optional<ended_scan> previous) {
        return [phase, previous](const std::string& dir, const std::string& disk) {
            scan_record s = state_of_file(disk, phase);
            s.previous = previous;
            ASSERT_TRUE(state_write(system_world().files, dir, s, stderr));
        };
    };
    const row rows[] = {
        {"no state", [](const std::string&, const std::string&) {}, false, disk_start_kind::fresh, std::nullopt},
        {"a finished scan", saved(scan_phase::finished, older), false, disk_start_kind::fresh, own},
        {"a scan that gave up", saved(scan_phase::gave_up, std::nullopt), false, disk_start_kind::fresh,
         ended(own.result.timeBegin, own.result.timeEnd, 40 * kMiB, 2, 0, 1, true)},
        {"a stopped scan after an ended one", saved(scan_phase::stopped, older), false, disk_start_kind::resume, older},
        {"a stopped first scan", saved(scan_phase::stopped, std::nullopt), false, disk_start_kind::resume, std::nullopt},
        // The boot-time run leaves the disk alone, but still knows its last scan.
        {"a finished scan, --resume-only", saved(scan_phase::finished, older), true, disk_start_kind::skip, own},
        {"a bad state", [older](const std::string& dir, const std::string& disk) {
             scan_record s = state_of_file(disk, scan_phase::finished);
             s.previous = older;
             std::string text = state_text(s);
             write_file(dir + "/" + state_name(disk), text.substr(0, text.size() - 4));
         }, false, disk_start_kind::fresh, std::nullopt, true},
        // Kept aside, and the disk left alone: the log says no "scanning anew".
        {"a bad state, --resume-only", [](const std::string& dir, const std::string& disk) {
             write_file(dir + "/" + state_name(disk), "vorsk-state 1\n");
         }, true, disk_start_kind::skip, std::nullopt, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        std::string disk = dir / "disk.img";
        make_sparse(disk, 40 * kMiB);
        r.leave(dir.path, disk);
        scan_config cfg = scripted_config(disk.c_str(), 0, 40 * kMiB, 10 * kMiB, 600);
        char* text = nullptr;
        size_t size = 0;
        FILE* log = open_memstream(&text, &size);
        std::vector<disk_start> starts = plan_disk_starts(system_world().files, {cfg}, dir.path, r.resumeOnly, log);
        fclose(log);
        std::string logged(text, size);
        free(text);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].kind, r.kind);
        EXPECT_EQ(starts[0].lastEnded, r.lastEnded);
        EXPECT_EQ(file_exists(dir / (state_name(disk) + ".bad")), r.keptAside);
        EXPECT_EQ(logged.find("scanning anew") != std::string::npos, r.keptAside && !r.resumeOnly) << logged;
    }
}

// The disk the scan has open is asked through the seam: the same disk goes
// on, a replaced one (or one that changed size) starts anew and the state is
// kept aside.
TEST(ResumePlan, OnlyTheSameDiskGoesOn)
{
    struct row {
        const char* what;
        std::string serial;
        uint64_t capacity;
        disk_start_kind kind;
        bool keptAside;
    } rows[] = {
        {"the same disk", "serial:A", 40 * kMiB, disk_start_kind::resume, false},
        {"another disk behind the name", "serial:B", 40 * kMiB, disk_start_kind::fresh, true},
        {"the disk grew", "serial:A", 50 * kMiB, disk_start_kind::fresh, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        scripted_disk before;
        before.capacity = 40 * kMiB;
        before.serial = "serial:A";
        scan_config cfg = scripted_config("/dev/sdz", 0, 40 * kMiB, 10 * kMiB, 600);
        scan_record s = state_of_file("/dev/sdz", scan_phase::stopped, before);
        ASSERT_TRUE(state_write(system_world().files, dir.path, s, stderr));

        scripted_disk now;
        now.capacity = r.capacity;
        now.serial = r.serial;
        FILE* quiet = fopen("/dev/null", "w");
        std::vector<disk_start> starts = plan_disk_starts(system_world().files, {cfg}, dir.path, false, quiet);
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(starts[0].kind, disk_start_kind::resume);
        disk_identity identity;
        now.identity(now.open("/dev/sdz"), &identity);
        bool goesOn = state_on_its_disk(system_world().files, dir.path, &starts[0].record, identity, quiet);
        fclose(quiet);
        EXPECT_EQ(goesOn ? disk_start_kind::resume : disk_start_kind::fresh, r.kind);
        EXPECT_EQ(file_exists(dir / (state_name("/dev/sdz") + ".bad")), r.keptAside);
    }
}

} // namespace
