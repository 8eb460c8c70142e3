// SPDX-License-Identifier: MIT
// The reports of the built program end to end: the XML results file over a
// whole run, and the e-mail reports through stand-in and real `mail` programs.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "files_as_disks.h"
#include "report/state.h"
#include "sys/device.h"
#include "skip.h"
#include "sys/units.h"

namespace {

run_result run_with_path(const std::string& path, const std::vector<std::string>& args)
{
    return run_program(with_path(path, vorsk_command(args)), limited(120));
}

// The <name> of every record, as a real XML parser reads them back.
std::vector<std::string> parsed_names(const std::string& xmlPath, int records, std::string* err)
{
    std::vector<std::string> names;
    run_result lint = run_program({"xmllint", "--noout", xmlPath}, limited(30));
    if (lint.status != 0) {
        *err = "xmllint: " + lint.err;
        return names;
    }
    for (int i = 1; i <= records; i++) {
        run_result r = run_program(
            {"xmllint", "--xpath", "string(/scrub/disk[" + std::to_string(i) + "]/name)", xmlPath}, limited(30));
        // xmllint ends the value with a line feed of its own.
        names.push_back(r.out.substr(0, r.out.size() - (r.out.ends_with('\n') ? 1 : 0)));
    }
    return names;
}

void need_xmllint()
{
    if (run_program({"xmllint", "--version"}, limited(30)).status != 0) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
}

std::string host()
{
    return host_name();
}

// The timestamped summary line of a disk in a log, without its stamp.
bool has_summary_line(const std::string& log, const std::string& disk)
{
    return strip_stamps(log).find("STAMP: Disk '" + disk + "' size ") != std::string::npos;
}

} // namespace

// The results file over a paced run of two disks, looked at while it goes on.
TEST(XmlFile, LifeCycleDuringPacedRun)
{
    need_xmllint();
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    make_sparse(d / "d2", 30 * kMiB);
    const std::string final = d / "res.xml";
    const std::string tmp = final + ".tmp";
    const std::string log = d / "log";
    write_file(final, "older document\n");

    background_run run;
    ASSERT_TRUE(run.start(vorsk_command({"--scrub-time", "6", "--xml", final, d / "d1", d / "d2"}), log));

    // The opening line is there before the first disk is done.
    ASSERT_TRUE(eventually(30, [&] { return !read_file(tmp).empty(); }));
    EXPECT_EQ(read_file(tmp), "<scrub>\n");
    EXPECT_FALSE(has_summary_line(read_file(log), d / "d1"));
    EXPECT_EQ(read_file(final), "older document\n");

    // The first record arrives whole as the first disk ends; the run goes on.
    ASSERT_TRUE(eventually(60, [&] { return read_file(tmp).find("</disk>\n") != std::string::npos; }));
    std::string partial = read_file(tmp);
    EXPECT_TRUE(run.running()) << "the second disk should still be paced";
    EXPECT_EQ(count_of(partial, "<disk>\n"), 1u);
    EXPECT_EQ(partial.substr(0, 16), "<scrub>\n<disk>\n<");
    EXPECT_NE(partial.find("<name>" + d / "d1" + "</name>\n"), std::string::npos);
    EXPECT_EQ(partial.find("</scrub>"), std::string::npos);
    EXPECT_EQ(read_file(final), "older document\n") << "the final name is untouched until the end";
    std::string logNow = read_file(log);
    EXPECT_TRUE(has_summary_line(logNow, d / "d1"));
    EXPECT_FALSE(has_summary_line(logNow, d / "d2"));

    EXPECT_EQ(run.wait(60), 0) << read_file(log);
    EXPECT_FALSE(file_exists(tmp));
    std::string doc = read_file(final);
    EXPECT_EQ(doc.substr(0, partial.size()), partial) << "records are only appended";
    EXPECT_EQ(count_of(doc, "<disk>\n"), 2u);
    EXPECT_EQ(doc.substr(doc.size() - 17), "</disk>\n</scrub>\n");
    std::string err;
    EXPECT_EQ(parsed_names(final, 2, &err), (std::vector<std::string>{d / "d1", d / "d2"})) << err;
}

