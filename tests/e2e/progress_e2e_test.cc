// SPDX-License-Identifier: MIT
// The progress line as the built program prints it: on a terminal without
// asking, in a log file only when asked for, one line each there.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>

#include "e2e.h"
#include "sys/units.h"

namespace {

const char* kProgressLine =
    "At [0-9]+ MiBytes: [0-9]+ reads, [0-9]+ bytes, max read times: [0-9.]+ and [0-9.]+ sec, data rate: [0-9a-z]+ "
    "MiBytes/sec";

// Lines ended by END: a carriage return on a terminal, a line feed elsewhere.
int progress_lines(const std::string& text, const char* end = "\r")
{
    std::regex line(std::string(kProgressLine) + end);
    return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
}

TEST(Progress, OnATerminalWithoutAsking)
{
    temp_dir dir;
    make_sparse(dir / "disk.img", 30 * kMiB);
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
    // In a file each progress line is a line of its own.
    EXPECT_GE(progress_lines(log, "\n"), 2) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string(kProgressLine) + "\nAt 30 MiBytes: EOF"))) << log;
}

} // namespace
