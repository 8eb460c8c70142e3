// SPDX-License-Identifier: MIT
#include "sys/smartctl.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/signals.h"
#include "sys/spawn.h"

namespace {

// 0, or the error posix_spawn gave. The child stays in vorsk's process
// group, so a Ctrl-C or a kill of the group reaches it too.
int start(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
          int writeEnd, pid_t* pid)
{
    // Where the C library cannot learn the child's exec failure (an emulated
    // vfork, as under qemu-user), posix_spawn succeeds and the child ends
    // with 127: a program that cannot be run is told by its errno all the same.
    if (access(path.c_str(), X_OK) != 0) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> cargv = argv_pointers(argv);
    std::vector<char*> cenv = argv_pointers(env);
    int rc = posix_spawn(pid, path.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Reads the child's output until it closes it, or the time, the bound or a
// stop ends it; the end to give, or exited while all went well.
program_output::end take_output(int readEnd, double deadline, size_t maxBytes, std::string* out)
{
    char buf[4096];
    for (;;) {
        if (stop_requested() != 0) {
            return program_output::end::stopped;
        }
        double left = deadline - usec_seconds(mono_usec());
        if (left <= 0) {
            return program_output::end::timed_out;
        }
        pollfd p = {readEnd, POLLIN, 0};
        int ms = left < 0.1 ? (int)(left * 1000) + 1 : 100;
        if (poll(&p, 1, ms) <= 0) {
            continue;  // a time-out or a signal: the checks above decide
        }
        ssize_t n = read(readEnd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return program_output::end::exited;
        }
        if (n > 0) {
            if (out->size() + (size_t)n > maxBytes) {
                return program_output::end::too_long;
            }
            out->append(buf, (size_t)n);
        }
    }
}

std::string limit_text(double seconds)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

} // namespace

program_output capture_program(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, double timeLimit, size_t maxBytes)
{
    program_output o;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        o.why = "cannot make a pipe, " + errno_text(errno);
        return o;
    }
    pid_t pid = -1;
    int rc = start(path, argv, env, fds[1], &pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        o.why = "cannot start '" + path + "', " + errno_text(rc);
        return o;
    }
    double deadline = usec_seconds(mono_usec()) + timeLimit;
    o.how = take_output(fds[0], deadline, maxBytes, &o.out);
    close(fds[0]);
    // Past the output, the child must still end in time.
    int status = 0;
    // A stop gives smartctl no grace: its readings are of no use to a run that ends.
    bool ended = reap_child(pid, o.how == program_output::end::exited ? deadline : 0, 0, &status) == child_end::ended;
    if (o.how == program_output::end::exited && !ended) {
        o.how = stop_requested() != 0 ? program_output::end::stopped : program_output::end::timed_out;
    }
    const std::string name = "'" + path + "'";
    switch (o.how) {
    case program_output::end::timed_out: o.why = name + " did not end within " + limit_text(timeLimit) + " s"; break;
    case program_output::end::too_long: o.why = name + " wrote more than " + std::to_string(maxBytes) + " bytes"; break;
    case program_output::end::stopped: o.why = "a stop was asked for"; break;
    default:
        if (WIFSIGNALED(status)) {
            o.how = program_output::end::signalled;
            o.status = WTERMSIG(status);
            o.why = name + " was ended by signal " + std::to_string(o.status);
        } else {
            o.status = WEXITSTATUS(status);
        }
    }
    return o;
}

smartctl_answer ask_smartctl(const std::string& program, const std::string& disk, double timeLimit)
{
    smartctl_answer a;
    std::string path = program;
    if (path.empty()) {
        std::string dirs = kSmartctlDirs;
        for (size_t at = 0; path.empty() && at < dirs.size();) {
            size_t colon = dirs.find(':', at);
            std::string candidate = dirs.substr(at, colon - at) + "/smartctl";
            path = access(candidate.c_str(), X_OK) == 0 ? candidate : "";
            at = colon == std::string::npos ? dirs.size() : colon + 1;
        }
        if (path.empty()) {
            a.why = std::string("smartctl not found in ") + kSmartctlDirs;
            return a;
        }
    }
    // smartctl takes a name without a slash for one under /dev: a file of
    // that name in the current folder would get another disk's readings.
    // "--": a name that begins with a dash is no option of smartctl's.
    std::string name = disk.starts_with("/") ? disk : "./" + disk;
    program_output o = capture_program(path, {path, "--json=c", "-i", "-H", "-A", "--", name},
                                       {std::string("PATH=") + kSmartctlDirs, "LC_ALL=C"}, timeLimit,
                                       kSmartctlMaxOutput);
    if (o.how != program_output::end::exited) {
        a.k = smartctl_answer::kind::failed;
        a.why = o.why;
        return a;
    }
    a.k = smartctl_answer::kind::ran;
    a.status = o.status;
    a.json = std::move(o.out);
    return a;
}