// Every line of a record, its thirteen elements in order, as the built program
// writes it, and the same summary line in the log and the summary file.
TEST(XmlFile, RecordShape)
{
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    run_result r = run_vorsk({"--summary", d / "sum", "--xml", d / "r.xml", d / "d1"}, limited(120));
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary file's last line is the log's summary line, stamp and all.
    std::vector<std::string> sum = split_lines(read_file(d / "sum"));
    ASSERT_EQ(sum.size(), 2u);
    EXPECT_TRUE(has_summary_line(sum[1] + "\n", d / "d1")) << sum[1];
    EXPECT_NE(r.out.find("\n" + sum[1] + "\n"), std::string::npos) << r.out;
    std::vector<std::string> lines = split_lines(read_file(d / "r.xml"));
    const char* shapes[] = {
        "<scrub>",
        "<disk>",
        nullptr,  // host, checked below
        nullptr,  // name
        "<size>31457280</size>",
        "<timeBegin>[0-9]+</timeBegin>",
        "<countSlow>0</countSlow>",
        "<countUnreadable>0</countUnreadable>",
        "<countAborted>0</countAborted>",
        "<minRate>([-+.0-9e]+|inf)</minRate>",
        "<maxRate>[-+.0-9e]+</maxRate>",
        "<aveRate>[-+.0-9e]+</aveRate>",
        "<effRate>([-+.0-9e]+|inf)</effRate>",
        "<longestReadTime>[-+.0-9e]+</longestReadTime>",
        "<timeEnd>[0-9]+</timeEnd>",
        "</disk>",
        "</scrub>",
    };
    ASSERT_EQ(lines.size(), std::size(shapes));
    for (size_t i = 0; i < lines.size(); i++) {
        if (shapes[i] != nullptr) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(shapes[i]))) << lines[i];
        }
    }
    EXPECT_EQ(lines[2], "<host>" + host() + "</host>");
    EXPECT_EQ(lines[3], "<name>" + d / "d1" + "</name>");
}

// A run that scanned no disk leaves the last results where they are, rather
// than replacing them with an empty document.
TEST(XmlFile, NoDiskScannedKeepsThePreviousDocument)
{
    temp_dir d;
    struct row {
        const char* what;
        std::vector<std::string> disks;
        int status;
    };
    const row rows[] = {
        {"no disk named", {}, 0},
        {"the only disk cannot be opened", {d / "missing"}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(d / "r.xml", "<scrub>\n<disk>the last good record</disk>\n</scrub>\n");
        std::vector<std::string> args = {"--xml", d / "r.xml"};
        args.insert(args.end(), r.disks.begin(), r.disks.end());
        run_result res = run_vorsk(args, limited(60));
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_EQ(read_file(d / "r.xml"), "<scrub>\n<disk>the last good record</disk>\n</scrub>\n");
        EXPECT_FALSE(file_exists(d / "r.xml.tmp"));
    }
}

TEST(XmlFile, FailedRenameKeepsTheDocumentUnderItsTemporaryName)
{
    need_xmllint();
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    const std::string final = d / "r.xml";
    // A directory at the final name is refused before any disk is read; one
    // that appears while the run goes on (made here by the `mail` the scan's
    // report starts) takes no file in its place when the run ends.
    std::string bin = d / "bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/mail", "#!/bin/sh\ncat > /dev/null\nmkdir '" + final + "' && echo 'keep me' > '" + final +
                                  "/inside'\n");
    chmod((bin + "/mail").c_str(), 0755);
    run_result r = run_with_path(path_with(bin), {"--email-always", "--email-to", "root", "--xml", final, d / "d1"});
    EXPECT_EQ(r.status, 3) << r.err;  // scanned, but the results did not reach their place
    std::string expected = "Cannot rename xml file '" + final + ".tmp' to '" + final + "', errno " +
                           std::to_string(EISDIR) + " (" + strerror(EISDIR) + ")\n";
    EXPECT_EQ(count_of(r.out, expected), 1u) << r.out;
    // Written after everything else of the run, with no timestamp.
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
    EXPECT_EQ(read_file(final + "/inside"), "keep me\n");
    std::string err;
    EXPECT_EQ(parsed_names(final + ".tmp", 1, &err), std::vector<std::string>{d / "d1"}) << err;
    EXPECT_EQ(read_file(final + ".tmp").substr(0, 15), "<scrub>\n<disk>\n");
}

// The command line is read whole before the XML file is begun.
TEST(XmlFile, UnknownOptionAfterXmlMakesNoFile)
{
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    run_result r = run_vorsk({"--xml", d / "r.xml", "--no-such-option", d / "d1"}, limited(60));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(d / "r.xml.tmp"));
    EXPECT_FALSE(file_exists(d / "r.xml"));
}

