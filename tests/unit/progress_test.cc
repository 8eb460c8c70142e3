// SPDX-License-Identifier: MIT
#include "scan/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "mem_stream.h"
#include "sys/units.h"

namespace {

constexpr double kStep = 10.0 * kMiB;

// One step told to the line, and what it must print then.
struct step_row {
    time_t now;
    progress_sample p;  // {bytes, maxReadTime, seconds, position, longestReadTime}
    bool shown;
    const char* prints;        // nullptr: not looked at
    time_t nextReport = 0;     // 0: not looked at
};

// Tells the line the steps in order, checking each.
void play(progress_line& acc, std::initializer_list<step_row> steps)
{
    mem_stream out;
    size_t i = 0;
    for (const step_row& r : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        acc.shown = r.shown;
        progress_step(acc, r.now, r.p, out.f);
        std::string printed = out.take();
        if (r.prints != nullptr) {
            EXPECT_EQ(printed, r.prints);
        }
        if (r.nextReport != 0) {
            EXPECT_EQ(acc.next_report, r.nextReport);
        }
    }
}

TEST(Progress, OneLinePerSecondSummingTheSteps)
{
    progress_line acc;
    play(acc, {
        // The first step with data reports at once: nothing has been reported yet.
        {100, {kStep, 0.01, 0.1, 0, 0.01}, true,
         "At 0 MiBytes: 1 reads, 10485760 bytes, max read times: 0.010 and 0.010 sec, data rate: 100 MiBytes/sec\r"},
        // Steps faster than one a second are summed into the next second's line ...
        {100, {kStep, 0.002, 0.05, 10, 0.5}, true, ""},
        {100, {kStep, 0.004, 0.05, 20, 0.5}, true, ""},
        {100, {kStep, 0.006, 0.05, 30, 0.5}, true, ""},
        {100, {kStep, 0.008, 0.05, 40, 0.5}, true, ""},
        {100, {kStep, 0.010, 0.05, 50, 0.5}, true, ""},
        {100, {kStep, 0.012, 0.05, 60, 0.5}, true, ""},
        {100, {kStep, 0.014, 0.05, 70, 0.5}, true, ""},
        {100, {kStep, 0.016, 0.05, 80, 0.5}, true, ""},
        {100, {kStep, 0.018, 0.05, 90, 0.5}, true, ""},
        // ... which has the position of its first step and the longest read of them all.
        {101, {kStep, 0.003, 0.05, 100, 0.5}, true,
         "At 100 MiBytes: 10 reads, 104857600 bytes, max read times: 0.018 and 0.500 sec, data rate: 200 MiBytes/sec\r",
         102},
        // A step without data adds nothing and reports nothing on its own ...
        {105, {0, 3.0, 3.0, 110, 3.0}, true, ""},
        // After the pause the next step with data is reported at once.
        {105, {kStep, 0.01, 0.1, 120, 3.0}, true, nullptr, 106},
        {105, {kStep, 0.01, 0.1, 130, 3.0}, true, ""},
        // A step without data ends a line when earlier steps wait and one is due, with its own position.
        {106, {0, 0.5, 0.5, 140, 3.0}, true,
         "At 140 MiBytes: 1 reads, 10485760 bytes, max read times: 0.010 and 3.000 sec, data rate: 100 MiBytes/sec\r"},
    });
}

TEST(Progress, QuietStillEmptiesAndCarriesOver)
{
    progress_line acc;
    // Not shown: nothing printed ...
    play(acc, {{50, {kStep, 0.01, 0.1, 0, 0.01}, false, "", 51}});
    EXPECT_EQ(acc.xreads, 0);  // ... but emptied all the same
    EXPECT_EQ(acc.xbytes, 0);
    play(acc, {
        // The end of one disk's scan waits in the accumulators for the next
        // disk's first line, which carries the new scan's position and longest read.
        {50, {kStep, 0.7, 0.1, 10, 0.7}, true, ""},
        {51, {kStep, 0.01, 0.1, 0, 0.01}, true,
         "At 0 MiBytes: 2 reads, 20971520 bytes, max read times: 0.700 and 0.010 sec, data rate: 100 MiBytes/sec\r"},
        // Bytes in no time: an infinite rate.
        {60, {kStep, 0.0, 0.0, 0, 0.0}, true,
         "At 0 MiBytes: 1 reads, 10485760 bytes, max read times: 0.000 and 0.000 sec, data rate: inf MiBytes/sec\r"},
    });
}

} // namespace
