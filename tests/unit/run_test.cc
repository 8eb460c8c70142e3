// SPDX-License-Identifier: MIT
#include "run/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "e2e.h"
#include "mem_stream.h"
#include "run/disk_list.h"
#include "scripted_disk.h"
#include "sys/world.h"
#include "sys/units.h"

namespace {

TEST(Run, TimeSharesFollowTheEndOfEachArea)
{
    struct row {
        int cycle;
        uint64_t size, total;
        int share;
    } rows[] = {
        {1000, 300 * kGiB, 400 * kGiB, 750},  // 300 GiB and 100 GiB share 1000 s
        {1000, 100 * kGiB, 400 * kGiB, 250},
        {1000, 1, 3, 333},                  // three equal disks: truncated one by one
        {0, 100 * kGiB, 100 * kGiB, 0},       // no allocated time: no pacing
        {1000, 0, 0, 0},                    // no disk had a size: 0/0 gives no share
        {604800, 2000398934016, 2000398934016, 604800},
    };
    for (const row& r : rows) {
        EXPECT_EQ(time_share(r.cycle, r.size, r.total), r.share) << r.size << "/" << r.total;
    }
}

TEST(Run, RunLine)
{
    EXPECT_EQ(run_line_text(107374182400, 10485760, 0),
              "Total size 107374182400, read size 10485760, cycle time 0 sec, data rate inf MiBytes/sec");
    EXPECT_EQ(run_line_text(107374182400, 10485760, 86400),
              "Total size 107374182400, read size 10485760, cycle time 86400 sec, data rate 1.2 MiBytes/sec");
    EXPECT_EQ(run_line_text(0, 1048576, 0),
              "Total size 0, read size 1048576, cycle time 0 sec, data rate 0.0 MiBytes/sec");
    EXPECT_EQ(run_line_text(0, 1048576, 3600),
              "Total size 0, read size 1048576, cycle time 3600 sec, data rate 0.0 MiBytes/sec");
}

std::string add_logged(disk_list& disks, const char* name, int sizeMiB, int offsetMiB)
{
    mem_stream log;
    disks.add(system_world().disk, log.f, nullptr, name, sizeMiB, offsetMiB);
    return log.text();
}

TEST(Run, DiskListAdds)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 300 * kMiB + 5);
    disk_list disks;
    EXPECT_EQ(add_logged(disks, img.c_str(), 0, 0), "Added '" + img + "' size 314572805, offset 0\n");
    EXPECT_EQ(add_logged(disks, img.c_str(), 100, 50), "Added '" + img + "' size 104857600, offset 52428800\n");
    EXPECT_EQ(add_logged(disks, img.c_str(), 0, 50), "Added '" + img + "' size 314572805, offset 52428800\n");
    std::string missing = dir / "missing";
    EXPECT_EQ(add_logged(disks, missing.c_str(), 0, 0),
              "Cannot open file '" + missing + "', errno: 2 (No such file or directory)\n");
    ASSERT_EQ(disks.disks.size(), 3u);
    EXPECT_EQ(disks.disks[1].areaBegin, 52428800u);
    EXPECT_EQ(disks.disks[1].areaEnd, 104857600u);

    // What is no block device or regular file has no surface to scan,
    // whether a size is given or not.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string pipePath = "/proc/self/fd/" + std::to_string(p[0]);
    for (const std::string& name : {pipePath, dir.path, std::string("/dev/zero")}) {
        EXPECT_EQ(add_logged(disks, name.c_str(), 0, 0), "Cannot scan '" + name + "': not a block device or regular file\n");
        EXPECT_EQ(add_logged(disks, name.c_str(), 10, 0), "Cannot scan '" + name + "': not a block device or regular file\n");
    }
    close(p[0]);
    close(p[1]);
    // An area that would start past the disk's end.
    EXPECT_EQ(add_logged(disks, img.c_str(), 0, 400),
              "Cannot scan '" + img + "': its area starts at 419430400, not before its end at 314572805\n");
    EXPECT_EQ(disks.disks.size(), 3u);
    // An area asked to end past the disk's end ends at its end; one that would
    // then start at or past it has nothing to scan.
    EXPECT_EQ(add_logged(disks, img.c_str(), 99999999, 100),
              "Area of '" + img + "' asked to end at 104857598951424, past its end at 314572805: scanning to its end\n"
              "Added '" + img + "' size 314572805, offset 104857600\n");
    EXPECT_EQ(disks.disks.back().areaEnd, 314572805u);
    EXPECT_EQ(add_logged(disks, img.c_str(), 500, 301),
              "Area of '" + img + "' asked to end at 524288000, past its end at 314572805: scanning to its end\n"
              "Cannot scan '" + img + "': its area starts at 315621376, not before its end at 314572805\n");
    EXPECT_EQ(disks.disks.size(), 4u);
    disks.disks.pop_back();

    // Something that cannot be sized is left out rather than scanned as 2^64-1 bytes.
    scripted_disk unsized;
    unsized.sizeErrno = EIO;
    mem_stream log;
    EXPECT_FALSE(disks.add(unsized, log.f, nullptr, "unsized", 0, 0));
    EXPECT_EQ(log.text(), "Cannot determine size of 'unsized', errno: 5 (Input/output error)\n");
    EXPECT_EQ(disks.disks.size(), 3u);
}

} // namespace
