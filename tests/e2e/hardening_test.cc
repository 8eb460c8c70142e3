// SPDX-License-Identifier: MIT
// Hardening drills: the built program meets what an unattended run on a
// failing machine meets (killed mid-run, a disk that vanishes, full file
// systems, a broken `mail`, hostile names) and must never crash, hang or lose
// what it has already found. Also a full scan with faults under valgrind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "log_text.h"
#include "sys/device.h"
#include "skip.h"
#include "sys/units.h"

namespace {


// No run of the program here takes long; this keeps a broken one from hanging.
constexpr int kRunLimitSec = 120;

std::string escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out;
}

std::string regex_quoted(const std::string& s)
{
    static const std::regex metachar(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, metachar, R"(\$&)");
}

// One whole record of the XML results file, for a disk of that (unescaped)
// name with those counts.
std::string record_pattern(const std::string& name, int unreadable, int aborted)
{
    const std::string num = "[-+.0-9e]+|inf|-inf|nan|-nan";
    return "<disk>\n<host>[^\n]*</host>\n<name>" + regex_quoted(escaped(name)) +
           "</name>\n<size>[0-9]+</size>\n<timeBegin>[0-9]+</timeBegin>\n<countSlow>[0-9]+</countSlow>\n"
           "<countUnreadable>" + std::to_string(unreadable) + "</countUnreadable>\n<countAborted>" +
           std::to_string(aborted) + "</countAborted>\n<minRate>(" + num + ")</minRate>\n<maxRate>(" + num +
           ")</maxRate>\n<aveRate>(" + num + ")</aveRate>\n<effRate>(" + num + ")</effRate>\n<longestReadTime>(" +
           num + ")</longestReadTime>\n<timeEnd>[0-9]+</timeEnd>\n</disk>\n";
}

struct disk_counts {
    std::string name;
    int unreadable;
    int aborted;
};

// The whole document: the opening line, the records in order, the closing line.
void expect_document(const std::string& doc, const std::vector<disk_counts>& disks, bool closed = true)
{
    std::string pattern = "<scrub>\n";
    for (const disk_counts& d : disks) {
        pattern += record_pattern(d.name, d.unreadable, d.aborted);
    }
    if (closed) {
        pattern += "</scrub>\n";
    }
    EXPECT_TRUE(std::regex_match(doc, std::regex(pattern))) << doc;
}

bool have_xmllint()
{
    return run_program({"xmllint", "--version"}, limited(30)).status == 0;
}

// Whether a real XML parser accepts the file; else what it said.
std::string xmllint_errors(const std::string& path)
{
    run_result r = run_program({"xmllint", "--noout", path}, limited(30));
    return r.status == 0 ? "" : "xmllint: " + r.err;
}

// A value read back from the file by a real XML parser.
std::string xpath_string(const std::string& path, const std::string& expr)
{
    run_result r = run_program({"xmllint", "--xpath", "string(" + expr + ")", path}, limited(30));
    // xmllint ends the value with a line feed of its own.
    return r.out.ends_with('\n') ? r.out.substr(0, r.out.size() - 1) : r.out;
}

// The summary line of a disk, stamp and all, as the log holds it; empty if
// none. (No regex: logs here run to hundreds of kilobytes.)
std::string summary_line_of(const std::string& log, const std::string& disk)
{
    const std::string key = ": Disk '" + disk + "' size ";
    size_t at = log.find(key);
    const size_t stamp = 24;  // "Www Mmm dd hh:mm:ss yyyy"
    if (at == std::string::npos || at < stamp || (at > stamp && log[at - stamp - 1] != '\n')) {
        return "";
    }
    size_t end = log.find('\n', at + key.size());
    return end == std::string::npos ? "" : log.substr(at - stamp, end + 1 - (at - stamp));
}

const std::regex kRunLine("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}: Total size [0-9]+, read size [0-9]+, "
                          "cycle time [0-9]+ sec, data rate [^\n]+ MiBytes/sec\n");

} // namespace

// -- Killed in the middle of a run ------------------------------------------

