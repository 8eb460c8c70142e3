// SPDX-License-Identifier: MIT
// The log, summary and XML files through the built program, where they could
// do harm: a disk named as the log or summary file, a FIFO whose reader
// stops taking lines while a stop is asked for, a journal fed the log twice,
// and the XML document let go before it is in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "e2e.h"
#include "skip.h"
#include "sys/units.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The text of every state file in dir, one after another.
std::string states_in(const std::string& dir)
{
    std::string text;
    for (const std::string& name : dir_entries(dir)) {
        if (name.ends_with(".state")) {
            text += read_file(dir + "/" + name);
        }
    }
    return text;
}

// A disk named where the log or the summary goes, directly or through root's
// own link: refused before anything is written, naming it, where the run
// would have put its lines over the disk's data from byte 0 on.
TEST(Outputs, NeverWrittenIntoADisk)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir d;
    std::string data;
    while (data.size() < 4 * kMiB) {
        data += "the disk's own data, not a log\n";
    }
    data.resize(4 * kMiB);
    write_file(d / "image", data);
    loop_device loop;
    ASSERT_TRUE(loop.attach(d / "image", false, &why)) << why;
    ASSERT_EQ(symlink(loop.dev.c_str(), (d / "link").c_str()), 0);
    make_sparse(d / "disk", 4 * kMiB);

    const std::string links[] = {loop.dev, d / "link"};
    struct row {
        const char* option;
        const char* what;
    } const rows[] = {{"-o", "log file"}, {"-a", "log file"}, {"--summary", "summary file"}};
    for (const std::string& place : links) {
        for (const row& c : rows) {
            SCOPED_TRACE(std::string(c.option) + " " + place);
            run_result r = run_vorsk({c.option, place, d / "disk"}, limited(60));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("Cannot write ") + c.what + " '" + place +
                                 "': it is a block device, not a regular file\n");
            EXPECT_EQ(r.out, "") << "refused before any disk was opened";
            EXPECT_TRUE(read_file(loop.dev) == data) << "the disk was written into";
        }
    }
    EXPECT_TRUE(read_file(d / "image") == data);
}

// Reads what the FIFO at fd holds now, not waiting, onto *text.
void drain(int fd, std::string* text)
{
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, (size_t)n);
    }
}