TEST(XmlFile, GivenTwiceOnlyTheLastIsFilled)
{
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    run_result r = run_vorsk({"--xml", d / "a.xml", "--xml", d / "b.xml", d / "d1"}, limited(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "a.xml.tmp"), "<scrub>\n");
    EXPECT_FALSE(file_exists(d / "a.xml"));
    EXPECT_FALSE(file_exists(d / "b.xml.tmp"));
    EXPECT_EQ(count_of(read_file(d / "b.xml"), "<disk>\n"), 1u);
}

// Names with markup characters are escaped, so a real parser reads them back as they were.
TEST(XmlFile, MarkupCharactersInNamesParse)
{
    need_xmllint();
    temp_dir d;
    const std::vector<std::string> names = {d / "a&b<c>d", d / "it's \"quoted\" &amp; <x>"};
    for (const std::string& n : names) {
        make_sparse(n, 20 * kMiB);
    }
    run_result r = run_vorsk({"--xml", d / "r.xml", names[0], names[1]}, limited(120));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string doc = read_file(d / "r.xml");
    EXPECT_NE(doc.find("<name>" + d / "a&amp;b&lt;c&gt;d</name>\n"), std::string::npos) << doc;
    std::string err;
    EXPECT_EQ(parsed_names(d / "r.xml", 2, &err), names) << err;
    run_result h = run_program({"xmllint", "--xpath", "string(/scrub/disk[1]/host)", d / "r.xml"}, limited(30));
    EXPECT_EQ(h.out, host() + "\n");
}

namespace {

// A stand-in `mail` in dir/bin: it records its arguments (NUL-separated) and
// its standard input under dir, numbered per call, and says "MAIL n" on its
// standard output, which is the log it inherits, so the log shows when it ran.
std::string make_recording_mail(const temp_dir& d)
{
    std::string bin = d / "bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/mail",
               "#!/bin/sh\n"
               "dir='" + d.path + "'\n"
               "n=$(cat \"$dir/count\" 2>/dev/null || echo 0)\n"
               "n=$((n + 1))\n"
               "echo $n > \"$dir/count\"\n"
               "printf '%s\\0' \"$@\" > \"$dir/argv.$n\"\n"
               "cat > \"$dir/body.$n\"\n"
               "echo \"MAIL $n\"\n");
    chmod((bin + "/mail").c_str(), 0755);
    return bin;
}

std::string nul_joined(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& p : parts) {
        s += p;
        s += '\0';
    }
    return s;
}

} // namespace