// SIGKILL at a moment of a paced run over two disks, the first with an
// unreadable area early on: the final name keeps the previous run's document
// untouched, the temporary file holds the opening line and the whole record of
// every finished disk, and the summary file holds whole lines only, the
// unreadable area's among them.
TEST(Hardening, KilledMidRunKeepsWhatItFound)
{
    struct row {
        const char* what;
        int killDuringDisk;  // 1 or 2
    };
    const row rows[] = {{"killed during the first disk", 1}, {"killed during the second disk", 2}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, 30 * kMiB, {"eio@2M+4K"});
        const temp_dir& d = disk.dir;
        make_sparse(d / "second", 30 * kMiB);
        const std::vector<std::string> disks = {disk.file(), d / "second"};
        const std::string found = "At 2 MiBytes: Unreadable area at offset 0: I/O error 1, errno: 5 (Input/output error)\n";
        const std::string final = d / "results.xml";
        const std::string previous = "<scrub>\n<disk>\n<host>old</host>\n<name>/dev/old</name>\n</disk>\n</scrub>\n";
        write_file(final, previous);
        const std::string oldSummary = "Thu Jan  1 00:00:00 2026: Total size 1, read size 1048576, cycle time 0 sec, "
                                       "data rate inf MiBytes/sec\n";
        write_file(d / "summary", oldSummary);
        const std::string log = d / "run.log";

        background_run run;
        ASSERT_TRUE(run.start(vorsk_command({"--scrub-time", "10", "--readsize-MiB", "1", "-o", log, "--summary",
                                             d / "summary", "--xml", final, disks[0], disks[1]}),
                              d / "out"));
        const std::string victim = disks[c.killDuringDisk - 1];
        ASSERT_TRUE(eventually(60, [&] {
            std::string text = read_file(log);
            return text.find("Size of '" + victim + "'") != std::string::npos && text.find(found) != std::string::npos;
        })) << read_file(log) << read_file(d / "out");
        // Well inside the disk's five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_TRUE(run.running()) << read_file(log);
        ASSERT_EQ(summary_line_of(read_file(log), victim), "") << "the scan was meant to be unfinished";
        kill(run.pid, SIGKILL);
        EXPECT_EQ(run.wait(30), 128 + SIGKILL);

        EXPECT_EQ(read_file(final), previous) << "the final name holds the previous run's document";
        std::vector<disk_counts> finished;
        if (c.killDuringDisk == 2) {
            finished.push_back({disks[0], 1, 0});
        }
        expect_document(read_file(final + ".tmp"), finished, false);

        std::string logText = read_file(log);
        std::string summary = read_file(d / "summary");
        ASSERT_EQ(summary.substr(0, oldSummary.size()), oldSummary);
        std::string added = summary.substr(oldSummary.size());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(added, m, kRunLine) && m.position(0) == 0) << added;
        std::string expected = m.str(0) + found;
        for (const disk_counts& f : finished) {
            std::string line = summary_line_of(logText, f.name);
            EXPECT_NE(line, "") << logText;
            expected += line;
        }
        EXPECT_EQ(added, expected) << "whole lines: the run line and each finished disk's summary line";
        EXPECT_TRUE(logText.ends_with("\n")) << logText;
    }
}

// -- A disk that vanishes in the middle of its scan -------------------------

namespace {

enum class vanish { kill_daemon, kill_daemon_under_loop, detach_loop };

struct vanish_row {
    const char* what;
    vanish how;
    std::string message;   // the log's give-up message for the first disk (a regex)
    int unreadable;        // -1: at least one
    int aborted;
};

} // namespace

