// SPDX-License-Identifier: MIT
// The e-mail report: when it goes out, its exact texts, and handing text to a
// real program through a pipe.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "e2e.h"
#include "report/email.h"
#include "sys/spawn.h"
#include "report/summary.h"
#include "scripted_disk.h"
#include "sys/units.h"
#include "worked_scan.h"

namespace {

// The worked example as its report sees it: rates finished, stamps in UTC.
scan_result finished_example()
{
    use_utc();
    scan_result s = worked_example();
    finish_rates(s);
    return s;
}

scan_result counts(int slow, int unreadable, int aborted)
{
    scan_result r;
    r.countSlow = slow;
    r.countUnreadable = unreadable;
    r.countGiveUps = aborted;
    return r;
}

} // namespace

TEST(EmailDecision, Table)
{
    struct row {
        int slow, unreadable, aborted;
        bool always, unhappy, error;
        const char* address;
        bool sent;
    };
    const row rows[] = {
        // slow unr abo  always unhappy error  address  sent
        {0, 0, 0, false, true, true, "root", false},   // clean scan, defaults: nothing to say
        {0, 0, 0, true, true, true, "root", true},     // clean scan, --email-always
        {0, 0, 0, true, false, false, "root", true},   // --email-always wins over both --no-email-*
        {0, 0, 0, false, false, false, "root", false}, // clean scan with both switches off
        {2, 0, 0, false, true, true, "root", true},    // slow reads only, defaults
        {2, 0, 0, false, false, true, "root", false},  // slow reads only, --no-email-unhappy
        {2, 0, 0, false, true, false, "root", true},   // slow reads only, --no-email-error
        {2, 0, 0, true, false, true, "root", true},    // slow reads only, --no-email-unhappy but --email-always
        {0, 1, 0, false, true, true, "root", true},    // unreadable area, defaults
        {0, 1, 0, false, false, true, "root", true},   // unreadable area, --no-email-unhappy
        {0, 1, 0, false, true, false, "root", false},  // unreadable area, --no-email-error
        {4, 1, 0, false, true, false, "root", true},   // unreadable and slow, --no-email-error: sent for the slow reads
        {0, 0, 1, false, true, true, "root", true},    // give-up, defaults
        {0, 0, 1, false, false, true, "root", true},   // give-up, --no-email-unhappy
        {0, 0, 1, false, true, false, "root", false},  // give-up, --no-email-error
        {1, 0, 1, false, true, false, "root", true},   // give-up and slow, --no-email-error: sent for the slow read
        {5, 5, 1, false, false, false, "root", false}, // everything wrong, both switches off
        {5, 5, 1, true, true, true, "", false},        // no recipient: never, whatever happened
        {0, 0, 0, true, true, true, "", false},        // no recipient, even with --email-always
    };
    for (const row& r : rows) {
        email_settings e;
        e.address = r.address;
        e.always = r.always;
        e.unhappy = r.unhappy;
        e.error = r.error;
        EXPECT_EQ(email_due(counts(r.slow, r.unreadable, r.aborted), e), r.sent)
            << "slow " << r.slow << " unreadable " << r.unreadable << " aborted " << r.aborted << " always "
            << r.always << " unhappy " << r.unhappy << " error " << r.error << " address '" << r.address << "'";
    }
}

TEST(EmailText, WorkedExample)
{
    scan_result s = finished_example();
    EXPECT_EQ(email_subject(scan_of("/dev/sdb"), s, "storage1"), "vorsk storage1:/dev/sdb - 0 unreadable, 3 slow");
    EXPECT_EQ(email_body(scan_of("/dev/sdb"), s, "storage1"),
              "Date: Mon Mar 14 07:06:40 2011\n"
              "Host: storage1\n"
              "Disk: /dev/sdb\n"
              "Size: 1863.0 GiBytes\n"
              "Scan: 1863.0 GiBytes in 86400 sec (24.0 hrs) at 22 MiBytes/sec\n"
              "\n"
              "Aborted:    0\n"
              "Unreadable: 0\n"
              "Slow:       3\n"
              "Slowest read time: 2.346 sec\n"
              "\n"
              "Data rates: min: 12, max: 124, average: 96 MiBytes/sec\n"
              "\n"
              "--\n"
              "vorsk\n");
}

