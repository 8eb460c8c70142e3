// SPDX-License-Identifier: MIT
#include "scan/yield.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A stat file as a 6.x kernel prints it: 17 right-aligned numbers.
std::string stat_text(uint64_t reads, uint64_t readSectors, uint64_t writes, uint64_t inFlight,
                      uint64_t discards = 0)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "%8llu        0 %8llu      120 %8llu        0        0        0 %8llu      340      460 "
             "%8llu        0        0        0        0        0\n",
             (unsigned long long)reads, (unsigned long long)readSectors, (unsigned long long)writes,
             (unsigned long long)inFlight, (unsigned long long)discards);
    return buf;
}

TEST(DiskStat, ParsesTheKernelsLayouts)
{
    struct row {
        const char* text;
        bool ok;
        uint64_t readSectors, writes, inFlight;
    } rows[] = {
        // 6.x: seventeen fields, flush counters at the end ignored
        {"     212        0    10840      103        3        1       32       10        2      150      113"
         "        0        0        0        0        5       12\n",
         true, 10840, 3, 2},
        // 4.18 to 5.4: fifteen, discards added
        {"212 0 10840 103 3 1 32 10 0 150 113 0 0 0 0\n", true, 10840, 3, 0},
        // before 4.18: eleven
        {"212 0 10840 103 3 1 32 10 0 150 113", true, 10840, 3, 0},
        // cut short
        {"212 0 10840 103 3 1 32 10 0 150\n", false, 0, 0, 0},
        // not numbers
        {"212 0 x 103 3 1 32 10 0 150 113\n", false, 0, 0, 0},
        {"-1 0 0 0 0 0 0 0 0 0 0\n", false, 0, 0, 0},
        // empty file
        {"", false, 0, 0, 0},
        // the largest value a counter can have
        {"0 0 18446744073709551615 0 0 0 0 0 0 0 0", true, 18446744073709551615ull, 0, 0},
        // one past it
        {"0 0 18446744073709551616 0 0 0 0 0 0 0 0", false, 0, 0, 0},
    };
    for (const row& r : rows) {
        disk_counters c;
        c.readSectors = 7;
        EXPECT_EQ(parse_disk_stat(r.text, &c), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(c.readSectors, r.readSectors) << r.text;
            EXPECT_EQ(c.writes, r.writes) << r.text;
            EXPECT_EQ(c.inFlight, r.inFlight) << r.text;
        } else {
            EXPECT_EQ(c.readSectors, 7u) << "left alone on failure: " << r.text;
        }
    }
}

disk_counters counters(const std::string& text)
{
    disk_counters c;
    EXPECT_TRUE(parse_disk_stat(text.c_str(), &c)) << text;
    return c;
}

TEST(Yield, TellsOthersIoFromItsOwn)
{
    const uint64_t slack = 256;  // 128 KiB of the kernel's read-ahead past a request
    const bool advised = false;
    const bool unadvised = true;
    struct row {
        const char* what;
        std::string after;
        own_io own;
        bool foreign;
    } rows[] = {
        {"nothing happened", stat_text(100, 8000, 5, 0), {}, false},
        {"exactly what the scan asked for", stat_text(108, 10048, 5, 0), {2048, 8, false, unadvised}, false},
        {"less: part of it was cached", stat_text(102, 8512, 5, 0), {2048, 8, false, unadvised}, false},
        {"read-ahead past the request", stat_text(109, 10304, 5, 0), {2048, 8, false, unadvised}, false},
        {"one sector more than that", stat_text(109, 10305, 5, 0), {2048, 8, false, unadvised}, true},
        {"a little more while the scan read: its read-ahead", stat_text(109, 10056, 5, 0),
         {2048, 8, false, unadvised}, false},
        {"a little more than its advice asked for: someone else", stat_text(109, 10056, 5, 0),
         {2048, 8, false, advised}, true},
        {"exactly what its advice asked for", stat_text(108, 10048, 5, 0), {2048, 8, false, advised}, false},
        {"the same while the scan waited: someone else", stat_text(101, 8008, 5, 0), {}, true},
        {"the scan's advice still being served while it waited", stat_text(101, 8008, 5, 0), {8, 0, true}, false},
        {"more than that advice asked for", stat_text(101, 8016, 5, 0), {8, 0, true}, true},
        {"a write", stat_text(100, 8000, 6, 0), {}, true},
        {"a discard", stat_text(100, 8000, 5, 0, 1), {}, true},
        {"a request in flight between the scan's own", stat_text(100, 8000, 5, 1), {}, true},
        {"in flight, but the scan's advice may be it", stat_text(100, 8000, 5, 3), {2048, 0, true}, false},
        {"the disk came back with counters from 0", stat_text(3, 24, 0, 0), {2048, 8, false}, false},
    };
    disk_counters before = counters(stat_text(100, 8000, 5, 0));
    for (const row& r : rows) {
        EXPECT_EQ(foreign_activity(before, counters(r.after), r.own, slack), r.foreign) << r.what;
    }
}