// The first disk goes away while it is being read; its scan gives up with a
// clear message and still writes its summary and record, the second disk is
// scanned, and the run ends normally with its document in place.
TEST(Hardening, DiskVanishesMidScan)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    const vanish_row rows[] = {
        // The FUSE connection is gone: reads fail with ENOTCONN, which is no
        // medium error, so the scan gives up at once (message 3).
        // A read in flight at that moment ends with ECONNABORTED instead.
        {"faultyfs daemon killed under the file", vanish::kill_daemon,
         "At [0-9]+ MiBytes: Unreadable area at offset [0-9]+: Unexpected read error, errno: (107 \\(Transport "
         "endpoint is not connected\\)|103 \\(Software caused connection abort\\)), giving up\\.\n",
         1, 1},
        // Through a loop device every read then fails with EIO: a run of
        // unreadable areas until the limit of failures in a row.
        {"faultyfs daemon killed under a loop device", vanish::kill_daemon_under_loop,
         "(At [0-9]+ MiBytes: Unreadable area at offset [0-9]+: I/O error [1-4], errno: 5 \\(Input/output error\\)\n"
         "(At [0-9]+ MiBytes: Reset position from [0-9]+ to [0-9]+\n)?){4}"
         "At [0-9]+ MiBytes: Too many I/O errors: 4, giving up\\.\n",
         -1, 1},
        // The kernel defers detaching a loop device that is open: the scan
        // reads on to the end, and the device goes when the program closes it.
        {"loop device detached (losetup -d) while open", vanish::detach_loop,
         "At 40 MiBytes: EOF, remaining: 0\\.\n", 0, 0},
    };
    for (const vanish_row& c : rows) {
        SCOPED_TRACE(c.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, 40 * kMiB, {});
        const temp_dir& d = disk.dir;
        make_sparse(d / "second", 20 * kMiB);
        loop_device loop;
        std::string first = disk.file();
        if (c.how != vanish::kill_daemon) {
            ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
            first = loop.dev;
        }
        const std::string log = d / "run.log";
        background_run run;
        // No read is slow within the time the test waits for the run: a read
        // that a busy machine holds up for a second would otherwise be a slow
        // read in the second disk's counts, or a line amid the failures.
        ASSERT_TRUE(run.start(vorsk_command({"--scrub-time", "9", "--readsize-MiB", "1", "--too-many-ioerrors", "3",
                                             "--slow-read-time", "90", "-o", log,
                                             "--summary", d / "summary", "--xml", d / "r.xml", first, d / "second"}),
                              d / "out"));
        // Six seconds for the first disk: pull it away a good way in.
        ASSERT_TRUE(eventually(60, [&] { return read_file(log).find("Size of '" + first + "'") != std::string::npos; }))
            << read_file(log) << read_file(d / "out");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(run.running()) << read_file(log);
        ASSERT_EQ(summary_line_of(read_file(log), first), "");
        if (c.how == vanish::detach_loop) {
            run_result r = run_program({"losetup", "-d", loop.dev}, limited(30));
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            kill(disk.mount.m.pid, SIGKILL);
            waitpid(disk.mount.m.pid, nullptr, 0);
            disk.mount.m.pid = -1;
        }
        int status = run.wait(90);
        std::string logText = read_file(log);
        EXPECT_EQ(status, 0) << logText << read_file(d / "out");
        EXPECT_EQ(read_file(d / "out"), "") << "nothing on standard output or error";
        std::smatch said;
        EXPECT_TRUE(std::regex_search(logText, said, std::regex(c.message))) << logText;
        // For the record of what the kernel made of it.
        printf("[ drill    ] %s:\n%s", c.what, said.str(0).c_str());

        std::string firstLine = summary_line_of(logText, first);
        std::string secondLine = summary_line_of(logText, d / "second");
        ASSERT_NE(firstLine, "") << logText;
        EXPECT_NE(firstLine.find(", " + std::to_string(c.aborted) + " aborted, "), std::string::npos) << firstLine;
        EXPECT_NE(secondLine.find(", 0 slow reads, 0 unreadable areas, 0 aborted, "), std::string::npos) << logText;
        EXPECT_LT(logText.find(firstLine), logText.find(secondLine));
        EXPECT_TRUE(read_file(d / "summary").ends_with(firstLine + secondLine)) << read_file(d / "summary");

        std::string doc = read_file(d / "r.xml");
        EXPECT_FALSE(file_exists(d / "r.xml.tmp"));
        std::smatch m;
        int unreadable = 0;
        if (std::regex_search(doc, m, std::regex("<countUnreadable>([0-9]+)</countUnreadable>"))) {
            unreadable = std::atoi(m[1].str().c_str());
        }
        if (c.unreadable < 0) {
            EXPECT_GE(unreadable, 4);
        } else {
            EXPECT_EQ(unreadable, c.unreadable);
        }
        expect_document(doc, {{first, unreadable, c.aborted}, {d / "second", 0, 0}});

        if (c.how == vanish::detach_loop) {
            // Gone now that nothing holds it.
            std::string backing = "/sys/block/" + loop.dev.substr(loop.dev.rfind('/') + 1) + "/loop/backing_file";
            EXPECT_TRUE(eventually(10, [&] { return !file_exists(backing); })) << backing;
            loop.dev.clear();
        }
    }
}