// Two disks, both reported: the names reach `mail` as single arguments unchanged,
// each report goes out before the next disk's scan starts, and the body is the
// report of that disk.
TEST(EmailReport, ArgumentsBodyAndOrder)
{
    temp_dir d;
    std::string bin = make_recording_mail(d);
    const std::string disk1 = d / "disk \"one\" it's  here";
    const std::string disk2 = d / "d2";
    make_sparse(disk1, 30 * kMiB);
    make_sparse(disk2, 20 * kMiB);
    const std::string to = "o'brien \"x\"  y";
    run_result r = run_with_path(path_with(bin), {"--email-always", "--email-to", to, "--xml", d / "r.xml", disk1, disk2});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_file(d / "count"), "2\n") << r.out;

    const std::string h = host();
    EXPECT_EQ(read_file(d / "argv.1"), nul_joined({"-s", "vorsk " + h + ":" + disk1 + " - 0 unreadable, 0 slow", to}));
    EXPECT_EQ(read_file(d / "argv.2"), nul_joined({"-s", "vorsk " + h + ":" + disk2 + " - 0 unreadable, 0 slow", to}));

    // In the log: summary 1, mail 1, set-up 2, summary 2, mail 2.
    std::string log = strip_stamps(r.out);
    size_t sum1 = log.find("STAMP: Disk '" + disk1 + "' size");
    size_t mail1 = log.find("MAIL 1\n");
    size_t setup2 = log.find("STAMP: Size of '" + disk2 + "'");
    size_t sum2 = log.find("STAMP: Disk '" + disk2 + "' size");
    size_t mail2 = log.find("MAIL 2\n");
    ASSERT_NE(mail2, std::string::npos) << log;
    EXPECT_LT(sum1, mail1);
    EXPECT_LT(mail1, setup2);
    EXPECT_LT(setup2, sum2);
    EXPECT_LT(sum2, mail2);
    EXPECT_EQ(log.find("Cannot send"), std::string::npos);

    // The body: the stamp of the disk's summary line, its names and counts.
    size_t at = r.out.find(": Disk '" + disk1 + "' size");
    ASSERT_TRUE(at != std::string::npos && at >= 24) << r.out;
    const std::string stamp = r.out.substr(at - 24, 24);
    std::vector<std::string> body = split_lines(read_file(d / "body.1"));
    ASSERT_EQ(body.size(), 15u) << read_file(d / "body.1");
    EXPECT_EQ(body[0], "Date: " + stamp);
    EXPECT_EQ(body[1], "Host: " + h);
    EXPECT_EQ(body[2], "Disk: " + disk1);
    EXPECT_EQ(body[3], "Size: 0.0 GiBytes");
    EXPECT_TRUE(std::regex_match(body[4], std::regex("Scan: 0\\.0 GiBytes in [0-9]+ sec \\([0-9.]+ hrs\\) at \\S+ MiBytes/sec")))
        << body[4];
    EXPECT_EQ(body[5], "");
    EXPECT_EQ(body[6], "Aborted:    0");
    EXPECT_EQ(body[7], "Unreadable: 0");
    EXPECT_EQ(body[8], "Slow:       0");
    EXPECT_TRUE(std::regex_match(body[9], std::regex("Slowest read time: [0-9]+\\.[0-9]{3} sec"))) << body[9];
    EXPECT_EQ(body[10], "");
    EXPECT_TRUE(std::regex_match(body[11], std::regex("Data rates: min: \\S+, max: \\S+, average: \\S+ MiBytes/sec")))
        << body[11];
    EXPECT_EQ(body[12], "");
    EXPECT_EQ(body[13], "--");
    EXPECT_EQ(body[14], "vorsk");
    EXPECT_EQ(split_lines(read_file(d / "body.2"))[2], "Disk: " + disk2);
}

