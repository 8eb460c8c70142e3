// SPDX-License-Identifier: MIT
// The exact pass over the rest of a step a failed request cut short, against
// a disk told by a table of bad byte ranges: which sectors it names bad,
// what it leaves untried when its time runs out, and where it stops.
#include "scan/trim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sys/units.h"

namespace {

constexpr uint64_t KiB = 1024;

struct bad_range {
    uint64_t pos, size;
};

// A disk of `size` bytes whose reads fail wherever they touch a bad range.
// A read takes 1 ms, a failed one badUsec; the stop comes before read stopAt.
struct table_disk final : sector_reader {
    uint64_t size = 0;
    std::vector<bad_range> bad;
    int64_t badUsec = 1000;
    int failErrno = EIO;
    int stopAt = -1;
    int64_t now = 0;
    int reads = 0;
    std::vector<std::pair<uint64_t, int>> asked;

    int read_at(uint64_t offset, int len) override
    {
        reads++;
        asked.push_back({offset, len});
        for (const bad_range& b : bad) {
            if (offset < b.pos + b.size && b.pos < offset + (uint64_t)len) {
                now += badUsec;
                return -failErrno;
            }
        }
        now += 1000;
        if (offset >= size) {
            return 0;
        }
        return (int)std::min<uint64_t>((uint64_t)len, size - offset);
    }
    int64_t clock_usec() override { return now; }
    bool stop() override { return stopAt >= 0 && reads >= stopAt; }
};

std::string text(const std::vector<map_block>& blocks)
{
    std::string t;
    for (const map_block& b : blocks) {
        t += std::to_string(b.pos) + "+" + std::to_string(b.size) + b.status + " ";
    }
    return t;
}

// What a pass that ran to its end must find: every sector touching a bad
// range bad, every other one read, up to where the device ends.
std::vector<map_block> exactly(const table_disk& d, uint64_t begin, uint64_t end, unsigned sector)
{
    std::vector<map_block> out;
    uint64_t stop = std::min(end, d.size);
    for (uint64_t pos = begin / sector * sector; pos < stop; pos += sector) {
        uint64_t n = std::min<uint64_t>(sector, stop - pos);
        char status = kMapRescued;
        for (const bad_range& b : d.bad) {
            if (pos < b.pos + b.size && b.pos < pos + n) {
                status = kMapBadSector;
            }
        }
        if (!out.empty() && out.back().status == status) {
            out.back().size += n;
        } else {
            out.push_back({pos, n, status});
        }
    }
    return out;
}

struct whole_case {
    const char* what;
    uint64_t begin, end, diskSize;
    unsigned sector;
    std::vector<bad_range> bad;
    uint64_t badSectors;
    bool sizeKnown = false;  // the pass is told the disk's size
};

// Passes with time enough: the bad sectors exactly, nothing left untried.
TEST(ExactPass, NamesEveryBadSectorAndReadsEverythingElse)
{
    const uint64_t step = 10 * kMiB;
    const std::vector<whole_case> cases = {
        {"one bad sector at the failed request's start", 256 * KiB, step, 100 * kMiB, 4096, {{256 * KiB, 4096}}, 1},
        {"one 4 KiB sector in 512-byte sectors", 256 * KiB, step, 100 * kMiB, 512, {{256 * KiB, 4096}}, 8},
        {"one bad sector in the middle of the request", 0, step, 100 * kMiB, 512, {{100 * KiB, 4096}}, 8},
        {"a bad sector at the step's end", 9 * kMiB + 768 * KiB, step, 100 * kMiB, 512, {{step - 4096, 4096}}, 8},
        {"a bad sector at the disk's end, inside the step", 5 * kMiB, step, 6 * kMiB, 512, {{6 * kMiB - 4096, 4096}}, 8},
        {"a disk ending in a short sector", 5 * kMiB, step, 6 * kMiB - 100, 512, {{5 * kMiB, 512}}, 1},
        {"a wide area", 2 * kMiB, step, 100 * kMiB, 512, {{2 * kMiB + 12 * KiB, 300 * KiB}}, 600},
        {"an area wider than a request",
         3 * kMiB,
         step,
         100 * kMiB,
         4096,
         {{3 * kMiB + 4096, 600 * KiB}},
         150},
        {"scattered sectors and an area in one step",
         1 * kMiB,
         step,
         100 * kMiB,
         512,
         {{1 * kMiB + 512, 512}, {1 * kMiB + 70 * KiB, 4096}, {4 * kMiB, 64 * KiB}, {9 * kMiB + 1000, 10}},
         1 + 8 + 128 + 1},
        {"two bad sectors in one scraping piece", 0, kMiB, 100 * kMiB, 512, {{8 * KiB, 512}, {8 * KiB + 2048, 512}, {8 * KiB + 3584, 512}}, 3},
        {"a failed request not on a sector boundary", 1000, kMiB, 100 * kMiB, 512, {{1024, 512}}, 1},
        {"a failed piece across the disk's end", 6 * kMiB - 4096, step, 6 * kMiB, 512, {{6 * kMiB - 4096, 4096}}, 8,
         true},
        {"a disk of a size known, ending in a bad short sector", 6 * kMiB - 4096, step, 6 * kMiB - 100, 512,
         {{6 * kMiB - 612, 200}}, 2, true},
    };
    for (const whole_case& c : cases) {
        SCOPED_TRACE(c.what);
        table_disk d;
        d.size = c.diskSize;
        d.bad = c.bad;
        exact_outcome o = exact_pass(d, {c.begin, c.end, c.sizeKnown ? c.diskSize : UINT64_MAX, c.sector, 300});
        EXPECT_EQ(text(o.blocks), text(exactly(d, c.begin, c.end, c.sector)));
        EXPECT_EQ(o.badSectors, c.badSectors);
        EXPECT_EQ(o.untried, 0u);
        EXPECT_FALSE(o.timedOut);
        EXPECT_EQ(o.reads, d.reads);
        EXPECT_EQ(o.deviceEnd, c.diskSize < c.end);
        for (auto [offset, len] : d.asked) {
            EXPECT_EQ(offset % c.sector, 0u) << offset;
            EXPECT_LE(len, kExactPiece);
        }
    }
}

// A block device whose size is not a whole number of its sectors (a loop
// device of 4 KiB sectors over an image of 64 MiB and 512 bytes) refuses
// every read past the page cache that reaches into its last, short sector;
// only the page cache's reads get there. The pass reads the whole sectors
// past the cache, to the last one, and the short one on its own.
struct cut_disk final : sector_reader {
    table_disk d;
    unsigned sector = 4096;
    int tailResult = 0;  // what a read of the short sector through the page cache returns; 0: its bytes
    int tailReads = 0;