// -- Log and summary on full file systems ------------------------------------

namespace {

// A tiny tmpfs mounted for one test and filled to the last block; unmounted
// on destruction.
struct full_tmpfs {
    std::string dir;
    // keepName, when given, is written with keepText before the filling.
    bool mount(const std::string& where, std::string* why, const std::string& keepName = "",
               const std::string& keepText = "")
    {
        mkdir(where.c_str(), 0755);
        run_result r = run_program({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", where}, limited(30));
        if (r.status != 0) {
            *why = "mount tmpfs: " + r.err;
            return false;
        }
        dir = where;
        if (!keepName.empty()) {
            write_file(where + "/" + keepName, keepText);
        }
        // dd stops at the first failed write, which on a full tmpfs is ENOSPC.
        run_program({"dd", "if=/dev/zero", "of=" + where + "/filler", "bs=4096"}, limited(30));
        struct statvfs st;
        if (statvfs(where.c_str(), &st) != 0 || st.f_bavail != 0) {
            *why = "the tmpfs is not full";
            return false;
        }
        return true;
    }
    ~full_tmpfs()
    {
        if (!dir.empty()) {
            run_program({"umount", "-l", dir}, limited(30));
        }
    }
};

} // namespace

// Writes to the log or the summary file fail for want of space: the scans
// still run and the XML document, elsewhere, is still completed with every
// finding.
TEST(Hardening, FullLogOrSummaryFileSystem)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("mounting a tmpfs needs root");
    }
    faulty_disk disk;
    // One unreadable area, so recorded messages meet the full file too.
    VORSK_START_FAULTY(disk, 40 * kMiB, {"eio@5200K+4K"});
    const temp_dir& d = disk.dir;
    make_sparse(d / "second", 20 * kMiB);
    full_tmpfs full;
    std::string why;
    ASSERT_TRUE(full.mount(d / "full", &why)) << why;

    auto lost = [](const std::string& place) {
        return "Cannot write " + place + ", errno 28 (No space left on device): its lines from here on are lost\n";
    };
    struct row {
        const char* what;
        std::vector<std::string> options;
        bool stdoutFull;      // standard output, the default log, is /dev/full
        std::string emptyFile;  // a file on the full tmpfs that must have stayed empty
        std::string err;        // said once per file on standard error; the scans go on
    };
    const row rows[] = {
        {"log written to a full tmpfs", {"-o", d / "full/log"}, false, d / "full/log",
         lost("log file '" + (d / "full/log") + "'")},
        {"summary on a full tmpfs", {"--summary", d / "full/summary"}, false, d / "full/summary",
         lost("summary file '" + (d / "full/summary") + "'")},
        {"log appended to /dev/full", {"-a", "/dev/full"}, false, "", lost("log file '/dev/full'")},
        {"summary on /dev/full", {"--summary", "/dev/full"}, false, "", lost("summary file '/dev/full'")},
        {"standard output is /dev/full", {}, true, "", lost("the log on standard output")},
        {"log and summary both full", {"-a", "/dev/full", "--summary", d / "full/summary"}, false, d / "full/summary",
         lost("log file '/dev/full'") + lost("summary file '" + (d / "full/summary") + "'")},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        unlink((d / "r.xml").c_str());
        std::vector<std::string> args = {"--readsize-MiB", "4", "--xml", d / "r.xml"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {disk.file(), d / "second"});
        std::vector<std::string> argv = vorsk_command(args);
        if (c.stdoutFull) {
            argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
        }
        run_result r = run_program(argv, limited(kRunLimitSec));
        // Every disk was scanned, but lines were lost: a status of its own.
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (!c.emptyFile.empty()) {
            EXPECT_TRUE(file_exists(c.emptyFile));
            EXPECT_EQ(read_file(c.emptyFile), "") << "the file system was meant to be full";
        }
        // The log, where it could be written, shows both scans done and the lost summary lines.
        if (c.options.empty() || c.options[0] == "--summary") {
            if (!c.stdoutFull) {
                EXPECT_NE(summary_line_of(r.out, disk.file()), "") << r.out;
                EXPECT_NE(summary_line_of(r.out, d / "second"), "") << r.out;
                EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
            }
        }
        expect_document(read_file(d / "r.xml"), {{disk.file(), 1, 0}, {d / "second", 0, 0}});
        EXPECT_FALSE(file_exists(d / "r.xml.tmp"));
    }
}

