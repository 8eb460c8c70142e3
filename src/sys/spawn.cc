// SPDX-License-Identifier: MIT
#include "sys/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
constexpr int kTickMs = 20;         // how often an end is looked for while nothing else wakes us

double now_seconds()
{
    return usec_seconds(mono_usec());
}

void close_fd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Where the child's program may be, in the order execvp tries them. Found
// here, before the fork: the child itself only makes system calls.
std::vector<std::string> program_places(const child_plan& p)
{
    if (!p.searchPath || p.program.find('/') != std::string::npos) {
        return {p.program};
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> places;
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        colon = colon == std::string::npos ? dirs.size() : colon;
        std::string dir = dirs.substr(at, colon - at);
        places.push_back(dir.empty() ? p.program : dir + "/" + p.program);
        at = colon + 1;
    }
    return places;
}

// What the child needs between fork and exec, all made ready before the fork.
struct exec_setup {
    pid_t parent;
    bool endsWithUs;
    int in, out;   // become its standard input and output; -1: /dev/null and vorsk's own
    bool quiet;    // standard error on /dev/null
    int report;    // where an exec failure's errno goes; close-on-exec
    int openMax;   // descriptors to close where close_range is missing
    char* const* places;
    char* const* argv;
    char* const* envp;
};

// fd as the child's descriptor target, without close-on-exec.
bool put(int fd, int target)
{
    return fd == target ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, target) == target;
}

void close_all_but(int keep, int openMax)
{
    if (close_range(3, (unsigned)keep - 1, 0) == 0 && close_range((unsigned)keep + 1, ~0U, 0) == 0) {
        return;
    }
    for (int fd = 3; fd < openMax; fd++) {
        if (fd != keep) {
            close(fd);
        }
    }
}

// The child, between fork and exec: only async-signal-safe calls. It asks to
// be killed when vorsk ends, and ends at once when vorsk ended before it had
// asked (it would have missed the signal). SIGKILL, not SIGTERM: an ended
// vorsk has not recorded the hand-over, so the next run sends the report
// again; a mail program that caught SIGTERM could deliver a second copy. Every
// descriptor past the standard streams is closed: vorsk opens its own
// close-on-exec, and whatever it was itself started with is no business of
// the program's.
[[noreturn]] void become_program(const exec_setup& s)
{
    if (s.endsWithUs && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() != s.parent) {
        _exit(127);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);  // vorsk may ignore it for its own writes
    int err = 0;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || !put(s.in >= 0 ? s.in : null, 0) || (s.out >= 0 && !put(s.out, 1)) || (s.quiet && !put(null, 2))) {
        err = errno;
    } else {
        close_all_but(s.report, s.openMax);
        bool denied = false;
        for (char* const* place = s.places; *place != nullptr && err == 0; place++) {
            execve(*place, s.argv, s.envp);
            denied = denied || errno == EACCES;
            err = errno == ENOENT || errno == ENOTDIR || errno == EACCES ? 0 : errno;
        }
        err = err != 0 ? err : denied ? EACCES : ENOENT;
    }
    ssize_t told = write(s.report, &err, sizeof err);
    _exit(told < 0 ? 126 : 127);
}

// Forks the child with IN and OUT as its standard input and output; 0, or
// the errno that kept it from starting (learnt from the child itself). A
// fork, since posix_spawn cannot ask for the parent-death signal; unlike a
// vfork's, the child's memory is its own, so nothing it does before the exec
// can touch vorsk's, and vorsk holds too little memory for the copy of its
// page tables to matter.
int start(const child_plan& p, int in, int out, pid_t* pid)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    std::vector<std::string> placeTexts = program_places(p);
    std::vector<char*> places = argv_pointers(placeTexts);
    std::vector<char*> argv = argv_pointers(p.argv);
    std::vector<char*> env = p.env != nullptr ? argv_pointers(*p.env) : std::vector<char*>();
    rlimit files = {};
    int openMax = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? (int)files.rlim_cur : 65536;
    exec_setup s = {getpid(), p.endsWithUs, in, out, p.quiet, report[1], openMax,
                    places.data(), argv.data(), p.env != nullptr ? env.data() : environ};
    *pid = fork();
    if (*pid == 0) {
        become_program(s);
    }
    int err = *pid < 0 ? errno : 0;
    close(report[1]);
    int childErr = 0;
    ssize_t n = -1;
    while (*pid > 0 && (n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == (ssize_t)sizeof childErr) {
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        err = childErr;
    }
    close(report[0]);
    return err;
}

// Our ends of the child's pipes: feed (its input), keep (our copy of its
// input's read end) and take (its output); -1 where there is none.
struct child_pipes {
    int feed = -1, keep = -1, take = -1;
};

// Writes what the pipe takes of the rest of the input; the write end is
// non-blocking so that a child that does not read cannot hang us.
void feed_some(const std::string& input, child_pipes& f, child_outcome* o)
{
    ssize_t n = write(f.feed, input.data() + o->written, input.size() - o->written);
    if (n > 0) {
        o->written += (size_t)n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        o->writeErr = errno;
        close_fd(&f.feed);
    }
    if (o->written == input.size()) {
        close_fd(&f.feed);  // the end of its input
    }
}

// Reads what the child wrote; false when that passes the bound.
bool take_some(const child_plan& p, child_pipes& f, child_outcome* o)
{
    char buf[4096];
    ssize_t n = read(f.take, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        close_fd(&f.take);
    } else if (n > 0) {
        if (o->out.size() + (size_t)n > p.maxOutput) {
            return false;
        }
        o->out.append(buf, (size_t)n);
    }
    return true;
}

