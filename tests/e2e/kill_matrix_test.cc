// SPDX-License-Identifier: MIT
// The kill matrix: the built program over two disks that fail on demand, in a
// paced scan with every output it has (state, summary, XML, log, e-mail),
// stopped ten times at random points by SIGTERM to the process alone (as
// systemd's KillMode=mixed sends it), SIGKILL to its whole group (as a stop
// that timed out does) or SIGKILL to it alone (the mail program it started
// must not outlive it), some of the stops while a report is being mailed or
// while the scan gives way to other I/O, and restarted with the same command
// line until a run ends by itself. Whatever the stops, the end must be that
// of one run that was never stopped: every byte read, each disk's summary
// line, fault lines and mail once, the XML document agreeing with the
// summary, and the deadline kept. The bounds on time come from a run of
// the same program over one step, timed beside the matrix.
//
// The stop points come from a seeded generator; a failure prints the seed,
// and VORSK_KILL_SEED=N replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/state.h"
#include "skip.h"
#include "sys/units.h"

namespace {

constexpr int kDisks = 2;
constexpr int kScrubTime = 12;      // seconds for both disks: 5 and 6 by their sizes
constexpr uint64_t kStep = 10 * kMiB;
constexpr double kMailSeconds = 0.5;  // the stand-in `mail` takes this long
constexpr double kSlowSeconds = 1.5;  // the slow read of each disk

// A disk of the matrix and the recorded fault lines its scan must leave,
// by their beginnings (the rest tells the count of failures in a row). The
// two disks fail in different places, so each line names its disk. The
// first fails at step starts: under a loop device, whose buffered reads end
// short before a failing page, the read that meets the failure starts there.
struct disk_case {
    uint64_t size;
    std::vector<std::string> rules;
    std::vector<std::string> faults;
};

const disk_case kCases[kDisks] = {
    {40 * kMiB,
     {"eio@10M+4K", "eio@30M+4K", "delay=" + std::to_string((int)(kSlowSeconds * 1000)) + "@20M+4K"},
     {"At 10 MiBytes: Unreadable area at offset 0: I/O error ",
      "At 30 MiBytes: Unreadable area at offset 0: I/O error "}},
    {50 * kMiB,
     {"eio@14M+4K", "eio@36M+4K", "delay=" + std::to_string((int)(kSlowSeconds * 1000)) + "@44M+4K"},
     {"At 10 MiBytes: Unreadable area at offset 4194304: I/O error ",
      "At 30 MiBytes: Unreadable area at offset 6291456: I/O error "}},
};
const char* const kCounts = "1 slow reads, 2 unreadable areas, 0 aborted";
const char* const kSubjectCounts = " - 2 unreadable, 1 slow";

enum class stop_how { term_main, kill_group, kill_main };
enum class stop_at { random_time, mail, yield_wait };

struct stop {
    stop_how how;
    stop_at at;
    double after;  // seconds after the start, or after the mail or wait was seen
};

double wall_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

unsigned matrix_seed()
{
    const char* s = getenv("VORSK_KILL_SEED");
    return s != nullptr && *s != '\0' ? (unsigned)strtoul(s, nullptr, 10) : std::random_device{}();
}

// Ten stops: SPECIAL first-of-their-kind stops at the places given, the
// rest at random times, each by KILLHOW with the odds KILLODDS, else SIGTERM.
std::vector<stop> make_plan(std::mt19937& random, std::vector<stop> special, double killOdds,
                            stop_how killHow = stop_how::kill_group)
{
    std::uniform_real_distribution<double> after(0.2, 1.4);
    std::bernoulli_distribution kill(killOdds);
    std::vector<stop> plan;
    while (plan.size() + special.size() < 10) {
        plan.push_back({kill(random) ? killHow : stop_how::term_main, stop_at::random_time, after(random)});
    }
    // A stop in the wait for others comes first, while the reader is about;
    // one during a mail within the first five, so a mail is still to come.
    for (const stop& s : special) {
        size_t at = s.at == stop_at::yield_wait ? 0 : std::uniform_int_distribution<size_t>(1, 4)(random);
        plan.insert(plan.begin() + (long)std::min(at, plan.size()), s);
    }
    return plan;
}

// What the bounds on time are measured by: one run of the built program,
// never stopped, over a plain file of one step, mailing its report, under
// the same build, emulator and load as the matrix's runs.
struct measured_run {
    double run = 0;       // seconds from its start to its end, its mail's own time left out
    double handOver = 0;  // from the mail's line to the state's save that no longer owes it
};

struct matrix {
    temp_dir dir;
    measured_run measured;
    faulty_disk disks[kDisks];
    loop_device loops[kDisks];  // after the disks: detached first
    std::string names[kDisks];
    std::string traces[kDisks];
    std::string bin;  // the stand-in `mail` is here
    std::vector<std::string> args;
};

// The stand-in `mail`: takes the body, then for half a second keeps a marker
// file (mailing.PID) while it "sends", then appends the subject, the body's
// checksum, its PID, the time and the time it started to DIR/mails, one line
// per mail, and only then drops the marker: a marker left beside its line is
// a `mail` killed after it had handed the report on.
std::string make_mail(const temp_dir& dir)
{
    std::string bin = dir / "bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/mail", "#!/bin/sh\n"
                              "start=$(date +%s.%N)\n"
                              "dir='" + dir.path + "'\n"
                              "body=$(cat)\n"
                              "touch \"$dir/mailing.$$\"\n"
                              "sleep " + std::to_string(kMailSeconds) + "\n"
                              "printf '%s\\t%s\\t%s %s %s\\n' \"$2\" \"$(printf '%s' \"$body\" | cksum)\" $$ \"$(date +%s.%N)\" "
                              "\"$start\" "
                              ">> \"$dir/mails\"\n"
                              "rm -f \"$dir/mailing.$$\"\n");
    chmod((bin + "/mail").c_str(), 0755);
    return bin;
}

