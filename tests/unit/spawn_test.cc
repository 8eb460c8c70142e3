// SPDX-License-Identifier: MIT
// The one child runner behind the mail program and smartctl: a child it
// kills is waited for, a program's own child that keeps its output open
// does not hold up the reading, and a mail program does not outlive vorsk.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "sys/clock.h"
#include "sys/signals.h"
#include "sys/smartctl.h"
#include "sys/spawn.h"

namespace {

double now_seconds()
{
    return usec_seconds(mono_usec());
}

// Runs PLAN in a process of its own (a stop stays asked for, and no other
// child of the test's may be about), asking for a stop first when STOP. It
// exits 0 when the child ended as WANT and none is left to be waited for.
void killed_and_reaped(const child_plan& plan, bool stop, child_outcome::end want)
{
    if (stop) {
        stop_signals_install();
        kill(getpid(), SIGTERM);
    }
    child_outcome o = run_child(plan);
    pid_t zombie = waitpid(-1, nullptr, WNOHANG);
    bool none = zombie < 0 && errno == ECHILD;
    if (o.how != want || o.left || !none) {
        fprintf(stderr, "ended %d, left %d, waitpid gave %d\n", (int)o.how, (int)o.left, (int)zombie);
        _exit(1);
    }
    _exit(0);
}

TEST(RunChildDeathTest, AKilledChildIsWaitedFor)
{
    const std::string input(1 << 20, 'x');  // more than a pipe holds: the child never takes it all
    struct row {
        const char* what;
        std::vector<std::string> argv;
        bool feed, take, stop;
        child_outcome::end how;
    } rows[] = {
        {"at its time limit", {"sh", "-c", "exec sleep 30"}, false, true, false, child_outcome::end::timed_out},
        {"past its output's bound", {"sh", "-c", "while :; do echo yyyyyyyyyyyyyyyy; done"}, false, true, false,
         child_outcome::end::too_long},
        {"at a stop, not reading", {"sh", "-c", "exec sleep 30"}, true, false, true, child_outcome::end::stopped},
        {"at a stop, having read", {"sh", "-c", "cat >/dev/null; exec sleep 30"}, true, false, true,
         child_outcome::end::stopped},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        child_plan p;
        p.program = "/bin/sh";
        p.argv = r.argv;
        p.input = r.feed ? &input : nullptr;
        p.takeOutput = r.take;
        p.maxOutput = 4096;
        p.timeLimit = r.stop ? INFINITY : 0.3;
        p.stopGrace = 0.1;
        EXPECT_EXIT(killed_and_reaped(p, r.stop, r.how), testing::ExitedWithCode(0), "");
    }
}

// A smartctl that leaves something of its own running on its standard
// output (a wrapper's background job): its answer is there once it has
// ended, not when that job ends or the time limit passes.
TEST(RunChild, AProgramsLeftoverChildDoesNotHoldUpItsOutput)
{
    temp_dir d;
    std::string standin = d / "standin";
    write_file(standin, read_file(SMARTCTL_STANDIN));  // it counts its questions beside itself
    chmod(standin.c_str(), 0755);
    std::string wrapper = d / "smartctl";
    write_file(wrapper, "#!/bin/sh\n'" + standin + "' \"$@\"\nstatus=$?\nsleep 30 &\necho $! >'" + d.path +
                            "/left'\nexit $status\n");
    chmod(wrapper.c_str(), 0755);
    const double limit = 10;
    double t0 = now_seconds();
    smartctl_answer a = ask_smartctl(wrapper, "/dev/nvme-healthy", limit);
    double took = now_seconds() - t0;
    pid_t left = (pid_t)atoi(read_file(d / "left").c_str());
    if (left > 0) {
        kill(left, SIGKILL);
    }
    ASSERT_EQ(a.k, smartctl_answer::kind::ran) << a.why;
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.json.find("\"model_name\": \"Samsung SSD 970 EVO Plus 1TB\""), std::string::npos) << a.json;
    EXPECT_LT(took, limit);
}

// Whether PID has ended: gone, or a zombie not yet reaped by whoever took it on.
bool has_ended(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(") ");
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// vorsk killed while the mail program has the report: the mail program is
// killed too, before it has "sent" it. The stand-in takes its input, marks
// that it has it, and writes its sent mark a moment later.
void hand_over_then_die(const std::string& mail)
{
    std::string why;
    pipe_to_program({mail}, "the report\n", &why);
    _exit(0);
}

TEST(PipeToProgram, TheMailProgramEndsWithVorsk)
{
    temp_dir d;
    std::string mail = d / "mail";
    write_file(mail, "#!/bin/sh\ncat >/dev/null\necho $$ >'" + d.path + "/taken'\nsleep 1\ntouch '" + d.path +
                         "/sent'\n");
    chmod(mail.c_str(), 0755);
    pid_t vorsk = fork();
    ASSERT_GE(vorsk, 0);
    if (vorsk == 0) {
        hand_over_then_die(mail);
    }
    bool taken = eventually(20, [&] { return !read_file(d / "taken").empty(); });
    kill(vorsk, SIGKILL);
    waitpid(vorsk, nullptr, 0);
    ASSERT_TRUE(taken);
    pid_t mailPid = (pid_t)atoi(read_file(d / "taken").c_str());
    // The mail program is gone once its parent is: no wait on a clock.
    EXPECT_TRUE(eventually(20, [&] { return has_ended(mailPid); })) << "the mail program outlived vorsk";
    EXPECT_NE(access((d / "sent").c_str(), F_OK), 0) << "the report was sent after vorsk had been killed";
}

} // namespace