// With the defaults a clean scan calls for no report, even with a recipient.
TEST(EmailReport, CleanScanSendsNothing)
{
    temp_dir d;
    std::string bin = make_recording_mail(d);
    make_sparse(d / "d1", 30 * kMiB);
    run_result r = run_with_path(path_with(bin), {"--email-to", "root", d / "d1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_summary_line(r.out, d / "d1"));
    EXPECT_FALSE(file_exists(d / "count"));
}

// A `mail` that cannot be started or takes nothing: each report is dropped
// with one line, the next disk is still scanned and the run ends normally.
TEST(EmailReport, MailThatFailsDoesNotStopTheRun)
{
    temp_dir d;
    make_sparse(d / "d1", 30 * kMiB);
    make_sparse(d / "d2", 20 * kMiB);
    mkdir((d / "empty").c_str(), 0755);
    mkdir((d / "quits").c_str(), 0755);
    write_file(d / "quits/mail", "#!/bin/sh\nexit 0\n");
    chmod((d / "quits/mail").c_str(), 0755);
    struct row {
        const char* what;
        std::string path;
    };
    const row rows[] = {
        {"no mail on PATH", d / "empty"},
        {"mail ends without reading", path_with(d / "quits")},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        auto t0 = std::chrono::steady_clock::now();
        run_result r =
            run_with_path(c.path, {"--email-always", "--email-to", "root", "--xml", d / "r.xml", d / "d1", d / "d2"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(seconds, 60.0);
        std::string log = r.out;
        EXPECT_EQ(count_of(log, "Cannot send e-mail report"), 2u) << log;
        for (const std::string& disk : {d / "d1", d / "d2"}) {
            EXPECT_EQ(count_of(log, "\nCannot send e-mail report for '" + disk + "' to 'root': "), 1u) << log;
            EXPECT_TRUE(has_summary_line(log, disk)) << log;
        }
        // The line comes right after its disk's summary line.
        EXPECT_TRUE(std::regex_search(strip_stamps(log), std::regex("STAMP: Disk '[^\n]*/d2' size [^\n]*\nCannot send e-mail report for '[^\n]*/d2' to 'root': [^\n]+\n")))
            << log;
        EXPECT_EQ(count_of(read_file(d / "r.xml"), "<disk>\n"), 2u);
        EXPECT_FALSE(file_exists(d / "r.xml.tmp"));
    }
}

// A report the mail program did not take is owed, in the disk's state, to
// the address it was due to: a later run hands it to that address whatever
// its own --email-to says, or with none. A state saved before the address
// was kept with the debt owes it to the next run's address, and a run
// without one keeps it owed rather than hand it to mail with an empty address,
// which mail takes without a word.
TEST(EmailReport, OwedReportGoesToTheAddressItWasOwedTo)
{
    struct row {
        const char* what;
        bool dropAddress;                 // the state as an older vorsk left it
        std::vector<std::string> second;  // the second run's mail options
        const char* sentTo;               // nullptr: still owed after it
    };
    const row rows[] = {
        {"no --email-to", false, {}, "first@example.org"},
        {"another --email-to", false, {"--email-to", "second@example.org"}, "first@example.org"},
        {"older state, no --email-to", true, {}, nullptr},
        {"older state, --email-to", true, {"--email-to", "second@example.org"}, "second@example.org"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        std::string bin = make_recording_mail(d);
        mkdir((d / "fails").c_str(), 0755);
        write_file(d / "fails/mail", "#!/bin/sh\nexit 1\n");
        chmod((d / "fails/mail").c_str(), 0755);
        make_sparse(d / "d1", 20 * kMiB);
        mkdir((d / "st").c_str(), 0700);
        const std::string stateFile = d / "st" + ("/" + state_name(d / "d1"));
        run_result first = run_with_path(path_with(d / "fails"), {"--state-dir", d / "st", "--email-always",
                                                                  "--email-to", "first@example.org", d / "d1"});
        ASSERT_EQ(first.status, 0) << first.err;
        std::string state = read_file(stateFile);
        ASSERT_EQ(state_value(state, "owed-mail"), "1") << state;
        EXPECT_EQ(state_value(state, "owed-mail-to"), "\"first@example.org\"") << state;
        if (size_t at = state.find("owed-mail-to "); c.dropAddress && at != std::string::npos) {
            state.erase(at, state.find('\n', at) + 1 - at);
            write_file(stateFile, state);
        }

        std::vector<std::string> args = {"--resume-only", "--state-dir", d / "st"};
        args.insert(args.end(), c.second.begin(), c.second.end());
        args.push_back(d / "d1");
        run_result second = run_with_path(path_with(bin), args);
        EXPECT_EQ(second.status, 0) << second.err;
        state = read_file(stateFile);
        if (c.sentTo == nullptr) {
            EXPECT_FALSE(file_exists(d / "count")) << read_file(d / "argv.1");
            EXPECT_EQ(state_value(state, "owed-mail"), "1") << state;
            EXPECT_NE(second.out.find("Cannot send e-mail report for '" + (d / "d1") +
                                      "': it does not say to whom; the next run with --email-to sends it\n"),
                      std::string::npos)
                << second.out;
            continue;
        }
        ASSERT_EQ(read_file(d / "count"), "1\n") << second.out;
        std::string argv = read_file(d / "argv.1");
        EXPECT_TRUE(argv.ends_with(std::string("\0", 1) + c.sentTo + std::string("\0", 1))) << argv;
        EXPECT_EQ(state_value(state, "owed-mail"), "") << state;
        EXPECT_EQ(state_value(state, "owed-mail-to"), "") << state;
    }
}

namespace {

const char* const mailUser = "vorskmail";
const char* const mailHome = "/var/lib/vorsk-mailtest";

// A local user whose mailbox the test can read; Debian's exim refuses to
// deliver into root's own mailbox, and it needs the user's home directory.
bool make_mail_user(std::string* why)
{
    if (run_program({"id", "-u", mailUser}, limited(30)).status != 0) {
        run_result u = run_program({"useradd", "--system", "--home-dir", mailHome, "--shell", "/usr/sbin/nologin",
                                    mailUser},
                                   limited(60));
        if (u.status != 0) {
            *why = "useradd failed: " + u.err;
            return false;
        }
    }
    mkdir(mailHome, 0755);
    run_result c = run_program({"chown", std::string(mailUser) + ":", mailHome}, limited(30));
    if (c.status != 0) {
        *why = "chown failed: " + c.err;
        return false;
    }
    return true;
}

// Root, bsd-mailx and exim, and the test user with an empty mailbox; else why not.
bool mailbox_ready(std::string* why)
{
    if (!is_root()) {
        *why = "delivering to a local test user needs root";
        return false;
    }
    if (!file_exists("/usr/bin/bsd-mailx") || !file_exists("/usr/sbin/exim4")) {
        *why = "bsd-mailx or exim4-daemon-light is not installed";
        return false;
    }
    if (!make_mail_user(why)) {
        return false;
    }
    unlink((std::string("/var/mail/") + mailUser).c_str());
    return true;
}

// The body of the message with SUBJECT once it has arrived in the test
// user's mailbox, headers unfolded; the mailbox goes.
std::string delivered_body(const std::string& subject)
{
    const std::string mailbox = std::string("/var/mail/") + mailUser;
    // Delivery happens in exim's own background process: allow it a while.
    auto unfolded = [&] { return std::regex_replace(read_file(mailbox), std::regex("\n[ \t]+"), " "); };
    bool arrived = eventually(60, [&] { return unfolded().find(subject) != std::string::npos; });
    std::string box = unfolded();
    unlink(mailbox.c_str());
    if (!arrived) {
        ADD_FAILURE() << "mailbox:\n" << box << "\nexim log:\n"
                      << run_program({"tail", "-n", "20", "/var/log/exim4/mainlog"}, limited(10)).out;
        return "";
    }
    size_t body = box.find("\n\n", box.find(subject));
    return body == std::string::npos ? "" : box.substr(body + 2);
}

} // namespace

// The real thing: bsd-mailx hands the report to exim, which delivers it into a
// local mailbox without any daemon running.
TEST(EmailReport, RealMailDeliversToLocalMailbox)
{
    std::string why;
    if (!mailbox_ready(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }

    temp_dir d;
    const std::string disk = d / "real mail disk";
    make_sparse(disk, 30 * kMiB);
    run_result r = run_vorsk({"--email-always", "--email-to", mailUser, disk}, limited(120));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Cannot send"), std::string::npos) << r.out;

    std::string text = delivered_body("Subject: vorsk " + host() + ":" + disk + " - 0 unreadable, 0 slow\n");
    ASSERT_NE(text, "");
    EXPECT_EQ(text.substr(0, 6), "Date: ");
    EXPECT_NE(text.find("\nHost: " + host() + "\nDisk: " + disk + "\nSize: 0.0 GiBytes\nScan: 0.0 GiBytes in "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nAborted:    0\nUnreadable: 0\nSlow:       0\nSlowest read time: "), std::string::npos) << text;
    EXPECT_NE(text.find(" MiBytes/sec\n\n--\nvorsk\n"), std::string::npos) << text;
}

// The disk's own health in the report, through the real mail program: the
// stand-in smartctl's failing ATA disk, in ASCII.
TEST(EmailReport, RealMailCarriesTheDisksHealth)
{
    std::string why;
    if (!mailbox_ready(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }

    temp_dir d;
    write_file(d / "smartctl", read_file(SMARTCTL_STANDIN));
    chmod((d / "smartctl").c_str(), 0755);
    const std::string disk = d / "ata-failing";
    make_sparse(disk, 20 * kMiB);
    // The file stands for a disk with a device behind it, or smartctl would not be asked.
    files_as_disks world;
    world.devices = {disk};
    ASSERT_EQ(world.run({"vorsk", "-a", d / "log", "--smartctl", d / "smartctl", "--email-always", "--email-to",
                         mailUser, disk}),
              0)
        << read_file(d / "log");

    std::string text = delivered_body("Subject: vorsk " + host() + ":" + disk + " - 0 unreadable, 0 slow\n");
    EXPECT_NE(text.find(" MiBytes/sec\n"
                        "\n"
                        "Disk health (smartctl): model ST4000DM004-2CV104, serial ZFN0A1B2, firmware 0001\n"
                        "Before the scan: PASSED, reallocated sectors 0, pending sectors 0, offline uncorrectable "
                        "sectors 0, UDMA CRC errors 0, temperature 34\n"
                        "After the scan:  FAILED, reallocated sectors 8, pending sectors 24, offline uncorrectable "
                        "sectors 24, UDMA CRC errors 0, temperature 41\n"
                        "Changed: health PASSED -> FAILED, reallocated sectors 0 -> 8, pending sectors 0 -> 24, "
                        "offline uncorrectable sectors 0 -> 24, temperature 34 -> 41\n"
                        "\n"
                        "--\n"
                        "vorsk\n"),
              std::string::npos)
        << text;
}
