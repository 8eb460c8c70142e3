// SPDX-License-Identifier: MIT
// A scan of a disk whose file system is mounted must not throw that file
// system's cached metadata out of the page cache: the metadata of ext4 lives
// in the page cache of the very device the scan reads, and each step's
// POSIX_FADV_DONTNEED used to drop it with the scan's own pages. The measure
// is what a user feels: the sectors a `find` over the file system reads from
// the device after the scan, with the dentry and inode caches dropped. Each
// reader starts from a device of which only the metadata is cached, as on a
// disk in use: after a reader that left the whole device cached, a scan that
// keeps what it finds cached would keep everything and could not fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "faulty.h"
#include "scan/yield.h"
#include "skip.h"
#include "sys/units.h"
#include "sys/pagecache.h"

namespace {

// A file system the scan runs under: its size, how mkfs.ext4 makes it and
// how many empty files it holds.
struct ext4_fixture {
    const char* what;
    uint64_t size;
    std::vector<std::string> mkfs;  // options before the image
    int dirs;
    int filesPerDir;
    uint64_t controlAbove;  // sectors a reader that drops whole steps makes the find read, at least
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

uint64_t device_read_sectors(const std::string& dev)
{
    std::string name = dev.substr(dev.rfind('/') + 1);
    disk_counters c;
    EXPECT_TRUE(parse_disk_stat(read_file("/sys/block/" + name + "/stat").c_str(), &c));
    return c.readSectors;
}

// Drops the dentry and inode caches only: the page cache, where the file
// system's blocks are, stays.
void drop_dentries_and_inodes()
{
    sync();
    write_file("/proc/sys/vm/drop_caches", "2");
}

// Gives back every page of the device's cache that nobody holds: each reader
// starts from a device whose data is not cached, so a reader that keeps the
// pages it finds cached and drops the rest is put to the test, not spared it
// by a reader before it that left the whole device cached.
void cool_device(const std::string& dev)
{
    sync();
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
}

// What `find` over the file system reads from the device, its own caches
// dropped first.
uint64_t sectors_find_reads(const std::string& dev, const std::string& mnt, const ext4_fixture& f)
{
    drop_dentries_and_inodes();
    uint64_t before = device_read_sectors(dev);
    run_result r = run_program({"find", mnt}, limited(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\n"), (size_t)(1 + f.dirs + f.dirs * f.filesPerDir + 1));  // with lost+found
    return device_read_sectors(dev) - before;
}

// The old way: read each MiB step, then drop all of it.
void read_dropping_whole_steps(const std::string& dev)
{
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> buf(kMiB);
    for (off_t at = 0;; at += (off_t)kMiB) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n <= 0) {
            break;
        }
        posix_fadvise(fd, at, n, POSIX_FADV_DONTNEED);
    }
    close(fd);
}

// An ext4 on a loop device, mounted and filled.
struct mounted_ext4 {
    temp_dir tmp;
    loop_device loop;
    mount_guard mnt;

    void set_up(const ext4_fixture& f)
    {
        std::string why;
        std::string img = tmp / "ext4.img";
        make_sparse(img, f.size);
        std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
        mkfs.insert(mkfs.end(), f.mkfs.begin(), f.mkfs.end());
        mkfs.push_back(img);
        run_result r = run_program(mkfs, limited(120));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(loop.attach(img, false, &why)) << why;
        std::string dir = tmp / "mnt";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        r = run_program({"mount", "-t", "ext4", loop.dev, dir}, limited(60));
        ASSERT_EQ(r.status, 0) << r.err;
        mnt.dir = dir;
        fill(f);
    }

    void fill(const ext4_fixture& f)
    {
        for (int d = 0; d < f.dirs; d++) {
            std::string sub = mnt.dir + "/d" + std::to_string(d);
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0) << strerror(errno);
            for (int i = 0; i < f.filesPerDir; i++) {
                std::string file = sub + "/f" + std::to_string(i);
                int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0) << strerror(errno);
                close(fd);
            }
        }
        sync();
    }

    // Cools the device, warms the metadata and checks that a find then
    // reads nothing, lets READER loose on the device and returns what the
    // next find reads.
    uint64_t find_after(const ext4_fixture& f, const std::function<void()>& reader)
    {
        cool_device(loop.dev);
        // Warm: a find reads nothing more. Others' work beside the test can
        // cost one find a few sectors, so a few finds are allowed to get there.
        uint64_t read = UINT64_MAX;
        for (int find = 0; find < 4 && read != 0; find++) {
            read = sectors_find_reads(loop.dev, mnt.dir, f);
        }
        EXPECT_EQ(read, 0u) << "the metadata did not stay cached by itself";
        // The finds' atime updates leave inode table blocks dirty, and
        // POSIX_FADV_DONTNEED drops no dirty page: written back, they are
        // as much at stake as the rest.
        sync();
        reader();
        return sectors_find_reads(loop.dev, mnt.dir, f);
    }
};

