// SPDX-License-Identifier: MIT
#include "scan/trim.h"

#include <algorithm>
#include <cerrno>

namespace {

// The pass's state: one status per sector of the area, the last sector
// possibly short where the device ends inside it.
struct pass {
    sector_reader& r;
    const exact_area& a;
    uint64_t base = 0;  // the area's start, rounded down to a sector
    uint64_t end = 0;
    std::vector<char> sectors;
    uint64_t tailEnd = 0;  // past a last sector that the device's end cuts short, read on its own; 0: none
    char tail = kMapUntried;
    int64_t startUsec = 0;
    exact_outcome out;

    uint64_t at(size_t i) const { return base + (uint64_t)i * a.sectorSize; }
    int len(size_t i, size_t n) const { return (int)(std::min(at(i + n), end) - at(i)); }
    void mark(size_t i, size_t n, char status) { std::fill_n(sectors.begin() + (long)i, n, status); }
};

enum class taken { ok, bad, over };

// Whether the pass may make another read: neither a stop nor the area's time
// limit, nor an error it cannot judge, nor the device's end has ended it.
bool may_read(pass& p)
{
    if (p.out.stopped || p.out.timedOut || p.out.otherError != 0) {
        return false;
    }
    if (p.r.stop()) {
        p.out.stopped = true;
        return false;
    }
    if ((double)(p.r.clock_usec() - p.startUsec) / 1e6 > p.a.timeLimit) {
        p.out.timedOut = true;
        return false;
    }
    return true;
}

// Reads sectors [i, i + n): read ('+'), failed (left for the caller to
// mark), or the pass is over. A read that returns less than asked found the
// device's end: the area ends with what it returned.
taken read_sectors(pass& p, size_t i, size_t n)
{
    if (!may_read(p)) {
        return taken::over;
    }
    int want = p.len(i, n);
    int rd = p.r.read_at(p.at(i), want);
    p.out.reads++;
    if (rd == want) {
        p.mark(i, n, kMapRescued);
        return taken::ok;
    }
    if (rd >= 0) {
        // Nothing lies past what it returned; where it returned nothing, the
        // sectors before it stay as they are.
        p.end = std::min(p.end, p.at(i) + (uint64_t)rd);
        p.tailEnd = 0;
        p.out.deviceEnd = true;
        size_t kept = (size_t)((p.end - p.base + p.a.sectorSize - 1) / p.a.sectorSize);
        p.sectors.resize(std::min(kept, p.sectors.size()));
        if (kept > i) {
            p.mark(i, kept - i, kMapRescued);
        }
        return taken::over;
    }
    if (rd != -EIO) {
        p.out.otherError = -rd;
        return taken::over;
    }
    return taken::bad;
}

// The first pass: the area in large pieces; a failed piece is left to trim.
void copy_pass(pass& p)
{
    size_t per = std::max<size_t>(1, (size_t)kExactPiece / p.a.sectorSize);
    for (size_t i = 0; i < p.sectors.size(); i += per) {
        size_t n = std::min(per, p.sectors.size() - i);
        taken t = read_sectors(p, i, n);
        if (t == taken::over) {
            return;
        }
        if (t == taken::bad) {
            p.mark(i, n, kMapFailed);
        }
    }
}

// Where the run of STATUS that starts at or after FROM begins and ends.
bool next_run(const pass& p, size_t from, char status, size_t* i, size_t* j)
{
    size_t n = p.sectors.size();
    while (from < n && p.sectors[from] != status) {
        from++;
    }
    if (from >= n) {
        return false;
    }
    *i = from;
    *j = from;
    while (*j < n && p.sectors[*j] == status) {
        (*j)++;
    }
    return true;
}

// Trims the failed run [i, j): single sectors from its start forwards and
// from its end backwards up to the first bad one each way; what lies between
// the two bad sectors is left to scrape.
void trim_run(pass& p, size_t i, size_t j)
{
    size_t k = i;
    for (; k < j && k < p.sectors.size(); k++) {
        taken t = read_sectors(p, k, 1);
        if (t == taken::over) {
            return;
        }
        if (t == taken::bad) {
            p.mark(k, 1, kMapBadSector);
            break;
        }
    }
    size_t m = j;
    for (; m > k + 1 && m <= p.sectors.size(); m--) {
        taken t = read_sectors(p, m - 1, 1);
        if (t == taken::over) {
            return;
        }
        if (t == taken::bad) {
            p.mark(m - 1, 1, kMapBadSector);
            m--;
            break;
        }
    }
    if (m > k + 1 && m <= p.sectors.size()) {
        p.mark(k + 1, m - k - 1, kMapNonScraped);
    }
}

// Scrapes the run [i, j) in small pieces, a failed piece sector by sector.
// A run no longer than a piece lies between two bad sectors close together,
// and is most likely bad too: it is read sector by sector at once, since
// every failed read can cost a drive seconds.
void scrape_run(pass& p, size_t i, size_t j)
{
    size_t per = std::max<size_t>(1, (size_t)kScrapePiece / p.a.sectorSize);
    if (j - i <= per) {
        per = 1;
    }
    for (size_t k = i; k < j && k < p.sectors.size(); k += per) {
        size_t n = std::min(per, j - k);
        taken t = read_sectors(p, k, n);
        if (t == taken::over) {
            return;
        }
        for (size_t s = k; t == taken::bad && s < k + n; s++) {
            taken one = n == 1 ? taken::bad : read_sectors(p, s, 1);
            if (one == taken::over) {
                return;
            }
            if (one == taken::bad) {
                p.mark(s, 1, kMapBadSector);
            }
        }
    }
}

// Where the device's end cuts the area's last sector short, the whole
// sectors are the pass's and the short one is read on its own, last.
void split_tail(pass& p)
{
    uint64_t whole = p.end / p.a.sectorSize * p.a.sectorSize;
    if (p.end == p.a.deviceEnd && whole < p.end && whole >= p.base) {
        p.tailEnd = p.end;
        p.end = whole;
    }
}

void read_tail(pass& p)
{
    if (p.tailEnd == 0 || !may_read(p)) {
        return;
    }
    int want = (int)(p.tailEnd - p.end);
    int rd = p.r.read_tail(p.end, want);
    p.out.reads++;
    if (rd == -EIO) {
        p.tail = kMapBadSector;
    } else if (rd < 0) {
        p.out.otherError = -rd;
    } else {
        p.tailEnd = p.end + (uint64_t)rd;
        p.tail = kMapRescued;
    }
}

// The sectors as blocks, neighbours of one status merged, and the counts.
void sectors_to_blocks(pass& p)
{
    size_t count = p.sectors.size() + (p.tailEnd > p.end ? 1 : 0);
    for (size_t i = 0; i < count; i++) {
        bool tail = i == p.sectors.size();
        uint64_t pos = p.at(i);
        uint64_t size = tail ? p.tailEnd - pos : std::min(p.at(i + 1), p.end) - pos;
        char status = tail ? p.tail : p.sectors[i];
        if (status == kMapBadSector) {
            p.out.badSectors++;
        } else if (status != kMapRescued) {
            p.out.untried += size;
        }
        if (!p.out.blocks.empty() && p.out.blocks.back().status == status) {
            p.out.blocks.back().size += size;
        } else {
            p.out.blocks.push_back({pos, size, status});
        }
    }
}

} // namespace

exact_outcome exact_pass(sector_reader& r, const exact_area& a)
{
    pass p{r, a, 0, 0, {}, 0, kMapUntried, 0, {}};
    p.base = a.begin / a.sectorSize * a.sectorSize;
    p.end = std::max(std::min(a.end, a.deviceEnd), p.base);
    p.out.deviceEnd = a.deviceEnd < a.end;
    split_tail(p);
    p.sectors.assign((size_t)((p.end - p.base + a.sectorSize - 1) / a.sectorSize), kMapUntried);
    p.startUsec = r.clock_usec();
    copy_pass(p);
    size_t i = 0;
    size_t j = 0;
    for (size_t from = 0; next_run(p, from, kMapFailed, &i, &j); from = j) {
        trim_run(p, i, j);
    }
    for (size_t from = 0; next_run(p, from, kMapNonScraped, &i, &j); from = j) {
        scrape_run(p, i, j);
    }
    read_tail(p);
    sectors_to_blocks(p);
    return p.out;
}