// A line of DIR/mails: "SUBJECT\tCHECKSUM\tPID TIME START".
struct mail_line {
    std::string subject, pid;
    double at = 0, started = 0;
};

mail_line parse_mail(const std::string& line)
{
    mail_line l;
    size_t last = line.rfind('\t');
    char pid[32] = "";
    if (last != std::string::npos && sscanf(line.c_str() + last + 1, "%31s %lf %lf", pid, &l.at, &l.started) == 3) {
        l.subject = line.substr(0, line.find('\t'));
        l.pid = pid;
    }
    return l;
}

// Times the run of the built program the bounds on time are measured by.
measured_run measure_one_step()
{
    measured_run r;
    temp_dir d;
    std::string bin = make_mail(d);
    std::string disk = d / "disk";
    write_file(disk, std::string(kStep, 'v'));
    std::string state = d / "state";
    mkdir(state.c_str(), 0755);
    double t0 = wall_now();
    run_result out = run_program(with_path(path_with(bin), vorsk_command({"--state-dir", state, "--summary", d / "sum.txt",
                                                                          "--xml", d / "out.xml", "-a", d / "log.txt",
                                                                          "--email-to", "root", "--email-always", disk})),
                                 limited(120));
    double took = wall_now() - t0;
    EXPECT_EQ(out.status, 0) << "[measured run] " << out.err;
    std::vector<std::string> mails = split_lines(read_file(d / "mails"));
    EXPECT_EQ(mails.size(), 1u) << "[measured run]";
    struct stat st = {};
    if (mails.size() != 1 || stat((d / ("state/" + state_name(disk))).c_str(), &st) != 0) {
        return r;
    }
    mail_line l = parse_mail(mails[0]);
    r.handOver = std::max(0.0, (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec / 1e9 - l.at);
    r.run = took - (l.at - l.started);
    std::cout << "A run over one step took " << r.run << " s besides its mail; its save after the mail's hand-over "
              << r.handOver << " s\n";
    return r;
}

// Sets up the two disks (the first under a loop device when FIRSTONLOOP,
// where the scan can see others' I/O) and the command line.
void set_up(matrix& m, bool firstOnLoop, const std::vector<std::string>& extra)
{
    for (int i = 0; i < kDisks; i++) {
        m.traces[i] = m.dir / ("trace" + std::to_string(i));
        setenv("FAULTYFS_TRACE", m.traces[i].c_str(), 1);
        VORSK_START_FAULTY(m.disks[i], kCases[i].size, kCases[i].rules);
        m.names[i] = m.disks[i].file();
        if (firstOnLoop && i == 0) {
            std::string why;
            ASSERT_TRUE(m.loops[i].attach(m.disks[i].file(), true, &why)) << why;
            m.names[i] = m.loops[i].dev;
        }
    }
    unsetenv("FAULTYFS_TRACE");
    m.measured = measure_one_step();
    std::string state = m.dir / "state";
    mkdir(state.c_str(), 0755);
    m.bin = make_mail(m.dir);
    m.args = {"--state-dir", state, "--scrub-time", std::to_string(kScrubTime), "--summary", m.dir / "sum.txt",
              "--xml", m.dir / "out.xml", "-a", m.dir / "log.txt", "--email-to", "root"};
    m.args.insert(m.args.end(), extra.begin(), extra.end());
    m.args.insert(m.args.end(), m.names, m.names + kDisks);
}

bool mailing(const matrix& m)
{
    for (const std::string& f : dir_entries(m.dir.path)) {
        if (f.rfind("mailing.", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Whether PID sleeps in select, the scan's only way to wait. Under --yield,
// while it watches the disk, that is a wait for its turn: it keeps no schedule then.
bool in_select(pid_t pid)
{
    if (!vorsk_emulator().empty()) {
        // The emulator makes the call with the host's numbers: where the
        // kernel has the task asleep tells it instead, whatever the machine.
        return read_file("/proc/" + std::to_string(pid) + "/wchan").starts_with("poll_schedule_timeout");
    }
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    long nr = call.empty() ? -1 : std::atol(call.c_str());
#ifdef SYS_select
    if (nr == SYS_select) {
        return true;
    }
#endif
    // The C library may make select of pselect6.
    return nr == SYS_pselect6;
}

bool yielding(const matrix& m, pid_t pid, size_t logFrom)
{
    std::string log = read_file(m.dir / "log.txt");
    log = log.size() > logFrom ? log.substr(logFrom) : "";
    return log.find("Size of '") != std::string::npos && log.find("Stopped yielding") == std::string::npos &&
           log.find("Cannot watch the disk") == std::string::npos && in_select(pid);
}

// Waits for the point where S lands; whether the run is still there to stop.
bool reach(const stop& s, background_run& run, const matrix& m, size_t logFrom)
{
    auto ended = [&] { return !run.running(); };
    switch (s.at) {
    case stop_at::random_time:
        eventually(s.after, ended);
        break;
    case stop_at::mail:
        eventually(40, [&] { return ended() || mailing(m); });
        eventually(s.after, ended);
        break;
    case stop_at::yield_wait:
        eventually(40, [&] { return ended() || yielding(m, run.pid, logFrom); });
        break;
    }
    return run.running();
}

std::string describe(const stop& s, bool duringMail, bool duringYield, int status)
{
    std::string t = s.how == stop_how::kill_group  ? "SIGKILL to the group"
                    : s.how == stop_how::kill_main ? "SIGKILL to the process"
                                                   : "SIGTERM to the process";
    t += s.at == stop_at::random_time ? " after " + std::to_string(s.after) + " s"
         : s.at == stop_at::mail      ? " at a mail"
                                      : " in a wait for others";
    t += duringMail ? " (landed during a mail)" : "";
    t += duringYield ? " (landed in a wait for others)" : "";
    return t + ", status " + std::to_string(status);
}

struct matrix_run {
    std::vector<std::string> stops;
    int landedInMail = 0;
    int landedInYield = 0;
    int lastStatus = -1;
    double lastStart = 0, lastEnd = 0;
    int mailsInLast = 0;  // mails the last run sent
    int lateMails = 0;    // mails delivered after the run that handed them over had been killed
    // Reports sent again by a later run, for each disk, because a kill fell
    // after the mail program had taken the report on and before the state
    // that no longer owes it was saved: no program can know of a hand-over
    // it did not live to see.
    int resent[kDisks] = {};
};

int line_count(const std::string& path)
{
    return (int)split_lines(read_file(path)).size();
}

// The longest a kill may come after a mail's hand-over and still find the
// save that no longer owes it not done: the stand-in's exit, a wait and a
// state write, as measured, with room for a busier moment.
double hand_over_window(const measured_run& m)
{
    return std::max(4 * m.handOver, m.handOver + 0.15);
}

// Counts the reports that the stop S, at STOPPEDAT, cut off after the mail
// program had taken them on (its line in MAILS past the first MAILSBEFORE
// lines), which the stopped run's state still owes: one whose `mail` was
// killed before its exit (its marker is left), or, by a SIGKILL, one whose
// run was killed within the moment after.
void count_resent(const matrix& m, const stop& s, double stoppedAt, int mailsBefore, matrix_run* out)
{
    std::vector<std::string> mails = split_lines(read_file(m.dir / "mails"));
    for (size_t k = (size_t)mailsBefore; k < mails.size(); k++) {
        mail_line l = parse_mail(mails[k]);
        const std::string& subject = l.subject;
        const std::string& pid = l.pid;
        double handedOver = l.at;
        for (int i = 0; i < kDisks; i++) {
            std::string state = read_file(m.dir / ("state/" + state_name(m.names[i])));
            if (subject.find(":" + m.names[i] + " - ") == std::string::npos || state_value(state, "owed-mail") != "1") {
                continue;
            }
            bool mailKilled = access((m.dir / ("mailing." + pid)).c_str(), F_OK) == 0;
            bool runKilledAfter = s.how != stop_how::term_main && handedOver <= stoppedAt &&
                                  stoppedAt - handedOver < hand_over_window(m.measured);
            if (mailKilled || runKilledAfter) {
                out->resent[i]++;
                out->stops.back() += mailKilled ? " (the mail program was killed after it had taken the report on)"
                                                : " (the run was killed in the moment after a mail was taken)";
            }
        }
    }
}

// Whether PID has ended: gone, or a zombie not yet reaped by whoever took it on.
bool has_ended(const std::string& pid)
{
    std::string stat = read_file("/proc/" + pid + "/stat");
    size_t close = stat.rfind(") ");
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// After a SIGKILL to the run alone: the mails delivered past the first
// MAILSATKILL lines once every `mail` it had started (each has its marker)
// has ended. Its own ones are to end with it, before they deliver.
int mails_after(const matrix& m, int mailsAtKill)
{
    for (const std::string& f : dir_entries(m.dir.path)) {
        if (f.rfind("mailing.", 0) == 0) {
            EXPECT_TRUE(eventually(30, [&] { return has_ended(f.substr(8)); })) << "[mail ends with its run]";
        }
    }
    return line_count(m.dir / "mails") - mailsAtKill;
}

// Runs the matrix: each stop of PLAN lands in a run of its own, then a run
// goes to its end. AFTERSTOP is called after each stop.
void run_matrix(matrix& m, const std::vector<stop>& plan, matrix_run* out, const std::function<void(size_t)>& afterStop)
{
    for (size_t k = 0;; k++) {
        background_run run;
        size_t logFrom = read_file(m.dir / "log.txt").size();
        int mailsBefore = line_count(m.dir / "mails");
        double started = wall_now();
        ASSERT_TRUE(run.start(with_path(path_with(m.bin), vorsk_command(m.args)), m.dir / ("out" + std::to_string(k))));
        if (k < plan.size() && reach(plan[k], run, m, logFrom)) {
            const stop& s = plan[k];
            bool duringMail = mailing(m);
            bool duringYield = s.at == stop_at::yield_wait && yielding(m, run.pid, logFrom);
            int status;
            double stoppedAt = wall_now();
            if (s.how == stop_how::kill_group) {
                kill(-run.pid, SIGKILL);
                status = run.wait(10);
            } else if (s.how == stop_how::kill_main) {
                int mailsAtKill = line_count(m.dir / "mails");
                kill(run.pid, SIGKILL);
                status = run.wait(10);
                out->lateMails += mails_after(m, mailsAtKill);
            } else {
                kill(run.pid, SIGTERM);
                status = run.wait(30);
            }
            out->stops.push_back(describe(s, duringMail, duringYield, status));
            out->landedInMail += duringMail;
            out->landedInYield += duringYield;
            count_resent(m, s, stoppedAt, mailsBefore, out);
            // A `mail` killed with the run leaves its marker behind.
            for (const std::string& f : dir_entries(m.dir.path)) {
                if (f.rfind("mailing.", 0) == 0) {
                    unlink((m.dir / f).c_str());
                }
            }
            afterStop(k);
            if (status != 0) {
                continue;
            }
            // A stop that came too late to stop anything: the run ended all the same.
        } else {
            run.wait(120);
        }
        out->lastStatus = run.status;
        out->lastStart = started;
        out->lastEnd = wall_now();
        out->mailsInLast = line_count(m.dir / "mails") - mailsBefore;
        return;
    }
}

struct summary_counts {
    std::string counts;  // "N slow reads, N unreadable areas, N aborted"
    int slow = -1, unreadable = -1, aborted = -1;
};

// The counts of each summary line of DISK in TEXT.
std::vector<summary_counts> summary_lines_of(const std::string& text, const std::string& disk)
{
    std::vector<summary_counts> found;
    static const std::regex counts("' size [0-9.]+ GiBytes, (([0-9]+) slow reads, ([0-9]+) unreadable areas, ([0-9]+) aborted)");
    for (const std::string& line : split_lines(text)) {
        size_t at = line.find(": Disk '" + disk + "' size ");
        std::smatch mt;
        if (at != std::string::npos) {
            std::string rest = line.substr(at + 8 + disk.size());
            summary_counts c;
            if (std::regex_search(rest, mt, counts)) {
                c = {mt[1], std::stoi(mt[2]), std::stoi(mt[3]), std::stoi(mt[4])};
            }
            found.push_back(c);
        }
    }
    return found;
}

// The XML records, each from "<disk>" to "</disk>".
std::vector<std::string> xml_records(const std::string& xml)
{
    std::vector<std::string> recs;
    for (size_t at = xml.find("<disk>\n"); at != std::string::npos; at = xml.find("<disk>\n", at + 1)) {
        size_t end = xml.find("</disk>\n", at);
        recs.push_back(xml.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return recs;
}

std::string element(const std::string& rec, const std::string& tag)
{
    size_t at = rec.find("<" + tag + ">");
    size_t end = rec.find("</" + tag + ">");
    return at == std::string::npos || end == std::string::npos ? "" : rec.substr(at + tag.size() + 2, end - at - tag.size() - 2);
}

// What the runs must have left, whatever the stops. TRACEFROM: where each
// disk's trace is the scan's alone (a reader of the test's own came before).
void check_matrix(const matrix& m, const matrix_run& r, const uint64_t traceFrom[kDisks])
{
    std::string all;
    for (const std::string& s : r.stops) {
        all += "  " + s + "\n";
    }
    SCOPED_TRACE("the stops:\n" + all);
    std::string log = read_file(m.dir / "log.txt");
    ASSERT_EQ(r.lastStatus, 0) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    std::string summary = read_file(m.dir / "sum.txt");
    std::string mails = read_file(m.dir / "mails");
    std::string xml = read_file(m.dir / "out.xml");
    std::vector<std::string> xmlRecs = xml_records(xml);
    EXPECT_EQ(xmlRecs.size(), (size_t)kDisks) << "[xml record once]";

    for (int i = 0; i < kDisks; i++) {
        SCOPED_TRACE(m.names[i]);
        std::string state = read_file(m.dir / ("state/" + state_name(m.names[i])));
        EXPECT_EQ(state_value(state, "phase"), "finished") << "[finished]";

        // Every byte asked for, but the rest of a step after a failed read.
        std::vector<trace_read> reads = read_trace(m.traces[i]);
        if (traceFrom[i] > 0) {
            reads.push_back({0, traceFrom[i], (long)traceFrom[i]});
        }
        EXPECT_EQ(trace_gaps(reads, kCases[i].size, kStep), "") << "[every byte read]";

        // One summary line, over the whole disk, with each fault once.
        std::vector<summary_counts> lines = summary_lines_of(summary, m.names[i]);
        EXPECT_EQ(lines.size(), 1u) << "[summary line once]";
        for (const summary_counts& c : lines) {
            EXPECT_EQ(c.counts, kCounts) << "[summary counts]";
        }
        for (const std::string& fault : kCases[i].faults) {
            EXPECT_EQ(count_of(summary, "\n" + fault), 1u) << "[fault line once] " << fault;
        }

        // One mail, about the whole scan, and nothing owed any more.
        EXPECT_EQ(count_of(mails, ":" + m.names[i] + " - "), 1u + r.resent[i]) << "[mail once]";
        EXPECT_EQ(count_of(mails, ":" + m.names[i] + kSubjectCounts + "\t"), 1u + r.resent[i])
            << "[mail of the whole scan]";
        EXPECT_EQ(state.find("\nowed-"), std::string::npos) << "[nothing owed]\n" << state;

        // Its XML record says what its summary line says.
        int inXml = 0;
        for (const std::string& rec : xmlRecs) {
            if (element(rec, "name") != m.names[i]) {
                continue;
            }
            inXml++;
            if (!lines.empty()) {
                EXPECT_EQ(element(rec, "countSlow"), std::to_string(lines.back().slow)) << "[xml agrees]";
                EXPECT_EQ(element(rec, "countUnreadable"), std::to_string(lines.back().unreadable)) << "[xml agrees]";
                EXPECT_EQ(element(rec, "countAborted"), std::to_string(lines.back().aborted)) << "[xml agrees]";
            }
        }
        EXPECT_EQ(inXml, 1) << "[xml record once]";
    }

    // Any recorded line, of either disk, at most once: also one the disks
    // were not set up to give ("Ended ... after its deadline").
    std::map<std::string, int> recorded;
    for (const std::string& line : split_lines(summary)) {
        if (line.rfind("At ", 0) == 0) {
            recorded[line]++;
        }
    }
    std::string twice;
    for (const auto& [line, n] : recorded) {
        twice += n > 1 ? "  " + std::to_string(n) + " times: " + line + "\n" : "";
    }
    EXPECT_EQ(twice, "") << "[fault line once]";

    // The deadline of the last disk, the run's last: a paced scan sleeps
    // after its last step until that step's place in the schedule, one step
    // before the deadline; the reports (and the mails) follow. A run begun
    // after the deadline, because a stop came late, reads the rest unpaced,
    // the slow read among it, which the scan times once more to place it.
    std::string last = read_file(m.dir / ("state/" + state_name(m.names[kDisks - 1])));
    ASSERT_NE(state_value(last, "deadline"), "");
    double deadline = (double)std::stoll(state_value(last, "deadline"));
    double step = (double)kScrubTime * (double)kCases[kDisks - 1].size / (double)(kCases[0].size + kCases[1].size) *
                  (double)kStep / (double)kCases[kDisks - 1].size;
    // Past the scan, the last run's mails as the stand-in timed them, each
    // with its save; and the program's own time over a step, as measured,
    // for a step's reads beside the slow one, the reports and the saves.
    std::vector<std::string> mailLines = split_lines(mails);
    double mailing = 0;
    for (size_t k = mailLines.size() - std::min(mailLines.size(), (size_t)r.mailsInLast); k < mailLines.size(); k++) {
        mail_line l = parse_mail(mailLines[k]);
        mailing += l.at - l.started + m.measured.handOver;
    }
    // A slow read run into after the deadline is timed once more to place it.
    double slack = std::max(step, 2 * kSlowSeconds) + std::max(1.0, 4 * m.measured.run) + mailing;
    EXPECT_EQ(r.lateMails, 0) << "[no mail after its run was killed]";
    EXPECT_LE(r.lastEnd - std::max(deadline, r.lastStart), slack)
        << "[deadline] the last run, begun " << r.lastStart - deadline << " s after the deadline, ended "
        << r.lastEnd - deadline << " s after it, " << slack << " s allowed";
    EXPECT_GE(r.lastEnd - deadline, -(step + 1)) << "[deadline] ended before it";
    std::cout << "The last run began " << r.lastStart - deadline << " s and ended " << r.lastEnd - deadline
              << " s after the deadline; " << slack << " s allowed past the later of the deadline and its start\n";
    if (::testing::Test::HasFailure()) {
        std::cout << "The summary file:\n" << summary << "The mails:\n" << mails << "The XML file:\n" << xml
                  << "The log's end:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
}

std::string seed_text(unsigned seed)
{
    std::cout << "Kill matrix seed " << seed << "\n";
    return "seed " + std::to_string(seed) + " (VORSK_KILL_SEED=" + std::to_string(seed) + " replays it)";
}

// Ten stops, each given by SIGKILL to the group at odds killOdds (else by
// SIGTERM to vorsk), one of the kind HOW landing during a mail.
void stopped_mostly_by(stop_how how, double killOdds)
{
    unsigned seed = matrix_seed();
    SCOPED_TRACE(seed_text(seed));
    std::mt19937 random(seed);
    matrix m;
    set_up(m, false, {});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::vector<stop> plan = make_plan(random, {{how, stop_at::mail, 0.1}}, killOdds);
    matrix_run r;
    run_matrix(m, plan, &r, [](size_t) {});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(r.stops.size(), plan.size()) << "[ten stops] a run ended before its stop";
    EXPECT_GE(r.landedInMail, 1) << "[a stop during a mail]";
    const uint64_t from[kDisks] = {0, 0};
    check_matrix(m, r, from);
}

TEST(KillMatrix, MostlyKilledWithTheGroup)
{
    stopped_mostly_by(stop_how::kill_group, 0.8);
}

TEST(KillMatrix, MostlyTerminated)
{
    stopped_mostly_by(stop_how::term_main, 0.2);
}

// SIGKILL to vorsk alone, as a kill by its PID sends it, again and again
// while it hands a report over: the mail program goes with it, so no report
// is delivered that its run did not live to record, and each disk's report
// arrives once, once more only where a kill fell in the moment between a
// hand-over and its save.
TEST(KillMatrix, KilledAloneWhileMailing)
{
    unsigned seed = matrix_seed();
    SCOPED_TRACE(seed_text(seed));
    std::mt19937 random(seed);
    matrix m;
    set_up(m, false, {});
    ASSERT_FALSE(HasFatalFailure());
    // The first disk's report, once its scan has ended, then the same report
    // owed to each next run, at its start; a few stops more in the second
    // disk's scan, all within the one scan of both.
    std::uniform_real_distribution<double> after(0.2, 1.4);
    const stop atMail = {stop_how::kill_main, stop_at::mail, 0.1};
    std::vector<stop> plan = {{stop_how::kill_main, stop_at::random_time, after(random)}, atMail, atMail, atMail};
    plan.push_back({stop_how::kill_main, stop_at::random_time, after(random)});
    plan.push_back({stop_how::term_main, stop_at::random_time, after(random)});
    matrix_run r;
    run_matrix(m, plan, &r, [](size_t) {});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.stops.size(), plan.size()) << "[every stop] a run ended before its stop";
    EXPECT_GE(r.landedInMail, 3) << "[the stops during a mail]";
    const uint64_t from[kDisks] = {0, 0};
    check_matrix(m, r, from);
}

// The first disk under a loop device, where the scan can see others' I/O:
// the first stop lands while it waits for a reader of that disk's first MiB,
// then the reader goes. The second disk, a file on FUSE, has no counters to
// watch, so its scan keeps to the schedule and the deadline.
TEST(KillMatrix, StoppedWhileGivingWayAndWhileMailing)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    unsigned seed = matrix_seed();
    SCOPED_TRACE(seed_text(seed));
    std::mt19937 random(seed);
    matrix m;
    set_up(m, true, {"--yield"});
    ASSERT_FALSE(HasFatalFailure());
    background_run reader;
    ASSERT_TRUE(reader.start({"sh", "-c",
                              "while :; do dd if=" + m.names[0] +
                                  " of=/dev/null bs=4096 count=256 iflag=direct 2>/dev/null; done"},
                             m.dir / "reader.out"));
    std::bernoulli_distribution kill(0.5);
    std::vector<stop> plan =
        make_plan(random,
                  {{kill(random) ? stop_how::kill_group : stop_how::term_main, stop_at::yield_wait, 0},
                   {kill(random) ? stop_how::kill_group : stop_how::term_main, stop_at::mail, 0.1}},
                  0.5);
    matrix_run r;
    run_matrix(m, plan, &r, [&](size_t) {
        reader.stop();
        // What a killed run read stays in the loop device's page cache: a
        // slow area would read fast from there, where a disk's stays slow.
        run_program({"blockdev", "--flushbufs", m.names[0]}, limited(10));
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.stops.size(), plan.size()) << "[ten stops] a run ended before its stop";
    EXPECT_GE(r.landedInMail, 1) << "[a stop during a mail]";
    EXPECT_GE(r.landedInYield, 1) << "[a stop in a wait for others]";
    // The reader's reads of the first MiB are in the trace too.
    const uint64_t from[kDisks] = {kMiB, 0};
    check_matrix(m, r, from);
}

} // namespace
