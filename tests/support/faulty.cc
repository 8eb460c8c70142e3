// SPDX-License-Identifier: MIT
#include "faulty.h"

#include "child.h"
#include "e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// The first bounds the whole wait for a mount, stat probes included. The second applies to each
// step of an unmount on its own, and there can be four: two umounts, the daemon's end and a last
// lazy umount, about 12 s together.
constexpr int kMountWaitMs = 5000;
constexpr int kStopWaitSec = 3;

int ms_left(clock_type::time_point deadline)
{
    // The cast drops fractions, so the last part of a millisecond already counts as 0, and a
    // passed deadline gives 0 instead of a negative timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Mount points in /proc/self/mountinfo escape space, tab, newline and
// backslash as \ooo.
std::string unescape_mountinfo(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash, otherwise it is copied as it is. "\040"
        // gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_mounted(const std::string& dir)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // The mount point is the fifth field. It is compared as text, so DIR must be spelled as
        // the kernel lists it.
        if (fields >> id >> parent >> devno >> root >> point && unescape_mountinfo(point) == dir) {
            return true;
        }
    }
    return false;
}

// stat() on a FUSE mount blocks until the daemon answers, so ask in a child
// that can be killed if the daemon never does.
bool served_within(const std::string& file, int timeoutMs)
{
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        struct stat st;
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 0 : 1);
    }
    return await_child(pid, timeoutMs / 1000.0) == 0;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    }
    return "stopped";
}

std::string log_path(const std::string& dir)
{
    // The log lies beside the mount point, not in it: the mount would hide it, and rmdir needs an
    // empty directory.
    return dir + ".log";
}

} // namespace

std::string faulty_binary()
{
    const char* env = std::getenv("VORSK_FAULTYFS");
    // Unlike env_or, this treats an empty variable as not set and goes on to the default.
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
#ifdef FAULTYFS_DEFAULT_PATH
    return FAULTYFS_DEFAULT_PATH;
#else
    return std::string();
#endif
}

bool faulty_available(std::string* why)
{
    if (geteuid() != 0) {
        *why = "faultyfs tests need root (FUSE mount with allow_other, umount)";
        return false;
    }
    // Opening the device shows more than its permission bits would: a node with no working driver
    // behind it fails here.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    std::string bin = faulty_binary();
    if (bin.empty()) {
        *why = "faultyfs binary unknown: set VORSK_FAULTYFS";
        return false;
    }
    if (access(bin.c_str(), X_OK) != 0) {
        *why = "faultyfs binary " + bin + " not executable: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool mount_faulty(const std::string& image, const std::vector<std::string>& rules,
                  faulty_mount* out, std::string* why)
{
    // OUT may still hold an earlier mount. Ending that one first is what lets faulty_disk::serve
    // change the rules on the same image.
    unmount_faulty(out);
    if (!faulty_available(why)) {
        return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/vorsk-faulty-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        *why = "mkdtemp " + templ + ": " + std::strerror(errno);
        return false;
    }
    // From here on a failing path must call unmount_faulty, which finds the directory, the log and
    // the daemon through OUT.
    out->dir = buf.data();
    out->file = out->dir + "/disk";
    std::string log = log_path(out->dir);

    child_spec c;
    c.argv = {faulty_binary(), image, out->dir};
    c.argv.insert(c.argv.end(), rules.begin(), rules.end());
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        *why = "cannot open " + log + " or /dev/null: " + std::strerror(errno);
        if (logFd >= 0) close(logFd);
        if (nullFd >= 0) close(nullFd);
        unmount_faulty(out);
        return false;
    }
    c.in = nullFd;
    c.out = logFd;
    c.err = logFd;
    // If the test process dies without cleaning up, the daemon still gets
    // SIGTERM and unmounts itself instead of leaving a mount behind.
    c.endsWithUs = true;
    pid_t pid = start_child(c);
    // Saved at once, because the closes below may change errno.
    int forkErr = errno;
    close(logFd);
    close(nullFd);
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(forkErr);
        unmount_faulty(out);
        return false;
    }
    out->pid = pid;

    auto deadline = clock_type::now() + std::chrono::milliseconds(kMountWaitMs);
    for (;;) {
        int status = 0;
        // A daemon that ends early, for instance over a bad rule, is noticed here without using up
        // the time limit. It is now reaped, so pid is cleared before the cleanup could signal it.
        // The log is read into the message first, since the cleanup deletes it.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            out->pid = -1;
            *why = "faultyfs " + describe_status(status) + ": " + read_file(log);
            unmount_faulty(out);
            return false;
        }
        // The mount table is asked first because that cannot block and saves a fork while nothing
        // is mounted. The probe gets only the time left, so a silent daemon cannot stretch the
        // wait.
        if (is_mounted(out->dir) && served_within(out->file, ms_left(deadline))) {
            return true;
        }
        if (ms_left(deadline) == 0) {
            *why = "faultyfs did not serve " + out->file + " within " +
                   std::to_string(kMountWaitMs) + " ms: " + read_file(log);
            unmount_faulty(out);
            return false;
        }
        sleep_ms(10);
    }
}

