// SPDX-License-Identifier: MIT
#include "sys/pagecache.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A step of many MiB is mapped in parts: 32-bit boards have little address
// space to spare.
constexpr int64_t kMapChunk = 64 * 1024 * 1024;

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
