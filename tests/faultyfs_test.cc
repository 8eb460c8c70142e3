// Self-test of the faulty-disk fixture: the scrubber's fault drills are only
// as good as the faults faultyfs really produces, on the FUSE file and
// through a loop device.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "e2e.h"
#include "faulty.h"
#include "skip.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr size_t kRequest = 256 * KiB; // vorsk's largest read
constexpr uint64_t kTail = 12345;      // an image size that is no multiple of anything
constexpr uint64_t kImageSize = 8 * kRequest + kTail;

// Each 8-byte word holds a scramble of its own offset, so bytes read from
// the wrong place (a shifted or repeated range) never compare equal.
unsigned char image_byte(uint64_t pos)
{
    uint64_t word = (pos & ~uint64_t{7}) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned char>(word >> (8 * (pos & 7)));
}

// Index of the first byte that differs from the image, or -1.
long long first_mismatch(const unsigned char* buf, uint64_t off, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != image_byte(off + i)) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using aligned_buffer = std::unique_ptr<unsigned char, free_deleter>;

aligned_buffer make_buffer(size_t n)
{
    // O_DIRECT on a block device wants the buffer aligned to its block size.
    return aligned_buffer(static_cast<unsigned char*>(std::aligned_alloc(4096, n)));
}

struct read_result {
    ssize_t count = -1;
    int err = 0;
    long long ms = 0;
};

// One pread() call, as the scrubber issues it: the point is what a single
// call returns, so no retry loop here.
read_result read_once(int fd, unsigned char* buf, uint64_t off, size_t len)
{
    auto t0 = std::chrono::steady_clock::now();
    read_result r;
    r.count = pread(fd, buf, len, static_cast<off_t>(off));
    r.err = r.count < 0 ? errno : 0;
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
               .count();
    return r;
}

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

class FaultyFsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORSK_REQUIRE_FAULTY();
        // Bytes that tell where they came from, in place of the usual sparse image.
        std::vector<unsigned char> bytes(kImageSize);
        for (uint64_t i = 0; i < kImageSize; ++i) {
            bytes[i] = image_byte(i);
        }
        fd_guard out{open(disk_.image().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        ASSERT_GE(out.fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(out.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    faulty_disk disk_;
};

struct fuse_case {
    const char* what;
    uint64_t off;
    size_t len;
    int err;         // expected errno, 0 for success
    size_t count;    // expected byte count on success
    long long minMs; // the read must take at least this long
};

TEST_F(FaultyFsTest, ServesImageAndInjectsFaultsPerRead)
{
    // One mount, one 256 KiB slot per behaviour, so the slots' edges also
    // check that rules touch nothing outside their range.
    const std::vector<std::string> rules = {
        "eio@256K+256K",  // slot 1, exactly
        "err=6@896K+1",   // slot 3: one byte in the middle ...
        "eio@768K+256K",  // ... and the whole slot, but the first rule wins
        "delay=120@1M+1", // slot 4: two delays that add up
        "delay=80@1100K+1",
        "short@1380720",  // slot 5 (1280K) + 70000
        "eio@1920K+4K",   // slot 7 (1792K): only its second 128 KiB half
    };
    const std::vector<fuse_case> cases = {
        {"clean slot", 0, kRequest, 0, kRequest, 0},
        {"read ending where the eio area starts", 256 * KiB - 4096, 4096, 0, 4096, 0},
        {"eio area", 256 * KiB, kRequest, EIO, 0, 0},
        {"read touching the eio area's last byte", 512 * KiB - 1, 4096, EIO, 0, 0},
        {"read starting where the eio area ends", 512 * KiB, kRequest, 0, kRequest, 0},
        {"first failing rule wins, with errno N", 768 * KiB, kRequest, ENXIO, 0, 0},
        {"delays add up", 1024 * KiB, kRequest, 0, kRequest, 200},
        {"short rule cuts the read at POS", 1280 * KiB, kRequest, 0, 70000, 0},
        {"read starting at POS is whole", 1380720, kRequest, 0, kRequest, 0},
        {"error in the second 128 KiB fails the whole 256 KiB read", 1792 * KiB, kRequest, EIO, 0,
         0},
        {"the first 128 KiB alone is clean", 1792 * KiB, 128 * KiB, 0, 128 * KiB, 0},
        {"read across the end of the file", 8 * kRequest, kRequest, 0, kTail, 0},
        {"read at the end of the file", kImageSize, kRequest, 0, 0, 0},
    };

    std::string why;
    ASSERT_TRUE(disk_.serve(rules, &why)) << why;
    faulty_mount& mount = disk_.mount.m;

    struct stat st;
    ASSERT_EQ(stat(mount.file.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kImageSize);

    fd_guard f{open(mount.file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    aligned_buffer buf = make_buffer(kRequest);
    for (const fuse_case& c : cases) {
        SCOPED_TRACE(c.what);
        read_result r = read_once(f.fd, buf.get(), c.off, c.len);
        if (c.err != 0) {
            EXPECT_EQ(r.count, -1);
            EXPECT_EQ(r.err, c.err) << std::strerror(r.err);
            continue;
        }
        ASSERT_EQ(r.count, static_cast<ssize_t>(c.count)) << std::strerror(r.err);
        EXPECT_EQ(first_mismatch(buf.get(), c.off, c.count), -1);
        EXPECT_GE(r.ms, c.minMs);
        EXPECT_LT(r.ms, c.minMs + 2000) << "a read took far longer than its delay rules";
    }

    // Cleanup must leave nothing behind and may run again from the guard.
    std::string dir = mount.dir;
    close(f.fd);
    f.fd = -1;
    unmount_faulty(&mount);
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " still exists (still mounted?)";
    unmount_faulty(&mount);
}

TEST_F(FaultyFsTest, RejectsMalformedRules)
{
    const std::vector<std::string> bad = {
        "eio@12",        // no length
        "eio@0+0",       // empty range
        "eio@1X+4",      // unknown suffix
        "err=x@0+1",     // errno not a number
        "delay=-5@0+1",  // negative delay
        "short@",        // no position
        "bogus@0+1",     // unknown kind
        "model=8",       // no rate
        "model=8,0",     // no transfer at all
        "model=8,150x",  // trailing junk
    };
    for (const std::string& rule : bad) {
        SCOPED_TRACE(rule);
        std::string why;
        EXPECT_FALSE(disk_.serve({rule}, &why));
        EXPECT_NE(why.find("bad rule"), std::string::npos) << why;
        EXPECT_TRUE(disk_.mount.m.dir.empty());
    }
}

struct loop_case {
    const char* what;
    uint64_t off;
    int err;
};

TEST_F(FaultyFsTest, LoopDeviceTurnsRulesIntoBlockErrors)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    // Each fault sits in the first page of its slot, so that a buffered read
    // starting there meets it at once rather than after a short count.
    const std::vector<std::string> rules = {
        "eio@512K+4K",
        "err=6@1M+4K",
        "short@1540K", // sector aligned: the loop retries the rest
    };
    const std::vector<loop_case> cases = {
        {"clean slot", 0, 0},
        {"slot before the eio area", 256 * KiB, 0},
        {"eio area", 512 * KiB, EIO},
        {"slot after the eio area", 768 * KiB, 0},
        {"any other errno becomes EIO", 1024 * KiB, EIO},
        {"aligned short read comes back whole", 1536 * KiB, 0},
    };

    ASSERT_TRUE(disk_.serve(rules, &why)) << why;
    loop_device loop;
    ASSERT_TRUE(loop.attach(disk_.file(), true, &why)) << why;

    aligned_buffer buf = make_buffer(kRequest);
    // O_DIRECT first: it leaves the device's page cache empty for the
    // buffered pass.
    for (int flags : {O_DIRECT, 0}) {
        SCOPED_TRACE(flags == O_DIRECT ? "O_DIRECT" : "buffered");
        fd_guard dev{open(loop.dev.c_str(), O_RDONLY | O_CLOEXEC | flags)};
        ASSERT_GE(dev.fd, 0) << loop.dev << ": " << std::strerror(errno);
        for (const loop_case& c : cases) {
            SCOPED_TRACE(c.what);
            read_result r = read_once(dev.fd, buf.get(), c.off, kRequest);
            if (c.err != 0) {
                EXPECT_EQ(r.count, -1);
                EXPECT_EQ(r.err, c.err) << std::strerror(r.err);
                continue;
            }
            ASSERT_EQ(r.count, static_cast<ssize_t>(kRequest)) << std::strerror(r.err);
            EXPECT_EQ(first_mismatch(buf.get(), c.off, kRequest), -1);
        }
    }
}

// Seconds it takes to read LEN bytes from OFF in 128 KiB requests, bypassing
// the page cache, as a foreground program and a scan each would.
double read_span(const std::string& dev, uint64_t off, uint64_t len)
{
    fd_guard f{open(dev.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT)};
    if (f.fd < 0) {
        return -1;
    }
    aligned_buffer buf = make_buffer(128 * KiB);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t at = off; at < off + len; at += 128 * KiB) {
        if (pread(f.fd, buf.get(), 128 * KiB, static_cast<off_t>(at)) != static_cast<ssize_t>(128 * KiB)) {
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The disk model: one head, so two readers far apart on the disk take turns
// and pay a seek at each turn, where each alone streams at the model's rate.
TEST_F(FaultyFsTest, ModelDiskMakesTwoReadersSlowEachOtherDown)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    // 8 ms average seek, 150 MB/s: 1 MiB alone is 7 ms of transfer; the
    // readers sit at the two ends of the image, a long seek apart.
    ASSERT_TRUE(disk_.serve({"model=8,150"}, &why)) << why;
    loop_device loop;
    ASSERT_TRUE(loop.attach(disk_.file(), true, &why)) << why;

    const uint64_t span = 1024 * KiB;
    const uint64_t far = kImageSize - kTail - span;
    double alone = read_span(loop.dev, 0, span);
    ASSERT_GT(alone, 0);
    double a = 0;
    double b = 0;
    // Both readers set off together, so that they really meet at the head.
    std::atomic<int> ready{0};
    auto together = [&ready] {
        ready++;
        while (ready.load() < 2) {
        }
    };
    std::thread other([&] {
        together();
        b = read_span(loop.dev, far, span);
    });
    together();
    a = read_span(loop.dev, 0, span);
    other.join();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    printf("1 MiB alone %.3f s; side by side %.3f s and %.3f s\n", alone, a, b);
    // Alone: one seek to the start and 7 ms of transfer. Side by side the
    // head turns between the ends of the disk, a long seek each time: the
    // later of the two ends well after one reader alone would have. Loose,
    // since a loaded machine stretches every figure.
    EXPECT_LT(alone, 0.1);
    EXPECT_GT(std::max(a, b), alone + 0.03);
}

} // namespace
