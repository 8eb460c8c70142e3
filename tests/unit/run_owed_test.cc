// SPDX-License-Identifier: MIT
// What a run does with a disk once it holds the disk's lock, in a scripted
// world where another run can act between any two calls: a report goes out
// once though two runs reach the disk, a disk's lock is let go before the
// run goes on to the next disk, and a scan begun under another name of the
// disk is taken up.
#include "run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "two_disks.h"

namespace {

// Two disks (two_disks.h) and the runs over them; a stop a run was asked
// for is forgotten after it, as the next command's would be.
struct owing_disks : two_disks {
    int run(const temp_dir& dir, std::vector<std::string> args)
    {
        std::vector<std::string> all{"vorsk", "-a", dir / "log", "--summary", dir / "sum"};
        all.insert(all.end(), args.begin(), args.end());
        int stopSignal = 0;
        int status = run_main_of(world, all, &stopSignal);
        world.stopped = 0;
        world.stopAtRead = -1;
        return status;
    }
    size_t locks_held() const
    {
        size_t n = 0;
        for (const std::string& l : world.locked) {
            n += l.empty() ? 0 : 1;
        }
        return n;
    }
};

// disk2's report was cut off by a stop and is owed; while this run reads
// disk1, another run (--resume-only, from a timer) sends it. Once this run
// holds disk2 it reads the state again, which owes nothing now: the report
// goes out once, and disk2's new scan sends its own.
TEST(RunOwed, AReportAnotherRunSentMeanwhileIsNotSentAgain)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    owing_disks d;
    d.world.mailOutcomes = {mail_outcome::stopped};
    d.run(dir, {"--state-dir", dir / "states", "--email-to", "ops", "disk2"});
    ASSERT_TRUE(d.world.mails.empty());
    ASSERT_NE(read_file(dir / "states/disk2.state").find("\nowed-mail 1\n"), std::string::npos);

    temp_dir otherDir;
    bool otherRan = false;
    d.world.beforeCall = [&] {
        if (otherRan || d.one.requests.size() < 10) {
            return;
        }
        otherRan = true;
        d.run(otherDir, {"--resume-only", "--state-dir", dir / "states", "--email-to", "ops", "disk2"});
        EXPECT_EQ(d.world.mails.size(), 1u) << "the other run was to send the owed report";
    };
    EXPECT_EQ(d.run(dir, {"--state-dir", dir / "states", "--email-to", "ops", "disk1", "disk2"}), 0);
    ASSERT_TRUE(otherRan);
    // The owed one by the other run, then the one of this run's scan.
    EXPECT_EQ(d.world.mails.size(), 2u) << read_file(dir / "log");
    EXPECT_EQ(read_file(dir / "states/disk2.state").find("owed-"), std::string::npos);
}

// Whichever way a disk's owed report goes out (after its scan; at a disk
// this run only takes up the run at; at a disk another run ended since this
// one planned), its lock is let go before the next disk is read: another
// run, or --status, would see it as being scanned still.
TEST(RunOwed, ADisksLockIsLetGoBeforeTheNextDisk)
{
    struct row {
        const char* what;
        const char* said;  // in this run's log
    };
    const row rows[] = {
        {"scanned, its report refused", "Cannot send e-mail report for 'disk1' to 'ops': "},
        {"ended in the run taken up", "Taking up the run at 'disk2'"},
        {"ended by another run since the plan", "Skipping 'disk1': its scan ended "},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        const row& c = rows[i];
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        owing_disks d;
        const std::vector<std::string> both = {"--state-dir", dir / "states", "--email-always", "--email-to", "ops",
                                               "disk1", "disk2"};
        std::vector<std::string> args = both;
        temp_dir otherDir;
        int calls = 0;
        if (i == 0) {
            d.world.mailOutcomes = {mail_outcome::failed};
        } else if (i == 1) {
            // Stopped as disk1's report went out: disk1 ended, owing it, and disk2 not begun.
            d.world.mailOutcomes = {mail_outcome::stopped};
            d.run(dir, both);
            ASSERT_TRUE(d.two.requests.empty());
            args.insert(args.begin(), "--resume-only");
        } else {
            // Stopped inside disk1; another run ends its scan, its report cut off,
            // between this run's plan and its lock on disk1 (the third open,
            // after the two that add the disks).
            d.world.stopAtRead = 7;
            d.run(dir, both);
            d.world.beforeCall = [&] {
                if (++calls == 3) {
                    d.world.mailOutcomes = {mail_outcome::stopped};
                    d.run(otherDir, {"--state-dir", dir / "states", "--email-always", "--email-to", "ops", "disk1"});
                    d.world.mailOutcomes.clear();
                }
            };
        }
        size_t mostHeld = 0;
        std::function<void()> before = d.world.beforeCall;
        d.world.beforeCall = [&] {
            if (before) {
                before();
            }
            if (!d.two.requests.empty()) {
                mostHeld = std::max(mostHeld, d.locks_held());
            }
        };
        EXPECT_EQ(d.run(dir, args), 0);
        std::string log = read_file(dir / "log");
        ASSERT_NE(log.find(c.said), std::string::npos) << log;
        ASSERT_FALSE(d.two.requests.empty());
        EXPECT_EQ(mostHeld, 1u) << "disk1's lock was still held as disk2 was read";
        EXPECT_EQ(d.locks_held(), 0u);
    }
}

// A scan begun under one name of a disk (a by-id link) is taken up by a run
// that names it otherwise (the device the link points to): the disk has one
// scan, its state moved to the name that goes on with it, and is not read
// twice.
TEST(RunOwed, AScanBegunUnderAnotherNameOfTheDiskIsTakenUp)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
    owing_disks d;
    d.world.disks.push_back({"link1", &d.one});
    d.world.stopAtRead = 47;
    d.run(dir, {"--state-dir", dir / "states", "link1"});
    std::string at = state_value(read_file(dir / "states/link1.state"), "position-mib");
    ASSERT_NE(at, "0");
    size_t readBefore = d.one.requests.size();

    EXPECT_EQ(d.run(dir, {"--state-dir", dir / "states", "disk1"}), 0);
    std::string log = read_file(dir / "log");
    EXPECT_NE(log.find("Taking up the scan of 'disk1' at " + at +
                       " MiBytes, saved under 'link1', another name of the disk\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(dir_entries(dir / "states"), std::vector<std::string>{"disk1.state"});
    EXPECT_EQ(state_value(read_file(dir / "states/disk1.state"), "phase"), "finished");
    uint64_t readAfter = 0;
    for (size_t i = readBefore; i < d.one.requests.size(); i++) {
        readAfter += (uint64_t)d.one.requests[i];
    }
    // From where it stopped, with a few reads timed again; not from the start.
    EXPECT_LE(readAfter, (40 - std::stoull(at) + 1) * kMiB) << "read again from its start";
}

} // namespace
