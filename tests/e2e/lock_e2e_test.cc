// SPDX-License-Identifier: MIT
// One scan of a disk at a time, through the built program: a second run on
// the disk under another name is refused and told who holds it, and a lock
// left by a killed run does not stand in the next one's way.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "report/state.h"
#include "skip.h"
#include "sys/units.h"

namespace {

TEST(LockE2E, OneScanOfADiskAtATime)
{
    temp_dir dir;
    std::string image = dir / "disk.img";
    make_sparse(image, 64 * kMiB);
    // Another name of the same file: a second instance, or a name by id.
    ASSERT_EQ(symlink(image.c_str(), (dir / "other-name").c_str()), 0);
    std::string states = dir / "states";
    ASSERT_EQ(mkdir(states.c_str(), 0700), 0);

    background_run first;
    ASSERT_TRUE(first.start(vorsk_command({"--state-dir", states, "--scrub-time", "8", "-a", dir / "log1", image}),
                            dir / "out1"));
    ASSERT_TRUE(eventually(20, [&] { return dir_entries(states).size() == 2; }));  // its lock and its state

    run_result second = run_vorsk({"--state-dir", states, "-a", dir / "log2", dir / "other-name"}, limited(60));
    EXPECT_EQ(second.status, 2) << second.err;
    std::string told = "Cannot scan '" + (dir / "other-name") + "': it is being scanned by process " +
                       std::to_string(first.pid) + " (lock '" + states + "/file-";
    EXPECT_EQ(second.err.rfind(told, 0), 0u) << second.err;
    EXPECT_NE(read_file(dir / "log2").find(told), std::string::npos);
    ASSERT_TRUE(first.running()) << "the first scan was to be still under way";

    // Killed, its lock goes with it: the next run takes the scan up.
    kill(first.pid, SIGKILL);
    first.wait(10);
    run_result third = run_vorsk({"--state-dir", states, "-a", dir / "log3", image}, limited(60));
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_NE(read_file(dir / "log3").find("Resuming scan of '" + image + "'"), std::string::npos)
        << read_file(dir / "log3");
}

// A 64 MiB image and a loop device that reads it.
struct looped_image {
    temp_dir dir;
    std::string image = dir / "disk.img";
    loop_device loop;

    bool attach(std::string* why)
    {
        make_sparse(image, 64 * kMiB);
        return loop.attach(image, true, why);
    }
};

// A loop device reads its file: a scan of either keeps the other off, under
// the file's lock, whichever began first.
TEST(LockE2E, ALoopDeviceAndItsFileAreOneDisk)
{
    looped_image l;
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    ASSERT_TRUE(l.attach(&why)) << why;
    const temp_dir& dir = l.dir;
    const std::string& image = l.image;
    const loop_device& loop = l.loop;
    for (bool loopFirst : {false, true}) {
        SCOPED_TRACE(loopFirst ? "the loop device first" : "the file first");
        std::string first = loopFirst ? loop.dev : image;
        std::string second = loopFirst ? image : loop.dev;
        std::string states = dir / (loopFirst ? "states2" : "states1");
        ASSERT_EQ(mkdir(states.c_str(), 0700), 0);
        background_run run1;
        ASSERT_TRUE(run1.start(vorsk_command({"--state-dir", states, "--scrub-time", "8", "-a", dir / "log1", first}),
                               dir / "out1"));
        ASSERT_TRUE(eventually(20, [&] { return dir_entries(states).size() == 2; }));  // its lock and its state

        run_result run2 = run_vorsk({"--state-dir", states, "-a", dir / "log2", second}, limited(60));
        EXPECT_EQ(run2.status, 2) << run2.err;
        std::string told = "Cannot scan '" + second + "': it is being scanned by process " + std::to_string(run1.pid) +
                           " (lock '" + states + "/file-";
        EXPECT_EQ(run2.err.rfind(told, 0), 0u) << run2.err;
        ASSERT_TRUE(run1.running()) << "the first scan was to be still under way";
    }
}

// A scan begun through a link to a device (a name in /dev/disk/by-id) is
// taken up by a run that names the device itself, and goes on saved under
// that name: the disk has one scan, not one per name.
TEST(LockE2E, AScanBegunThroughALinkGoesOnUnderTheDevicesName)
{
    looped_image l;
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    ASSERT_TRUE(l.attach(&why)) << why;
    const temp_dir& dir = l.dir;
    const loop_device& loop = l.loop;
    std::string link = dir / "by-id-link";
    ASSERT_EQ(symlink(loop.dev.c_str(), link.c_str()), 0);
    std::string states = dir / "states";
    ASSERT_EQ(mkdir(states.c_str(), 0700), 0);
    {
        background_run first;
        // Paced, so that it is stopped inside its scan; the run that takes
        // it up keeps its deadline, 16 s after it began.
        ASSERT_TRUE(first.start(vorsk_command({"--state-dir", states, "--scrub-time", "16", "-a", dir / "log1", link}),
                                dir / "out1"));
        ASSERT_TRUE(eventually(60, [&] { return file_exists(states + "/" + state_name(link)); }));
        ::kill(first.pid, SIGTERM);
        EXPECT_EQ(first.wait(30), 128 + SIGTERM);
    }
    run_result second = run_vorsk({"--state-dir", states, "-a", dir / "log2", loop.dev}, limited(60));
    EXPECT_EQ(second.status, 0) << second.err;
    std::string log = read_file(dir / "log2");
    EXPECT_NE(log.find("Taking up the scan of '" + loop.dev + "' at "), std::string::npos) << log;
    EXPECT_NE(log.find(" MiBytes, saved under '" + link + "', another name of the disk\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Resuming scan of '" + loop.dev + "' at "), std::string::npos) << log;
    EXPECT_FALSE(file_exists(states + "/" + state_name(link)));
    EXPECT_EQ(state_value(read_file(states + "/" + state_name(loop.dev)), "phase"), "finished");
}

} // namespace