// The results file itself on a full file system: the unfinished document must
// not replace the previous run's, and the log says why.
TEST(Hardening, FullXmlFileSystemKeepsThePreviousDocument)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("mounting a tmpfs needs root");
    }
    temp_dir d;
    full_tmpfs full;
    std::string previous = "<scrub>\n<disk>\n<name>earlier</name>\n</disk>\n</scrub>\n";
    std::string why;
    ASSERT_TRUE(full.mount(d / "full", &why, "r.xml", previous)) << why;
    make_sparse(d / "disk", 20 * kMiB);
    run_result r = run_program(vorsk_command({"--xml", d / "full/r.xml", d / "disk"}), limited(kRunLimitSec));
    EXPECT_EQ(r.status, 3) << r.err;  // the results did not reach their file
    EXPECT_NE(summary_line_of(r.out, d / "disk"), "") << r.out;
    EXPECT_EQ(read_file(d / "full/r.xml"), previous);
    EXPECT_NE(r.out.find("Cannot write xml file '" + (d / "full/r.xml.tmp") + "', errno 28 (No space left on device)\n"),
              std::string::npos)
        << r.out;
}

// -- A `mail` that fails ------------------------------------------------------

namespace {

// A stand-in `mail` in DIR/NAME/ that runs SCRIPT (sh); $dir is DIR.
std::string make_mail(const temp_dir& d, const std::string& name, const std::string& script)
{
    std::string bin = d / name;
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/mail", "#!/bin/sh\ndir='" + d.path + "'\n" + script);
    chmod((bin + "/mail").c_str(), 0755);
    return bin;
}

} // namespace

