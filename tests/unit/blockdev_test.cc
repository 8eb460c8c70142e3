// SPDX-License-Identifier: MIT
// Finding the whole disk under a descriptor, over real loop devices: the
// device itself, a partition of it, a file on a file system on it, and a file
// with no disk under it.
#include "sys/blockdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "scan/yield.h"
#include "skip.h"
#include "sys/units.h"

namespace {

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The sysfs name of a loop device ("loop3").
std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string whole_disk_of(const std::string& path)
{
    fd_guard f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    EXPECT_GE(f.fd, 0) << path << ": " << strerror(errno);
    char dir[PATH_MAX];
    if (int err = find_whole_disk(f.fd, dir, sizeof dir); err != 0) {
        return std::string("error: ") + strerror(err);
    }
    return dir;
}

// A loop device whose partitions the kernel knows, detached on destruction. Where no udev runs, nobody makes the partitions' device nodes,
// so the test makes them itself from what sysfs says.
struct partitioned_loop {
    std::string dev;
    bool attach(const std::string& img, std::string* why)
    {
        run_result r = run_program({"losetup", "-f", "--show", "-P", img}, limited(30));
        if (r.status != 0) {
            *why = "losetup -P failed: " + r.err;
            return false;
        }
        dev = r.out.substr(0, r.out.find('\n'));
        // Some kernels leave the scan that -P asks for undone; partx does it
        // (and only complains where the partitions are there already).
        run_program({"partx", "-a", dev}, limited(30));
        return true;
    }
    // A device node in DIR for partition N.
    bool partition_node(int n, const std::string& dir, std::string* node)
    {
        std::string name = base_name(dev);
        std::string sys = "/sys/block/" + name + "/" + name + "p" + std::to_string(n) + "/dev";
        if (!eventually(10, [&] { return file_exists(sys); })) {
            return false;
        }
        unsigned maj = 0;
        unsigned min = 0;
        if (sscanf(read_file(sys).c_str(), "%u:%u", &maj, &min) != 2) {
            return false;
        }
        *node = dir + "/part" + std::to_string(n);
        return mknod(node->c_str(), S_IFBLK | 0600, makedev(maj, min)) == 0;
    }
    ~partitioned_loop()
    {
        if (!dev.empty()) {
            run_program({"losetup", "-d", dev}, limited(30));
        }
    }
};

struct mount_guard {
    std::string dir;
    ~mount_guard()
    {
        if (!dir.empty()) {
            run_program({"umount", dir}, limited(60));
        }
    }
};

class BlockDev : public ::testing::Test {
protected:
    temp_dir tmp;
    void SetUp() override
    {
        std::string why;
        if (!loop_available(&why)) {
            VORSK_SKIP_OR_FAIL(why);
        }
    }
};

TEST_F(BlockDev, ALoopDeviceIsItsOwnDisk)
{
    make_sparse(tmp / "img", 16 * kMiB);
    loop_device loop;
    std::string why;
    ASSERT_TRUE(loop.attach(tmp / "img", true, &why)) << why;
    std::string dir = whole_disk_of(loop.dev);
    EXPECT_EQ(base_name(dir), base_name(loop.dev)) << dir;

    char text[512];
    int n = read_disk_file(dir.c_str(), "stat", text, sizeof text);
    ASSERT_GT(n, 0) << strerror(-n);
    disk_counters c;
    EXPECT_TRUE(parse_disk_stat(text, &c)) << text;
    n = read_disk_file(dir.c_str(), "queue/scheduler", text, sizeof text);
    ASSERT_GT(n, 0) << strerror(-n);
    EXPECT_NE(chosen_scheduler(text), "") << text;
}

// Others' I/O on one partition shows in the counters the scan of another
// reads: the whole disk's, looked at again through one open descriptor.
TEST_F(BlockDev, APartitionLeadsToItsDiskWhoseCountersSeeAllPartitions)
{
    if (which("sfdisk").empty()) {
        VORSK_SKIP_OR_FAIL("sfdisk is missing (fdisk)");
    }
    make_sparse(tmp / "img", 64 * kMiB);
    run_options table = limited(30);
    table.stdinText = "label: dos\n,16M\n,\n";
    run_result r = run_program({"sfdisk", "-q", tmp / "img"}, table);
    ASSERT_EQ(r.status, 0) << r.err;
    partitioned_loop loop;
    std::string why;
    ASSERT_TRUE(loop.attach(tmp / "img", &why)) << why;
    std::string part2;
    ASSERT_TRUE(loop.partition_node(2, tmp.path, &part2)) << "no second partition in sysfs";

    std::string dir = whole_disk_of(part2);
    EXPECT_EQ(base_name(dir), base_name(loop.dev)) << dir;

    int statFd = open_disk_file(dir.c_str(), "stat");
    ASSERT_GE(statFd, 0) << strerror(-statFd);
    char text[512];
    disk_counters before, after;
    ASSERT_GT(reread_disk_file(statFd, text, sizeof text), 0);
    ASSERT_TRUE(parse_disk_stat(text, &before)) << text;
    {
        fd_guard p{open(part2.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)};
        ASSERT_GE(p.fd, 0) << strerror(errno);
        alignas(4096) static char buf[kMiB];
        ASSERT_EQ(pread(p.fd, buf, sizeof buf, 0), (ssize_t)sizeof buf) << strerror(errno);
    }
    ASSERT_GT(reread_disk_file(statFd, text, sizeof text), 0);
    close(statFd);
    ASSERT_TRUE(parse_disk_stat(text, &after)) << text;
    EXPECT_GE(after.readSectors - before.readSectors, kMiB / 512);
}

TEST_F(BlockDev, AFileLeadsToTheDiskOfItsFileSystem)
{
    if (which("mkfs.ext4").empty()) {
        VORSK_SKIP_OR_FAIL("mkfs.ext4 is missing (e2fsprogs)");
    }
    make_sparse(tmp / "img", 32 * kMiB);
    ASSERT_EQ(run_program({"mkfs.ext4", "-q", "-F", tmp / "img"}, limited(60)).status, 0);
    loop_device loop;
    std::string why;
    ASSERT_TRUE(loop.attach(tmp / "img", false, &why)) << why;
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
    mount_guard mnt;
    run_result r = run_program({"mount", "-t", "ext4", loop.dev, tmp / "mnt"}, limited(60));
    ASSERT_EQ(r.status, 0) << r.err;
    mnt.dir = tmp / "mnt";
    write_file(tmp / "mnt/data", "some bytes\n");

    std::string dir = whole_disk_of(tmp / "mnt/data");
    EXPECT_EQ(base_name(dir), base_name(loop.dev)) << dir;
}

TEST(BlockDevNone, AFileOnTmpfsHasNoDisk)
{
    // /dev/shm is tmpfs wherever glibc's shared memory works.
    std::string path = "/dev/shm/vorsk-blockdev-" + std::to_string(getpid());
    write_file(path, "x");
    std::string dir = whole_disk_of(path);
    unlink(path.c_str());
    EXPECT_EQ(dir, std::string("error: ") + strerror(ENODEV));
}

} // namespace
