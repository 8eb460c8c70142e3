// SPDX-License-Identifier: MIT
// The run across disks through run_main, in a scripted world: stops, a run
// that takes up where a stopped one left, skipped disks and every exit
// status, without root and without real time.
#include "run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "recorded_files.h"
#include "report/state.h"
#include "scripted_world.h"
#include "two_disks.h"
#include "sys/clock.h"
#include "sys/units.h"

namespace {

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

struct run_outcome {
    int status = -1;
    int stopSignal = 0;
};

// Runs vorsk with ARGS in WORLD, its outputs in DIR.
run_outcome run(scripted_world& world, const temp_dir& dir, std::vector<std::string> args)
{
    std::vector<std::string> all{"vorsk", "-a", dir / "log", "--summary", dir / "sum", "--xml", dir / "x.xml"};
    all.insert(all.end(), args.begin(), args.end());
    run_outcome o;
    o.status = run_main_of(world, all, &o.stopSignal);
    return o;
}

// A run stopped during its second disk, then taken up: the first disk is
// not read again, each disk's summary line and XML record appear once, and
// the second disk's scan goes on from its last whole step.
TEST(RunScripted, AStoppedRunIsTakenUpWithoutReadingADiskTwice)
{
    temp_dir whole;
    ASSERT_EQ(mkdir((whole / "states").c_str(), 0700), 0);
    two_disks unbroken;
    ASSERT_EQ(run(unbroken.world, whole, {"--state-dir", whole / "states", "disk1", "disk2"}).status, 0);
    const size_t oneReads = unbroken.one.requests.size();
    ASSERT_GT(oneReads, 2u * 40u + 7u);

    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    // Stopped in disk2's third 10 MiB step, two whole steps of 40 requests done.
    d.world.stopAtRead = (int64_t)oneReads + 2 * 40 + 7;
    run_outcome first = run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"});
    EXPECT_EQ(first.stopSignal, 15);
    EXPECT_TRUE(d.world.stopsCaught);
    EXPECT_FALSE(file_exists(dir / "x.xml")) << "a stopped run leaves no results file";
    EXPECT_NE(read_file(dir / "log").find("Stopped by signal 15 at 20 MiBytes, state saved in "), std::string::npos)
        << read_file(dir / "log");

    size_t twoBefore = d.two.requests.size();
    d.world.stopAtRead = -1;
    d.world.stopped = 0;
    run_outcome second = run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"});
    EXPECT_EQ(second.stopSignal, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(d.one.requests, unbroken.one.requests) << "the disk whose scan ended was read again";
    // The step cut short is read again whole, the two before it not at all.
    std::vector<int> taken(d.two.requests.begin() + (long)twoBefore, d.two.requests.end());
    std::vector<int> rest(unbroken.two.requests.begin() + 2 * 40, unbroken.two.requests.end());
    EXPECT_EQ(taken, rest);
    std::string sum = read_file(dir / "sum");
    EXPECT_EQ(count_of(sum, ": Disk 'disk1' size "), 1u) << sum;
    EXPECT_EQ(count_of(sum, ": Disk 'disk2' size "), 1u) << sum;
    EXPECT_EQ(count_of(sum, "At 20 MiBytes: "), 1u) << sum;
    std::string xml = read_file(dir / "x.xml");
    EXPECT_EQ(count_of(xml, "<disk>"), 2u) << xml;
    EXPECT_EQ(count_of(xml, "<name>disk1</name>"), 1u) << xml;
    EXPECT_EQ(count_of(xml, "<name>disk2</name>"), 1u) << xml;
    // The taken-up run ends with the counts of the run that never stopped.
    std::string wholeXml = read_file(whole / "x.xml");
    EXPECT_EQ(xml.substr(xml.find("<name>disk2</name>")).substr(0, 400),
              wholeXml.substr(wholeXml.find("<name>disk2</name>")).substr(0, 400));
}

// A stop in the step of a fault on disk2 (its third step): during the read
// that then fails, or after a short read that the step reads on past. The
// run taken up puts the fault line in the summary file once, and counts it
// once.
TEST(RunScripted, AFaultLineReachesTheSummaryOnceWhereverTheStopFalls)
{
    two_disks unbroken;
    temp_dir whole;
    ASSERT_EQ(run(unbroken.world, whole, {"disk1", "disk2"}).status, 0);
    const int64_t oneReads = (int64_t)unbroken.one.requests.size();
    struct row {
        const char* what;
        bool shortRead;  // else the unreadable area at 25 MiB, the step's 21st request
        int request;     // of the step, counting from 1, during which the stop comes
        const char* line;
    } rows[] = {
        {"before the failing read", false, 7, "At 20 MiBytes: Unreadable area"},
        {"during the failing read", false, 21, "At 20 MiBytes: Unreadable area"},
        {"after a short read, later in its step", true, 30, "At 20 MiBytes: Short read error"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        if (w.shortRead) {
            d.two.faults.clear();
            d.two.shortAt = 25 * kMiB + 4096;
        }
        d.world.stopAtRead = oneReads + 2 * 40 + w.request;
        EXPECT_EQ(run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"}).stopSignal, 15);
        d.world.stopAtRead = -1;
        d.world.stopped = 0;
        EXPECT_EQ(run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"}).status, 0);
        std::string sum = read_file(dir / "sum");
        EXPECT_EQ(count_of(sum, w.line), 1u) << sum;
        EXPECT_NE(read_file(dir / "x.xml").find("<countUnreadable>1</countUnreadable>"), std::string::npos);
    }
}

// What the exit status tells a script: 0 when every disk was scanned, 2 when
// one could not be, 3 when all were but a result was lost, and a stop by
// its signal (which main turns into the process's end).
TEST(RunScripted, EveryExitStatus)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        int openErrno;       // disk2 cannot be opened
        bool disk2Locked;    // another run scans disk2
        int64_t stopAtRead;  // -1: no stop
        int status;
        int stopSignal;
    } rows[] = {
        {"both scanned", {"disk1", "disk2"}, 0, false, -1, 0, 0},
        {"disk2 cannot be opened", {"disk1", "disk2"}, EACCES, false, -1, 2, 0},
        {"a disk of another name", {"disk1", "disk3"}, 0, false, -1, 2, 0},
        {"disk2 scanned by another run", {"--state-dir", "STATES", "disk1", "disk2"}, 0, true, -1, 2, 0},
        {"the summary file takes no lines", {"--summary", "/dev/full", "disk1"}, 0, false, -1, 3, 0},
        {"stopped by SIGHUP", {"--state-dir", "STATES", "disk1", "disk2"}, 0, false, 50, -1, 1},
        // A check asks for its own status: disk2 has an unreadable area.
        {"faults, a check asked for", {"--faults-exit-status", "disk1", "disk2"}, 0, false, -1, 4, 0},
        {"no fault, a check asked for", {"--faults-exit-status", "disk1"}, 0, false, -1, 0, 0},
        {"faults beside a disk not scanned", {"--faults-exit-status", "disk2", "disk3"}, 0, false, -1, 4, 0},
        {"a check, and no disk that opens", {"--faults-exit-status", "disk3"}, 0, false, -1, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        d.two.openErrno = r.openErrno;
        if (r.disk2Locked) {
            d.world.lockedBy[dir / "states/block-8-16.lock"] = 4242;
        }
        d.world.stopAtRead = r.stopAtRead;
        d.world.stopSignal = 1;
        std::vector<std::string> args = r.args;
        for (std::string& a : args) {
            a = a == "STATES" ? dir / "states" : a;
        }
        testing::internal::CaptureStderr();
        run_outcome o = run(d.world, dir, args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.stopSignal, r.stopSignal);
        if (r.stopSignal == 0) {
            EXPECT_EQ(o.status, r.status) << read_file(dir / "log");
        }
        // The log is a file: cron and the operator hear of a disk left unscanned.
        if (r.status == 2) {
            std::string name = r.openErrno != 0 || r.disk2Locked ? "disk2" : "disk3";
            std::string line = r.disk2Locked ? "Cannot scan 'disk2': it is being scanned by process 4242 (lock '" +
                                                   (dir / "states/block-8-16.lock") + "')\n"
                                             : "Cannot open file '" + name + "', errno: ";
            EXPECT_NE(err.find(line), std::string::npos) << err;
            EXPECT_NE(read_file(dir / "log").find(line), std::string::npos);
        } else if (r.status == 0) {
            EXPECT_EQ(err, "");
        }
    }
}

// A run that scans nothing (the boot-time --resume-only run after a scan
// that ended) leaves the results file and the summary file as they were:
// the summary's last line is still the latest scan's.
TEST(RunScripted, ARunThatScansNothingLeavesTheResultsAlone)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    ASSERT_EQ(run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"}).status, 0);
    std::string xml = read_file(dir / "x.xml");
    std::string sum = read_file(dir / "sum");
    ASSERT_NE(xml.find("<name>disk2</name>"), std::string::npos);

    run_outcome o = run(d.world, dir, {"--state-dir", dir / "states", "--resume-only", "disk1", "disk2"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file(dir / "x.xml"), xml);
    EXPECT_EQ(read_file(dir / "sum"), sum);
    EXPECT_NE(read_file(dir / "log").find("Skipping 'disk2': no unfinished scan of it in "), std::string::npos);
}

// Another run moves disk2's scan on while this one reads disk1 (a hand-run
// scan beside the timer's): once this run holds disk2 it goes on from what
// that run left, not from the state it planned with. A scan ended there is
// not scanned again; one stopped again is taken up where it stopped. Each
// summary line and fault line of disk2's scan is in the summary file once.
TEST(RunScripted, ADiskAnotherRunMovedOnMeanwhileGoesOnFromWhereThatRunLeftIt)
{
    struct row {
        const char* what;
        int64_t otherStopsAfter;  // reads of the other run before its stop; -1: it ends the scan
        const char* said;
    };
    const std::vector<row> rows = {
        {"ended by the other run", -1, "Skipping 'disk2': its scan ended "},
        // Step 20 fails at its 21st read, after which step 30 is under way.
        {"stopped again by the other run", 21 + 10,
         "Taking up the scan of 'disk2' at 30 MiBytes, where another run left it since this run began\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        const std::vector<std::string> disk2 = {"--state-dir", dir / "states", "disk2"};
        d.world.stopAtRead = 2 * 40 + 7;  // disk2's scan stopped at 20 MiB
        ASSERT_EQ(run(d.world, dir, disk2).stopSignal, 15);
        d.world.stopAtRead = -1;
        d.world.stopped = 0;

        // The other run's outputs are its own, as two commands' would be.
        temp_dir otherDir;
        bool otherRan = false;
        size_t twoAfterOther = 0;
        d.world.beforeCall = [&] {
            if (otherRan || d.one.requests.size() < 10) {
                return;
            }
            otherRan = true;
            if (r.otherStopsAfter >= 0) {
                d.world.stopAtRead = d.world.reads + r.otherStopsAfter;
            }
            run(d.world, otherDir, disk2);
            d.world.stopAtRead = -1;
            d.world.stopped = 0;
            twoAfterOther = d.two.requests.size();
        };
        run_outcome o = run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"});
        ASSERT_TRUE(otherRan);
        EXPECT_EQ(o.status, 0);
        std::string log = read_file(dir / "log");
        EXPECT_NE(log.find(r.said), std::string::npos) << log;
        if (r.otherStopsAfter < 0) {
            EXPECT_EQ(d.two.requests.size(), twoAfterOther) << "read again after the other run ended its scan";
        }
        std::string sum = read_file(dir / "sum") + read_file(otherDir / "sum");
        EXPECT_EQ(count_of(sum, ": Disk 'disk2' size "), 1u) << sum;
        EXPECT_EQ(count_of(sum, "At 20 MiBytes: "), 1u) << sum;
        EXPECT_EQ(count_of(sum, ": Disk 'disk1' size "), 1u) << sum;
    }
}

// The files a run leaves as they stand at one moment: what a SIGKILL then
// would leave for the next run.
struct files_at {
    std::vector<std::pair<std::string, std::string>> states;  // name, text
    std::string summary;
    size_t mails = 0;
};

files_at look_at_files(const temp_dir& dir, const scripted_world& w)
{
    files_at f;
    for (const auto& e : std::filesystem::directory_iterator(dir / "states")) {
        if (e.path().extension() == ".state") {
            f.states.push_back({e.path().filename(), read_file(e.path())});
        }
    }
    f.summary = file_exists(dir / "sum") ? read_file(dir / "sum") : "";
    f.mails = w.mails.size();
    return f;
}

// A run killed at any moment of a scan of two disks with a fault and a
// report, then taken up: each summary line, fault line and report of a disk
// whose scan had begun is delivered exactly once, and a run killed between
// the disks goes on with the second. Killed as each disk is opened, at each
// read and as its report is begun; and where a state owes lines, also right
// after the save that owes them, before they reached the summary file. Each
// step of disk2 takes longer than the state's interval, so the step that met
// the fault is saved owing its line before the scan's end.
TEST(RunScripted, KilledAnywhereEveryLineAndReportIsDeliveredOnce)
{
    std::vector<files_at> moments;
    {
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        d.two.readUsec = (int64_t)(kStateInterval * 1e6 / 30);
        d.world.beforeCall = [&] {
            // Most reads change no file: one moment of each.
            files_at now = look_at_files(dir, d.world);
            if (moments.empty() || now.states != moments.back().states || now.summary != moments.back().summary ||
                now.mails != moments.back().mails) {
                moments.push_back(now);
            }
        };
        // And as each save begins, where a save just before it owed lines; but
        // not right after a mail went out, where no save can yet say so: a
        // kill in that instant sends the report again, as with any program
        // handed a message before its sender can note it.
        d.world.beforeCalendar = [&] {
            if (moments.empty() || d.world.mails.size() == moments.back().mails) {
                d.world.beforeCall();
            }
        };
        ASSERT_EQ(run(d.world, dir, {"--state-dir", dir / "states", "--email-to", "ops", "disk1", "disk2"}).status, 0);
        ASSERT_EQ(d.world.mails.size(), 1u);
        moments.push_back(look_at_files(dir, d.world));
    }
    // Right after a save that owes lines: the summary file as it stood then.
    size_t owing = 0;
    for (size_t i = 1, n = moments.size(); i < n; i++) {
        for (const auto& [name, text] : moments[i].states) {
            size_t at = text.find("\nowed-summary-from ");
            const auto& then = moments[i - 1].states;
            bool saved = std::find(then.begin(), then.end(), std::make_pair(name, text)) == then.end();
            if (at != std::string::npos && saved) {
                files_at before = moments[i];
                before.summary.resize(std::stoull(text.substr(at + 19)));
                moments.push_back(before);
                owing++;
            }
        }
    }
    EXPECT_GE(owing, 2u) << "no moment found a state owing the fault line and the summary lines";

    for (size_t i = 0; i < moments.size(); i++) {
        const files_at& m = moments[i];
        SCOPED_TRACE("moment " + std::to_string(i));
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        for (const auto& [name, text] : m.states) {
            write_file(dir / "states" + ("/" + name), text);
        }
        write_file(dir / "sum", m.summary);
        two_disks d;
        d.two.readUsec = (int64_t)(kStateInterval * 1e6 / 30);
        // Only what the killed run began: a disk without a state is no business of this run.
        run_outcome o = run(d.world, dir, {"--state-dir", dir / "states", "--email-to", "ops", "--resume-only",
                                           "disk1", "disk2"});
        EXPECT_EQ(o.status, 0) << read_file(dir / "log");
        std::string sum = read_file(dir / "sum");
        // A disk begun, or the one after a finished disk whose run was to go on
        // (--resume-only takes up only the scans begun, where one was cut short).
        bool began[2] = {false, false};
        for (const auto& st : m.states) {
            began[0] = began[0] || st.second.find("\ndisk \"disk1\"\n") != std::string::npos;
            began[1] = began[1] || st.second.find("\ndisk \"disk2\"\n") != std::string::npos ||
                       (st.second.find("\nphase finished\n") != std::string::npos &&
                        st.second.find("\nrun-goes-on 1\n") != std::string::npos);
        }
        EXPECT_EQ(count_of(sum, ": Disk 'disk1' size "), began[0] ? 1u : 0u) << sum;
        EXPECT_EQ(count_of(sum, ": Disk 'disk2' size "), began[1] ? 1u : 0u) << sum;
        EXPECT_EQ(count_of(sum, "At 20 MiBytes: Unreadable area"), began[1] ? 1u : 0u) << sum;
        EXPECT_EQ(m.mails + d.world.mails.size(), began[1] ? 1u : 0u);
        if (HasFailure()) {
            for (const auto& st : m.states) {
                printf("%s:\n%s\n", st.first.c_str(), st.second.substr(0, 1200).c_str());
            }
            printf("summary then:\n%s\n", m.summary.c_str());
            break;
        }
    }
}

// A stop while the mail program has the report (systemd stops the whole
// group): the report stays owed in the state, and the next run sends it,
// once, though it scans nothing.
TEST(RunScripted, AReportCutOffByAStopIsSentByTheNextRun)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    d.world.mailOutcomes = {mail_outcome::stopped};
    std::vector<std::string> args{"--state-dir", dir / "states", "--email-to", "ops", "disk1", "disk2"};
    run(d.world, dir, args);
    EXPECT_TRUE(d.world.mails.empty());
    EXPECT_NE(read_file(dir / "log").find("Cannot send e-mail report for 'disk2' to 'ops': 'mail' was ended: a stop "
                                          "was asked for before it was done; the next run sends it\n"),
              std::string::npos)
        << read_file(dir / "log");
    EXPECT_NE(read_file(dir / "states/disk2.state").find("\nowed-mail 1\n"), std::string::npos);
    std::string sum = read_file(dir / "sum");

    d.world.stopped = 0;
    args.insert(args.begin(), "--resume-only");
    for (int again = 0; again < 2; again++) {
        EXPECT_EQ(run(d.world, dir, args).status, 0);
        ASSERT_EQ(d.world.mails.size(), 1u);
    }
    EXPECT_EQ(d.world.mails[0].argv, (std::vector<std::string>{"mail", "-s", std::string("vorsk ") + kScriptedHost +
                                                               ":disk2 - 1 unreadable, 0 slow", "ops"}));
    EXPECT_NE(d.world.mails[0].body.find("At 20 MiBytes: Unreadable area"), std::string::npos);
    EXPECT_EQ(read_file(dir / "states/disk2.state").find("owed-"), std::string::npos);
    EXPECT_EQ(read_file(dir / "sum"), sum);
}

} // namespace

namespace {

std::string state_line(const std::string& path, const std::string& key)
{
    std::string text = read_file(path);
    size_t at = text.find("\n" + key + " ");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// A scan taken up keeps its deadline, though the command line that takes it
// up would share the time otherwise (another scrub time, a disk left out).
// A disk that no longer opens (dead, pulled, its stable name gone) keeps its
// last scan's series in the metrics, so the alert on its unreadable areas
// does not clear the moment it dies, and says it could not be opened and
// when it was last seen.
TEST(RunScripted, ADiskThatNoLongerOpensKeepsItsLastScanInTheMetrics)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    std::vector<std::string> args{"--state-dir", dir / "states", "--metrics", dir / "m.prom", "disk1", "disk2"};
    ASSERT_EQ(run(d.world, dir, args).status, 0);
    std::string state = read_file(dir / "states/disk2.state");
    size_t at = state.find("\nwritten ");
    ASSERT_NE(at, std::string::npos) << state;
    std::string written = state.substr(at + 9, state.find('\n', at + 1) - at - 9);

    d.world.disks = {{"disk1", &d.one}};  // disk2 is gone
    d.world.clockUsec += 86400 * 1000000LL;
    EXPECT_EQ(run(d.world, dir, args).status, 2);
    std::string m = read_file(dir / "m.prom");
    for (const std::string& line : std::vector<std::string>{"vorsk_last_scan_unreadable_areas{device=\"disk2\"} 1\n",
                                    "vorsk_disk_unavailable{device=\"disk2\"} 1\n",
                                    "vorsk_disk_unavailable{device=\"disk1\"} 0\n",
                                    "vorsk_disk_last_seen_time_seconds{device=\"disk2\"} " + written + "\n"}) {
        EXPECT_NE(m.find(line), std::string::npos) << line << m;
    }
    EXPECT_EQ(m.find("vorsk_disk_last_seen_time_seconds{device=\"disk1\"}"), std::string::npos) << m;

    // Without states there is no last scan to keep, but the disk is still said to be missing.
    temp_dir bare;
    EXPECT_EQ(run(d.world, bare, {"--metrics", bare / "m.prom", "disk1", "disk2"}).status, 2);
    m = read_file(bare / "m.prom");
    EXPECT_NE(m.find("vorsk_disk_unavailable{device=\"disk2\"} 1\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("vorsk_last_scan_"), std::string::npos) << m;
}

TEST(RunScripted, AScanTakenUpKeepsItsDeadline)
{
    for (bool sameDisks : {true, false}) {
        SCOPED_TRACE(sameDisks ? "another scrub time" : "a disk left out");
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        d.world.stopAtRead = 161 + 40 + 3;  // in disk2's second step
        run_outcome first = run(d.world, dir, {"--state-dir", dir / "states", "--scrub-time", "1000", "disk1", "disk2"});
        ASSERT_EQ(first.stopSignal, 15);
        std::string state = dir / "states/disk2.state";
        std::string deadline = state_line(state, "deadline");
        ASSERT_EQ(state_line(state, "allotted-time"), "allotted-time 500");

        d.world.stopAtRead = -1;
        d.world.stopped = 0;
        std::vector<std::string> again{"--state-dir", dir / "states", "--scrub-time", "5000", "disk1", "disk2"};
        if (!sameDisks) {
            again = {"--state-dir", dir / "states", "--scrub-time", "1000", "disk2"};
        }
        run_outcome second = run(d.world, dir, again);
        EXPECT_EQ(second.status, 0);
        std::string log = read_file(dir / "log");
        EXPECT_NE(log.find(std::string("Keeping the allocated time of the scan of 'disk2', 500 sec; this run would give it ") +
                           (sameDisks ? "2500" : "1000") + " sec\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(state_line(state, "phase"), "phase finished");
        EXPECT_EQ(state_line(state, "deadline"), deadline);
        EXPECT_EQ(state_line(state, "allotted-time"), "allotted-time 500");
    }
}

} // namespace

namespace {

// A state that cannot be saved (the folder gone while the disk is read) is
// a result lost: exit status 3, said in the log and on standard error, once
// for the disk, though every step with a fault line and the end try again.
// A failing disk paced over 100 s of the scripted clock, an unreadable area
// and a line owed to the summary file at every 1 MiB step: the state, map
// included, is replaced at the start, twice on each of its 10 s beats (lines
// owed, then gone out) and at the end, not once for each of the 800 areas.
TEST(RunScripted, AFailingDisksStateIsReplacedOnItsBeatNotAtEveryBadArea)
{
    const int kAreas = 800;
    temp_dir dir;
    std::string states = dir / "states";
    ASSERT_EQ(mkdir(states.c_str(), 0700), 0);
    two_disks d;
    d.one.capacity = kAreas * kMiB;
    d.one.everyPeriod = {256 * 1024, 1, EIO};
    d.one.periodEvery = kMiB;
    d.one.keepRequests = false;
    recorded_files files;
    int stopSignal = 0;
    int64_t begin = d.world.clockUsec;
    int status = run_main_of(d.world,
                             {"vorsk", "-a", dir / "log", "--summary", dir / "sum", "--state-dir", states,
                              "--readsize-MiB", "1", "--scrub-time", "100", "disk1"},
                             &stopSignal, files);
    double seconds = (double)(d.world.clockUsec - begin) / 1e6;
    EXPECT_EQ(status, 0) << read_file(dir / "log");
    EXPECT_EQ(count_of(read_file(dir / "sum"), "Unreadable area at"), (size_t)kAreas);
    ASSERT_GE(seconds, 90);
    int saves = files.replaced[states + "/" + state_name("disk1")];
    EXPECT_GE(saves, 2);
    EXPECT_LE(saves, 2 * (int)(seconds / kStateInterval) + 4) << "over " << seconds << " s";
}

TEST(RunScripted, AStateThatCannotBeSavedIsSaid)
{
    temp_dir dir;
    std::string states = dir / "states";
    ASSERT_EQ(mkdir(states.c_str(), 0700), 0);
    two_disks d;
    d.one.faults = {{5 * kMiB, 4096, EIO}, {15 * kMiB, 4096, EIO}, {25 * kMiB, 4096, EIO}};
    d.one.beforeRead = [&] {
        if (d.one.readCount == 0) {
            // A file where the folder was: no write gets through, root's neither.
            rename(states.c_str(), (states + ".gone").c_str());
            write_file(states, "");
        }
    };
    testing::internal::CaptureStderr();
    run_outcome o = run(d.world, dir, {"--state-dir", states, "disk1"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status, 3);
    std::string line = "Cannot write state file '" + states + "/disk1.state', errno: 20 (Not a directory)\n";
    EXPECT_EQ(count_of(err, line), 1u) << err;
    EXPECT_EQ(count_of(read_file(dir / "log"), line), 1u);
    // Nor can the save of the scan under way be removed from it.
    EXPECT_EQ(count_of(err, "Cannot remove state file '" + states + "/disk1.state', errno: 20 (Not a directory): a "
                            "later run may take its scan up again\n"),
              1u)
        << err;
}

} // namespace

namespace {

// The most bytes whose reads began within any one second, among READS from FROM on.
uint64_t busiest_second(const scripted_disk& disk, size_t from)
{
    uint64_t most = 0;
    uint64_t sum = 0;
    size_t first = from;
    for (size_t i = from; i < disk.requests.size(); i++) {
        sum += (uint64_t)disk.requests[i];
        while (disk.readAtUsec[i] - disk.readAtUsec[first] >= 1000000) {
            sum -= (uint64_t)disk.requests[first++];
        }
        most = std::max(most, sum);
    }
    return most;
}

// A scan taken up behind its plan, or past its deadline, after a long stop
// catches up no faster than the cap of the run that takes it up: no second
// above the cap and a step, and the log says at once when the deadline is
// lost, with the time the rest takes at the cap.
TEST(RunScripted, ACatchUpAfterAStopKeepsToTheCap)
{
    struct row {
        const char* what;
        double stopSeconds;  // from the stop to the run that takes the scan up
        bool deadlineLost;
    } rows[] = {
        {"a stop of 50 s: behind the plan, the deadline within reach", 50, false},
        {"a stop of two days: the deadline past", 172800, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        // 40 MiB in 100 s: a step every 25 s; stopped in the second.
        d.world.stopAtRead = 40 + 3;
        std::vector<std::string> args{"--state-dir", dir / "states", "--scrub-time", "100", "disk1"};
        ASSERT_EQ(run(d.world, dir, args).stopSignal, 15);
        d.world.stopAtRead = -1;
        d.world.stopped = 0;
        d.world.clockUsec += (int64_t)(r.stopSeconds * 1e6);
        time_t resumed = d.world.calendar();
        size_t before = d.one.requests.size();
        std::string logBefore = read_file(dir / "log");

        args.insert(args.end() - 1, {"--max-rate", "2"});
        EXPECT_EQ(run(d.world, dir, args).status, 0);
        std::string log = read_file(dir / "log").substr(logBefore.size());
        // 30 MiB left at 2 MiB/s.
        std::string lost = "Rate cap 2.0 MiBytes/sec cannot keep the allocated time of 'disk1': at the cap the scan ends in "
                           "15 sec, at " + ctime_text(resumed + 15) + "\n";
        if (r.deadlineLost) {
            EXPECT_NE(log.find(", past: unpaced\n" + lost), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Rate cap"), std::string::npos) << log;
        }
        EXPECT_LE(busiest_second(d.one, before), 12 * kMiB);
        // The steps at 10, 20 and 30 MiB, 5 s apart.
        ASSERT_EQ(d.one.requests.size() - before, 3u * 40u + 1u);
        EXPECT_GE(d.one.readAtUsec[before + 2 * 40] - d.one.readAtUsec[before], 10000000);
    }
}

// smartctl's answer for an ATA disk with PENDING sectors.
// No smartctl installed: one line for the run, and no more questions.
TEST(RunScripted, NoSmartctlIsSaidOnce)
{
    temp_dir dir;
    two_disks d;
    smartctl_answer missing;
    missing.why = "smartctl not found in /usr/sbin:/usr/bin:/sbin:/bin";
    d.world.smart = {{"disk1", {missing}}, {"disk2", {missing}}};
    ASSERT_EQ(run(d.world, dir, {"disk1", "disk2"}).status, 0);
    std::string log = read_file(dir / "log");
    EXPECT_EQ(count_of(log, "No disk health readings: smartctl not found in /usr/sbin:/usr/bin:/sbin:/bin\n"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "ealth"), 1u) << log;
    EXPECT_EQ(d.world.smartAsked, std::vector<std::string>{"disk1"});
    EXPECT_EQ(read_file(dir / "x.xml").find("<health>"), std::string::npos);
}

// A disk with no device behind it (a file, a loop or device-mapper device)
// is not asked about, whatever smartctl would say: no reading and no line.
TEST(RunScripted, ADiskWithNoDeviceBehindItIsNotAskedAboutItsHealth)
{
    temp_dir dir;
    two_disks d;
    d.world.devices = {"disk2"};
    d.world.smart = {{"disk1", {ata_answer(0)}}, {"disk2", {ata_answer(0)}}};
    ASSERT_EQ(run(d.world, dir, {"disk1", "disk2"}).status, 0);
    EXPECT_EQ(d.world.smartAsked, (std::vector<std::string>{"disk2", "disk2"}));
    std::string log = read_file(dir / "log");
    EXPECT_EQ(log.find("'disk1' before"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "ealth of 'disk2'"), 2u) << log;
    EXPECT_EQ(count_of(read_file(dir / "x.xml"), "<health>"), 1u);
}

// A scan stopped and taken up keeps the reading from before it began, and
// compares the one after its end with that; a stopped scan is not read after.
TEST(RunScripted, AScanTakenUpKeepsItsHealthReadingFromBefore)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    d.world.smart = {{"disk2", {ata_answer(0), ata_answer(7)}}};
    d.world.stopAtRead = 100 + 2 * 40 + 7;  // during the scan of disk2
    run(d.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"});
    ASSERT_NE(d.world.stopped, 0);
    EXPECT_EQ(d.world.smartAsked, (std::vector<std::string>{"disk1", "disk2"}));  // disk1 has none: not asked after

    two_disks again;
    again.world.smart = {{"disk2", {ata_answer(24)}}};
    ASSERT_EQ(run(again.world, dir, {"--state-dir", dir / "states", "disk1", "disk2"}).status, 0);
    EXPECT_EQ(again.world.smartAsked, std::vector<std::string>{"disk2"});
    std::string log = read_file(dir / "log");
    EXPECT_EQ(count_of(log, "Health of 'disk2' before the scan: PASSED, pending sectors 0 (model M, serial S, "
                            "firmware F)\n"),
              1u)
        << log;
    EXPECT_NE(log.find("Health of 'disk2' after the scan: PASSED, pending sectors 24; changed: pending sectors 0 "
                       "\xe2\x86\x92 24\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "No SMART data for 'disk1': disk1: Unable to detect device type\n"), 1u) << log;
    EXPECT_NE(read_file(dir / "x.xml").find("<change>pending sectors 0 \xe2\x86\x92 24</change>"), std::string::npos);
}

} // namespace

namespace {

// The calendar seconds a state file holds under KEY.
time_t state_time(const std::string& path, const std::string& key)
{
    std::string line = state_line(path, key);
    return line.empty() ? -1 : (time_t)std::stoll(line.substr(key.size() + 1));
}

// A box without a real-time clock boots in 1970: a scan taken up before its
// clock is set is saved with a time in 1970, and the run after, its clock
// set, takes that state up in turn instead of setting it aside and scanning
// the disk anew. The fault line the scan owed reaches the summary once.
TEST(RunScripted, AStateSavedUnderAClockIn1970IsTakenUp)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    const time_t base = d.world.calendarBase;
    std::vector<std::string> args{"--state-dir", dir / "states", "disk2"};
    d.world.stopAtRead = 40 + 7;  // in the second 10 MiB step
    ASSERT_EQ(run(d.world, dir, args).stopSignal, 15);

    // Booted at the epoch: the clock reads a minute into 1970.
    d.world.calendarBase = 60 - d.world.clockUsec / 1000000;
    d.world.stopped = 0;
    d.world.stopAtRead = d.world.reads + 2 * 40 + 7;  // past the fault at 25 MiB
    ASSERT_EQ(run(d.world, dir, args).stopSignal, 15);
    std::string state = dir / "states/disk2.state";
    ASSERT_LT(state_time(state, "written"), 86400) << read_file(state);
    ASSERT_GT(state_time(state, "time-begin"), base);

    d.world.calendarBase = base + 86400;  // its clock set
    d.world.stopped = 0;
    d.world.stopAtRead = -1;
    EXPECT_EQ(run(d.world, dir, args).status, 0);
    std::string log = read_file(dir / "log");
    EXPECT_EQ(log.find("not used"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Resuming scan of 'disk2' at "), 2u) << log;
    EXPECT_FALSE(file_exists(state + ".bad"));
    EXPECT_EQ(state_line(state, "phase"), "phase finished");
    std::string sum = read_file(dir / "sum");
    EXPECT_EQ(count_of(sum, ": Disk 'disk2' size "), 1u) << sum;
    EXPECT_EQ(count_of(sum, "At 20 MiBytes: "), 1u) << sum;
}

// A scan taken up has had the time up to its last save and the time since,
// which it spent stopped: it ends by its first deadline, not that much later.
TEST(RunScripted, AScanTakenUpCountsTheTimeSinceItsLastSave)
{
    const int64_t away = 300;  // seconds between the stop and the run that takes the scan up
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    two_disks d;
    std::vector<std::string> args{"--state-dir", dir / "states", "--scrub-time", "1000", "disk1"};
    d.world.stopAtRead = 40 + 7;  // in the second of four steps, each paced to 250 sec
    ASSERT_EQ(run(d.world, dir, args).stopSignal, 15);
    std::string state = dir / "states/disk1.state";
    const time_t deadline = state_time(state, "deadline");
    ASSERT_EQ(deadline, state_time(state, "time-begin") + 1000);
    const time_t saved = state_time(state, "written");
    ASSERT_LT(saved + away, deadline - 250) << "time enough left for a paced step";

    d.world.clockUsec += away * 1000000;
    d.world.stopped = 0;
    d.world.stopAtRead = -1;
    EXPECT_EQ(run(d.world, dir, args).status, 0);
    EXPECT_EQ(state_line(state, "phase"), "phase finished");
    const time_t end = state_time(state, "time-end");
    // Ended on its schedule, within a step of its deadline: not late by the time it was away.
    EXPECT_LE(end, deadline + away / 2) << read_file(dir / "log");
    EXPECT_GE(end, deadline - 250) << read_file(dir / "log");
    EXPECT_EQ(read_file(dir / "log").find("after its deadline"), std::string::npos) << read_file(dir / "log");
}

} // namespace