TEST(EmailText, GiveUpWithErrorLog)
{
    scan_result s = finished_example();
    s.countUnreadable = 2;
    s.countGiveUps = 1;
    // Byte for byte, blanks and markup included.
    s.faultLines = "At 100 MiBytes: first  <error> & more\nAt 200 MiBytes: second\n";
    // Half the disk read: the size line shows the end of the range, the scan line what was read.
    s.bytesRead = 1000199467008ULL;
    s.timeEnd = s.timeBegin + 5400;
    finish_rates(s);
    EXPECT_EQ(email_subject(scan_of("/dev/sdb"), s, "storage1"), "vorsk storage1:/dev/sdb - 2 unreadable, 3 slow, aborted");
    EXPECT_EQ(email_body(scan_of("/dev/sdb"), s, "storage1"),
              "Date: Sun Mar 13 08:36:40 2011\n"
              "Host: storage1\n"
              "Disk: /dev/sdb\n"
              "Size: 1863.0 GiBytes\n"
              "Scan: 931.5 GiBytes in 5400 sec (1.5 hrs) at 177 MiBytes/sec\n"
              "\n"
              "Aborted:    1\n"
              "Unreadable: 2\n"
              "Slow:       3\n"
              "Slowest read time: 2.346 sec\n"
              "\n"
              "Data rates: min: 12, max: 124, average: 96 MiBytes/sec\n"
              "\n"
              "Error log:\n"
              "At 100 MiBytes: first  <error> & more\n"
              "At 200 MiBytes: second\n"
              "\n"
              "--\n"
              "vorsk\n");
    // The give-up alone marks the subject; unreadable areas without it do not.
    s.countGiveUps = 0;
    EXPECT_EQ(email_subject(scan_of("d"), s, "h"), "vorsk h:d - 2 unreadable, 3 slow");
    s.countGiveUps = 7;
    EXPECT_EQ(email_subject(scan_of("d"), s, "h"), "vorsk h:d - 2 unreadable, 3 slow, aborted");
}

