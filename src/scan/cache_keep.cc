// SPDX-License-Identifier: MIT
#include "scan/cache_keep.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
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

namespace {

// The first page from I on (before N) that is cached; N where none is. A
// failed step of a large stride is dropped whole and may span half a million
// pages, so a run of uncached ones is passed a word at a time.
size_t next_cached(const std::vector<unsigned char>& cached, size_t i, size_t n)
{
    while (i < n && i % sizeof(uint64_t) != 0 && cached[i] == 0) {
        i++;
    }
    uint64_t word = 0;
    while (i + sizeof word <= n) {
        std::memcpy(&word, &cached[i], sizeof word);
        if (word != 0) {
            break;
        }
        i += sizeof word;
    }
    while (i < n && cached[i] == 0) {
        i++;
    }
    return i;
}

} // namespace

std::vector<byte_range> ranges_to_drop(int64_t offset, int64_t len, const std::vector<unsigned char>& cached,
                                       int64_t pageSize)
{
    std::vector<byte_range> out;
    const size_t pages = len <= 0 ? 0 : (size_t)((len + pageSize - 1) / pageSize);
    const size_t looked = std::min(pages, cached.size());  // past it: not cached
    size_t i = 0;
    while (true) {
        while (i < looked && cached[i] != 0) {
            i++;
        }
        if (i >= pages) {
            return out;
        }
        size_t keep = next_cached(cached, i, looked);
        int64_t at = offset + (int64_t)i * pageSize;
        int64_t until = keep >= looked ? offset + len : offset + (int64_t)keep * pageSize;
        out.push_back({at, until - at});
        if (keep >= looked) {
            return out;
        }
        i = keep;
    }
}

std::vector<unsigned char> look_before_step(disk_port& disk, int fd, int64_t offset, int64_t len, cache_look& last)
{
    const int64_t page = cache_page_size();
    const size_t stepPages = (size_t)((len + page - 1) / page);
    cache_look now;
    now.offset = offset;
    now.pages.assign(2 * stepPages, 0);
    if (offset % page != 0 || disk.cached(fd, offset, 2 * len, now.pages.data()) != 0) {
        last = cache_look{};
        return {};  // nothing counts as cached: the whole step is dropped
    }
    std::vector<unsigned char> out = cached_before_step(last, now, stepPages, page);
    last = std::move(now);
    return out;
}

void drop_step(disk_port& disk, int fd, int64_t offset, int64_t done, const std::vector<unsigned char>& cachedBefore)
{
    for (const byte_range& r : ranges_to_drop(offset, done, cachedBefore, cache_page_size())) {
        disk.advise(fd, r.offset, r.len, POSIX_FADV_DONTNEED);
    }
}
