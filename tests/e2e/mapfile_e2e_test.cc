// SPDX-License-Identifier: MIT
// The built program's bad-area maps after scans of disks that fail on demand,
// read back by the real ddrescuelog.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "log_text.h"
#include "faulty.h"
#include "mapfile_support.h"
#include "report/mapfile.h"
#include "skip.h"

namespace {

using namespace mapfile_testing;

// Sums only the blocks of the given status. With the first case's '*' blocks it adds 256 KiB three
// times and gives 786432 bytes.
uint64_t total(const std::vector<map_block>& blocks, char status)
{
    uint64_t n = 0;
    for (const map_block& b : blocks) {
        n += b.status == status ? b.size : 0;
    }
    return n;
}

// A size from ddrescuelog's summary, as it shows it with binary prefixes.
uint64_t shown_size(const std::string& summary, const char* label)
{
    // The pattern takes whole numbers alone: a size shown with a decimal part fails to match and
    // fails the test, so a rounded figure is not compared as if it were exact.
    std::smatch m;
    std::regex re(std::string(label) + ":\\s+([0-9]+) (B|KiB|MiB|GiB),");
    if (!std::regex_search(summary, m, re)) {
        ADD_FAILURE() << "no " << label << " in\n" << summary;
        // ADD_FAILURE does not leave the function, so a value is still needed. This one equals no
        // total of the cases.
        return UINT64_MAX;
    }
    // The last branch can only be GiB, as the pattern lets no other unit through. "768 KiB" gives
    // 768 * 1024 = 786432.
    uint64_t mult = m[2] == "B" ? 1 : m[2] == "KiB" ? KiB : m[2] == "MiB" ? kMiB : 1024 * kMiB;
    return std::stoull(m[1]) * mult;
}

// The blocks in want serve three checks: the map's own text, the totals ddrescuelog sums up, and
// the sectors it lists. They must run on from byte 0 without a gap or overlap.
struct e2e_case {
    const char* what;
    std::vector<std::string> rules;  // faultyfs rules for the disk
    std::vector<std::string> after;  // arguments after the disk
    std::vector<std::string> before; // options before it
    uint64_t areaBegin, areaEnd;     // the scan's area, as the heading tells it
    std::vector<map_block> want;
    const char* status;              // the "current status" ddrescuelog -t shows
};

TEST(MapfileEndToEnd, DdrescuelogReadsTheMap)
{
    const uint64_t D = kDiskSize;
    // Steps are 1 MiB and requests 256 KiB. A fault marks the whole request it falls in as '*' and
    // leaves the rest of its step '?': 1300K lies in the request at 1280K, so 1280K to 1536K is
    // '*' and 1536K to 2 MiB is '?'. In the give-up case no failure is allowed, so everything
    // after the failed request stays '?', like the part before the area. In the last case the
    // final request is cut to 100 KiB by the disk's end, and 6194K is 50 KiB into it.
    const std::vector<e2e_case> cases = {
        {"three failing requests, two of them in steps in a row",
         {"eio@1300K+4K", "eio@3M+1K", "eio@4M+1K"}, {}, {}, 0, D,
         {{0, 1280 * KiB, '+'},
          {1280 * KiB, 256 * KiB, '*'},
          {1536 * KiB, 512 * KiB, '?'},
          {2 * kMiB, kMiB, '+'},
          {3 * kMiB, 256 * KiB, '*'},
          {3 * kMiB + 256 * KiB, 768 * KiB, '?'},
          {4 * kMiB, 256 * KiB, '*'},
          {4 * kMiB + 256 * KiB, 768 * KiB, '?'},
          {5 * kMiB, D - 5 * kMiB, '+'}},
         "finished"},
        {"a give-up in a scan from 2 MiB", {"eio@3M+1K"}, {"0", "2"}, {"--too-many-ioerrors", "0"}, 2 * kMiB, D,
         {{0, 2 * kMiB, '?'}, {2 * kMiB, kMiB, '+'}, {3 * kMiB, 256 * KiB, '*'},
          {3 * kMiB + 256 * KiB, D - 3 * kMiB - 256 * KiB, '?'}},
         "copying"},
        {"a scan ending at 3 MiB reads nothing past it: a fault there is not its own", {"eio@3M+1K"}, {"3"}, {}, 0,
         3 * kMiB, {{0, 3 * kMiB, '+'}}, "finished"},
        {"the disk's last, partial request fails", {"eio@6194K+1K"}, {}, {}, 0, D,
         {{0, 6 * kMiB, '+'}, {6 * kMiB, 100 * KiB, '*'}}, "finished"},
    };
    for (const e2e_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each case has a disk with its own rules, and a maps folder
        // that starts empty.
        faulty_disk disk;
        VORSK_START_FAULTY(disk, D, c.rules);
        const temp_dir& work = disk.dir;
        ASSERT_EQ(mkdir((work / "maps").c_str(), 0755), 0);

        std::vector<std::string> args = {"--mapfile-dir", work / "maps", "--readsize-MiB", "1"};
        args.insert(args.end(), c.before.begin(), c.before.end());
        args.push_back(disk.file());
        args.insert(args.end(), c.after.begin(), c.after.end());
        run_result r = run_vorsk(args, limited(120));
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        std::string name = mapfile_name(disk.file());
        // The whole listing is compared, so a leftover temporary file fails here too.
        ASSERT_EQ(dir_entries(work / "maps"), std::vector<std::string>{name}) << r.out;
        std::string map = work / "maps/" + name;
        parsed_map m = parse_map(read_file(map));
        EXPECT_EQ(blocks_text(m.blocks), blocks_text(c.want)) << r.out;
        // The blocks alone cannot tell a part outside the area from one given up, as both are '?'.
        // The heading can.
        std::string area = "# Disk: " + disk.file() + ", scanned from byte " + std::to_string(c.areaBegin) + " to " +
                           std::to_string(c.areaEnd);
        EXPECT_NE(std::find(m.comments.begin(), m.comments.end(), area), m.comments.end()) << read_file(map);

        // -B is needed for shown_size, which knows binary prefixes only.
        run_result t = run_program({"ddrescuelog", "-t", "-B", map}, limited(30));
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
        EXPECT_EQ(shown_size(t.out, "rescued"), total(c.want, '+'));
        EXPECT_EQ(shown_size(t.out, "non-tried"), total(c.want, '?'));
        EXPECT_EQ(shown_size(t.out, "non-trimmed"), total(c.want, '*'));
        std::smatch status;
        // If nothing matches, the test goes on: status[1] is then an empty match, and the
        // comparison below fails without harm.
        EXPECT_TRUE(std::regex_search(t.out, status, std::regex("current status: ([a-z]+)"))) << t.out;
        EXPECT_EQ(status[1].str(), std::string(c.status)) << t.out;

        std::string sectors;
        for (const map_block& b : c.want) {
            // The status test sits in the loop's condition, so other blocks add nothing. The '*'
            // block at 1280 KiB gives sectors 2560 to 3071, the end being exclusive.
            for (uint64_t s = b.pos / 512; b.status == '*' && s < (b.pos + b.size) / 512; s++) {
                sectors += std::to_string(s) + "\n";
            }
        }
        run_result l = run_program({"ddrescuelog", "-b", "512", "-l", "*", map}, limited(30));
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(l.out, sectors);
    }
}

TEST(MapfileEndToEnd, OnlyTheMapIsNew)
{
    temp_dir work;
    std::string disk = work / "disk.img";
    make_sparse(disk, kDiskSize);
    run_options o = limited(60);
    // Run from the work folder, so that a file written under a relative name would show up in the
    // listings below.
    o.cwd = work.path;

    run_result plain = run_vorsk({"-o", work / "plain.log", disk}, o);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The parentheses keep the macro from taking the comma between the names as one between its
    // arguments.
    EXPECT_EQ(dir_entries(work.path), (std::vector<std::string>{"disk.img", "plain.log"}));

    ASSERT_EQ(mkdir((work / "maps").c_str(), 0755), 0);
    run_result mapped = run_vorsk({"-o", work / "mapped.log", "--mapfile-dir", work / "maps", disk}, o);
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_EQ(dir_entries(work / "maps"), std::vector<std::string>{mapfile_name(disk)});
    std::string plainLog = shape_log(read_file(work / "plain.log")).text;
    // Asking for a map must leave the log as it was, once shape_log has been applied to both.
    EXPECT_EQ(shape_log(read_file(work / "mapped.log")).text, plainLog);

    // A map folder that is not there is refused before any disk is opened or
    // any log begun, rather than found out after a scan that may take a week.
    run_result failed = run_vorsk({"-o", work / "failed.log", "--mapfile-dir", work / "missing", disk}, o);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Cannot write map folder '" + (work / "missing") + "', errno 2 (No such file or directory)\n");
    EXPECT_EQ(failed.out, "");
    EXPECT_FALSE(file_exists(work / "failed.log"));
    // Compared after the refused run, this also shows that the missing folder was not created.
    EXPECT_EQ(dir_entries(work.path),
              (std::vector<std::string>{"disk.img", "mapped.log", "maps", "plain.log"}));
}


} // namespace