// `mail` missing, quitting at once, sleeping, or dying while the report is
// larger than a pipe holds: the run neither dies of SIGPIPE nor hangs, the
// next disk is still scanned, and every finding reaches the log, the summary
// file and the XML document.
TEST(Hardening, MailThatFailsLosesNothing)
{
    // Every 1 MiB step of a 1 GiB disk fails: 1024 recorded messages make an
    // error log, and so a report body, larger than the 64 KiB a pipe holds.
    faulty_disk disk;
    VORSK_START_FAULTY(disk, 1024 * kMiB, {"eio@0+1G"});
    const temp_dir& d = disk.dir;
    make_sparse(d / "second", 20 * kMiB);

    struct row {
        const char* what;
        std::string path;    // PATH for the run
        bool delivered;      // whether the reports get through
        double minSeconds;   // the run waits for each `mail` to end
    };
    const row rows[] = {
        {"no mail on PATH", d / "empty", false, 0},
        {"mail exits at once without reading", path_with(make_mail(d, "quits", "exit 0\n")), false, 0},
        {"mail sleeps 3 s without reading, then exits", path_with(make_mail(d, "sleeps", "sleep 3\nexit 0\n")), false, 6},
        {"mail closes its input, then sleeps", path_with(make_mail(d, "closes", "exec 0<&-\nsleep 1\nexit 0\n")), false, 2},
        {"mail reads a little, then is killed", path_with(make_mail(d, "dies", "head -c 1000 >/dev/null\nkill -9 $$\n")),
         false, 0},
        {"mail reads it all, then sleeps 3 s", path_with(make_mail(d, "slow", "cat > \"$dir/body.$$\"\nsleep 3\n")), true,
         6},
    };
    mkdir((d / "empty").c_str(), 0755);
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        unlink((d / "summary").c_str());
        run_result r = run_program(
            with_path(c.path, vorsk_command({"--readsize-MiB", "1", "--too-many-ioerrors", "100000", "--email-always",
                                             "--email-to", "root", "--summary", d / "summary", "--xml", d / "r.xml",
                                             disk.file(), d / "second"})),
            limited(kRunLimitSec));
        EXPECT_EQ(r.status, 0) << "141 is death by SIGPIPE\n" << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_GE(r.seconds, c.minSeconds);
        EXPECT_LT(r.seconds, 60.0);

        std::string log = r.out;
        EXPECT_EQ(count_of(log, ": I/O error "), 1024u);
        std::string first = summary_line_of(log, disk.file());
        std::string second = summary_line_of(log, d / "second");
        EXPECT_NE(first.find(", 1024 unreadable areas, 0 aborted, "), std::string::npos) << first;
        EXPECT_NE(second, "") << log;
        EXPECT_EQ(count_of(log, "Cannot send e-mail report for "), c.delivered ? 0u : 2u) << log.substr(log.size() - 2000);
        std::string summary = read_file(d / "summary");
        EXPECT_EQ(count_of(summary, ": I/O error "), 1024u);
        EXPECT_TRUE(summary.ends_with(first + second)) << summary.substr(summary.size() - 1000);
        expect_document(read_file(d / "r.xml"), {{disk.file(), 1024, 0}, {d / "second", 0, 0}});
    }
    // The report that got through was whole, error log and all.
    run_result bodies = run_program({"sh", "-c", "cat \"$0\"/body.*", d.path}, limited(30));
    EXPECT_GT(bodies.out.size(), 65536u);
    // The first thousand fault lines, then where the rest are.
    EXPECT_EQ(count_of(bodies.out, ": I/O error "), 1000u);
    EXPECT_EQ(count_of(bodies.out, "... and 24 more, not shown here: every one is in the log, in the summary file '" +
                                       (d / "summary") + "'.\n"),
              1u);
    EXPECT_EQ(count_of(bodies.out, "\n--\nvorsk\n"), 2u);
}

// -- Hostile names ---------------------------------------------------------

namespace {

// A stand-in `mail` that keeps each argument in a file of its own
// (DIR/mail.N/arg.K) and the body in DIR/mail.N/body.
std::string make_recording_mail(const temp_dir& d)
{
    return make_mail(d, "recbin",
                     "n=$(ls -d \"$dir\"/mail.* 2>/dev/null | wc -l)\n"
                     "m=\"$dir/mail.$((n + 1))\"\n"
                     "mkdir \"$m\"\n"
                     "k=0\n"
                     "for a in \"$@\"; do k=$((k + 1)); printf '%s' \"$a\" > \"$m/arg.$k\"; done\n"
                     "cat > \"$m/body\"\n");
}

// The arguments one `mail` call received, in order.
std::vector<std::string> mail_args(const temp_dir& d, int call)
{
    std::vector<std::string> args;
    for (int k = 1; file_exists(d / ("mail." + std::to_string(call) + "/arg." + std::to_string(k))); k++) {
        args.push_back(read_file(d / ("mail." + std::to_string(call) + "/arg." + std::to_string(k))));
    }
    return args;
}

} // namespace

