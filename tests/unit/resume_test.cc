// Resumable scans: a scan taken up from its state file ends as the scan that
// never stopped would have, through the real scan loop over a scripted disk;
// then the built program killed and restarted over disks that fail on
// demand, stopped by SIGTERM in a paced scan and taken up towards its
// deadline, and `vorsk --status` over the states real runs left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "report/mapfile.h"
#include "report/plot_watch.h"
#include "report/state.h"
#include "report/state_watch.h"
#include "run/resume.h"
#include "report/summary.h"
#include "scan/scan.h"
#include "e2e.h"
#include "faulty.h"
#include "scripted_disk.h"
#include "skip.h"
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
    mapfile_watcher maps{.dir = dir, .commandLine = "test", .flog = flog};
    state_watcher state{.dir = dir, .flog = flog, .world = &disk};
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
    disk.capacity = 100 * mib;
    disk.faults = {{25 * mib + 4096, 4096, EIO}, {75 * mib, 300000, EIO}};
    disk.slowAt = 55 * mib;
    disk.slowUsec = 3000000;
    scan_config cfg = scripted_config("/dev/scripted", 0, 100 * mib, 10 * mib, 1000);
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
    EXPECT_EQ(rest.result.countAborted, whole.result.countAborted);
    EXPECT_EQ(rest.result.bytesRead, whole.result.bytesRead);
    EXPECT_EQ(rest.result.faultLines, whole.result.faultLines);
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

// ---- Planning each disk's start ----

// A state of a scan of the 40 MiB file at path, in phase, found in an earlier run.
scan_record state_of_file(const std::string& path, scan_phase phase, disk_io& io = system_disk_io())
{
    scan_record s;
    s.phase = phase;
    int fd = io.open(path.c_str());
    EXPECT_GE(fd, 0) << path;
    EXPECT_TRUE(io.identity(fd, &s.identity)) << path;
    io.close(fd);
    s.diskname = path;
    s.areaEnd = 40 * mib;
    s.stepBytes = 10 * mib;
    s.allottedTime = 600;
    s.result.timeBegin = 1765800000;
    s.deadline = s.result.timeBegin + s.allottedTime;
    s.result.timeEnd = 1765800400;
    s.position = phase == scan_phase::finished || phase == scan_phase::gave_up ? 40 : 20;
    s.returnedUpTo = s.position * mib;
    s.result.bytesRead = s.returnedUpTo;
    s.result.countSlow = 2;
    s.result.countAborted = phase == scan_phase::gave_up;
    map_begin(&s.map, 0, s.areaEnd, s.areaEnd);
    plot_begin(&s.plot.make(), 0, s.areaEnd, 0);
    return s;
}

// Whatever becomes of the state, the plan keeps the disk's last ended scan:
// a new scan after an ended one has that one before it, a scan taken up
// keeps the one it had, and a state kept aside as bad tells nothing.
TEST(ResumePlan, EachDiskKeepsItsLastEndedScan)
{
    const ended_scan older{1763000000, 1763600000, 40 * mib, 0, 1, 0, false};
    const ended_scan own{1765800000, 1765800400, 40 * mib, 2, 0, 0, false};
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
            ASSERT_TRUE(state_write(dir, s, stderr));
        };
    };
    const row rows[] = {
        {"no state", [](const std::string&, const std::string&) {}, false, disk_start_kind::fresh, std::nullopt},
        {"a finished scan", saved(scan_phase::finished, older), false, disk_start_kind::fresh, own},
        {"a scan that gave up", saved(scan_phase::gave_up, std::nullopt), false, disk_start_kind::fresh,
         ended_scan{own.timeBegin, own.timeEnd, 40 * mib, 2, 0, 1, true}},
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
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        std::string disk = dir / "disk.img";
        make_sparse(disk, 40 * mib);
        r.leave(dir.path, disk);
        scan_config cfg = scripted_config(disk.c_str(), 0, 40 * mib, 10 * mib, 600);
        FILE* quiet = fopen("/dev/null", "w");
        std::vector<disk_start> starts = plan_disk_starts({cfg}, dir.path, r.resumeOnly, quiet);
        fclose(quiet);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].kind, r.kind);
        EXPECT_EQ(starts[0].lastEnded, r.lastEnded);
        EXPECT_EQ(file_exists(dir / (state_name(disk) + ".bad")), r.keptAside);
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
        {"the same disk", "serial:A", 40 * mib, disk_start_kind::resume, false},
        {"another disk behind the name", "serial:B", 40 * mib, disk_start_kind::fresh, true},
        {"the disk grew", "serial:A", 50 * mib, disk_start_kind::fresh, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        scripted_disk before;
        before.capacity = 40 * mib;
        before.serial = "serial:A";
        scan_config cfg = scripted_config("/dev/sdz", 0, 40 * mib, 10 * mib, 600);
        scan_record s = state_of_file("/dev/sdz", scan_phase::stopped, before);
        ASSERT_TRUE(state_write(dir.path, s, stderr));

        scripted_disk now;
        now.capacity = r.capacity;
        now.serial = r.serial;
        FILE* quiet = fopen("/dev/null", "w");
        std::vector<disk_start> starts = plan_disk_starts({cfg}, dir.path, false, quiet);
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(starts[0].kind, disk_start_kind::resume);
        disk_identity identity;
        now.identity(now.open("/dev/sdz"), &identity);
        bool goesOn = state_on_its_disk(dir.path, &starts[0].record, identity, quiet);
        fclose(quiet);
        EXPECT_EQ(goesOn ? disk_start_kind::resume : disk_start_kind::fresh, r.kind);
        EXPECT_EQ(file_exists(dir / (state_name("/dev/sdz") + ".bad")), r.keptAside);
    }
}

