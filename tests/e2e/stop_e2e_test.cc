// SPDX-License-Identifier: MIT
// A stop by any of the signals a service manager, a terminal or a closed
// session sends, through the built program: the state is saved, and the
// process ends by that very signal, which systemd and shells tell apart from
// an exit status of 128 + N.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child.h"
#include "e2e.h"
#include "sys/units.h"

namespace {

// The raw wait status of PID, waited for up to TIMEOUT_SEC; -1 when it did not end.
int raw_wait(pid_t pid, double timeoutSec)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ws;
}

TEST(StopE2E, EachStopSignalSavesTheStateAndEndsTheProcessByItself)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir dir;
        std::string states = dir / "states";
        pid_t pid = start_stateful_scan(dir, 64 * kMiB, {"--scrub-time", "30"});
        ASSERT_GT(pid, 0);
        // Under way, past its first step.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        int ws = raw_wait(pid, 10);
        ASSERT_NE(ws, -1) << "it did not stop within 10 s";
        EXPECT_TRUE(WIFSIGNALED(ws)) << "it exited with " << WEXITSTATUS(ws) << " instead";
        if (WIFSIGNALED(ws)) {
            EXPECT_EQ(WTERMSIG(ws), sig);
        }
        std::string log = read_file(dir / "log");
        EXPECT_NE(log.find("Stopped by signal " + std::to_string(sig) + " at "), std::string::npos) << log;
        std::vector<std::string> saved = dir_entries(states);
        std::string state;
        for (const std::string& name : saved) {
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".state") == 0) {
                state = read_file(states + "/" + name);
            }
        }
        EXPECT_NE(state.find("\nphase stopped\n"), std::string::npos) << state;
    }
}

} // namespace