// A disk path and a host name with blanks, quotes, a line feed, "&", "<",
// ">" and printf directives: the log, the summary and the report carry them
// with the line feed shown as \x0a (so no line is forged) and the rest
// unchanged, the XML document stays well-formed and reads back the same
// names, and `mail` gets the subject as one argument.
TEST(Hardening, HostileNames)
{
    if (!have_xmllint()) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    struct row {
        const char* what;
        std::string host;  // empty: the machine's own
    };
    const row rows[] = {
        {"hostile disk name", ""},
        // No line feed here: the kernel's interface ends the name there.
        {"hostile host name too", "a&b<c\"d 'e> f;%s%n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        if (!c.host.empty() && !is_root()) {
            VORSK_SKIP_OR_FAIL("a host name of its own needs root (a new UTS namespace)");
        }
        temp_dir d;
        const std::string disk = d / "it's \"a\"  b&c<d>\ne;$(x) %s%n f";
        const std::string shown = d / "it's \"a\"  b&c<d>\\x0ae;$(x) %s%n f";
        make_sparse(disk, 20 * kMiB);
        const std::string to = "o'brien \"x\" <y>";
        std::string bin = make_recording_mail(d);
        std::vector<std::string> argv =
            with_path(path_with(bin), vorsk_command({"--email-always", "--email-to", to, "-o", d / "log", "--summary",
                                                      d / "summary", "--xml", d / "r.xml", disk}));
        if (!c.host.empty()) {
            // Debian's hostname(1) refuses such a name; the kernel takes it.
            argv.insert(argv.begin(), {"unshare", "--uts", "sh", "-c",
                                       "printf '%s' \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"", c.host});
        }
        run_result r = run_program(argv, limited(kRunLimitSec));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string host = c.host.empty() ? host_name() : c.host;

        std::string log = read_file(d / "log");
        std::string line = summary_line_of(log, shown);
        ASSERT_NE(line, "") << log;
        EXPECT_NE(log.find("Size of '" + shown + "' is 20971520 "), std::string::npos) << log;
        std::string summary = read_file(d / "summary");
        EXPECT_TRUE(summary.ends_with("MiBytes/sec\n" + line)) << summary;

        EXPECT_EQ(xmllint_errors(d / "r.xml"), "");
        EXPECT_EQ(xpath_string(d / "r.xml", "/scrub/disk[1]/name"), disk);
        EXPECT_EQ(xpath_string(d / "r.xml", "/scrub/disk[1]/host"), host);
        EXPECT_EQ(xpath_string(d / "r.xml", "count(/scrub/disk)"), "1");

        EXPECT_EQ(mail_args(d, 1),
                  (std::vector<std::string>{"-s", "vorsk " + host + ":" + shown + " - 0 unreadable, 0 slow", to}));
        EXPECT_FALSE(file_exists(d / "mail.2"));
        std::string body = read_file(d / "mail.1/body");
        EXPECT_NE(body.find("\nHost: " + host + "\nDisk: " + shown + "\nSize: "), std::string::npos) << body;
    }
}

// A disk that ends before its area does is a fault, not an end: the loop
// device behind it cut from 200 to 100 MiB while it is scanned, or before its
// scan begins and after it was added (a smaller disk in its place). The rest
// of the area is one unreadable area, said once, and the scan gives up there:
// in the log, the summary file and the XML document.
TEST(Hardening, ADiskThatEndsBeforeItsAreaIsAFault)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    struct row {
        const char* what;
        bool whileScanned;  // else while the disk before it is scanned
    } rows[] = {{"cut while it is scanned", true}, {"cut before its scan", false}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        temp_dir d;
        make_sparse(d / "image", 200 * kMiB);
        make_sparse(d / "first", 40 * kMiB);
        loop_device loop;
        ASSERT_TRUE(loop.attach(d / "image", true, &why)) << why;
        std::vector<std::string> args = {"--scrub-time", "8", "-o", d / "log", "--summary", d / "summary", "--xml",
                                         d / "r.xml"};
        if (!w.whileScanned) {
            args.push_back(d / "first");
        }
        args.push_back(loop.dev);
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command(args), d / "out"));
        const std::string watched = w.whileScanned ? loop.dev : d / "first";
        auto begun = [&] { return read_file(d / "log").find("Size of '" + watched + "'") != std::string::npos; };
        ASSERT_TRUE(eventually(60, begun)) << read_file(d / "log") << read_file(d / "out");
        if (w.whileScanned) {
            // Well before the scan reaches 100 MiB at its pace of 25 MiB/s.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_EQ(truncate((d / "image").c_str(), (off_t)(100 * kMiB)), 0);
        run_result c = run_program({"losetup", "-c", loop.dev}, limited(30));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(run.wait(90), 0) << read_file(d / "out");
        std::string log = read_file(d / "log");
        if (!w.whileScanned) {
            EXPECT_NE(summary_line_of(log, d / "first").find(", 0 unreadable areas, 0 aborted, "), std::string::npos)
                << log;
        }
        const std::string line =
            "At 100 MiBytes: Unreadable area at offset 0: The disk ends 104857600 bytes before the area, giving up.\n";
        EXPECT_NE(log.find("At 100 MiBytes: EOF, remaining: 104857600.\n" + line), std::string::npos) << log;
        EXPECT_NE(read_file(d / "summary").find(line), std::string::npos) << read_file(d / "summary");
        EXPECT_NE(summary_line_of(log, loop.dev).find(", 1 unreadable areas, 1 aborted, "), std::string::npos) << log;
        EXPECT_TRUE(std::regex_search(read_file(d / "r.xml"), std::regex(record_pattern(loop.dev, 1, 1))))
            << read_file(d / "r.xml");
    }
}

