// SPDX-License-Identifier: MIT
#include "scan/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_text.h"
#include "mem_stream.h"
#include "sys/units.h"
#include "scan/scan.h"

namespace {

// One scan's state, log and summary, read by read.
struct harness {
    scan_config cfg;  // the default limits
    scan_record rec;
    scan_state s;
    step_state st;
    mem_stream logOut;
    scan_env env;

    harness()
    {
        cfg.areaEnd = 100 * kMiB;
        s.rec = &rec;
        rec.position = 40;
        rec.returnedUpTo = 40 * kMiB;
        st.seek = 40 * (int64_t)kMiB;
        st.shouldRead = 10 * (int)kMiB;
        env.log = logOut.f;
        env.linesOwed = true;
    }
    read_verdict read(int rd, int toread, double readtime, int err = 0)
    {
        return take_read(s, st, read_result{rd, toread, readtime, err}, cfg, env);
    }
    std::string log() { return logOut.text(); }
    // What the summary file gets once the step is saved: the scan loop holds the lines till then.
    std::string summary() { return s.linesHeld; }
    // The messages logged so far, by number.
    std::string kinds()
    {
        static const char* marks[] = {"Slow read around", "EOF, remaining", "Unexpected read error", ": I/O error ",
                                      "Extremely slow read", "Too many I/O errors", "Short read error",
                                      "End of file: short read"};
        std::string out;
        for (const std::string& line : split_lines(log())) {
            for (int i = 0; i < 8; i++) {
                if (line.find(marks[i]) != std::string::npos) {
                    out += (out.empty() ? "" : ",") + std::to_string(i + 1);
                    break;
                }
            }
        }
        return out;
    }
};

constexpr int full = kReadBufferBytes;

size_t count_lines(const std::string& text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

TEST(FaultRules, WhatOneReadDoes)
{
    struct row {
        const char* what;
        int failuresBefore;  // failed reads in a row before this one
        bool atEnd;          // the read's bytes reach the end of the range
        read_result r;
        const char* messages;
        int slow, unreadable, aborted, failuresAfter;
        bool eof;
        read_verdict verdict;
    } rows[] = {
        {"full read in 1.5 s", 3, false, {full, full, 1.5, 0}, "1", 1, 0, 0, 0, false, read_verdict::go_on},
        // One read adds at most one to each count; one that returned its data is no unreadable area.
        {"full read in 250 s", 3, false, {full, full, 250, 0}, "1,5", 1, 0, 1, 0, true, read_verdict::end_step},
        {"returns 0 in 2 s", 3, true, {0, full, 2, 0}, "1,2", 1, 0, 0, 3, true, read_verdict::end_step},
        // The disk ends before the area does: the rest is unreadable, and the scan cannot go on.
        {"returns 0 before the area's end", 0, false, {0, full, 0.01, 0}, "2", 0, 1, 1, 0, true,
         read_verdict::end_step},
        {"EIO, third in a row", 2, false, {-1, full, 0.01, EIO}, "4", 0, 1, 0, 3, false, read_verdict::end_step},
        // Given up once, for the time it took; the run of errors needs no second give-up.
        {"EIO in 250 s, eleventh in a row", 10, false, {-1, full, 250, EIO}, "1,4,5", 1, 1, 1, 11, true,
         read_verdict::end_step},
        {"another error in 250 s", 0, false, {-1, full, 250, ENXIO}, "1,3", 1, 1, 1, 1, true, read_verdict::end_step},
        {"short read, not at size, 250 s", 4, false, {1000, full, 250, 0}, "1,7,5", 1, 1, 1, 0, true,
         read_verdict::end_step},
        {"short read ending at size", 4, true, {1000, full, 0.01, 0}, "8", 0, 0, 0, 0, true, read_verdict::go_on},
        {"exactly the slow limit", 0, false, {full, full, 1.0, 0}, "", 0, 0, 0, 0, false, read_verdict::go_on},
        {"exactly the extreme limit", 0, false, {full, full, 200.0, 0}, "1", 1, 0, 0, 0, false, read_verdict::go_on},
        {"ten failures in a row", 9, false, {-1, full, 0.01, EIO}, "4", 0, 1, 0, 10, false, read_verdict::end_step},
        {"other error ignores the limit", 30, false, {-1, full, 0.01, EINVAL}, "3", 0, 1, 1, 31, true,
         read_verdict::end_step},
    };
    for (const row& r : rows) {
        harness h;
        h.rec.consecutiveErrors = r.failuresBefore;
        if (r.atEnd) {
            h.cfg.areaEnd = h.rec.returnedUpTo + (uint64_t)r.r.rd;
        }
        read_verdict v = h.read(r.r.rd, r.r.toread, r.r.readtime, r.r.err);
        EXPECT_EQ(h.kinds(), r.messages) << r.what << "\n" << h.log();
        EXPECT_EQ(h.rec.result.countSlow, r.slow) << r.what;
        EXPECT_EQ(h.rec.result.countUnreadable, r.unreadable) << r.what;
        EXPECT_EQ(h.rec.result.countGiveUps, r.aborted) << r.what;
        EXPECT_EQ(h.rec.consecutiveErrors, r.failuresAfter) << r.what;
        EXPECT_EQ(h.s.lastStep, r.eof) << r.what;
        EXPECT_EQ(v, r.verdict) << r.what;
        // An extremely slow read's bytes are read but do not count for the step's rate.
        if (r.r.rd > 0) {
            EXPECT_EQ(h.st.didRead, r.r.rd) << r.what;
            EXPECT_EQ(h.rec.result.bytesRead, (uint64_t)r.r.rd) << r.what;
            EXPECT_EQ(h.st.ratedBytes, v == read_verdict::go_on ? r.r.rd : 0) << r.what;
        }
    }
}

TEST(FaultRules, MessagesAndWhereTheyGo)
{
    harness h;
    h.read(full, full, 0.5);
    h.read(full, full, 1.25);                // 1: offset counts this step's bytes before the read
    h.read(1000, full, 0.1);                 // 7: a short read away from the end
    h.read(-1, full, 0.1, EIO);              // 4
    EXPECT_EQ(h.log(),
              "At 40 MiBytes: Slow read around offset 262144, read time: 1.250 sec\n"
              "At 40 MiBytes: Short read error at offset 525288, remaining 62389272...\n"
              "At 40 MiBytes: Unreadable area at offset 525288: I/O error 1, errno: 5 (Input/output error)\n");
    // Only recorded messages reach the summary file and the error log.
    std::string recorded = "At 40 MiBytes: Short read error at offset 525288, remaining 62389272...\n"
                           "At 40 MiBytes: Unreadable area at offset 525288: I/O error 1, errno: 5 (Input/output error)\n";
    EXPECT_EQ(h.summary(), recorded);
    EXPECT_EQ(h.rec.result.faultLines, recorded);

    harness g;
    g.read(-1, full, 0.1, ENXIO);
    EXPECT_EQ(g.log(), "At 40 MiBytes: Unreadable area at offset 0: Unexpected read error, errno: 6 (No such device or "
                       "address), giving up.\n");
    EXPECT_EQ(g.summary(), g.log());

    harness e;
    e.read(full, full, 0.1);
    e.read(0, full, 0.1);
    const std::string ended = "At 40 MiBytes: Unreadable area at offset 262144: The disk ends 62652416 bytes before "
                              "the area, giving up.\n";
    EXPECT_EQ(e.log(), "At 40 MiBytes: EOF, remaining: 62652416.\n" + ended);
    EXPECT_EQ(e.summary(), ended);
    EXPECT_EQ(e.rec.result.faultLines, ended);

    harness f;
    f.cfg.areaEnd = f.rec.returnedUpTo + 4096;
    f.read(4096, full, 0.1);
    f.read(0, full - 4096, 0.1);
    EXPECT_EQ(f.log(), "At 40 MiBytes: End of file: short read error at offset 4096.\n"
                       "At 40 MiBytes: EOF, remaining: 0.\n");
    EXPECT_EQ(f.summary(), "");

    harness x;
    x.read(full, full, 300);
    EXPECT_EQ(x.log(), "At 40 MiBytes: Slow read around offset 0, read time: 300.000 sec\n"
                       "At 40 MiBytes: Extremely slow read at offset 262144: 300.000 sec, giving up.\n");
    harness y;
    y.read(full, full, 0.1);
    y.read(-1, full, 300, EIO);  // a failed read's offset is where it began
    EXPECT_NE(y.log().find("Extremely slow read at offset 262144: 300.000 sec, giving up.\n"), std::string::npos);
}

TEST(FaultRules, RunsOfFailures)
{
    {
        harness h;  // the eleventh failure in a row gives up, with 11 in both messages
        for (int i = 0; i < 11; i++) {
            h.read(-1, full, 0.01, EIO);
        }
        EXPECT_EQ(h.rec.consecutiveErrors, 11);
        EXPECT_EQ(h.rec.result.countUnreadable, 11);
        EXPECT_EQ(h.rec.result.countGiveUps, 1);
        EXPECT_TRUE(h.s.lastStep);
        std::string log = h.log();
        EXPECT_NE(log.find("I/O error 11, errno: 5"), std::string::npos);
        EXPECT_NE(log.find("Too many I/O errors: 11, giving up.\n"), std::string::npos);
    }
    {
        harness h;  // data in between, even a short read, ends the run
        h.read(-1, full, 0.01, EIO);
        h.read(-1, full, 0.01, EIO);
        h.read(100, full, 0.01);
        h.read(-1, full, 0.01, EIO);
        EXPECT_EQ(h.rec.consecutiveErrors, 1);
        EXPECT_NE(h.log().find("I/O error 1, errno: 5 (Input/output error)\n"), std::string::npos);
    }
    {
        harness h;  // an end of file does not end a run
        h.rec.consecutiveErrors = 4;
        h.read(0, full, 0.01);
        EXPECT_EQ(h.rec.consecutiveErrors, 4);
    }
    {
        harness h;
        h.cfg.limits.tooManyIOerrors = 0;
        h.read(-1, full, 0.01, EIO);
        EXPECT_EQ(h.kinds(), "4,6");
        EXPECT_NE(h.log().find("I/O error 1,"), std::string::npos);
        EXPECT_NE(h.log().find("Too many I/O errors: 1, giving up."), std::string::npos);
        EXPECT_TRUE(h.s.lastStep);
    }
}

TEST(FaultRules, LimitsAtTheirEdges)
{
    {
        harness h;
        h.cfg.limits.slowReadTime = 0;  // every read measured above 0 is slow; one measured at 0 is not
        h.read(full, full, 0.0);
        h.read(full, full, 0.000001);
        EXPECT_EQ(h.rec.result.countSlow, 1);
    }
    {
        harness h;
        h.cfg.limits.slowReadTime = 10;  // the give-up limit below the slow one: no message 1, one slow count
        h.cfg.limits.extremelySlowReadTime = 5;
        h.read(full, full, 7);
        EXPECT_EQ(h.kinds(), "5");
        EXPECT_EQ(h.rec.result.countSlow, 1);
    }
    {
        harness h;  // "remaining" is signed: negative once the scan ran past the end of its range
        h.cfg.areaEnd = h.rec.returnedUpTo - 10;
        h.read(1000, full, 0.01);
        EXPECT_NE(h.log().find("remaining -1010...\n"), std::string::npos) << h.log();
        EXPECT_EQ(h.rec.result.countUnreadable, 1);
    }
}

// The end of the device decides what a short read is, not the byte counter,
// which lags behind after a stepped-over area and may end past the device.
TEST(FaultRules, ShortReadAtTheDevicesEnd)
{
    struct row {
        const char* what;
        uint64_t deviceSize;  // UINT64_MAX: not known
        uint64_t areaEnd;
        int rd;
        const char* messages;
        int unreadable;
    } rows[] = {
        {"ends where the device ends, counter lagging", 40 * kMiB + 1000, 40 * kMiB + 9000, 1000, "8", 0},
        {"ends where the device ends, area past it", 40 * kMiB + 1000, 60 * kMiB, 1000, "8", 0},
        {"stops short of the device's end", 50 * kMiB, 50 * kMiB, 1000, "7", 1},
        {"size unknown: the area's end decides", UINT64_MAX, 40 * kMiB + 1000, 1000, "8", 0},
        {"size unknown, short of the area's end", UINT64_MAX, 50 * kMiB, 1000, "7", 1},
    };
    for (const row& r : rows) {
        harness h;
        h.s.deviceSize = r.deviceSize;
        h.cfg.areaEnd = r.areaEnd;
        h.st.seek = 40 * (int64_t)kMiB;
        h.read(r.rd, full, 0.01);
        EXPECT_EQ(h.kinds(), r.messages) << r.what << "\n" << h.log();
        EXPECT_EQ(h.rec.result.countUnreadable, r.unreadable) << r.what;
    }
}

// A failing disk may record a fault in every step without giving up: the
// lines kept for the e-mail stop at a bound, the log and summary get all.
TEST(FaultRules, KeptFaultLinesAreBounded)
{
    harness h;
    h.cfg.limits.tooManyIOerrors = 1 << 30;
    for (int i = 0; i < kMaxFaultLines + 5; i++) {
        h.read(-1, full, 0.01, EIO);
    }
    EXPECT_EQ(h.rec.result.faultLinesKept, kMaxFaultLines);
    EXPECT_EQ(h.rec.result.faultLinesMore, 5);
    EXPECT_EQ(count_lines(h.rec.result.faultLines), (size_t)kMaxFaultLines);
    EXPECT_EQ(count_lines(h.summary()), (size_t)kMaxFaultLines + 5);
    EXPECT_EQ(h.rec.result.countUnreadable, kMaxFaultLines + 5);
}

} // namespace