TEST(Eviction, AScanLeavesAMountedFileSystemsMetadataCached)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    for (const char* tool : {"mkfs.ext4", "find", "mount"}) {
        if (which(tool).empty()) {
            VORSK_SKIP_OR_FAIL(std::string(tool) + " is missing (e2fsprogs, findutils, mount)");
        }
    }
    const std::vector<ext4_fixture> fixtures = {
        // Many inodes in a small file system: its metadata spreads over the device.
        {"128 MiB, 20,000 files", 128 * kMiB, {"-N", "24576"}, 100, 200, 1000},
        // As mkfs makes a small file system (1 KiB blocks), and with 4 KiB blocks.
        {"256 MiB, 10,000 files", 256 * kMiB, {}, 100, 100, 1000},
        // Four times fewer inode table blocks: some 850 sectors of metadata.
        {"256 MiB, 4 KiB blocks, 10,000 files", 256 * kMiB, {"-b", "4096"}, 100, 100, 500},
    };
    for (const ext4_fixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        mounted_ext4 fs;
        fs.set_up(f);
        if (HasFatalFailure()) {
            return;
        }
        uint64_t dropAll = fs.find_after(f, [&] { read_dropping_whole_steps(fs.loop.dev); });
        // What the rest of the machine does meanwhile (other tests in parallel)
        // can cost one find a few sectors; what a reader drops, it drops every
        // time: a reader that seemed to cost some is measured once more.
        auto least_of_two = [&](const std::function<void()>& reader) {
            uint64_t first = fs.find_after(f, reader);
            return first == 0 ? first : std::min(first, fs.find_after(f, reader));
        };
        uint64_t dd = least_of_two([&] {
            run_result r = run_program({"dd", "if=" + fs.loop.dev, "of=/dev/null", "bs=1M"}, limited(120));
            EXPECT_EQ(r.status, 0) << r.err;
        });
        uint64_t vorsk = least_of_two([&] {
            run_result r = run_vorsk({"-o", fs.tmp / "run.log", fs.loop.dev});
            EXPECT_EQ(r.status, 0) << r.err;
        });
        printf("%s: sectors the find read after: a reader dropping whole steps %llu, dd %llu, vorsk %llu\n", f.what,
               (unsigned long long)dropAll, (unsigned long long)dd, (unsigned long long)vorsk);
        // Without this the fixture would not show the fault at all.
        EXPECT_GT(dropAll, f.controlAbove);
        EXPECT_EQ(dd, 0u);
        EXPECT_EQ(vorsk, 0u);
    }
}

// On a disk nobody else uses the scan still leaves none of its pages behind.
TEST(EvictionUnused, AScanLeavesNoPageOfAnUnusedDisk)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir tmp;
    std::string img = tmp / "disk.img";
    make_sparse(img, 64 * kMiB);
    loop_device loop;
    ASSERT_TRUE(loop.attach(img, true, &why)) << why;
    int fd = open(loop.dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // What a probe of the new device may have left is not the scan's.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    run_result r = run_vorsk({"-o", tmp / "run.log", loop.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> pages((size_t)(64 * kMiB / cache_page_size()));
    int err = cached_pages(fd, 0, (int64_t)(64 * kMiB), pages.data());
    ASSERT_EQ(err, 0) << strerror(err);
    size_t resident = 0;
    for (unsigned char p : pages) {
        resident += p;
    }
    close(fd);
    EXPECT_EQ(resident, 0u);
}

// Pages of the device resident in the page cache, over FD held open.
size_t resident_pages(int fd, uint64_t size)
{
    std::vector<unsigned char> pages((size_t)(size / (uint64_t)cache_page_size()));
    int err = cached_pages(fd, 0, (int64_t)size, pages.data());
    EXPECT_EQ(err, 0) << strerror(err);
    size_t resident = 0;
    for (unsigned char p : pages) {
        resident += p;
    }
    return resident;
}

// A failing disk neither: a failed read cuts its step short, and the pages
// that the step's advice and read-ahead brought in past it go too. The
// device is held open as a mounted file system holds it, so that its page
// cache outlives each reader; dd, which drops nothing, is the control.
TEST(EvictionUnused, AScanOfAFailingDiskLeavesNoPage)
{
    const uint64_t size = 256 * kMiB;
    faulty_disk disk;
    VORSK_START_FAULTY(disk, size, {"eio@5M+4K/10M"});
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    loop_device loop;
    ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
    int fd = open(loop.dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    run_result d = run_program({"dd", "if=" + loop.dev, "of=/dev/null", "bs=1M", "conv=noerror"}, limited(300));
    size_t dd = resident_pages(fd, size);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    run_result r = run_vorsk({"-o", disk.dir / "run.log", loop.dev}, limited(300));
    EXPECT_EQ(r.status, 0) << r.err;
    size_t vorsk = resident_pages(fd, size);
    close(fd);
    printf("failing disk: pages left: dd %zu, vorsk %zu\n", dd, vorsk);
    EXPECT_GT(dd, 0u) << "the control left nothing cached: " << d.err;
    // Where vorsk runs slowly (under the sanitizers) the read-ahead of a
    // failed step may land before the next step looks at the cache, which
    // then keeps it as another reader's: at most one request of the device
    // per failed step. Before the failed steps were dropped whole, each left
    // most of its advice behind, several requests' worth.
    std::string dev = loop.dev.substr(loop.dev.rfind('/') + 1);
    uint64_t request = std::strtoull(read_file("/sys/block/" + dev + "/queue/max_sectors_kb").c_str(), nullptr, 10) * 1024;
    ASSERT_GT(request, 0u);
    const uint64_t failedSteps = (size + 10 * kMiB - 1) / (10 * kMiB);  // one EIO every 10 MiB, from 5 MiB on
    EXPECT_LE(vorsk, failedSteps * request / (uint64_t)cache_page_size()) << read_file(disk.dir / "run.log");
}

} // namespace
