// SPDX-License-Identifier: MIT
// Placing a slow read: the search over the stretch the read may have waited
// for, over a table of slow pieces, and inside the real scan loop over a
// scripted disk whose first read within a request's reach of the slow place
// is the one that waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_text.h"
#include "report/state.h"
#include "scan/slow_place.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

// A disk of pieces that each take a set time; one fails, the device ends.
struct timed_pieces final : sector_reader {
    std::vector<std::pair<uint64_t, uint64_t>> slow;  // a read overlapping one of [from, to) takes 0.5 s
    uint64_t failAt = UINT64_MAX;                // a read across it fails
    uint64_t deviceEnd = UINT64_MAX;
    int stopAfter = -1;                          // reads before a stop is asked for
    int64_t clock = 0;
    std::vector<std::pair<uint64_t, int>> reads;

    int read_at(uint64_t offset, int len) override
    {
        reads.push_back({offset, len});
        uint64_t to = offset + (uint64_t)len;
        bool slowRead = false;
        for (auto [from, until] : slow) {
            slowRead = slowRead || (offset < until && from < to);
        }
        clock += slowRead ? 500000 : 2000;
        if (offset <= failAt && failAt < to) {
            return -5;
        }
        return offset >= deviceEnd ? 0 : (int)(std::min(to, deviceEnd) - offset);
    }
    int64_t clock_usec() override { return clock; }
    bool stop() override { return stopAfter >= 0 && (int)reads.size() >= stopAfter; }
};

constexpr int kPiece = 262144;

TEST(SlowPlace, TheStretchIsWhatTheReadMayHaveWaitedFor)
{
    struct row {
        const char* what;
        uint64_t offset;
        int len;
        uint64_t advisedEnd, areaEnd, deviceEnd, searched;
        uint64_t begin, end;
    };
    // The read's own bytes are read again: a slow place among them is told
    // there, and one past them too.
    const std::vector<row> rows = {
        {"in the middle", 10 * kMiB, kPiece, 0, 100 * kMiB, UINT64_MAX, 0, 10 * kMiB, 10 * kMiB + kPiece + kRequestReach},
        {"after a short read, down to a sector", 10 * kMiB + 1000, kPiece, 0, 100 * kMiB, UINT64_MAX, 0, 10 * kMiB,
         10 * kMiB + 1000 + kPiece + kRequestReach},
        {"near the area's end", 99 * kMiB, kPiece, 0, 100 * kMiB, UINT64_MAX, 0, 99 * kMiB, 100 * kMiB},
        {"near the device's end", 99 * kMiB, kPiece, 0, 200 * kMiB, 99 * kMiB + 300000, 0, 99 * kMiB, 99 * kMiB + 300000},
        {"the area's last request", 100 * kMiB - kPiece, kPiece, 0, 100 * kMiB, UINT64_MAX, 0, 100 * kMiB - kPiece,
         100 * kMiB},
        {"partly searched before: the rest", 10 * kMiB, kPiece, 0, 100 * kMiB, UINT64_MAX, 11 * kMiB, 11 * kMiB,
         10 * kMiB + kPiece + kRequestReach},
        {"searched before to past its reach: nothing", 10 * kMiB, kPiece, 0, 100 * kMiB, UINT64_MAX, 13 * kMiB, 13 * kMiB,
         13 * kMiB},
        {"advised to the step's end, and the read-ahead past it", 10 * kMiB, kPiece, 20 * kMiB, 100 * kMiB, UINT64_MAX, 0,
         10 * kMiB, 20 * kMiB + kRequestReach},
        {"advised to past the area's end", 95 * kMiB, kPiece, 110 * kMiB, 100 * kMiB, UINT64_MAX, 0, 95 * kMiB, 100 * kMiB},
        {"advised past the read, less than a reach", 10 * kMiB, kPiece, 11 * kMiB, 100 * kMiB, UINT64_MAX, 0, 10 * kMiB,
         11 * kMiB + kRequestReach},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        slow_search a =
            slow_search_for(r.offset, r.len, r.advisedEnd, r.areaEnd, r.deviceEnd, r.searched, 4096, kPiece, 0.2);
        EXPECT_EQ(a.begin, r.begin);
        EXPECT_EQ(a.end, r.end);
        EXPECT_EQ(a.piece, kPiece);
    }
}