TEST(EmailText, ScanThatReadNothing)
{
    use_utc();
    scan_result s;
    s.timeBegin = s.timeEnd = 1300000000;
    s.minRate = std::numeric_limits<double>::infinity();
    s.maxRate = -std::numeric_limits<double>::infinity();
    s.countGiveUps = 1;
    finish_rates(s);
    const std::string nan = nan_text();  // "nan" or "-nan", as this processor divides
    std::string body = email_body(scan_of("d"), s, "h");
    EXPECT_NE(body.find(std::string("Scan: 0.0 GiBytes in 0 sec (0.0 hrs) at ") + nan + " MiBytes/sec\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(std::string("Data rates: min: inf, max: -inf, average: ") + nan + " MiBytes/sec\n"),
              std::string::npos)
        << body;
}

TEST(EmailText, NamesGoInUnchanged)
{
    scan_result s = finished_example();
    const char* host = "my host \"a\"";
    const char* disk = "/tmp/it's a \"disk\" & <more>";
    EXPECT_EQ(email_subject(scan_of(disk), s, host), std::string("vorsk ") + host + ":" + disk + " - 0 unreadable, 3 slow");
    std::string body = email_body(scan_of(disk), s, host);
    EXPECT_NE(body.find(std::string("\nHost: ") + host + "\nDisk: " + disk + "\n"), std::string::npos);
}

namespace {

bool sigpipe_default_and_unblocked()
{
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sa.sa_handler == SIG_DFL && !sigismember(&mask, SIGPIPE);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// Real programs on the other end of the pipe. SIGPIPE keeps its default action
// here, so a write into a closed pipe would end this test process.
TEST(PipeToProgram, Outcomes)
{
    ASSERT_TRUE(sigpipe_default_and_unblocked());
    temp_dir d;
    const std::string big(1 << 20, 'x');  // far more than a pipe holds
    const std::string small = "Date: now\n--\nvorsk\n";
    struct row {
        const char* what;
        std::vector<std::string> argv;
        const std::string& input;
        bool ok;
        const char* why;  // regular expression for the reason
    };
    const std::string out = d / "out";
    const row rows[] = {
        {"reads everything", {"sh", "-c", "cat > \"$0\"", out}, big, true, ""},
        {"reads everything, empty input", {"sh", "-c", "cat > /dev/null"}, std::string(), true, ""},
        {"ends at once, big input", {"true"}, big, false,
         "^'true' ended before reading the whole report \\([0-9]+ of 1048576 bytes unread\\), exit status 0$"},
        {"ends at once, small input", {"true"}, small, false,
         "^'true' ended before reading the whole report \\(19 of 19 bytes unread\\), exit status 0$"},
        {"reads a little, then ends", {"sh", "-c", "head -c 1000 > /dev/null"}, big, false,
         "^'sh' ended before reading the whole report \\([0-9]+ of 1048576 bytes unread\\), exit status 0$"},
        {"reads everything, then fails", {"sh", "-c", "cat > /dev/null; exit 3"}, small, false,
         "^'sh' ended with exit status 3$"},
        {"killed", {"sh", "-c", "kill -9 $$"}, small, false,
         "^'sh' was ended by signal 9, 19 of 19 bytes unread$"},
        // Where the spawn cannot learn of the failure itself (an emulator that
        // runs it as a plain fork), the child ends with 127 instead.
        {"not on PATH", {"vorsk-no-such-program"}, small, false,
         "^(cannot start 'vorsk-no-such-program', errno: 2 \\(No such file or directory\\)|'vorsk-no-such-program' "
         "ended before reading the whole report \\(19 of 19 bytes unread\\), exit status 127 \\(not found or cannot "
         "run\\))$"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string why;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(pipe_to_program(r.argv, r.input, &why), r.ok);
        EXPECT_LT(seconds_since(t0), 20.0);
        EXPECT_TRUE(std::regex_match(why, std::regex(r.why))) << why;
        EXPECT_TRUE(sigpipe_default_and_unblocked());
    }
    EXPECT_EQ(read_file(out), big);
}

namespace {

// A stop while the mail program has the report: a program that ends within
// the grace has delivered it; one that does not is ended, and the caller
// learns it was cut off. Each in a child process, since the stop flag stays.
void hand_over_under_stop(const char* script, bool wantTaken)
{
    stop_this_process_after(200000);
    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    bool stopped = false;
    bool taken = pipe_to_program({"sh", "-c", script}, "the report\n", &why, 0.5, &stopped);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool right = taken == wantTaken && stopped == !wantTaken && took < 5;
    if (!right) {
        fprintf(stderr, "taken %d stopped %d after %.1f s: %s\n", taken, stopped, took, why.c_str());
    }
    _exit(right ? 0 : 1);
}

TEST(PipeToProgramDeathTest, AStopGivesTheMailProgramAGraceThenEndsIt)
{
    EXPECT_EXIT(hand_over_under_stop("cat > /dev/null; sleep 0.4", true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(hand_over_under_stop("cat > /dev/null; exec sleep 30", false), testing::ExitedWithCode(0), "");
    // One that never reads its input is not waited for either.
    EXPECT_EXIT(hand_over_under_stop("exec sleep 30", false), testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// A disk with more bad sectors than the report names: the exact pass finds
// 150 in one unreadable area of 4 KiB sectors, and the report names the
// first 100, ten to a line, and counts the rest.
TEST(EmailText, TheBadSectorListStopsAtAHundred)
{
    constexpr uint64_t kSector = 4096;
    scripted_disk disk;
    disk.capacity = 40 * kMiB;
    disk.sectorBytes = (unsigned)kSector;
    disk.faults = {{10 * kMiB, 150 * kSector, EIO}};
    scan_config cfg = scripted_config("disk", 0, 40 * kMiB);
    cfg.exact.on = true;
    cfg.exact.areaSeconds = 300;
    scan_record rec;
    FILE* flog = fopen("/dev/null", "w");
    ASSERT_NE(flog, nullptr);
    ASSERT_EQ(scripted_scan(disk, cfg, flog, {}, nullptr, &rec), scan_end::reported);
    fclose(flog);
    ASSERT_EQ(rec.result.badSectors, 150u);

    std::string body = email_body(cfg, rec.result, "host", "");
    std::string list = "\nBad sector numbers:\n";
    size_t at = body.find(list);
    ASSERT_NE(at, std::string::npos) << body;
    std::string want;
    for (uint64_t i = 0; i < 100; i++) {
        want += (i % 10 == 0 ? "\n  " : " ") + std::to_string(10 * kMiB / kSector + i);
    }
    want += "\n  ... and 50 more\n";
    EXPECT_EQ(body.substr(at + list.size() - 1, want.size()), want) << body;
}

} // namespace
