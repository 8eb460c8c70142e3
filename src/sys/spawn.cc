// SPDX-License-Identifier: MIT
#include "sys/spawn.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/errline.h"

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

std::string failed(const std::string& what, int err)
{
    return what + ", " + errno_text(err);
}

// Waits for pid, retrying when a signal interrupts the wait; 0 or the errno.
int wait_child(pid_t pid, int* status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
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
};

// The write end is non-blocking so that a child that ends without reading
// cannot hang us on a full pipe.
feed_outcome feed(pid_t pid, int writeEnd, const std::string& input)
{
    feed_outcome f;
    fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    while (f.written < input.size() && !f.ended && f.writeErr == 0) {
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

bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why)
{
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
    feed_outcome f = feed(pid, fds[1], input);
    close(fds[1]);
    int err = f.ended ? 0 : wait_child(pid, &f.status);
    if (err != 0) {
        close(fds[0]);
        *why = failed("cannot wait for '" + argv[0] + "'", err);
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