// Feeds and reads the child until it has ended, or until it is to be
// killed: at its time limit, past the output's bound, at a stop's grace.
// What it wrote before it ended is read to the end of its output, or for a
// moment more where something it started keeps that open; neither the time
// limit nor a stop cuts that short, for the program itself is done. *REAPED:
// whether it was waited for.
child_outcome::end watch(const child_plan& p, pid_t pid, child_pipes& f, child_outcome* o, bool* reaped)
{
    const double deadline = now_seconds() + p.timeLimit;
    double stoppedAt = -1, endedAt = -1;
    for (;;) {
        double now = now_seconds();
        if (endedAt < 0) {
            pid_t got = waitpid(pid, &o->status, WNOHANG);
            if (got < 0 && errno != EINTR) {
                o->err = errno;
                return child_outcome::end::lost;
            }
            endedAt = got == pid ? now : -1;
            if (got == pid) {
                *reaped = true;
                close_fd(&f.feed);  // nobody left to read it
            }
        }
        if (endedAt >= 0 && (f.take < 0 || now - endedAt >= kOutputAfterExit)) {
            return child_outcome::end::exited;
        }
        stoppedAt = stoppedAt < 0 && stop_requested() != 0 ? now : stoppedAt;
        if (endedAt < 0 && stoppedAt >= 0 && now - stoppedAt >= p.stopGrace) {
            return child_outcome::end::stopped;
        }
        if (endedAt < 0 && now >= deadline) {
            return child_outcome::end::timed_out;
        }
        pollfd fds[2] = {{f.feed, POLLOUT, 0}, {f.take, POLLIN, 0}};  // a negative descriptor is not looked at
        double left = endedAt < 0 ? deadline - now : kOutputAfterExit;
        int ms = left * 1000 < kTickMs ? (int)(left * 1000) + 1 : kTickMs;
        if (poll(fds, 2, ms) <= 0) {
            continue;  // a time-out or a signal: the checks above decide
        }
        if (f.feed >= 0 && fds[0].revents != 0) {
            feed_some(*p.input, f, o);
        }
        if (f.take >= 0 && fds[1].revents != 0 && !take_some(p, f, o)) {
            return child_outcome::end::too_long;
        }
    }
}

// Kills a child that has not ended and waits for it, so that none is left a
// zombie; false when even SIGKILL did not end it in time.
bool kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    const double until = now_seconds() + kKillGrace;
    for (;;) {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            return true;
        }
        if (now_seconds() >= until) {
            return false;
        }
        poll(nullptr, 0, kTickMs);
    }
}

// The pipes the plan asks for, the child's ends in *in and *out; false with
// errno set when one cannot be made.
bool make_pipes(const child_plan& p, child_pipes& f, int* in, int* out)
{
    int fds[2];
    if (p.input != nullptr) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        f.keep = *in = fds[0];
        f.feed = fds[1];
        fcntl(f.feed, F_SETFL, O_NONBLOCK);
    }
    if (p.takeOutput) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        f.take = fds[0];
        *out = fds[1];
    }
    return true;
}

} // namespace

child_outcome run_child(const child_plan& p)
{
    child_outcome o;
    child_pipes f;
    int in = -1, out = -1;
    pid_t pid = -1;
    if (!make_pipes(p, f, &in, &out)) {
        o.how = child_outcome::end::no_pipe;
        o.err = errno;
    } else if ((o.err = start(p, in, out, &pid)) != 0) {
        o.how = child_outcome::end::not_started;
    } else {
        close_fd(&out);
        if (p.input != nullptr && p.input->empty()) {
            close_fd(&f.feed);
        }
        // We keep our copy of the input's read end until the child has ended:
        // with a reader always present no write can raise SIGPIPE, and what
        // is left in the pipe afterwards tells whether it read the whole input.
        bool reaped = false;
        o.how = watch(p, pid, f, &o, &reaped);
        o.left = !reaped && o.how != child_outcome::end::lost && !kill_and_reap(pid);
        int unread = 0;
        o.unread = f.keep >= 0 && ioctl(f.keep, FIONREAD, &unread) == 0 ? (size_t)unread : 0;
    }
    close_fd(&out);
    close_fd(&f.feed);
    close_fd(&f.keep);
    close_fd(&f.take);
    return o;
}

namespace {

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

std::string failed(const std::string& what, int err)
{
    return what + ", " + errno_text(err);
}

} // namespace

bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why,
                     double stopGrace, bool* stopped)
{
    bool stoppedHere = false;
    stopped = stopped != nullptr ? stopped : &stoppedHere;
    *stopped = false;
    child_plan p;
    p.program = argv[0];
    p.searchPath = true;
    p.argv = argv;
    p.input = &input;
    p.stopGrace = stopGrace;
    p.endsWithUs = true;
    child_outcome o = run_child(p);
    switch (o.how) {
    case child_outcome::end::no_pipe: *why = failed("cannot make a pipe", o.err); return false;
    case child_outcome::end::not_started: *why = failed("cannot start '" + argv[0] + "'", o.err); return false;
    case child_outcome::end::lost: *why = failed("cannot wait for '" + argv[0] + "'", o.err); return false;
    case child_outcome::end::exited: break;
    default:
        *stopped = true;
        *why = "'" + argv[0] + "' was ended: a stop was asked for before it was done";
        return false;
    }
    if (o.writeErr != 0) {
        *why = failed("cannot write to '" + argv[0] + "'", o.writeErr);
        return false;
    }
    return explain_exit(argv[0], o.status, o.unread + (input.size() - o.written), input.size(), why);
}
