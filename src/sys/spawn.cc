// SPDX-License-Identifier: MIT
#include "sys/spawn.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/signals.h"

extern char** environ;

std::vector<char*> argv_pointers(const std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (const std::string& a : args) {
        out.push_back(const_cast<char*>(a.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

namespace {

constexpr double kKillGrace = 2.0;  // seconds to wait for a killed child before leaving it
constexpr double kNoDeadline = INFINITY;

std::string failed(const std::string& what, int err)
{
    return what + ", " + errno_text(err);
}

// The child gets the read end as its standard input; close-on-exec keeps the
// write end out of it, so it sees the end of input when we close ours. Every
// descriptor past the standard streams is closed in it too: vorsk opens its
// own close-on-exec, and whatever it was itself started with is no business
// of a mail program's. 0, or the error posix_spawnp gave.
int spawn_reader(const std::vector<std::string>& argv, int readEnd, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> cargv = argv_pointers(argv);
    int rc = posix_spawnp(pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

struct feed_outcome {
    size_t written = 0;
    bool ended = false;  // the child ended while we were still writing; status is set
    int status = 0;
    int writeErr = 0;
    bool stopped = false;  // a stop came while the child still would not read
};

// The write end is non-blocking so that a child that ends without reading
// cannot hang us on a full pipe, nor keep a stop waiting past its grace.
feed_outcome feed(pid_t pid, int writeEnd, const std::string& input, double stopGrace)
{
    feed_outcome f;
    fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    double stoppedAt = -1;
    while (f.written < input.size() && !f.ended && f.writeErr == 0) {
        if (stop_requested() != 0) {
            double now = usec_seconds(mono_usec());
            stoppedAt = stoppedAt < 0 ? now : stoppedAt;
            if (now - stoppedAt >= stopGrace) {
                f.stopped = true;
                return f;
            }
        }
        ssize_t n = write(writeEnd, input.data() + f.written, input.size() - f.written);
        if (n > 0) {
            f.written += (size_t)n;
        } else if (n < 0 && errno == EAGAIN) {
            if (waitpid(pid, &f.status, WNOHANG) == pid) {
                f.ended = true;
            } else {
                pollfd p = {writeEnd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        } else if (n < 0 && errno != EINTR) {
            f.writeErr = errno;
        }
    }
    return f;
}

// Why a child that has ended did not take the whole input, if it did not.
bool explain_exit(const std::string& name, int status, size_t unread, size_t total, std::string* why)
{
    char buf[256];
    if (WIFSIGNALED(status)) {
        snprintf(buf, sizeof buf, "'%s' was ended by signal %d, %zu of %zu bytes unread", name.c_str(),
                 WTERMSIG(status), unread, total);
        *why = buf;
        return false;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (unread != 0) {
        // Where the program cannot be run only the child learns it, and it
        // ends with 127 at once.
        snprintf(buf, sizeof buf, "'%s' ended before reading the whole report (%zu of %zu bytes unread), exit status %d%s",
                 name.c_str(), unread, total, code, code == 127 ? " (not found or cannot run)" : "");
        *why = buf;
        return false;
    }
    if (code != 0) {
        snprintf(buf, sizeof buf, "'%s' ended with exit status %d", name.c_str(), code);
        *why = buf;
        return false;
    }
    return true;
}

} // namespace

child_end reap_child(pid_t pid, double deadline, double stopGrace, int* status)
{
    bool killed = false;
    double stoppedAt = -1;
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            if (got != pid) {
                return child_end::lost;
            }
            return killed ? child_end::killed : child_end::ended;
        }
        double now = usec_seconds(mono_usec());
        if (stop_requested() != 0 && stoppedAt < 0) {
            stoppedAt = now;
        }
        if (!killed && (now >= deadline || (stoppedAt >= 0 && now - stoppedAt >= stopGrace))) {
            kill(pid, SIGKILL);
            killed = true;
            deadline = now + kKillGrace;
        } else if (killed && now >= deadline) {
            return child_end::left;
        }
        poll(nullptr, 0, 20);
    }
}

bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why,
                     double stopGrace, bool* stopped)
{
    bool stoppedHere = false;
    stopped = stopped != nullptr ? stopped : &stoppedHere;
    *stopped = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = failed("cannot make a pipe", errno);
        return false;
    }
    pid_t pid = -1;
    int rc = spawn_reader(argv, fds[0], &pid);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        *why = failed("cannot start '" + argv[0] + "'", rc);
        return false;
    }
    // We keep our copy of the read end until the child has ended: with a reader
    // always present no write can raise SIGPIPE, and what is left in the pipe
    // afterwards tells whether the child read the whole input.
    feed_outcome f = feed(pid, fds[1], input, stopGrace);
    close(fds[1]);
    child_end e = f.ended ? child_end::ended : reap_child(pid, kNoDeadline, f.stopped ? 0 : stopGrace, &f.status);
    if (e != child_end::ended) {
        close(fds[0]);
        *stopped = e != child_end::lost;
        *why = e == child_end::lost ? failed("cannot wait for '" + argv[0] + "'", errno)
                                    : "'" + argv[0] + "' was ended: a stop was asked for before it was done";
        return false;
    }
    int unread = 0;
    if (ioctl(fds[0], FIONREAD, &unread) != 0) {
        unread = 0;
    }
    close(fds[0]);
    if (f.writeErr != 0) {
        *why = failed("cannot write to '" + argv[0] + "'", f.writeErr);
        return false;
    }
    return explain_exit(argv[0], f.status, (size_t)unread + (input.size() - f.written), input.size(), why);
}
