#include "report/email.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report/summary.h"
#include "run/settings.h"

extern char** environ;

email_settings current_email_settings()
{
    email_settings e;
    e.address = gEmailAddress;
    e.always = gDoEmailAlways;
    e.unhappy = gDoEmailUnhappy;
    e.error = gDoEmailError;
    return e;
}

bool email_due(int countSlow, int countUnreadable, int countAborted, const email_settings& e)
{
    bool doSendmail = e.always;
    if (countSlow != 0 && e.unhappy) {
        doSendmail = true;
    }
    if ((countUnreadable != 0 || countAborted != 0) && e.error) {
        doSendmail = true;
    }
    return doSendmail && !e.address.empty();
}

std::string email_subject(const scan_state& s, const char* hostname, const char* diskname)
{
    // The names are joined, not formatted, so neither is ever cut short.
    char counts[128];
    snprintf(counts, sizeof counts, " - %d unreadable, %d slow", s.countUnreadable, s.countSlow);
    std::string subject = std::string("vorsk ") + hostname + ":" + diskname + counts;
    if (s.countAborted != 0) {
        subject += ", aborted";
    }
    return subject;
}

std::string email_body(const scan_state& s, const char* hostname, const char* diskname)
{
    int elapsed = (int)(s.timeEnd - s.timeBegin);
    char buf[1024];
    std::string body = std::string("Date: ") + s.nowText + "\n";
    body += std::string("Host: ") + hostname + "\n";
    body += std::string("Disk: ") + diskname + "\n";
    snprintf(buf, sizeof buf, "Size: %.1f GiBytes\n", (double)s.size / (double)gib);
    body += buf;
    snprintf(buf, sizeof buf, "Scan: %.1f GiBytes in %d sec (%.1f hrs) at %.0f MiBytes/sec\n",
             (double)s.totalCountBytes / (double)gib, elapsed, (double)elapsed / 3600.0, s.effRate / (double)mib);
    body += buf;
    snprintf(buf, sizeof buf,
             "\n"
             "Aborted:    %d\n"
             "Unreadable: %d\n"
             "Slow:       %d\n"
             "Slowest read time: %.3f sec\n"
             "\n"
             "Data rates: min: %.0f, max: %.0f, average: %.0f MiBytes/sec\n",
             s.countAborted, s.countUnreadable, s.countSlow, s.longestReadTime, s.minRate / (double)mib,
             s.maxRate / (double)mib, s.aveRate / (double)mib);
    body += buf;
    if (!s.slog.empty()) {
        body += "\nError log:\n";
        body += s.slog;
    }
    body += "\n--\nvorsk\n";
    return body;
}

namespace {

std::string errno_text(const char* what, int err)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s, errno: %d (%s)", what, err, strerror(err));
    return buf;
}

// Waits for pid, retrying when a signal interrupts the wait.
bool wait_child(pid_t pid, int* status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = errno_text("cannot make a pipe", errno);
        return false;
    }
    // The child gets the read end as its standard input; close-on-exec keeps the
    // write end out of it, so it sees the end of input when we close ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        *why = errno_text(("cannot start '" + argv[0] + "'").c_str(), rc);
        return false;
    }

    // We keep our copy of the read end until the child has ended: with a reader
    // always present no write can raise SIGPIPE, and what is left in the pipe
    // afterwards tells whether the child read the whole input. The write end is
    // non-blocking so that a child that ends without reading cannot hang us on
    // a full pipe.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t done = 0;
    bool ended = false;
    int status = 0;
    int writeErr = 0;
    while (done < input.size() && !ended && writeErr == 0) {
        ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EAGAIN) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
            } else {
                pollfd p = {fds[1], POLLOUT, 0};
                poll(&p, 1, 100);
            }
        } else if (n < 0 && errno != EINTR) {
            writeErr = errno;
        }
    }
    close(fds[1]);
    if (!ended && !wait_child(pid, &status)) {
        int err = errno;
        close(fds[0]);
        *why = errno_text(("cannot wait for '" + argv[0] + "'").c_str(), err);
        return false;
    }
    int unread = 0;
    if (ioctl(fds[0], FIONREAD, &unread) != 0) {
        unread = 0;
    }
    close(fds[0]);

    char buf[256];
    if (writeErr != 0) {
        *why = errno_text(("cannot write to '" + argv[0] + "'").c_str(), writeErr);
        return false;
    }
    size_t unreadTotal = (size_t)unread + (input.size() - done);
    if (WIFSIGNALED(status)) {
        snprintf(buf, sizeof buf, "'%s' was ended by signal %d, %zu of %zu bytes unread", argv[0].c_str(),
                 WTERMSIG(status), unreadTotal, input.size());
        *why = buf;
        return false;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (unreadTotal != 0) {
        // Where the program cannot be run only the child learns it, and it
        // ends with 127 at once.
        snprintf(buf, sizeof buf, "'%s' ended before reading the whole report (%zu of %zu bytes unread), exit status %d%s",
                 argv[0].c_str(), unreadTotal, input.size(), code, code == 127 ? " (not found or cannot run)" : "");
        *why = buf;
        return false;
    }
    if (code != 0) {
        snprintf(buf, sizeof buf, "'%s' ended with exit status %d", argv[0].c_str(), code);
        *why = buf;
        return false;
    }
    return true;
}

void report_email(const scan_state& s, const char* diskname, FILE* flog)
{
    email_settings e = current_email_settings();
    if (!email_due(s.countSlow, s.countUnreadable, s.countAborted, e)) {
        return;
    }
    std::string hostname = host_name();
    std::string subject = email_subject(s, hostname.c_str(), diskname);
    std::string body = email_body(s, hostname.c_str(), diskname);
    std::string why;
    if (!pipe_to_program({"mail", "-s", subject, e.address}, body, &why)) {
        // Not retried: the scan's result and the run go on without the report.
        std::string line =
            std::string("Cannot send e-mail report for '") + diskname + "' to '" + e.address + "': " + why + "\n";
        fputs(line.c_str(), flog);
    }
}
