// SPDX-License-Identifier: MIT
#include "child.h"

#include "sys/signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sys/spawn.h"

// Passed on as it is when a child_spec names no environment of its own.
extern char** environ;

namespace {

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void become(const child_spec& c, pid_t parent, char* const* argv, char* const* env)
{
    if (c.endsWithUs) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(126);  // the parent died before the line above
        }
    }
    if (c.ownGroup) {
        // Makes the child's pid its group id too, which is what lets await_child kill the whole
        // group with -pid.
        setpgid(0, 0);
    }
    const int fds[3] = {c.in, c.out, c.err};
    for (int target = 0; target < 3; target++) {
        // A negative entry leaves that stream as inherited. The copy dup2 makes is not
        // close-on-exec, so it survives the exec below.
        if (fds[target] >= 0) {
            dup2(fds[target], target);
        }
    }
    if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) {
        _exit(126);
    }
    // Returns only on failure. The program is searched for in this process's PATH, not in one
    // given in env.
    execvpe(argv[0], argv, env);
    char msg[256];
    int n = snprintf(msg, sizeof msg, "cannot run %s: %s\n", argv[0], strerror(errno));
    ssize_t ignored = write(2, msg, n > 0 && n < (int)sizeof msg ? (size_t)n : 0);
    (void)ignored;
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // would write its output twice.
    _exit(127);
}

} // namespace

int exit_code(int wstatus)
{
    // SIGKILL, signal 9, gives 137, as in a shell.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

pid_t start_child(const child_spec& c)
{
    // Built before the fork: a child of a threaded process must not allocate.
    std::vector<char*> argv = argv_pointers(c.argv);
    std::vector<char*> env = argv_pointers(c.env);
    char* const* envp = c.env.empty() ? environ : env.data();
    pid_t parent = getpid();
    pid_t pid = c.ptyMaster != nullptr ? forkpty(c.ptyMaster, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        become(c, parent, argv.data(), envp);
    }
    return pid;
}

int await_child(pid_t pid, double timeoutSec, const std::function<void()>& meanwhile)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeoutSec));
    bool killed = false;
    for (;;) {
        // Runs before each look, so at least once even for a child that has already ended, but not
        // again after the child is reaped.
        if (meanwhile) {
            meanwhile();
        }
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            // Once the kill was sent the answer is -2, whatever status the child ended with.
            return killed ? -2 : exit_code(ws);
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (clock::now() > deadline) {
            if (killed) {
                return -1;
            }
            // The first call reaches the group if the child leads one and otherwise fails
            // harmlessly; the second reaches the child itself either way.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = true;
            deadline = clock::now() + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void stop_this_process_after(unsigned usec)
{
    // Done before the fork, so the signal cannot arrive while its default action would still end
    // this process.
    stop_signals_install();
    pid_t parent = getpid();
    if (fork() == 0) {
        usleep(usec);
        kill(parent, SIGTERM);
        _exit(0);
    }
}
