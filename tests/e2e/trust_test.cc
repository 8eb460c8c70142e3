// SPDX-License-Identifier: MIT
// What an operator meets when something is off, through the built program:
// no false alarm, no failure reported as success, no result lost unseen.
// Each row is one case as an operator would type it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "skip.h"
#include "sys/units.h"

namespace {

struct trust_case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> outHas;  // each somewhere in standard output (the log)
    std::string err;                  // standard error from its start; empty: nothing
    std::function<void(const run_result&)> more = nullptr;  // further checks, where a row needs them
};

void run_case(const trust_case& c, const run_options& o = limited(120))
{
    SCOPED_TRACE(c.what);
    run_result r = run_vorsk(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    for (const std::string& s : c.outHas) {
        EXPECT_NE(r.out.find(s), std::string::npos) << "missing: " << s << "\n" << r.out;
    }
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    if (c.status == 1 && c.more == nullptr) {
        EXPECT_EQ(r.out, "") << "refused before any disk was opened";
    }
    if (c.more) {
        c.more(r);
    }
}

TEST(Trust, WhatTheOperatorTypes)
{
    temp_dir d;
    make_sparse(d / "a.img", 20 * kMiB);
    make_sparse(d / "b.img", 10 * kMiB);
    make_sparse(d / "odd.img", 50 * kMiB + 100000);
    const std::string clean = "0 slow reads, 0 unreadable areas, 0 aborted";
    const std::string notDisk = "': not a block device or regular file\n";
    const trust_case cases[] = {
        // 1b. An area past the end of the file: the end is no unreadable area.
        {"size past the end of a 50.1 MiB file", {d / "odd.img", "60"}, 0, {clean, "End of file: short read"}, ""},
        // 2. Nothing to scan is no success.
        {"a disk that does not exist", {d / "missing"}, 2, {"Cannot open file '" + (d / "missing") + "'"}, ""},
        // 3. Two disk names: both scanned.
        {"two disks without options", {d / "a.img", d / "b.img"}, 0,
         {"Disk '" + (d / "a.img") + "' size", "Disk '" + (d / "b.img") + "' size"}, ""},
        // 4. The usage text in the order the program reads, with every option.
        {"the usage text", {"--help"}, 1, {},
         "Usage: " + vorsk_path() + " [options...] /dev/sdXXX [sizeMiB] [offsetMiB]",
         [](const run_result& r) {
             for (const char* o : {"--mapfile-dir DIR", "--metrics FILENAME", "--plot-dir DIR", "--yield", "--version"}) {
                 EXPECT_NE(r.err.find(o), std::string::npos) << o;
             }
         }},
        // 5. An allotted time that does not fit.
        {"thirty thousand days", {"--scrub-time-days", "30000", d / "a.img"}, 1, {},
         "Invalid scrub time '30000' days: it must be a number of days from 0 to 24855, such as 7 or 0.5\n"},
        // 6. A summary file that takes nothing: said, and the status says so.
        {"summary on /dev/full", {"--summary", "/dev/full", d / "a.img"}, 3, {clean},
         "Cannot write summary file '/dev/full', errno 28 (No space left on device): its lines from here on are lost\n"},
        // 11. An address that would reach mail as an option.
        {"an address beginning with '-'", {"--email-to", "-x", d / "a.img"}, 1, {},
         "Invalid e-mail address '-x': it must not be empty or begin with '-'\n"},
        // 12. Output places checked before any disk is opened.
        {"a map folder that is not there", {"--mapfile-dir", d / "none", d / "a.img"}, 1, {},
         "Cannot write map folder '" + (d / "none") + "', errno 2 (No such file or directory)\n"},
        {"a metrics file in a folder that is not there", {"--metrics", d / "none/v.prom", d / "a.img"}, 1, {},
         "Cannot write metrics file '" + (d / "none/v.prom") + "', errno 2 (No such file or directory)\n"},
        // 13. Things that are not disks are left out, and the status says so.
        {"a directory", {d.path, d / "b.img"}, 2, {"Cannot scan '" + d.path + notDisk, clean}, ""},
        {"/dev/zero", {"/dev/zero"}, 2, {"Cannot scan '/dev/zero" + notDisk}, ""},
        // The numbers of "First contact": taken exactly or refused, naming the word.
        {"options after a disk", {d / "a.img", "--scrub-time", "1"}, 0, {"cycle time 1 sec"}, ""},
        {"a size in gigabytes", {d / "a.img", "1g"}, 1, {}, "Invalid size '1g' after disk '" + (d / "a.img") + "'"},
        {"a start after the end", {d / "a.img", "10", "15"}, 1, {},
         "Invalid area: the scan of '" + (d / "a.img") + "' starts at 15 MiB, not before its end at 10 MiB\n"},
        {"a mistyped option", {"--scrubtime", "5", d / "a.img"}, 1, {}, "Unknown option '--scrubtime'; did you mean '--scrub-time'?\nUsage: "},
        {"the version", {"--version"}, 0, {"vorsk "}, ""},
    };
    for (const trust_case& c : cases) {
        run_case(c);
    }
}

// A host name of the greatest length the kernel takes comes out whole.
TEST(Trust, LongestHostName)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("setting a host name in a new UTS namespace needs root");
    }
    temp_dir d;
    make_sparse(d / "a.img", 2 * kMiB);
    const std::string host(64, 'h');
    std::vector<std::string> argv = vorsk_command({"--xml", d / "r.xml", d / "a.img"});
    argv.insert(argv.begin(), {"unshare", "--uts", "sh", "-c",
                               "printf '%s' \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"", host});
    run_result r = run_program(argv, limited(60));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(d / "r.xml").find("<host>" + host + "</host>\n"), std::string::npos) << read_file(d / "r.xml");
}

// A disk name with a control character and bytes that are not UTF-8 still
// gives a document every parser reads.
TEST(Trust, XmlForAnyName)
{
    if (run_program({"xmllint", "--version"}, limited(30)).status != 0) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    temp_dir d;
    std::string name = d / "ctl\x01-\xff\xfe-\xc3(.img";
    make_sparse(name, 2 * kMiB);
    run_result r = run_vorsk({"--xml", d / "r.xml", name}, limited(60));
    ASSERT_EQ(r.status, 0) << r.err;
    run_result lint = run_program({"xmllint", "--noout", d / "r.xml"}, limited(30));
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_NE(read_file(d / "r.xml").find("ctl\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd(.img</name>"),
              std::string::npos);
}

// On a faulty disk: one I/O error early on a disk whose size is no multiple
// of the step, and a slow read that returned its data past the give-up time.
TEST(Trust, FaultsCountedOnce)
{
    faulty_disk odd;
    VORSK_START_FAULTY(odd, 50 * kMiB + 100000, {"eio@5200K+4K"});
    run_case({"1a. an I/O error early, then the end of the disk", {"--readsize-MiB", "4", odd.file()}, 0,
              {"0 slow reads, 1 unreadable areas, 0 aborted", "End of file: short read error"}, ""});
    std::string why;
    ASSERT_TRUE(odd.serve({"delay=700@5632K+1"}, &why)) << why;
    run_case({"7. a read past the give-up time that returned its data",
              {"--readsize-MiB", "1", "--slow-read-time", "0.15", "--too-slow-read-time", "0.5", odd.file()}, 0,
              {"1 slow reads, 0 unreadable areas, 1 aborted"}, ""});
}

} // namespace