// -- valgrind ------------------------------------------------------------------

// A full scan with faults (an unreadable area, a slow read, a short read at
// the odd end) under valgrind's memcheck: any error it finds fails.
TEST(Hardening, ValgrindFullScanWithFaults)
{
#if !HARDENING_VALGRIND
    GTEST_SKIP() << "valgrind runs the host build only (not the cross or the sanitizer build)";
#else
    if (run_program({"valgrind", "--version"}, limited(30)).status != 0) {
        VORSK_SKIP_OR_FAIL("valgrind is missing (Debian package valgrind)");
    }
    faulty_disk disk;
    VORSK_START_FAULTY(disk, 40 * kMiB + 12345, std::vector<std::string>{});
    const temp_dir& d = disk.dir;
    // How long a read of the disk takes here under valgrind, unfaulted: on a
    // busy machine it can pass half a second, and be one slow read too many.
    // The slow limit stands well above it, and the planted delay above that.
    run_result m = run_program({"valgrind", "-q", HARDENING_VALGRIND_BIN, "--readsize-MiB", "4", "--xml", d / "m.xml",
                                disk.file()},
                               limited(300));
    ASSERT_EQ(m.status, 0) << m.err;
    double slow = std::max(0.5, 4 * xml_number(read_file(d / "m.xml"), "longestReadTime"));
    std::string why;
    ASSERT_TRUE(disk.serve({"eio@5200K+4K", "delay=" + std::to_string((int)(2000 * slow)) + "@21M+1"}, &why)) << why;
    make_sparse(d / "second", 20 * kMiB);
    std::string bin = make_recording_mail(d);
    run_result r = run_program(
        with_path(path_with(bin),
                  {"valgrind", "--error-exitcode=1", "--leak-check=no", "--track-fds=no", "-q", HARDENING_VALGRIND_BIN,
                   "--readsize-MiB", "4", "--slow-read-time", std::to_string(slow), "--email-to", "root", "--summary",
                   d / "summary", "--xml", d / "r.xml", disk.file(), d / "second"}),
        limited(600));
    EXPECT_EQ(r.status, 0) << r.err;
    // Valgrind before 3.22 does not know cachestat and says so in its own
    // "--PID--" notes; the scan then asks mincore. Memcheck's errors are
    // "==PID==" lines and still fail.
    std::string said;
    for (const std::string& l : split_lines(r.err, line_ends::kept)) {
        if (!std::regex_search(l, std::regex("^--[0-9]+-- "))) {
            said += l;
        }
    }
    EXPECT_EQ(said, "") << "valgrind said something";
    std::string line = summary_line_of(r.out, disk.file());
    EXPECT_NE(line.find(", 1 slow reads, 1 unreadable areas, 0 aborted, "), std::string::npos) << r.out;
    EXPECT_NE(summary_line_of(r.out, d / "second"), "") << r.out;
    expect_document(read_file(d / "r.xml"), {{disk.file(), 1, 0}, {d / "second", 0, 0}});
    // The report went out through the pipe too.
    EXPECT_EQ(mail_args(d, 1).size(), 3u);
#endif
}
