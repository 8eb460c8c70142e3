// SPDX-License-Identifier: MIT
#include "scan/cache_keep.h"

#include <fcntl.h>
#include <utility>

#include "sys/pagecache.h"

std::vector<unsigned char> cached_before_step(const cache_look& previous, const cache_look& now, size_t stepPages,
                                              int64_t pageSize)
{
    std::vector<unsigned char> out(stepPages, 0);
    for (size_t i = 0; i < stepPages && i < now.pages.size(); i++) {
        out[i] = now.pages[i];
    }
    if (previous.offset > now.offset || (now.offset - previous.offset) % pageSize != 0) {
        return out;
    }
    size_t shift = (size_t)((now.offset - previous.offset) / pageSize);
    for (size_t i = 0; i < stepPages && shift + i < previous.pages.size(); i++) {
        out[i] &= previous.pages[shift + i];
    }
    return out;
}

std::vector<byte_range> ranges_to_drop(int64_t offset, int64_t len, const std::vector<unsigned char>& cached,
                                       int64_t pageSize)
{
    std::vector<byte_range> out;
    const int64_t end = offset + len;
    int64_t runStart = -1;
    for (int64_t at = offset; at < end; at += pageSize) {
        size_t i = (size_t)((at - offset) / pageSize);
        bool keep = i < cached.size() && cached[i] != 0;
        if (!keep && runStart < 0) {
            runStart = at;
        } else if (keep && runStart >= 0) {
            out.push_back({runStart, at - runStart});
            runStart = -1;
        }
    }
    if (runStart >= 0) {
        out.push_back({runStart, end - runStart});
    }
    return out;
}

std::vector<unsigned char> look_before_step(disk_io& io, int fd, int64_t offset, int64_t len, cache_look& last)
{
    const int64_t page = cache_page_size();
    const size_t stepPages = (size_t)((len + page - 1) / page);
    cache_look now;
    now.offset = offset;
    now.pages.assign(2 * stepPages, 0);
    if (offset % page != 0 || io.cached(fd, offset, 2 * len, now.pages.data()) != 0) {
        last = cache_look{};
        return std::vector<unsigned char>(stepPages, 0);
    }
    std::vector<unsigned char> out = cached_before_step(last, now, stepPages, page);
    last = std::move(now);
    return out;
}

void drop_step(disk_io& io, int fd, int64_t offset, int64_t done, const std::vector<unsigned char>& cachedBefore)
{
    for (const byte_range& r : ranges_to_drop(offset, done, cachedBefore, cache_page_size())) {
        io.advise(fd, r.offset, r.len, POSIX_FADV_DONTNEED);
    }
}
