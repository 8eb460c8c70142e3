// SPDX-License-Identifier: MIT
#include "sys/pagecache.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // every page the cache holds; kernels before it get mincore's answer.
    const int64_t pages = (len + page - 1) / page;
    memset(resident, 0, (size_t)pages);
    if (pages == 0 || cached_by_count(fd, offset / page, pages, page, resident) == 0) {
        return 0;
    }
    memset(resident, 0, (size_t)pages);
    return cached_by_mincore(fd, offset, len, resident);
}
