// SPDX-License-Identifier: MIT
#include "sys/pagecache.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

// A step of many MiB is mapped in parts: 32-bit boards have little address
// space to spare.
constexpr int64_t kMapChunk = 64 * 1024 * 1024;

// cachestat(2), Linux 6.5 on; the C library has no wrapper for it yet. The
// number is the same on every architecture.
constexpr long kSysCachestat = 451;

struct cachestat_range {
    uint64_t off;
    uint64_t len;
};

struct cachestat_counts {
    uint64_t nrCache;
    uint64_t nrDirty;
    uint64_t nrWriteback;
    uint64_t nrEvicted;
    uint64_t nrRecentlyEvicted;
};

// Marks the cached pages among COUNT pages from page FIRST, halving the range
// only where it is partly cached, so a range the cache holds nothing of (an
// unused disk) costs one call.
int cached_by_count(int fd, int64_t first, int64_t count, int64_t page, unsigned char* resident)
{
    cachestat_range r{(uint64_t)(first * page), (uint64_t)(count * page)};
    cachestat_counts c{};
    if (syscall(kSysCachestat, fd, &r, &c, 0) != 0) {
        return errno;
    }
    if (c.nrCache == 0) {
        return 0;
    }
    if (c.nrCache >= (uint64_t)count) {
        memset(resident, 1, (size_t)count);
        return 0;
    }
    int64_t half = count / 2;
    int e = cached_by_count(fd, first, half, page, resident);
    return e != 0 ? e : cached_by_count(fd, first + half, count - half, page, resident + half);
}

int cached_by_mincore(int fd, int64_t offset, int64_t len, unsigned char* resident)
{
    const int64_t page = cache_page_size();
    for (int64_t done = 0; done < len; done += kMapChunk) {
        size_t n = (size_t)(len - done < kMapChunk ? len - done : kMapChunk);
        // Mapping past the end of a file or device is allowed; the pages there
        // are simply never resident.
        void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, (off_t)(offset + done));
        if (p == MAP_FAILED) {
            return errno;
        }
        int e = mincore(p, n, resident + done / page) == 0 ? 0 : errno;
        munmap(p, n);
        if (e != 0) {
            return e;
        }
    }
    for (int64_t i = 0; i < (len + page - 1) / page; i++) {
        // The other bits of each byte are reserved.
        resident[i] &= 1;
    }
    return 0;
}

// The device's folder in sysfs, its partitions below it; "" where there is none.
std::string sysfs_device(unsigned maj, unsigned min)
{
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", maj, min);
    char real[PATH_MAX];
    return realpath(link, real) != nullptr ? std::string(real) : std::string();
}

// Whether a file system is mounted from the block device open on fd, or from
// one of its partitions.
bool mounted_from(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    std::string dev = sysfs_device(major(st.st_rdev), minor(st.st_rdev));
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (dev.empty() || f == nullptr) {
        if (f != nullptr) {
            fclose(f);
        }
        return false;
    }
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        unsigned maj = 0, min = 0;
        // "ID PARENT MAJOR:MINOR ...": the device a mount is from.
        if (sscanf(line, "%*d %*d %u:%u", &maj, &min) == 2 && maj != 0) {
            std::string m = sysfs_device(maj, min);
            found = m == dev || m.starts_with(dev + "/");
        }
    }
    fclose(f);
    return found;
}

} // namespace

int64_t cache_page_size()
{
    return (int64_t)sysconf(_SC_PAGESIZE);
}

int cached_pages(int fd, int64_t offset, int64_t len, unsigned char* resident)
{
    const int64_t page = cache_page_size();
    if (offset < 0 || len < 0 || offset % page != 0) {
        return EINVAL;
    }
    // mincore tells only pages whose folio is up to date; a file system that
    // reads its metadata block by block through the device's cache (ext4's
    // inode tables and directories) leaves pages cached that are not, and
    // the scan would take them for its own and drop them. cachestat counts
    // every page the cache holds. Kernels before it get mincore's answer,
    // but for a device a file system is mounted from: there every page is
    // told cached, so nothing is dropped, and the kernel's own ageing, which
    // keeps what is used often before what was read once, spares the file
    // system's metadata.
    const int64_t pages = (len + page - 1) / page;
    memset(resident, 0, (size_t)pages);
    if (pages == 0 || cached_by_count(fd, offset / page, pages, page, resident) == 0) {
        return 0;
    }
    if (mounted_from(fd)) {
        memset(resident, 1, (size_t)pages);
        return 0;
    }
    memset(resident, 0, (size_t)pages);
    return cached_by_mincore(fd, offset, len, resident);
}