constexpr double MB = 1e6;

// The decision at time NOW, 10 s into a scan that read BYTESDONE, with others
// last seen at LASTFOREIGN.
yield_input input(double now, double lastForeign, uint64_t bytesDone, bool busyNow)
{
    yield_input in;
    in.before = counters(stat_text(100, 8000, 5, 0));
    in.after = counters(stat_text(100, 8000, busyNow ? 6 : 5, 0));
    in.now = now;
    in.lastForeign = lastForeign;
    in.at.bytesDone = bytesDone;
    in.at.bytesLeft = 1000 * (uint64_t)MB;
    in.at.elapsed = 10;
    return in;
}

TEST(Yield, DecidesWhenToRead)
{
    const double never = -INFINITY;
    struct row {
        const char* what;
        yield_input in;
        yield_policy p;
        yield_action action;
        double wait;
    } rows[] = {
        {"quiet since long: read", input(110, never, 100 * MB, false), {0.1, 40 * MB, 0, 0}, yield_action::go, 0},
        {"busy now: wait the whole quiet interval", input(110, never, 100 * MB, true), {0.1, 40 * MB, 0, 0},
         yield_action::wait_busy, 0.1},
        {"busy 30 ms ago: wait the rest", input(110, 109.97, 100 * MB, false), {0.1, 40 * MB, 0, 0},
         yield_action::wait_busy, 0.07},
        {"busy longer than the interval ago: read", input(110, 109.85, 100 * MB, false), {0.1, 40 * MB, 0, 0},
         yield_action::go, 0},
        {"quiet, but ahead of the ceiling: wait until it", input(110, never, 500 * MB, false),
         {0.1, 40 * MB, 0, 0}, yield_action::wait_ahead, 2.5},
        {"quiet, no ceiling: read however far ahead", input(110, never, 5000 * MB, false), {0.1, 0, 0, 0},
         yield_action::go, 0},
        {"busy, but below the minimum rate: read", input(110, never, 9 * MB, true), {0.1, 0, 1 * MB, 0},
         yield_action::go, 0},
        {"busy, above the minimum rate: wait", input(110, never, 11 * MB, true), {0.1, 0, 1 * MB, 0},
         yield_action::wait_busy, 0.1},
        {"quiet, a longer quiet interval asked for", input(110, 109.5, 100 * MB, false), {1.0, 0, 0, 0},
         yield_action::wait_busy, 0.5},
    };
    for (const row& r : rows) {
        yield_decision d = decide_yield(r.in, r.p);
        EXPECT_EQ(d.action, r.action) << r.what;
        EXPECT_NEAR(d.waitSeconds, r.wait, 1e-9) << r.what;
    }
}

TEST(Yield, TheDeadlineWins)
{
    const yield_policy p{0.1, 40 * MB, 0, 0};
    struct row {
        const char* what;
        double timeLeft;
        yield_action action;
    } rows[] = {
        // 1000 MB left at 40 MB/s take 25 s
        {"time in hand: yields", 26, yield_action::wait_busy},
        {"just enough time at the ceiling: stops yielding", 25, yield_action::stop_yielding},
        {"past the deadline: stops yielding", -3, yield_action::stop_yielding},
    };
    for (const row& r : rows) {
        yield_input in = input(110, -INFINITY, 100 * MB, true);
        in.at.hasDeadline = true;
        in.at.timeLeft = r.timeLeft;
        EXPECT_EQ(decide_yield(in, p).action, r.action) << r.what;
    }
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    while (n-- > 0) {
        r += s;
    }
    return r;
}