TEST(SlowPlace, EverySlowPieceMetIsASlowPlace)
{
    struct row {
        const char* what;
        timed_pieces disk;
        std::vector<uint64_t> at;
        int reads;
        bool stopped;
    };
    const uint64_t from = 4 * kMiB;                       // the slow read's start
    const uint64_t end = from + kPiece + kRequestReach;  // nine pieces, its own first
    auto disk = [](std::vector<std::pair<uint64_t, uint64_t>> slow) {
        timed_pieces d;
        d.slow = std::move(slow);
        return d;
    };
    auto one = [](uint64_t at) { return std::pair<uint64_t, uint64_t>{at, at + 1}; };
    timed_pieces failing = disk({one(from + 6 * kPiece + 10)});
    failing.failAt = from + 3 * kPiece;
    timed_pieces ending = disk({one(from + 1)});
    ending.deviceEnd = from + 2 * kPiece + 8192;
    timed_pieces stopping = disk({one(from + 6 * kPiece + 10)});
    stopping.stopAfter = 2;
    std::vector<row> rows = {
        {"inside the fifth piece", disk({one(from + 4 * kPiece + 5000)}), {from + 4 * kPiece}, 9, false},
        {"in the read's own piece", disk({one(from + 1)}), {from}, 9, false},
        {"in the last piece", disk({one(end - 1)}), {from + 8 * kPiece}, 9, false},
        {"a wide slow area: its first piece", disk({{from + 2 * kPiece + 1, from + 7 * kPiece}}), {from + 2 * kPiece},
         9, false},
        {"two places apart, the first the read's own", disk({one(from + 100), one(from + 5 * kPiece)}),
         {from, from + 5 * kPiece}, 9, false},
        {"three places in neighbouring and separate pieces",
         disk({one(from + kPiece), one(from + 2 * kPiece + 9), one(from + 6 * kPiece)}),
         {from + kPiece, from + 6 * kPiece}, 9, false},
        {"nowhere slow", disk({}), {}, 9, false},
        {"a failed read ends the search", failing, {}, 4, false},
        {"the device's end ends it", ending, {from}, 3, false},
        {"a stop ends it", stopping, {}, 2, true},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        slow_search a = slow_search_for(from, kPiece, 0, UINT64_MAX, UINT64_MAX, 0, 4096, kPiece, 0.2);
        EXPECT_EQ(a.end, end);
        slow_found f = find_slow_pieces(r.disk, a);
        EXPECT_EQ(std::vector<uint64_t>(f.at, f.at + f.places), r.at);
        EXPECT_EQ(f.reads, r.reads);
        EXPECT_EQ(f.stopped, r.stopped);
        for (const auto& [at, len] : r.disk.reads) {
            EXPECT_EQ(at % 4096, 0u);
            EXPECT_EQ(len % 4096, 0) << "a read past the page cache takes whole sectors";
        }
    }
}

// A slow place 1.5 MiB after a step's start: the step's first read waits for it.
constexpr uint64_t kSlowAt = 21 * kMiB + 700 * 1024;

scripted_disk slow_disk()
{
    scripted_disk d;
    d.capacity = 40 * kMiB;
    d.slowAt = kSlowAt;
    d.slowReach = 1536 * 1024;
    d.slowUsec = 500000;
    return d;
}

struct scanned {
    scan_record rec;
    std::string log;
    scan_end end;
};

