#include "scan/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "e2e.h"
#include "mem_stream.h"
#include "sys/units.h"

namespace {

constexpr double kStep = 10.0 * 1048576;

// One step told to the line, shown or not.
void step(progress_line& acc, time_t now, progress_sample p, bool shown, FILE* out)
{
    acc.shown = shown;
    progress_step(acc, now, p, out);
}

TEST(Progress, OneLinePerSecondSummingTheSteps)
{
    progress_line acc;
    mem_stream out;
    // The first step with data reports at once: nothing has been reported yet.
    step(acc, 100, {kStep, 0.01, 0.1, 0, 0.01}, true, out.f);
    EXPECT_EQ(out.take(), "At 0 MiBytes: 1 reads, 10485760 bytes, max read times: 0.010 and 0.010 sec, data rate: 100 "
                          "MiBytes/sec\r");
    // Steps faster than one a second are summed into the next second's line.
    for (int i = 1; i < 10; i++) {
        step(acc, 100, {kStep, 0.002 * i, 0.05, 10u * (unsigned)i, 0.5}, true, out.f);
    }
    EXPECT_EQ(out.take(), "");
    step(acc, 101, {kStep, 0.003, 0.05, 100, 0.5}, true, out.f);
    EXPECT_EQ(out.take(), "At 100 MiBytes: 10 reads, 104857600 bytes, max read times: 0.018 and 0.500 sec, data rate: "
                          "200 MiBytes/sec\r");
    EXPECT_EQ(acc.next_report, 102);

    // A step without data adds nothing and reports nothing on its own ...
    step(acc, 105, {0, 3.0, 3.0, 110, 3.0}, true, out.f);
    EXPECT_EQ(out.take(), "");
    // ... but ends a line when earlier steps wait and one is due, with its own position.
    step(acc, 105, {kStep, 0.01, 0.1, 120, 3.0}, true, out.f);
    EXPECT_EQ(acc.next_report, 106);
    out.take();
    step(acc, 105, {kStep, 0.01, 0.1, 130, 3.0}, true, out.f);
    step(acc, 106, {0, 0.5, 0.5, 140, 3.0}, true, out.f);
    EXPECT_EQ(out.take(), "At 140 MiBytes: 1 reads, 10485760 bytes, max read times: 0.010 and 3.000 sec, data rate: 100 "
                          "MiBytes/sec\r");
}

TEST(Progress, QuietStillEmptiesAndCarriesOver)
{
    progress_line acc;
    mem_stream out;
    step(acc, 50, {kStep, 0.01, 0.1, 0, 0.01}, false, out.f);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(acc.xreads, 0);  // emptied although nothing was printed
    EXPECT_EQ(acc.xbytes, 0);
    EXPECT_EQ(acc.next_report, 51);

    // The end of one disk's scan waits in the accumulators for the next disk's first line,
    // which carries the new scan's position and longest read.
    step(acc, 50, {kStep, 0.7, 0.1, 10, 0.7}, true, out.f);
    step(acc, 51, {kStep, 0.01, 0.1, 0, 0.01}, true, out.f);
    EXPECT_EQ(out.take(), "At 0 MiBytes: 2 reads, 20971520 bytes, max read times: 0.700 and 0.010 sec, data rate: 100 "
                          "MiBytes/sec\r");

    // Bytes in no time: an infinite rate.
    step(acc, 60, {kStep, 0.0, 0.0, 0, 0.0}, true, out.f);
    EXPECT_EQ(out.take(), "At 0 MiBytes: 1 reads, 10485760 bytes, max read times: 0.000 and 0.000 sec, data rate: inf "
                          "MiBytes/sec\r");
}

const char* kProgressLine =
    "At [0-9]+ MiBytes: [0-9]+ reads, [0-9]+ bytes, max read times: [0-9.]+ and [0-9.]+ sec, data rate: [0-9a-z]+ "
    "MiBytes/sec\r";

int progress_lines(const std::string& text)
{
    std::regex line(kProgressLine);
    return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
}

TEST(Progress, OnATerminalWithoutAsking)
{
    temp_dir dir;
    make_sparse(dir / "disk.img", 30 * mib);
    run_options tty;
    tty.ttyStdout = true;
    // Paced to about two seconds, so the steps fall into different seconds.
    run_result r = run_vorsk({"--scrub-time", "2", dir / "disk.img"}, tty);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GE(progress_lines(r.out), 2) << r.out;

    // With the log in a file, only when asked for.
    r = run_vorsk({"--scrub-time", "2", "-o", dir / "quiet.log", dir / "disk.img"}, tty);
    EXPECT_EQ(progress_lines(read_file(dir / "quiet.log")), 0);
    r = run_vorsk({"--progress", "--scrub-time", "2", "-o", dir / "loud.log", dir / "disk.img"});
    std::string log = read_file(dir / "loud.log");
    EXPECT_GE(progress_lines(log), 2) << log;
    // The next ordinary line follows the carriage return on the same text line.
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string(kProgressLine) + "At 30 MiBytes: EOF"))) << log;
}

} // namespace