void unmount_faulty(faulty_mount* m)
{
    if (!m->dir.empty() && is_mounted(m->dir)) {
        // A plain umount ends the daemon's loop; if something still holds the
        // file (a loop device, an open fd), detach lazily instead.
        if (run_program({"umount", m->dir}, limited(kStopWaitSec)).status != 0 && is_mounted(m->dir)) {
            run_program({"umount", "-l", m->dir}, limited(kStopWaitSec));
        }
    }
    // Covers a daemon that never mounted or did not end with the umount. It is waited for before
    // the directory is removed, as it may hold the mount until then.
    if (m->pid > 0) {
        kill(m->pid, SIGTERM);
        await_child(m->pid, kStopWaitSec);
        m->pid = -1;
    }
    if (!m->dir.empty()) {
        // A daemon that died without unmounting leaves a dead mount behind.
        if (is_mounted(m->dir)) {
            run_program({"umount", "-l", m->dir}, limited(kStopWaitSec));
        }
        // rmdir removes only an empty directory, so if the mount is still there this fails instead
        // of deleting anything through it.
        rmdir(m->dir.c_str());
        unlink(log_path(m->dir).c_str());
    }
    // With the names empty and pid at -1, another call does nothing.
    m->dir.clear();
    m->file.clear();
}

bool faulty_disk::start(uint64_t size, const std::vector<std::string>& rules, std::string* why)
{
    // This empties an existing image and sets its size anew; serve alone keeps the contents.
    make_sparse(image(), size);
    return serve(rules, why);
}

bool faulty_disk::serve(const std::vector<std::string>& rules, std::string* why)
{
    return mount_faulty(image(), rules, &mount.m, why);
}

std::vector<trace_read> read_trace(const std::string& path)
{
    std::vector<trace_read> reads;
    std::istringstream in(read_file(path));
    trace_read r;
    // Reading stops at the first entry without three numbers, so a last line cut off before its
    // result is left out.
    while (in >> r.offset >> r.size >> r.result) {
        reads.push_back(r);
    }
    return reads;
}

void settle_traces(const std::vector<std::string>& traces)
{
    std::string before;
    for (int i = 0; i < 100; i++) {
        std::string now;
        for (const std::string& t : traces) {
            // A trace not there yet counts as 0 bytes. The space keeps sizes apart: 1 and 23 must
            // not look like 12 and 3.
            now += std::to_string(file_exists(t) ? read_file(t).size() : 0) + " ";
        }
        if (i > 0 && now == before) {
            return;
        }
        before = now;
        sleep_ms(500);
    }
}

// Sweeps the reads by offset, with covered as the end of what was asked for so far. A failed read
// counts as asked for. STEP must not be 0.
std::string trace_gaps(std::vector<trace_read> reads, uint64_t end, uint64_t step)
{
    std::sort(reads.begin(), reads.end(), [](const trace_read& a, const trace_read& b) { return a.offset < b.offset; });
    std::set<uint64_t> failedSteps;
    for (const trace_read& r : reads) {
        if (r.result < 0) {
            // Only the step in which a failed read begins is marked.
            failedSteps.insert(r.offset / step);
        }
    }
    std::string gaps;
    uint64_t covered = 0;
    // A gap from the last byte read up to UPTO, unless it is the rest of a
    // step in which a read failed.
    auto gap = [&](uint64_t upTo) {
        // With steps of 100, a failed read of [100, 150) leaves covered at 150, in step 1. If the
        // next read starts at 200 the gap is excused, as it runs to the step's end; if it starts
        // at 180, [150, 180) is reported. The min does the same for a last step cut short by END.
        uint64_t stepNo = covered / step;
        if (upTo > covered && !(failedSteps.count(stepNo) != 0 && upTo == std::min((stepNo + 1) * step, end))) {
            gaps += " [" + std::to_string(covered) + ", " + std::to_string(upTo) + ")";
        }
    };
    for (const trace_read& r : reads) {
        gap(r.offset);
        // A repeated or shorter read inside a longer one must not move covered back, or bytes
        // already asked for would show as a gap.
        covered = std::max(covered, r.offset + r.size);
    }
    // Checks the tail after the last read; with no reads at all, this reports the whole range.
    gap(end);
    return gaps;
}