scanned scan(scripted_disk& d, scan_record start = {}, scan_start how = scan_start::fresh)
{
    scanned out;
    out.rec = std::move(start);
    char* text = nullptr;
    size_t size = 0;
    FILE* flog = open_memstream(&text, &size);
    scan_config cfg = scripted_config("disk", 0, 40 * kMiB);
    cfg.limits.slowReadTime = 0.2;
    out.end = scripted_scan(d, cfg, flog, {}, nullptr, &out.rec, how);
    fclose(flog);
    out.log = text;
    free(text);
    return out;
}

std::vector<std::string> slow_lines(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(log)) {
        if (line.find("Slow read around offset") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(SlowPlace, TheScanTellsTheSlowReadWhereTheDiskIsSlow)
{
    // The piece of the slow place, 1.5 MiB into the step at 20 MiB.
    const std::string placed = "At 20 MiBytes: Slow read around offset 1572864, read time: 0.500 sec";
    const std::string waited = "At 20 MiBytes: Slow read around offset 0, read time: 0.500 sec";

    scripted_disk d = slow_disk();
    scanned s = scan(d);
    ASSERT_EQ(s.end, scan_end::reported);
    EXPECT_EQ(slow_lines(s.log), std::vector<std::string>{placed}) << s.log;
    EXPECT_EQ(s.rec.result.countSlow, 1);
    // The time taken to place it is no part of the step's rate.
    scripted_disk quick = slow_disk();
    quick.directRefused = true;
    scanned q = scan(quick);
    EXPECT_DOUBLE_EQ(s.rec.result.ratedSeconds, q.rec.result.ratedSeconds);

    // Where the disk cannot be read past the page cache, the read is told
    // where the scan waited, and the log says why.
    EXPECT_EQ(slow_lines(q.log), std::vector<std::string>{waited}) << q.log;
    EXPECT_NE(q.log.find("Cannot read 'disk' past the page cache, "), std::string::npos) << q.log;

    // A read that met the slow place itself is told there: what the search
    // costs is its own piece again and quick pieces past it, to the end of
    // the step that the advice asked for and a request's reach past it.
    scripted_disk own = slow_disk();
    own.slowReach = 0;
    scanned o = scan(own);
    EXPECT_EQ(slow_lines(o.log), std::vector<std::string>{placed}) << o.log;
    scripted_disk ownRefused = slow_disk();
    ownRefused.slowReach = 0;
    ownRefused.directRefused = true;
    scan(ownRefused);
    const int64_t quickPieces = (int64_t)((30 * kMiB + kRequestReach - (21 * kMiB + 512 * 1024)) / 262144) - 1;
    EXPECT_EQ(own.clockUsec - ownRefused.clockUsec, own.slowUsec + quickPieces * own.readUsec);
}

// A stop while the stretch is timed again: the step is read again whole by
// the run that takes the scan up, and the slow read is told once, placed.
TEST(SlowPlace, AStopWhilePlacingIsTakenUpToTheSameEnd)
{
    scripted_disk d = slow_disk();
    d.stopAtRead = 80 + 1 + 3;  // two steps, the step's first read, three pieces
    scanned first = scan(d);
    ASSERT_EQ(first.end, scan_end::stopped);
    EXPECT_EQ(first.rec.position, 20u);
    EXPECT_EQ(slow_lines(first.log).size(), 0u) << first.log;

    first.rec.written = d.calendar();
    scan_record taken;
    std::string why;
    ASSERT_TRUE(state_parse(state_text(first.rec), &taken, &why)) << why;
    d.stopAtRead = -1;
    d.stopped = 0;
    d.slowWaited = false;  // what the stopped run read was not kept
    scanned second = scan(d, std::move(taken), scan_start::resume);
    ASSERT_EQ(second.end, scan_end::reported);
    EXPECT_EQ(slow_lines(second.log),
              std::vector<std::string>{"At 20 MiBytes: Slow read around offset 1572864, read time: 0.500 sec"})
        << second.log;
    EXPECT_EQ(second.rec.result.countSlow, 1);
}

} // namespace