// Fills the FIFO at fd until it takes no more, not a byte: a write of up
// to a page that does not fit whole is refused whole, so pages first, then bytes.
void fill(int fd)
{
    static const std::string junk(4096, 'x');
    while (write(fd, junk.data(), junk.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
}

// A file opened to append to, for a child's standard output or error; -1 when it cannot be.
int appending(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// A scan of a 64 MiB file, dir/disk, paced over 30 s with a progress line
// each second, its state in dir/states, ARGS (the log's) before the disk; its
// standard output and error to OUT and ERR, which are closed here. Its pid.
pid_t start_paced(const temp_dir& d, const std::vector<std::string>& args, int out, int err)
{
    make_sparse(d / "disk", 64 * kMiB);
    mkdir((d / "states").c_str(), 0700);
    std::vector<std::string> all = {"--state-dir", d / "states", "--progress", "--scrub-time", "30",
                                    "--readsize-MiB", "1"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(d / "disk");
    child_spec c;
    c.argv = vorsk_command(all);
    c.out = out;
    c.err = err;
    pid_t pid = out >= 0 && err >= 0 ? start_child(c) : -1;
    close(out);
    if (err != out) {
        close(err);
    }
    return pid;
}

// How long the run takes from SIGTERM to its end, WITHIN at most; -1 when it
// did not end (then it is killed). *ws is its wait status.
double stop_time(pid_t pid, double within, int* ws)
{
    auto asked = clock_type::now();
    kill(pid, SIGTERM);
    while (waitpid(pid, ws, WNOHANG) == 0) {
        if (seconds_since(asked) > within) {
            kill(pid, SIGKILL);
            waitpid(pid, ws, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seconds_since(asked);
}

// How long a stop of a run logging to a file takes, here and now.
double plain_stop_time()
{
    temp_dir d;
    int out = appending(d / "out");
    pid_t pid = start_paced(d, {"-a", d / "log"}, out, dup(out));
    if (pid < 0) {
        return -1;
    }
    bool underWay = eventually(30, [&] { return read_file(d / "log").find("\nAt ") != std::string::npos; });
    int ws = 0;
    double took = stop_time(pid, 30, &ws);
    return underWay ? took : -1;
}

// How far apart the run's first two progress lines came through the FIFO at
// reader, which takes them: how often the run writes, though at least a
// second, as a progress line comes at most once a clock second. -1 when
// they did not come.
double progress_interval(int reader)
{
    std::string text;
    size_t seen = 0;
    std::vector<clock_type::time_point> came;
    bool two = eventually(30, [&] {
        drain(reader, &text);
        for (; seen < count_of(text, "\nAt "); seen++) {
            came.push_back(clock_type::now());
        }
        return seen >= 2;
    });
    return two ? std::max(1.0, std::chrono::duration<double>(came[1] - came[0]).count()) : -1;
}

// The log in a FIFO, read by a logger that takes the first lines and then
// no more, given as the log file or as standard output: the run waits for
// it as long as it scans, but a stop ends the run as promptly as a stop with
// a log file does (the promised second, or more where the machine is so slow
// that a plain stop takes longer), with its state saved.
TEST(Outputs, AFifoThatIsNotReadNeverHoldsUpAStop)
{
    const double plain = plain_stop_time();
    ASSERT_GT(plain, 0) << "a stop with a log file did not end the run";
    const double bound = 1.0 + 3 * plain;
    struct row {
        const char* what;
        bool asFile;      // -a FIFO, else standard output on it
        std::string err;  // the end of standard error: '@' stands for the FIFO
    } const rows[] = {
        {"-a FIFO", true,
         "\nCannot write log file '@', errno 11 (Resource temporarily unavailable): its lines from here on are lost\n"},
        {"standard output", false,
         "Cannot write the log on standard output, errno 11 (Resource temporarily unavailable): its lines from "
         "here on are lost\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        const std::string fifo = d / "log";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_TRUE(reader >= 0 && filler >= 0);
        // Standard output as a shell gives it: blocking, and shared with whoever started the run.
        int out = c.asFile ? appending(d / "out") : open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        std::vector<std::string> args;
        if (c.asFile) {
            args = {"-a", fifo};
        }
        pid_t pid = start_paced(d, args, out, c.asFile ? dup(out) : appending(d / "out"));
        ASSERT_GT(pid, 0);
        double every = progress_interval(reader);
        if (every < 0) {
            int ws = 0;
            stop_time(pid, 5, &ws);
        }
        ASSERT_GT(every, 0) << "no progress lines in the FIFO";
        // The logger takes no more: the run's next line finds the FIFO full and waits.
        fill(filler);
        std::this_thread::sleep_for(std::chrono::duration<double>(2 * every));
        int ws = 0;
        double took = stop_time(pid, bound + 10, &ws);
        close(filler);
        close(reader);
        ASSERT_GE(took, 0) << "still running " << bound + 10 << " s after SIGTERM";
        EXPECT_LT(took, bound) << "a stop with a log file took " << plain << " s";
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << "ended by the signal";
        EXPECT_NE(states_in(d / "states").find("\nphase stopped\n"), std::string::npos) << "its state saved";
        // That the lines the FIFO could not take are lost, where the operator sees it.
        std::string err = read_file(d / "out");
        std::string want = c.err;
        if (size_t at = want.find('@'); at != std::string::npos) {
            want.replace(at, 1, fifo);
        }
        EXPECT_TRUE(err.ends_with(want)) << err;
        RecordProperty(std::string("stop_s ") + c.what, std::to_string(took));
    }
    RecordProperty("stop_s with a log file", std::to_string(plain));
}

// With --log-stdout a service manager puts standard output and error both in
// its journal: the lines that keep a disk from its scan, that tell a lost
// summary and that a stop leaves are in the journal once, as in the log file.
TEST(Outputs, LogCopiedToStandardOutputTellsEachLineOnce)
{
    temp_dir d;
    std::string journal = d / "journal";
    int out = appending(journal);
    pid_t pid = start_paced(d, {"-a", d / "log", "--log-stdout", "--summary", "/dev/full", d / "missing"}, out, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually(30, [&] { return read_file(d / "log").find("\nAt ") != std::string::npos; }));
    int ws = 0;
    ASSERT_GE(stop_time(pid, 30, &ws), 0);
    std::string log = read_file(d / "log");
    std::string all = read_file(journal);
    for (const char* line : {"Cannot open file '", "Stopped by signal 15 at ", "Cannot write summary file '/dev/full'"}) {
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
        EXPECT_EQ(count_of(all, line), 1u) << line << "\n" << all;
    }
    EXPECT_EQ(all, log) << "the journal holds the log, and nothing twice";
}

// What happened to the names in dir, in order, as inotify told it.
std::vector<std::string> events_of(int fd)
{
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const inotify_event* e = (const inotify_event*)p;
            std::string name = e->len > 0 ? e->name : "";
            const char* what = (e->mask & IN_CREATE)        ? "made"
                               : (e->mask & IN_CLOSE_WRITE) ? "let go"
                               : (e->mask & IN_MOVED_FROM)  ? "renamed from"
                               : (e->mask & IN_MOVED_TO)    ? "renamed to"
                                                            : "other";
            out.push_back(std::string(what) + " " + name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    return out;
}

// The XML document is held, under its temporary name, until it has its own:
// let go a moment before the rename, a second run with the same --xml could
// take the temporary file for one a killed run left and remove it, losing
// this run's results. The file is let go when its last descriptor closes,
// which inotify tells, and with it the lock that keeps a second run off.
TEST(Outputs, XmlDocumentHeldUntilItIsInPlace)
{
    temp_dir d;
    make_sparse(d / "disk", 4 * kMiB);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(fd, d.path.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    run_result r = run_vorsk({"--xml", d / "r.xml", d / "disk"}, limited(60));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> xml;
    for (const std::string& e : events_of(fd)) {
        if (e.ends_with(" r.xml") || e.ends_with(" r.xml.tmp")) {
            xml.push_back(e);
        }
    }
    close(fd);
    EXPECT_EQ(xml, (std::vector<std::string>{"made r.xml.tmp", "renamed from r.xml.tmp", "renamed to r.xml",
                                             "let go r.xml"}));
}

} // namespace