// A recorded sequence of a disk's counters, one look every 1/16 s (times
// that add up exactly): 'b' is a look that finds others' I/O since the one
// before (8 sectors read, one request in flight), '.' one that finds none of
// theirs. The scan stands in a scan of 100 s at its plan's rate.
struct counter_sequence {
    const char* what;
    std::string disk;
    double elapsed;  // seconds into the scan at the first look
    double lead;     // seconds of its plan the scan stands ahead of it (behind: negative)
    bool moving;     // it keeps that lead as time goes on, or stands still
    std::string decisions;
    double watched = INFINITY;  // seconds the scan has watched the disk at the first look
};

// What a yielding scan decides at each look along the sequence, one
// character per look: 'w' waits for others, 'a' waits for its plan, 's' stops
// yielding; or it reads with '1', '2' or '4' times the smallest window on its
// way at once, or 'F': the largest. Where a look lets the scan read, it reads
// the window allowed before the next look, and the counters show that too,
// as the scan's own.
std::string decisions_along(const counter_sequence& c, const yield_policy& p)
{
    disk_counters last = counters(stat_text(100, 8000, 5, 0));
    double lastForeign = -INFINITY;
    own_io own;
    std::string got;
    for (size_t i = 0; i < c.disk.size(); i++) {
        double t = (double)i / 16;
        yield_input in;
        in.before = last;
        in.after = last;
        in.after.readSectors += own.sectors;
        in.after.inFlight = 0;
        if (c.disk[i] == 'b') {
            in.after.reads++;
            in.after.readSectors += 8;
            in.after.inFlight = 1;
        }
        in.own = own;
        in.now = t;
        in.lastForeign = lastForeign;
        in.watchingSince = -c.watched;
        double done = p.plannedRate * (c.elapsed + c.lead + (c.moving ? t : 0));
        in.at = {(uint64_t)done, (uint64_t)(100 * p.plannedRate - done), c.elapsed + t, true, 100 - c.elapsed - t};
        yield_decision d = decide_yield(in, p);
        switch (d.action) {
        case yield_action::wait_busy: got += 'w'; break;
        case yield_action::wait_ahead: got += 'a'; break;
        case yield_action::stop_yielding: got += 's'; break;
        case yield_action::go:
            got += d.window >= p.largestWindow ? 'F' : (char)('0' + d.window / p.smallestWindow);
            break;
        }
        lastForeign = d.lastForeign;
        last = in.after;
        own = d.action == yield_action::go ? own_io{d.window / 512, 1, false} : own_io{};
    }
    return got;
}

TEST(Yield, DecidesAlongRecordedCounterSequences)
{
    const double P = 10 * MB;  // the plan: bytes per second
    // A whole step of 512 KiB, which is also the most a paced scan is ahead
    // of its plan line: it reads each step once due.
    const yield_policy p{.quietSeconds = 0.125,
                         .ceilingRate = 4 * P,
                         .slackSectors = 256,
                         .plannedRate = P,
                         .planLead = 524288,
                         .smallestWindow = 65536,
                         .largestWindow = 524288,
                         .growSeconds = 0.5};
    const std::string steady = repeat("b", 8) + repeat(".", 40);  // half a second of others' I/O, then quiet
    const std::string bursty = repeat("bb......", 6);             // 125 ms of theirs every 500 ms
    const std::string endless = repeat("b", 48);
    const counter_sequence rows[] = {
        {"just begun, nobody about: starts as gently as after others, and grows", repeat(".", 40), 10, -5, true,
         repeat("1", 8) + repeat("2", 8) + repeat("4", 8) + repeat("F", 16), 0},
        {"never anyone else: the whole step, as fast as the ceiling lets it", repeat(".", 8), 10, -5, true,
         repeat("F", 8)},
        {"never anyone else, ahead of its plan: still the whole step", repeat(".", 8), 10, 1, true, repeat("F", 8)},
        {"steady, then quiet, behind its plan: small first, doubling every half second", steady, 10, -5, true,
         repeat("w", 9) + repeat("1", 8) + repeat("2", 8) + repeat("4", 8) + repeat("F", 15)},
        {"steady, then quiet, ahead of its plan: back to the plan until the window is whole", steady, 10, 1, true,
         repeat("w", 9) + repeat("a", 24) + repeat("F", 15)},
        {"bursty, behind its plan: reads between the bursts, never more than the smallest window", bursty, 10, -5,
         true, repeat("www11111", 6)},
        {"bursty, ahead of its plan: does not run further ahead", bursty, 10, 1, true, repeat("wwwaaaaa", 6)},
        {"bursty, less than a step ahead, as a paced scan may be: reads", bursty, 10, 0.03, true,
         repeat("www11111", 6)},
        // Stuck at a fifth of the area with 21.5 s left: at the ceiling the rest takes 20 s.
        {"endless: waits until the rest only fits at the ceiling", endless, 78.5, -58.5, false,
         repeat("w", 24) + repeat("s", 24)},
    };
    for (const counter_sequence& c : rows) {
        EXPECT_EQ(decisions_along(c, p), c.decisions) << c.what;
    }
}