// ---- The built program ----

struct trace_read {
    uint64_t offset;
    uint64_t size;
    long result;
};

std::vector<trace_read> read_trace(const std::string& path);

// Waits until no trace has grown for half a second (ten seconds at most).
template <typename Traces>
void settle_traces(const Traces& traces)
{
    std::string before;
    for (int i = 0; i < 100; i++) {
        std::string now;
        for (const std::string& t : traces) {
            now += std::to_string(file_exists(t) ? read_file(t).size() : 0) + " ";
        }
        if (i > 0 && now == before) {
            return;
        }
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

std::vector<trace_read> read_trace(const std::string& path)
{
    std::vector<trace_read> reads;
    std::istringstream in(read_file(path));
    trace_read r;
    while (in >> r.offset >> r.size >> r.result) {
        reads.push_back(r);
    }
    return reads;
}

// The value of KEY in a state file's text, or "".
std::string state_value(const std::string& text, const std::string& key)
{
    size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

TEST(ResumeE2E, KilledThreeTimesEveryByteIsReadAndEachFaultCountedOnce)
{
    temp_dir dir;
    const int kDisks = 2;
    faulty_disk disks[kDisks];
    std::string traces[kDisks];
    std::string names[kDisks];
    for (int i = 0; i < kDisks; i++) {
        traces[i] = dir / ("trace" + std::to_string(i));
        setenv("FAULTYFS_TRACE", traces[i].c_str(), 1);
        VORSK_START_FAULTY(disks[i], 40 * mib, {"eio@8M+4K", "eio@30M+4K", "delay=1500@20M+4K"});
        names[i] = disks[i].file();
    }
    unsetenv("FAULTYFS_TRACE");
    std::string state = dir / "state";
    mkdir(state.c_str(), 0755);
    std::vector<std::string> args{"--state-dir", state, "--scrub-time", "16", "--summary", dir / "sum.txt",
                                  "--xml", dir / "out.xml", "-a", dir / "log.txt", names[0], names[1]};

    std::mt19937 random(std::random_device{}());
    struct resume_point {
        int disk;
        uint64_t saved;  // the state's position when the run was killed
        size_t reads;    // the disk's reads up to then
    };
    std::vector<resume_point> resumes;
    size_t finishedAt[kDisks] = {SIZE_MAX, SIZE_MAX};
    for (int kill = 0; kill < 3; kill++) {
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command(args), dir / "out.txt"));
        double after = 1.0 + std::uniform_real_distribution<double>(0, 4.0)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(after * 1000)));
        ASSERT_TRUE(run.running()) << read_file(dir / "log.txt");
        ::kill(-run.pid, SIGKILL);
        run.wait(5);
        // Reads the killed run had in flight (its read-ahead among them) can
        // still reach the disk after it died: count once the traces are still.
        settle_traces(traces);
        // What each disk's state says now: the next run must go on from there.
        for (int i = 0; i < kDisks; i++) {
            std::string text = read_file(state + "/" + state_name(names[i]));
            size_t n = read_trace(traces[i]).size();
            std::string phase = state_value(text, "phase");
            if (phase == "scanning") {
                resumes.push_back({i, std::stoull(state_value(text, "position-mib")) * mib, n});
            } else if (phase == "finished") {
                finishedAt[i] = n;
            }
        }
    }
    run_result last = run_vorsk(args, limited(120));
    ASSERT_EQ(last.status, 0) << read_file(dir / "log.txt");

    std::string log = read_file(dir / "log.txt");
    std::string summary = read_file(dir / "sum.txt");
    EXPECT_FALSE(resumes.empty()) << "no kill found a scan to take up";
    for (const resume_point& p : resumes) {
        // The first read after the kill is at the saved position: what is read
        // twice is what the killed run read since it last wrote its state.
        std::vector<trace_read> reads = read_trace(traces[p.disk]);
        ASSERT_GT(reads.size(), p.reads);
        EXPECT_EQ(reads[p.reads].offset, p.saved) << names[p.disk];
    }
    for (int i = 0; i < kDisks; i++) {
        std::vector<trace_read> reads = read_trace(traces[i]);
        if (finishedAt[i] != SIZE_MAX) {
            EXPECT_EQ(reads.size(), finishedAt[i]) << names[i] << " was read again after its scan ended";
        }
        // Every byte of the area was asked for, but the rest of a step after a
        // failed read, which the scan steps over by design.
        std::vector<trace_read> sorted = reads;
        std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
        uint64_t covered = 0;
        bool lastFailed = false;
        for (const trace_read& r : sorted) {
            bool stepStart = r.offset % (10 * mib) == 0;
            EXPECT_TRUE(r.offset <= covered || (lastFailed && stepStart)) << names[i] << " gap before " << r.offset;
            covered = std::max(covered, r.offset + r.size);
            lastFailed = r.result < 0;
        }
        EXPECT_GE(covered, 40 * mib) << names[i];
        // One summary line for the disk, over the whole area, each fault once.
        std::string disk = "Disk '" + names[i] + "' size 0.0 GiBytes, 1 slow reads, 2 unreadable areas, 0 aborted";
        EXPECT_EQ(count_of(summary, "Disk '" + names[i] + "'"), 1) << summary;
        EXPECT_EQ(count_of(summary, disk), 1) << summary << log;
    }
    std::string xml = read_file(dir / "out.xml");
    for (int i = 0; i < kDisks; i++) {
        EXPECT_NE(xml.find(names[i]), std::string::npos) << xml;
    }
    EXPECT_EQ(count_of(xml, "<disk>"), kDisks) << xml;
    EXPECT_EQ(count_of(xml, "<countUnreadable>2</countUnreadable>"), kDisks) << xml;
    EXPECT_EQ(count_of(xml, "<countSlow>1</countSlow>"), kDisks) << xml;
}

