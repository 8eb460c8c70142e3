// SPDX-License-Identifier: MIT
// Resumable scans through the built program: killed and restarted over disks
// that fail on demand, stopped by SIGTERM in a paced scan and taken up
// towards its deadline, and `vorsk --status` over the states real runs left.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/state.h"
#include "sys/clock.h"
#include "sys/units.h"

namespace {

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
        VORSK_START_FAULTY(disks[i], 40 * kMiB, {"eio@8M+4K", "eio@30M+4K", "delay=1500@20M+4K"});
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
    // A run taken up late has little left to do and may end before its kill:
    // then it is the last run.
    int endedByItself = -1;
    for (int kill = 0; kill < 3 && endedByItself < 0; kill++) {
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command(args), dir / "out.txt"));
        double after = 1.0 + std::uniform_real_distribution<double>(0, 4.0)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(after * 1000)));
        if (!run.running()) {
            endedByItself = run.wait(5);
            break;
        }
        ::kill(-run.pid, SIGKILL);
        run.wait(5);
        // Reads the killed run had in flight (its read-ahead among them) can
        // still reach the disk after it died: count once the traces are still.
        settle_traces({traces, traces + kDisks});
        // What each disk's state says now: the next run must go on from there.
        for (int i = 0; i < kDisks; i++) {
            std::string text = read_file(state + "/" + state_name(names[i]));
            size_t n = read_trace(traces[i]).size();
            std::string phase = state_value(text, "phase");
            if (phase == "scanning") {
                resumes.push_back({i, std::stoull(state_value(text, "position-mib")) * kMiB, n});
            } else if (phase == "finished") {
                finishedAt[i] = n;
            }
        }
    }
    int lastStatus = endedByItself >= 0 ? endedByItself : run_vorsk(args, limited(120)).status;
    ASSERT_EQ(lastStatus, 0) << read_file(dir / "log.txt");

    std::string log = read_file(dir / "log.txt");
    std::string summary = read_file(dir / "sum.txt");
    EXPECT_FALSE(resumes.empty()) << "no kill found a scan to take up";
    for (const resume_point& p : resumes) {
        // The first read after the kill is at the saved position: what is read
        // twice is what the killed run read since it last wrote its state.
        std::vector<trace_read> reads = read_trace(traces[p.disk]);
        if (p.saved >= 40 * kMiB) {
            // Saved after its last step (which owed a fault line), before its end: nothing is left to read.
            EXPECT_EQ(reads.size(), p.reads) << names[p.disk];
            continue;
        }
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
        EXPECT_EQ(trace_gaps(reads, 40 * kMiB, 10 * kMiB), "") << names[i];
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
    make_sparse(image, 40 * kMiB);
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

// "d1" and "./d1" are one disk with one state: each run goes on from the
// scan the other left, and none sets the other's state aside.
TEST(ResumeE2E, OneStateForEveryNameOfAPath)
{
    temp_dir dir;
    make_sparse(dir / "d1", 20 * kMiB);
    mkdir((dir / "st").c_str(), 0700);
    run_options here = limited(60);
    here.cwd = dir.path;
    for (const char* name : {"d1", "./d1", "d1"}) {
        SCOPED_TRACE(name);
        run_result r = run_vorsk({"--state-dir", "st", name}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("not used"), std::string::npos) << r.out;
    }
    EXPECT_EQ(dir_entries(dir / "st").size(), 2u);  // the lock and the one state
    // The scan before the last is the one the run before ended.
    EXPECT_NE(state_value(read_file(dir / "st/d1.state"), "previous-scan"), "");
}

TEST(ResumeE2E, StatusTellsALiveScanFromAStoppedKilledFinishedOrGivenUpOne)
{
    faulty_disk failing;
    VORSK_START_FAULTY(failing, 20 * kMiB, {"err=61@4M+4K"});
    const temp_dir& dir = failing.dir;
    std::string state = dir / "state";
    mkdir(state.c_str(), 0755);
    std::string done = dir / "done.img", stopped = dir / "stopped.img", killed = dir / "killed.img",
                live = dir / "live.img";
    for (const std::string& f : {done, stopped, killed, live}) {
        make_sparse(f, 20 * kMiB);
    }

    // How long one run takes here, start to end, measured: the bounds below
    // come from it, since a busy machine or an emulator makes it slow.
    double t0 = usec_seconds(mono_usec());
    ASSERT_EQ(run_vorsk({"--state-dir", state, done}, limited(60)).status, 0);
    double oneRun = usec_seconds(mono_usec()) - t0;
    double wait = std::max(20.0, 20 * oneRun);
    EXPECT_EQ(run_vorsk({"--state-dir", state, failing.file()}, limited(60)).status, 0);
    // The scans stopped, killed or looked at are paced far past any wait
    // here, so none ends before the test acts on it; each is acted on once
    // its state is saved, not after a guess at how long that takes.
    const std::string paced = std::to_string((int)(100 * wait));
    auto saved = [&](const std::string& file) {
        return eventually(wait, [&] { return file_exists(state + "/" + state_name(file)); });
    };
    for (auto [file, sig] : {std::pair{stopped, SIGTERM}, std::pair{killed, SIGKILL}}) {
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command({"--state-dir", state, "--scrub-time", paced, file}), dir / "out.txt"));
        ASSERT_TRUE(saved(file)) << read_file(dir / "out.txt");
        ::kill(run.pid, sig);
        EXPECT_EQ(run.wait(wait), 128 + sig);
    }
    // A scan under way is told from one whose run was killed by the process that holds it.
    background_run running;
    ASSERT_TRUE(running.start(vorsk_command({"--state-dir", state, "--scrub-time", paced, live}), dir / "out2.txt"));
    ASSERT_TRUE(saved(live)) << read_file(dir / "out2.txt");
    std::string liveLine = live + ": scanning (process " + std::to_string(running.pid) + "), ";
    run_result text = run_vorsk({"--status", state}, limited(20 + (int)wait));
    EXPECT_NE(text.out.find(liveLine), std::string::npos) << text.out;
    run_result json = run_vorsk({"--status", state, "--json"}, limited(20 + (int)wait));
    ASSERT_TRUE(running.running()) << "the live scan was to be still under way";
    ::kill(running.pid, SIGTERM);
    running.wait(wait);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(done + ": finished, 100.0% done"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(stopped + ": stopped, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(killed + ": interrupted, "), std::string::npos) << text.out;

    EXPECT_NE(text.out.find(failing.file() + ": gave up, "), std::string::npos) << text.out;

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
    EXPECT_EQ(parsed.out, "finished gave_up interrupted scanning stopped\n") << json.out;

    EXPECT_EQ(run_vorsk({"--status", dir / "missing"}, limited(20)).status, 1);
    run_result alone = run_vorsk({"--resume-only", done}, limited(20));
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Option '--resume-only' needs --state-dir\n");
}

} // namespace