    int read_at(uint64_t offset, int len) override
    {
        if (offset + (uint64_t)len > d.size / sector * sector) {
            d.reads++;
            d.asked.push_back({offset, len});
            return -EINVAL;
        }
        return d.read_at(offset, len);
    }
    int read_tail(uint64_t offset, int len) override
    {
        tailReads++;
        return tailResult != 0 ? tailResult : d.read_at(offset, len);
    }
    int64_t clock_usec() override { return d.clock_usec(); }
    bool stop() override { return d.stop(); }
};

TEST(ExactPass, ADeviceEndInsideASectorIsReadToTheLastSector)
{
    const uint64_t size = 64 * kMiB + 512;
    const uint64_t badAt = 64 * kMiB - 8 * KiB;
    struct row {
        const char* what;
        int tailResult;
        std::string tail;  // the short sector's block
        uint64_t badSectors;
    } rows[] = {
        {"its short sector read through the page cache", 0, "67104768+4608+ ", 1},
        {"its short sector failing there too", -EIO, "67104768+4096+ 67108864+512- ", 2},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        cut_disk c;
        c.d.size = size;
        c.d.bad = {{badAt, 4096}};
        c.tailResult = w.tailResult;
        exact_outcome o = exact_pass(c, {64 * kMiB - 256 * KiB, 70 * kMiB, size, 4096, 300});
        EXPECT_EQ(o.otherError, 0);
        EXPECT_EQ(text(o.blocks), "66846720+253952+ 67100672+4096- " + w.tail);
        EXPECT_EQ(o.badSectors, w.badSectors);
        EXPECT_EQ(o.untried, 0u);
        EXPECT_EQ(c.tailReads, 1);
        EXPECT_TRUE(o.deviceEnd);
    }
}

// A single bad sector costs few reads beyond the step's: the drive may take
// seconds for each failed one.
TEST(ExactPass, OneBadSectorCostsFewFailedReads)
{
    // A bad 4 KiB block in 4 KiB sectors: the piece, one trim; in 512-byte
    // sectors: the piece, both trims, each sector between once.
    for (auto [sector, most] : {std::pair<unsigned, int>{4096, 2}, {512, 9}}) {
        SCOPED_TRACE(sector);
        table_disk d;
        d.size = 100 * kMiB;
        d.bad = {{5 * kMiB + 4096 * 7, 4096}};
        int failed = 0;
        exact_outcome o = exact_pass(d, {5 * kMiB, 10 * kMiB, UINT64_MAX, sector, 300});
        for (auto [offset, len] : d.asked) {
            failed += offset < d.bad[0].pos + 4096 && d.bad[0].pos < offset + (uint64_t)len;
        }
        EXPECT_EQ(o.badSectors, 4096u / sector);
        EXPECT_EQ(failed, most);
        EXPECT_LE(o.reads, 5 * (int)kMiB / kExactPiece + (int)(kExactPiece / sector) + 8);
    }
}

struct limit_case {
    const char* what;
    double limit;
    int stopAt;
    int err;
    std::string want;
    uint64_t badSectors, untried;
};

// A pass cut short leaves what it did not get to as it stood: never asked
// for '?', failed but not trimmed '*', between two bad sectors '/'. The area
// is [0, 256 KiB) in 4 KiB sectors, [64, 128) KiB bad; a failed read takes 1 s.
TEST(ExactPass, CutShortLeavesTheRestMarked)
{
    const std::vector<limit_case> cases = {
        {"time out before any read", -1, -1, EIO, "0+262144? ", 0, 262144},
        {"time out after the failed piece", 0.5, -1, EIO, "0+65536+ 65536+65536* 131072+131072? ", 0, 196608},
        {"time out after the forward trim", 1.5, -1, EIO, "0+65536+ 65536+4096- 69632+61440* 131072+131072+ ", 1,
         61440},
        {"time out after both trims", 2.5, -1, EIO, "0+65536+ 65536+4096- 69632+57344/ 126976+4096- 131072+131072+ ", 2,
         57344},
        {"time enough", 100, -1, EIO, "0+65536+ 65536+65536- 131072+131072+ ", 16, 0},
        {"a stop after three reads", 100, 3, EIO, "0+65536+ 65536+65536* 131072+65536+ 196608+65536? ", 0, 131072},
        {"an error other than EIO", 100, -1, EINVAL, "0+65536+ 65536+196608? ", 0, 196608},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        table_disk d;
        d.size = 100 * kMiB;
        d.bad = {{64 * KiB, 64 * KiB}};
        d.badUsec = 1000000;
        d.stopAt = c.stopAt;
        d.failErrno = c.err;
        exact_outcome o = exact_pass(d, {0, 256 * KiB, UINT64_MAX, 4096, c.limit});
        EXPECT_EQ(text(o.blocks), c.want);
        EXPECT_EQ(o.badSectors, c.badSectors);
        EXPECT_EQ(o.untried, c.untried);
        EXPECT_EQ(o.timedOut, c.limit < 100);
        EXPECT_EQ(o.stopped, c.stopAt >= 0);
        EXPECT_EQ(o.otherError, c.err == EIO ? 0 : c.err);
    }
}

} // namespace

namespace {

// The pass's findings in the scan's map: every status kept through the
// packed list, bytes already marked kept, untried ones left as gaps.
TEST(ExactPass, FindingsKeepTheirStatusesInTheMap)
{
    map_builder m;
    map_begin(&m, 0, 10 * kMiB, UINT64_MAX);
    map_read(&m, 0, 262144, 262144);
    std::vector<map_block> found = {{258048, 8192, kMapRescued},  {266240, 512, kMapBadSector},
                                    {266752, 1024, kMapNonScraped}, {267776, 4096, kMapFailed},
                                    {271872, 4096, kMapUntried},    {275968, 512, kMapRescued}};
    for (const map_block& b : found) {
        map_paint(&m, b);
    }
    map_read(&m, kMiB, 262144, 262144);
    EXPECT_EQ(text(map_blocks(m)), "0+266240+ 266240+512- 266752+1024/ 267776+4096* 271872+4096? 275968+512+ "
                                   "276480+772096? 1048576+262144+ 1310720+9175040? ");
}

} // namespace
