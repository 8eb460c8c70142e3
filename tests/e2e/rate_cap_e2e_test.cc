// SPDX-License-Identifier: MIT
// The rate cap through the built program over a file: the line at the start
// when the cap cannot keep the allocated time, no second in which the process
// reads more than the cap and one step (by the kernel's own count of the
// bytes it read, not by the program's word), and a stop during a long wait
// for the cap that ends the run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "child.h"
#include "e2e.h"
#include "sys/units.h"

namespace {

using steady = std::chrono::steady_clock;

// The bytes PID has read by read calls so far (rchar of /proc/PID/io), or -1
// once it is gone.
int64_t bytes_read_by(pid_t pid)
{
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// The most that PID read in any second while it ran, from samples every 10
// ms; and the raw wait status it ended with.
struct watched_run {
    int64_t busiestSecond = 0;
    double seconds = 0;
    int waitStatus = -1;
};

watched_run watch_reads(pid_t pid, double timeoutSec)
{
    watched_run w;
    std::vector<std::pair<double, int64_t>> samples;
    steady::time_point start = steady::now();
    for (;;) {
        double t = std::chrono::duration<double>(steady::now() - start).count();
        int64_t n = bytes_read_by(pid);
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            w.waitStatus = ws;
            break;
        }
        if (n >= 0) {
            samples.push_back({t, n});
        }
        if (t > timeoutSec) {
            kill(pid, SIGKILL);
            waitpid(pid, &w.waitStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w.seconds = std::chrono::duration<double>(steady::now() - start).count();
    size_t first = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        while (samples[i].first - samples[first].first > 1.0) {
            first++;
        }
        w.busiestSecond = std::max(w.busiestSecond, samples[i].second - samples[first].second);
    }
    return w;
}

// A paced scan of 12 MiB in 1 s (12 MiB/s) capped at 4 MiB/s in steps of
// 1 MiB: it says so at once, reads no second more than 5 MiB, and takes
// three seconds where it would take one.
TEST(RateCapE2E, ACapBelowThePlanIsSaidAndKept)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 12 * kMiB);
    child_spec c;
    c.argv = vorsk_command({"--scrub-time", "1", "--readsize-MiB", "1", "--max-rate", "4", "-a", dir / "log", img});
    pid_t pid = start_child(c);
    ASSERT_GT(pid, 0);
    watched_run w = watch_reads(pid, 30);
    ASSERT_TRUE(WIFEXITED(w.waitStatus));
    EXPECT_EQ(WEXITSTATUS(w.waitStatus), 0);
    std::string log = read_file(dir / "log");
    size_t setUp = log.find("allocated time 1 sec, data rate 12.0 MiBytes/sec\n");
    ASSERT_NE(setUp, std::string::npos) << log;
    EXPECT_EQ(log.find("Rate cap 4.0 MiBytes/sec cannot keep the allocated time of '" + img +
                       "': at the cap the scan ends in 3 sec, at "),
              log.find('\n', setUp) + 1)
        << log;
    EXPECT_LE(w.busiestSecond, (int64_t)(5 * kMiB)) << "read in one second";
    EXPECT_GT(w.busiestSecond, (int64_t)(3 * kMiB)) << "the count of reads was not seen";
    EXPECT_GT(w.seconds, 2.5);
    EXPECT_LT(w.seconds, 6.0);
}

// A stop while the scan waits for the cap (20 s a step at 0.5 MiB/s) ends
// the run at once, its state saved after the step it read.
TEST(RateCapE2E, AStopCutsTheWaitForTheCapShort)
{
    temp_dir dir;
    pid_t pid = start_stateful_scan(dir, 40 * kMiB, {"--max-rate", "0.5"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    steady::time_point asked = steady::now();
    kill(pid, SIGTERM);
    watched_run w = watch_reads(pid, 10);
    double took = std::chrono::duration<double>(steady::now() - asked).count();
    EXPECT_LT(took, 3.0) << "the wait for the cap went on after the stop";
    ASSERT_TRUE(WIFSIGNALED(w.waitStatus));
    EXPECT_EQ(WTERMSIG(w.waitStatus), SIGTERM);
    std::string log = read_file(dir / "log");
    EXPECT_NE(log.find("Stopped by signal 15 at 10 MiBytes, state saved in "), std::string::npos) << log;
}

} // namespace
