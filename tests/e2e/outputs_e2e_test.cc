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
    while (data.size() < 4 * mib) {
        data += "the disk's own data, not a log\n";
    }
    data.resize(4 * mib);
    write_file(d / "image", data);
    loop_device loop;
    ASSERT_TRUE(loop.attach(d / "image", false, &why)) << why;
    ASSERT_EQ(symlink(loop.dev.c_str(), (d / "link").c_str()), 0);
    make_sparse(d / "disk", 4 * mib);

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

// A scan of a 64 MiB file paced over 30 s, its state in dir/states, its log
// appended to LOG with a progress line each second, its standard output and
// error both to OUT (dir/out where not given). Its pid.
pid_t start_paced(const temp_dir& d, const std::string& log, const std::vector<std::string>& more,
                  std::string out = "")
{
    out = out.empty() ? d / "out" : out;
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    make_sparse(d / "disk", 64 * mib);
    mkdir((d / "states").c_str(), 0700);
    std::vector<std::string> args = {"--state-dir", d / "states", "-a", log, "--progress", "--scrub-time", "30",
                                     "--readsize-MiB", "1"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(d / "disk");
    child_spec c;
    c.argv = vorsk_command(args);
    c.out = fd;
    c.err = fd;
    pid_t pid = start_child(c);
    close(fd);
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

// A FIFO as the log, read by a logger that takes the first lines and then
// no more: the run waits for it as long as it scans, but a stop ends the run
// as promptly as a stop with a log file does, with its state saved. What
// the promptness is measured against: the same run's stop with a log file.
TEST(Outputs, AFifoThatIsNotReadNeverHoldsUpAStop)
{
    double plain = 0;
    {
        temp_dir d;
        pid_t pid = start_paced(d, d / "log", {});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually(30, [&] { return read_file(d / "log").find("\nAt ") != std::string::npos; }));
        int ws = 0;
        plain = stop_time(pid, 30, &ws);
        ASSERT_GT(plain, 0) << "a stop with a log file did not end the run";
    }
    // The promised second, or more where the machine is so slow that a plain stop takes longer.
    const double bound = 1.0 + 3 * plain;

    temp_dir d;
    ASSERT_EQ(mkfifo((d / "log").c_str(), 0600), 0);
    int reader = open((d / "log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int filler = open((d / "log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    pid_t pid = start_paced(d, d / "log", {});
    ASSERT_GT(pid, 0);
    // Read until two progress lines came: the time between them is how often
    // the run writes, though never more often than once a clock second.
    std::string text;
    size_t seen = 0;
    std::vector<clock_type::time_point> came;
    ASSERT_TRUE(eventually(30, [&] {
        drain(reader, &text);
        for (; seen < count_of(text, "\nAt "); seen++) {
            came.push_back(clock_type::now());
        }
        return seen >= 2;
    })) << text;
    double every = std::max(1.0, std::chrono::duration<double>(came[1] - came[0]).count());
    // The logger takes no more: the run's next line finds the FIFO full and waits in it.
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
    // On standard error: the stop, and that the lines the FIFO could not take are lost.
    std::string err = read_file(d / "out");
    EXPECT_TRUE(err.starts_with("Stopped by signal 15 at ")) << err;
    EXPECT_TRUE(err.ends_with("\nCannot write log file '" + (d / "log") +
                              "', errno 11 (Resource temporarily unavailable): its lines from here on are lost\n"))
        << err;
    RecordProperty("stop_with_file_s", std::to_string(plain));
    RecordProperty("stop_with_full_fifo_s", std::to_string(took));
}

// With --log-stdout a service manager puts standard output and error both in
// its journal: the lines that keep a disk from its scan and the one a stop
// leaves are in the journal once, as in the log file.
TEST(Outputs, LogCopiedToStandardOutputTellsEachLineOnce)
{
    temp_dir d;
    std::string journal = d / "journal";
    pid_t pid = start_paced(d, d / "log", {"--log-stdout", d / "missing"}, journal);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually(30, [&] { return read_file(d / "log").find("\nAt ") != std::string::npos; }));
    int ws = 0;
    ASSERT_GE(stop_time(pid, 30, &ws), 0);
    std::string log = read_file(d / "log");
    std::string all = read_file(journal);
    for (const char* line : {"Cannot open file '", "Stopped by signal 15 at "}) {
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
    make_sparse(d / "disk", 4 * mib);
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