// How much the scan has on its way, and how far ahead of its plan it may go,
// as the disk stays quiet; with no smallest window, the whole step at once.
TEST(Yield, TheWindowGrowsBackAndTheCeilingWithIt)
{
    const yield_policy p{.quietSeconds = 0.125,
                         .ceilingRate = 40 * MB,
                         .plannedRate = 10 * MB,
                         .smallestWindow = 65536,
                         .largestWindow = 10485760,
                         .growSeconds = 1};
    struct row {
        double quietFor;
        uint64_t window;
        double ceiling;
    } rows[] = {
        // a quiet interval, then one more second for each doubling: 64 KiB to 10 MiB in eight
        {0, 65536, 10 * MB},        {1.124, 65536, 10 * MB},     {1.125, 131072, 10 * MB},
        {3.125, 524288, 10 * MB},   {8.124, 8388608, 10 * MB},   {8.125, 10485760, 40 * MB},
        {1e300, 10485760, 40 * MB}, {INFINITY, 10485760, 40 * MB},
    };
    for (const row& r : rows) {
        EXPECT_EQ(yield_window(r.quietFor, p), r.window) << r.quietFor;
        EXPECT_EQ(yield_ceiling(r.quietFor, p), r.ceiling) << r.quietFor;
    }
    yield_policy plain = p;
    plain.smallestWindow = 0;
    EXPECT_EQ(yield_window(0, plain), 10485760u);
    EXPECT_EQ(yield_ceiling(0, plain), 40 * MB);
    yield_policy unplanned = p;
    unplanned.plannedRate = 0;
    unplanned.ceilingRate = 0;
    EXPECT_EQ(yield_ceiling(0, unplanned), 0) << "no allotted time: no ceiling, gentle or not";
}

TEST(Scheduler, OnlyAnIdleClassSchedulerHonoursIdle)
{
    struct row {
        const char* text;
        const char* chosen;
        bool honours;
    } rows[] = {
        {"none [mq-deadline] kyber bfq\n", "mq-deadline", false},
        {"[none] mq-deadline kyber\n", "none", false},
        {"mq-deadline kyber [bfq] none\n", "bfq", true},
        {"[bfq] mq-deadline\n", "bfq", true},
        {"mq-deadline kyber bfq [none]\n", "none", false},
        // a single-queue kernel before 5.0
        {"noop deadline [cfq]\n", "cfq", true},
        {"noop [deadline] cfq\n", "deadline", false},
        // a disk without a queue of its own (device-mapper, some virtual disks)
        {"none\n", "none", false},
        {"", "", false},
        // listed but not chosen
        {"none mq-deadline bfq\n", "", false},
        // a name that merely contains bfq
        {"[bfq-mq] none\n", "bfq-mq", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(chosen_scheduler(r.text), r.chosen) << r.text;
        EXPECT_EQ(scheduler_honours_idle(r.text), r.honours) << r.text;
    }
}

} // namespace
