// SPDX-License-Identifier: MIT
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "mem_stream.h"
#include "skip.h"

namespace {

std::string logged(const char* path)
{
    int fd = open_disk(path);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    return open_failure_line(path, -fd);
}

TEST(Primitives, SleepWaitsAtMillisecondGrain)
{
    struct row {
        double t;
        long sec;
        long usec;
    } rows[] = {
        {2.5, 2, 500000},
        {0.0019, 0, 1000},          // fractions of a millisecond are dropped
        {0.0009, 0, 0},             // below 1 ms: no wait
        {0.0, 0, 0},
        {-1.5, -1, -500000},        // negative: select refuses it and returns at once
        {1e7, 2147483, 647000},     // clamped to the largest 32-bit millisecond count
        {NAN, 0, 0},
    };
    for (const row& r : rows) {
        timeval tv = dsleep_timeval(r.t);
        EXPECT_EQ(tv.tv_sec, r.sec) << r.t;
        EXPECT_EQ(tv.tv_usec, r.usec) << r.t;
    }

    int64_t t0 = mono_usec();
    dsleep(0.05);
    dsleep(-1.5);
    dsleep(0.0009);
    double waited = (double)(mono_usec() - t0) * 1e-6;
    EXPECT_GE(waited, 0.045);
    EXPECT_LT(waited, 1.0);
}

TEST(Primitives, SizeKeepsThePosition)
{
    temp_dir dir;
    write_file(dir / "f", std::string(5000, 'x'));
    write_file(dir / "empty", "");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
    EXPECT_EQ(fsize(fd), 5000);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1234);
    close(fd);

    fd = open((dir / "empty").c_str(), O_RDONLY);
    EXPECT_EQ(fsize(fd), 0);
    close(fd);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(fsize(p[0]), -ESPIPE);  // a pipe has no size: the failed seek shows through
    close(p[0]);
    close(p[1]);
}

TEST(Primitives, OpenDiskLogsOneLine)
{
    temp_dir dir;
    std::string missing = dir / "missing";
    EXPECT_EQ(logged(missing.c_str()), "Cannot open file '" + missing + "', errno: 2 (" + strerror(2) + ")\n");

    std::string secret = dir / "secret";
    write_file(secret, "x");
    chmod(secret.c_str(), 0);
    chmod(dir.path.c_str(), 0755);
    // Root reads anything; look at it as nobody to see the permission check.
    bool switched = geteuid() == 0 && seteuid(65534) == 0;
    std::string line = logged(secret.c_str());
    if (switched) {
        ASSERT_EQ(seteuid(0), 0);
    }
    if (geteuid() != 0 || switched) {
        EXPECT_EQ(line, "Cannot open file '" + secret + "', errno: 13 (" + strerror(13) + ")\n");
    }
    write_file(dir / "ok", "x");
    EXPECT_EQ(logged((dir / "ok").c_str()), "");
}

TEST(Primitives, CtimeTextWithoutNewline)
{
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 1300086400;
    char buf[1024];
    xctime(&t, buf, sizeof buf);
    EXPECT_STREQ(buf, "Mon Mar 14 07:06:40 2011");
    char exact[26];
    xctime(&t, exact, sizeof exact);  // 24 characters, newline and terminator
    EXPECT_STREQ(exact, "Mon Mar 14 07:06:40 2011");
}

// A formatted text is never cut, whatever its length: those of up to 255
// bytes are made in one pass, the longer ones in a second (the text is the
// name and 3 bytes more).
TEST(Primitives, FormattedTextIsWhole)
{
    for (size_t n : {0, 1, 251, 252, 253, 254, 1000, 70000}) {
        std::string name(n, 'n');
        EXPECT_EQ(format_text("<%s>%d", name.c_str(), 7), "<" + name + ">7") << n;
    }
}

TEST(Primitives, LinesOfAText)
{
    const struct {
        const char* text;
        std::vector<std::string_view> lines;
    } rows[] = {
        {"", {}},
        {"\n", {""}},                     // a line feed at the end starts no line
        {"one\ntwo\n", {"one", "two"}},
        {"one\ntwo", {"one", "two"}},     // the last line without its line feed
        {"one\n\n\ntwo\n", {"one", "", "", "two"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(lines_of(r.text), r.lines) << r.text;
    }
}

TEST(PrimitivesDeathTest, CtimeBufferTooSmall)
{
    time_t t = 1300086400;
    char small[25];
    EXPECT_DEATH(xctime(&t, small, sizeof small), "");
}

TEST(Primitives, IdleIoPriority)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("setting the I/O class is checked as root");
    }
    int err = ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    ASSERT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0), 0x6000);
    EXPECT_EQ(ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
    EXPECT_EQ(ioprio_set(99, 0, 0), EINVAL);
}

} // namespace