TEST(ResumeE2E, AStoppedPacedScanKeepsItsDeadline)
{
    temp_dir dir;
    std::string image = dir / "paced.img";
    make_sparse(image, 40 * mib);
    std::string state = dir / "state";
    mkdir(state.c_str(), 0755);
    std::vector<std::string> args{"--state-dir", state, "--scrub-time", "8", "-a", dir / "log.txt", image};
    background_run run;
    ASSERT_TRUE(run.start(vorsk_command(args), dir / "out.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(run.running());
    double signalled = usec_seconds(mono_usec());
    ::kill(run.pid, SIGTERM);
    int status = run.wait(5);
    double stoppedIn = usec_seconds(mono_usec()) - signalled;
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_LE(stoppedIn, 1.0);
    std::string text = read_file(state + "/" + state_name(image));
    EXPECT_EQ(state_value(text, "phase"), "stopped");
    EXPECT_NE(read_file(dir / "log.txt").find("Stopped by signal 15 at "), std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    run_result rest = run_vorsk(args, limited(60));
    ASSERT_EQ(rest.status, 0) << read_file(dir / "log.txt");
    time_t ended = time(nullptr);
    text = read_file(state + "/" + state_name(image));
    EXPECT_EQ(state_value(text, "phase"), "finished");
    time_t deadline = (time_t)std::stoll(state_value(text, "deadline"));
    // One step is 2 s of the schedule; the last one may end that much after the deadline.
    EXPECT_LE(std::llabs((long long)(ended - deadline)), 2 + 1 + 1) << read_file(dir / "log.txt");
    EXPECT_NE(read_file(dir / "log.txt").find("Resuming scan of '" + image + "' at "), std::string::npos);
}

TEST(ResumeE2E, StatusTellsScanningStoppedFinishedAndGaveUp)
{
    faulty_disk failing;
    VORSK_START_FAULTY(failing, 20 * mib, {"err=61@4M+4K"});
    const temp_dir& dir = failing.dir;
    std::string state = dir / "state";
    mkdir(state.c_str(), 0755);
    std::string done = dir / "done.img", stopped = dir / "stopped.img", killed = dir / "killed.img";
    for (const std::string& f : {done, stopped, killed}) {
        make_sparse(f, 20 * mib);
    }

    ASSERT_EQ(run_vorsk({"--state-dir", state, done}, limited(60)).status, 0);
    EXPECT_EQ(run_vorsk({"--state-dir", state, failing.file()}, limited(60)).status, 0);
    for (auto [file, sig] : {std::pair{stopped, SIGTERM}, std::pair{killed, SIGKILL}}) {
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command({"--state-dir", state, "--scrub-time", "20", file}), dir / "out.txt"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(run.pid, sig);
        run.wait(5);
    }
    run_result text = run_vorsk({"--status", state}, limited(20));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(done + ": finished, 100.0% done"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(stopped + ": stopped, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(killed + ": scanning, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(failing.file() + ": gave up, "), std::string::npos) << text.out;

    run_result json = run_vorsk({"--status", state, "--json"}, limited(20));
    ASSERT_EQ(json.status, 0);
    std::string script = dir / "check.py";
    write_file(script,
               "import json, sys\n"
               "d = json.load(sys.stdin)\n"
               "print(' '.join(sorted(x['state'] for x in d['disks'])))\n");
    run_options o = limited(20);
    o.stdinText = json.out;
    run_result parsed = run_program({"python3", script}, o);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "finished gave_up scanning stopped\n") << json.out;

    EXPECT_EQ(run_vorsk({"--status", dir / "missing"}, limited(20)).status, 1);
    run_result alone = run_vorsk({"--resume-only", done}, limited(20));
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Option '--resume-only' needs --state-dir\n");
}

} // namespace
