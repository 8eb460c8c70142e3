// SPDX-License-Identifier: MIT
// News at once through the built program: a paced scan of a disk that fails
// early mails at the fault while the scan goes on, and, stopped by SIGTERM
// and killed with its group after that, mails it once in all, beside the
// one report at the end.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "sys/units.h"

namespace {

int count_ending(const std::vector<std::string>& v, const std::string& end)
{
    int n = 0;
    for (const std::string& s : v) {
        n += s.ends_with(end);
    }
    return n;
}

TEST(NewsE2E, MailedAtTheFaultWhileAPacedScanGoesOnAndOnceAcrossStops)
{
    faulty_disk disk;
    VORSK_START_FAULTY(disk, 40 * kMiB, {"eio@4M+4K"});
    const temp_dir& d = disk.dir;
    ASSERT_EQ(mkdir((d / "states").c_str(), 0700), 0);
    std::string path = path_with(recording_mail(d));
    // 40 steps of 1 MiB over 24 s: the fault comes in the fifth.
    std::vector<std::string> args{"--state-dir", d / "states", "--scrub-time", "24", "--readsize-MiB", "1",
                                  "--summary", d / "sum", "-a", d / "log", "--email-to", "root",
                                  "--email-at-once", disk.file()};
    std::vector<std::string> argv = with_path(path, vorsk_command(args));
    {
        background_run run;
        ASSERT_TRUE(run.start(argv, d / "out1"));
        ASSERT_TRUE(eventually(60, [&] { return !recorded_subjects(d).empty() || !run.running(); }));
        EXPECT_TRUE(run.running()) << "the news came only with the scan's end";
        std::vector<std::string> s = recorded_subjects(d);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(s[0].ends_with(" - unreadable area found, scan goes on")) << s[0];
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(30), 128 + SIGTERM);
    }
    {
        background_run run;
        ASSERT_TRUE(run.start(argv, d / "out2"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(-run.pid, SIGKILL);
        run.wait(30);
    }
    background_run run;
    ASSERT_TRUE(run.start(argv, d / "out3"));
    EXPECT_EQ(run.wait(120), 0) << read_file(d / "out3");
    std::vector<std::string> s = recorded_subjects(d);
    EXPECT_EQ(count_ending(s, " - unreadable area found, scan goes on"), 1) << s.size();
    EXPECT_EQ(count_ending(s, " - 1 unreadable, 0 slow"), 1) << s.size();
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(count_of(read_file(d / "sum"), "Unreadable area at"), 1u) << read_file(d / "sum");
}

} // namespace
