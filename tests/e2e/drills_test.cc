// SPDX-License-Identifier: MIT
// Fault drills: the built program scans disks that really fail (the faultyfs
// FUSE file, and a loop device over it) and must log, count and give up
// exactly as the read-fault rules say, line for line, on the log and on the
// summary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "log_text.h"
#include "faulty.h"
#include "skip.h"
#include "sys/units.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t kImage = 40 * kMiB;
// An image whose end is no multiple of 256 KiB, so the read that reaches it is short.
constexpr uint64_t kOddImage = 40 * kMiB + 12345;

// Timed lines carry measured times; they must be at least the injected delay
// and not absurdly more. The upper bound is loose for the emulated ARM build.
constexpr double kSlack = 3.0;

// Runs of the program are short; this only keeps a broken one from hanging.
constexpr int kRunLimitSec = 120;

// The messages that are recorded: on the log, on the summary file and in the
// e-mail's error log. Slow reads and the two end-of-file messages are not.
const std::regex kRecorded("At [0-9]+ MiBytes: (Unreadable area at offset |Extremely slow read at offset |Too many "
                           "I/O errors: |Short read error at offset ).*\n");

// What the summary file must hold given the log: the run line, then exactly
// the recorded messages and the summary lines, in the log's order.
std::string summary_expected_from(const std::string& shapedLog)
{
    std::string out;
    for (const std::string& line : split_lines(shapedLog, line_ends::kept)) {
        if (line.rfind("STAMP: Total size ", 0) == 0 || line.rfind("SUMMARY ", 0) == 0 ||
            std::regex_match(line, kRecorded)) {
            out += line;
        }
    }
    return out;
}

// The lines before the first disk's scan: the disks added, the run line and
// the set-up line of the first disk.
std::string head(uint64_t size, int readsizeMiB, const std::string& role = "DISK")
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "Added '%s' size %llu, offset 0\n"
             "STAMP: Total size %llu, read size %d, cycle time 0 sec, data rate inf MiBytes/sec\n",
             role.c_str(), (unsigned long long)size, (unsigned long long)size, readsizeMiB << 20);
    return buf;
}

std::string set_up_line(uint64_t size, const std::string& role = "DISK")
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "STAMP: Size of '%s' is %llu (%llu MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf "
             "MiBytes/sec\n",
             role.c_str(), (unsigned long long)size, (unsigned long long)((size + kMiB - 1) / kMiB));
    return buf;
}

struct drill_result {
    run_result res;
    shaped_log log;
    shaped_log summary;
    std::string xml;
};

// Runs the program over DISKS with OPTIONS plus a summary and an XML file.
drill_result run_drill(const temp_dir& dir, const std::vector<std::string>& options,
                       const std::vector<std::pair<std::string, std::string>>& disks)
{
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--summary", dir / "summary", "--xml", dir / "results.xml"});
    for (const auto& d : disks) {
        args.push_back(d.first);
    }
    drill_result r;
    r.res = run_vorsk(args, limited(kRunLimitSec));
    r.log = shape_log(r.res.out, {disks});
    r.summary = shape_log(read_file(dir / "summary"), {disks});
    r.xml = read_file(dir / "results.xml");
    return r;
}

// The whole log as expected, and the summary file as the log implies it.
void expect_logs(const drill_result& r, const std::string& expectedLog)
{
    EXPECT_EQ(r.res.status, 0) << r.res.err;
    EXPECT_EQ(r.res.err, "");
    EXPECT_EQ(r.log.text, expectedLog);
    EXPECT_EQ(r.summary.text, summary_expected_from(expectedLog));
    for (const char* never : {"Slow read around", "EOF, remaining", "End of file: short read"}) {
        EXPECT_EQ(r.summary.text.find(never), std::string::npos) << never;
    }
}

// Each measured time against the delay injected for it.
void expect_times(const drill_result& r, const std::vector<double>& delays)
{
    ASSERT_EQ(r.log.times.size(), delays.size()) << r.log.text;
    double longest = 0;
    for (size_t i = 0; i < delays.size(); i++) {
        EXPECT_GE(r.log.times[i], delays[i] - 0.002) << "timed line " << i;
        EXPECT_LT(r.log.times[i], delays[i] + kSlack) << "timed line " << i;
        longest = std::max(longest, r.log.times[i]);
    }
    // The longest read reported includes the slow ones, also one that made the scan give up.
    for (double l : r.log.longest) {
        EXPECT_GE(l, longest - 0.0005);
    }
}

// Sets a block device's readahead for the life of a test and puts the old
// value back before the device is detached (declare it after the loop).
struct readahead_guard {
    std::string path;
    std::string saved;
    bool set(const std::string& dev, const std::string& kb)
    {
        path = "/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/queue/read_ahead_kb";
        saved = read_file(path);
        write_file(path, kb + "\n");
        return read_file(path) == kb + "\n";
    }
    ~readahead_guard()
    {
        if (!saved.empty()) {
            write_file(path, saved);
        }
    }
};

// One drill on the FUSE file: an image, the faults, the options and the log
// expected after the head lines.
struct fuse_drill {
    const char* what;
    uint64_t size;
    std::vector<std::string> rules;
    int readsizeMiB;
    std::vector<std::string> options;
    std::string body;             // scan lines, summary line included
    std::vector<double> delays;   // of the timed lines, in order
};

const char* kEio = "errno: 5 (Input/output error)";

std::string eio(int position, long long offset, int count)
{
    return "At " + std::to_string(position) + " MiBytes: Unreadable area at offset " + std::to_string(offset) +
           ": I/O error " + std::to_string(count) + ", " + kEio + "\n";
}

std::string reset(int position, long long from)
{
    return "At " + std::to_string(position) + " MiBytes: Reset position from " + std::to_string(from) + " to " +
           std::to_string((long long)position * (long long)kMiB) + "\n";
}

void run_fuse_drill(const fuse_drill& d)
{
    SCOPED_TRACE(d.what);
    faulty_disk disk;
    VORSK_START_FAULTY(disk, d.size, d.rules);

    std::vector<std::string> options = {"--readsize-MiB", std::to_string(d.readsizeMiB)};
    options.insert(options.end(), d.options.begin(), d.options.end());
    drill_result r = run_drill(disk.dir, options, {{disk.file(), "DISK"}});
    expect_logs(r, head(d.size, d.readsizeMiB) + set_up_line(d.size) + d.body);
    expect_times(r, d.delays);
}

void run_fuse_drills(const std::vector<fuse_drill>& drills)
{
    VORSK_REQUIRE_FAULTY();
    for (const fuse_drill& d : drills) {
        run_fuse_drill(d);
    }
}

TEST(FaultDrills, EioInsideAStepIsSteppedOver)
{
    const std::vector<fuse_drill> drills = {
        // The FUSE file fails whole requests: the 256 KiB read holding the bad
        // bytes fails at 1 MiB into the step; the other 3 MiB of the step are
        // never read, and the end of the disk still lacks them.
        {"eio area at 5200 KiB, 4 MiB steps", kImage, {"eio@5200K+4K"}, 4, {},
         eio(4, 1048576, 1) + reset(8, 5242880) +
             "At 40 MiBytes: EOF, remaining: 3145728.\n"
             "SUMMARY 'DISK' 0 slow reads, 1 unreadable areas, 0 aborted\n",
         {}},
        // With bytes skipped the byte counter lags, yet the short read at the
        // end still ends at the disk's size: the end, not an unreadable area.
        {"eio area, then the end of an odd-sized file", kOddImage, {"eio@5200K+4K"}, 4, {},
         eio(4, 1048576, 1) + reset(8, 5242880) +
             "At 40 MiBytes: End of file: short read error at offset 12345.\n"
             "At 40 MiBytes: EOF, remaining: 3145728.\n"
             "SUMMARY 'DISK' 0 slow reads, 1 unreadable areas, 0 aborted\n",
         {}},
    };
    run_fuse_drills(drills);
}

TEST(FaultDrills, FailuresInARowGiveUpPastTheLimit)
{
    // 1 MiB steps; an eio area over the start of a step makes its first read fail.
    const std::vector<fuse_drill> drills = {
        {"as many failures as the limit: the scan goes on", kImage, {"eio@8M+3M"}, 1,
         {"--too-many-ioerrors", "3"},
         eio(8, 0, 1) + reset(9, 8388608) + eio(9, 0, 2) + reset(10, 9437184) + eio(10, 0, 3) +
             reset(11, 10485760) +
             "At 40 MiBytes: EOF, remaining: 3145728.\n"
             "SUMMARY 'DISK' 0 slow reads, 3 unreadable areas, 0 aborted\n",
         {}},
        {"one failure more than the limit: give up", kImage, {"eio@8M+4M"}, 1, {"--too-many-ioerrors", "3"},
         eio(8, 0, 1) + reset(9, 8388608) + eio(9, 0, 2) + reset(10, 9437184) + eio(10, 0, 3) +
             reset(11, 10485760) + eio(11, 0, 4) +
             "At 11 MiBytes: Too many I/O errors: 4, giving up.\n"
             "SUMMARY 'DISK' 0 slow reads, 4 unreadable areas, 1 aborted\n",
         {}},
        {"limit 0: the first failure gives up", kImage, {"eio@8M+1"}, 1, {"--too-many-ioerrors", "0"},
         eio(8, 0, 1) +
             "At 8 MiBytes: Too many I/O errors: 1, giving up.\n"
             "SUMMARY 'DISK' 0 slow reads, 1 unreadable areas, 1 aborted\n",
         {}},
        // Two failures, a short read that returns data, then three more: the
        // count starts again at 1, so the give-up comes at the fifth failure.
        {"a short read ends the run of failures", kImage, {"eio@8M+2M", "short@10585760", "eio@11M+3M"}, 1,
         {"--too-many-ioerrors", "2"},
         eio(8, 0, 1) + reset(9, 8388608) + eio(9, 0, 2) + reset(10, 9437184) +
             "At 10 MiBytes: Short read error at offset 100000, remaining 33454432...\n" + eio(11, 0, 1) +
             reset(12, 11534336) + eio(12, 0, 2) + reset(13, 12582912) + eio(13, 0, 3) +
             "At 13 MiBytes: Too many I/O errors: 3, giving up.\n"
             "SUMMARY 'DISK' 0 slow reads, 6 unreadable areas, 1 aborted\n",
         {}},
    };
    run_fuse_drills(drills);
}

TEST(FaultDrills, OtherErrorCodesGiveUpAtOnce)
{
    // A limit far away, and an I/O error earlier in the run: only EIO is a bad
    // area to step over, any other error ends the disk's scan on the spot.
    run_fuse_drills({{"ENXIO", kImage, {"eio@1M+1", "err=6@5200K+4K"}, 4, {"--too-many-ioerrors", "100"},
                    eio(0, 1048576, 1) + reset(4, 1048576) +
                        "At 4 MiBytes: Unreadable area at offset 1048576: Unexpected read error, errno: 6 (No such "
                        "device or address), giving up.\n"
                        "SUMMARY 'DISK' 0 slow reads, 2 unreadable areas, 1 aborted\n",
                     {}}});
}

// How many times the drills' times must be stretched here: a clean scan's
// longest read, measured, stays under a third of the slow limit, so a busy
// machine's pauses are no slow reads. 1 where reads are quick.
void measure_stretch(double* stretch)
{
    faulty_disk disk;
    VORSK_START_FAULTY(disk, kImage, std::vector<std::string>{});
    drill_result r = run_drill(disk.dir, {"--readsize-MiB", "1"}, {{disk.file(), "DISK"}});
    *stretch = std::max(1.0, 3 * xml_number(r.xml, "longestReadTime") / 0.15);
}

TEST(FaultDrills, SlowReads)
{
    double k = 1;
    measure_stretch(&k);
    auto ms = [k](int base) { return std::to_string((int)(base * k)); };
    auto sec = [k](double base) { return std::to_string(base * k); };
    // The delays sit inside steps, away from each step's first 128 KiB, which
    // the page-cache advice before the step also asks faultyfs for.
    const std::vector<fuse_drill> drills = {
        {"slow reads are logged and counted, the scan goes on", kImage,
         {"delay=" + ms(300) + "@5632K+1", "delay=" + ms(300) + "@21248K+1"}, 1, {"--slow-read-time", sec(0.15)},
         "At 5 MiBytes: Slow read around offset 524288, read time: T sec\n"
         "At 20 MiBytes: Slow read around offset 786432, read time: T sec\n"
         "At 40 MiBytes: EOF, remaining: 0.\n"
         "SUMMARY 'DISK' 2 slow reads, 0 unreadable areas, 0 aborted\n",
         {0.3 * k, 0.3 * k}},
        // The offset of a slow read is where it began, that of an extremely
        // slow read that returned data where it ended.
        {"an extremely slow read gives up", kImage, {"delay=" + ms(700) + "@5632K+1"}, 1,
         {"--slow-read-time", sec(0.15), "--too-slow-read-time", sec(0.5)},
         "At 5 MiBytes: Slow read around offset 524288, read time: T sec\n"
         "At 5 MiBytes: Extremely slow read at offset 786432: T sec, giving up.\n"
         "SUMMARY 'DISK' 1 slow reads, 0 unreadable areas, 1 aborted\n",
         {0.7 * k, 0.7 * k}},
        // Below the slow-read time but above the give-up one: no message 1.
        {"give-up time below the slow-read time", kImage, {"delay=" + ms(700) + "@5632K+1"}, 1,
         {"--slow-read-time", sec(5), "--too-slow-read-time", sec(0.5)},
         "At 5 MiBytes: Extremely slow read at offset 786432: T sec, giving up.\n"
         "SUMMARY 'DISK' 1 slow reads, 0 unreadable areas, 1 aborted\n",
         {0.7 * k}},
        {"an extremely slow failed read past the limit", kImage, {"delay=" + ms(700) + "@5632K+1", "eio@5632K+1"}, 1,
         {"--slow-read-time", sec(0.15), "--too-slow-read-time", sec(0.5), "--too-many-ioerrors", "0"},
         "At 5 MiBytes: Slow read around offset 524288, read time: T sec\n" + eio(5, 524288, 1) +
             "At 5 MiBytes: Extremely slow read at offset 524288: T sec, giving up.\n"
             "SUMMARY 'DISK' 1 slow reads, 1 unreadable areas, 1 aborted\n",
         {0.7 * k, 0.7 * k}},
        {"an extremely slow short read", kImage, {"delay=" + ms(700) + "@5632K+1", "short@5900000"}, 1,
         {"--slow-read-time", sec(0.15), "--too-slow-read-time", sec(0.5)},
         "At 5 MiBytes: Slow read around offset 524288, read time: T sec\n"
         "At 5 MiBytes: Short read error at offset 657120, remaining 36043040...\n"
         "At 5 MiBytes: Extremely slow read at offset 657120: T sec, giving up.\n"
         "SUMMARY 'DISK' 1 slow reads, 1 unreadable areas, 1 aborted\n",
         {0.7 * k, 0.7 * k}},
    };
    printf("[ measured ] times stretched %.2f times\n", k);
    run_fuse_drills(drills);
}

TEST(FaultDrills, ExtremelySlowReadCountsInTotalsNotInTheStepRate)
{
    // The first read of step 5 takes over a second and makes the scan give
    // up. Its 256 KiB were read: the effective rate over the whole scan counts
    // 5 MiB + 256 KiB. They are left out of the step's rate, so that step read
    // nothing for its rate and the lowest step rate is 0. The delay also keeps
    // the scan longer than a second, so the effective rate is finite.
    faulty_disk disk;
    VORSK_START_FAULTY(disk, kImage, {"delay=1100@5M+1"});
    drill_result r = run_drill(disk.dir, {"--readsize-MiB", "1", "--slow-read-time", "5", "--too-slow-read-time", "1"},
                               {{disk.file(), "DISK"}});
    expect_logs(r, head(kImage, 1) + set_up_line(kImage) +
                       "At 5 MiBytes: Extremely slow read at offset 262144: T sec, giving up.\n"
                       "SUMMARY 'DISK' 1 slow reads, 0 unreadable areas, 1 aborted\n");
    expect_times(r, {1.1});

    EXPECT_EQ(xml_number(r.xml, "minRate"), 0.0) << r.xml;
    double elapsed = xml_number(r.xml, "timeEnd") - xml_number(r.xml, "timeBegin");
    ASSERT_GE(elapsed, 1.0) << r.xml;
    // %g keeps six digits; 5 MiB alone would be 5% less.
    const double total = 5 * kMiB + 256 * KiB;
    EXPECT_NEAR(xml_number(r.xml, "effRate") * elapsed, total, total * 1e-5) << r.xml;
}

TEST(FaultDrills, ShortReads)
{
    // A short read in the middle of a step is an unreadable area; the step
    // reads on from where the data ended. A short read that ends exactly at
    // the end of the disk is the normal end of an odd-sized disk.
    run_fuse_drills({{"short reads in the middle and at the end", kOddImage, {"short@10585760"}, 4, {},
                    "At 8 MiBytes: Short read error at offset 2197152, remaining 31369625...\n"
                    "At 40 MiBytes: End of file: short read error at offset 12345.\n"
                    "At 40 MiBytes: EOF, remaining: 0.\n"
                    "SUMMARY 'DISK' 0 slow reads, 1 unreadable areas, 0 aborted\n",
                     {}}});
}

TEST(FaultDrills, GiveUpOnFirstDiskStillScansTheSecond)
{
    faulty_disk disk;
    VORSK_START_FAULTY(disk, kImage, {"err=6@5200K+4K"});
    std::string second = disk.dir / "second";
    make_sparse(second, 20 * kMiB);

    drill_result r = run_drill(disk.dir, {"--readsize-MiB", "4"}, {{disk.file(), "FIRST"}, {second, "SECOND"}});
    expect_logs(r, "Added 'FIRST' size 41943040, offset 0\n"
                   "Added 'SECOND' size 20971520, offset 0\n"
                   "STAMP: Total size 62914560, read size 4194304, cycle time 0 sec, data rate inf MiBytes/sec\n" +
                       set_up_line(kImage, "FIRST") +
                       "At 4 MiBytes: Unreadable area at offset 1048576: Unexpected read error, errno: 6 (No such "
                       "device or address), giving up.\n"
                       "SUMMARY 'FIRST' 0 slow reads, 1 unreadable areas, 1 aborted\n" +
                       set_up_line(20 * kMiB, "SECOND") +
                       "At 20 MiBytes: EOF, remaining: 0.\n"
                       "SUMMARY 'SECOND' 0 slow reads, 0 unreadable areas, 0 aborted\n");
    // Both disks have their record; the second's counters start afresh.
    std::regex aborted("<name>([^<]*)</name>\n(?:.*\n){4}<countAborted>([0-9]+)</countAborted>\n");
    std::string found;
    for (std::sregex_iterator it(r.xml.begin(), r.xml.end(), aborted), end; it != end; ++it) {
        found += (*it)[1].str() + "=" + (*it)[2].str() + " ";
    }
    EXPECT_EQ(found, disk.file() + "=1 " + second + "=0 ") << r.xml;
}

// Drills through a real block device: a read-only loop device over the
// faultyfs file. The program reads it through the page cache, so what it
// meets is decided by the page cache, not by its own 256 KiB requests:
//  - the will-need advice before each step reads ahead; the readahead that
//    hits the bad area fails quietly and leaves those pages not up to date;
//  - the program's read() copies cached data up to the first page-cache
//    folio that is not up to date, reads that folio on its own (which fails),
//    and returns the bytes copied so far: a short read (message 7) that ends
//    where that folio begins, unless it begins at the read's own start;
//  - the next read starts in the failing folio and fails with EIO at once
//    (message 4, same offset); the next step re-positions from there.
// With the device's readahead off the folios are single 4 KiB pages, so
// everything lines up on the page that holds the first bad byte (seen every
// time, with 1 and 4 MiB steps). With readahead on the kernel makes larger
// folios (seen: 4 KiB to 256 KiB, varying from run to run in 4 MiB steps), so
// the read stops at the start of an aligned block of some power-of-two size
// holding the bad byte; when that start is a multiple of 256 KiB the read
// there fails at once and no short read comes first.
// Any error code the daemon returns reaches the program as EIO through the loop.

// The log of a scan of the 40 MiB loop device whose reads stop STOP bytes
// into the step at STEP MiB, steps of INCR MiB.
std::string loop_body(int step, int incr, long long stop)
{
    long long at = step * (long long)kMiB + stop;
    bool shortFirst = stop % (256 * KiB) != 0;
    std::string body;
    if (shortFirst) {
        body += "At " + std::to_string(step) + " MiBytes: Short read error at offset " + std::to_string(stop) +
                ", remaining " + std::to_string((long long)kImage - at) + "...\n";
    }
    body += eio(step, stop, 1) + reset(step + incr, at) + "At 40 MiBytes: EOF, remaining: " +
            std::to_string((step + incr) * (long long)kMiB - at) + ".\n" + "SUMMARY 'DISK' 0 slow reads, " +
            (shortFirst ? "2" : "1") + " unreadable areas, 0 aborted\n";
    return body;
}

struct loop_drill {
    const char* what;
    std::string rule;
    int readsizeMiB;
    const char* readaheadKB;  // nullptr: as the loop device comes
};

TEST(FaultDrills, EioThroughALoopDevice)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    // The bad kilobyte lies at 5201 KiB, in the page at 5200 KiB, which is on
    // no 256 KiB boundary.
    const long long bad = 5201 * KiB;
    const long long page = 5200 * KiB;
    const std::vector<loop_drill> drills = {
        {"eio, 1 MiB steps, readahead off", "eio@5201K+1K", 1, "0"},
        {"errno 6 turns into EIO", "err=6@5201K+1K", 1, "0"},
        {"eio, 4 MiB steps, readahead as the device comes", "eio@5201K+1K", 4, nullptr},
    };
    for (const loop_drill& d : drills) {
        SCOPED_TRACE(d.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, kImage, {d.rule});
        loop_device loop;
        ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
        readahead_guard ra;
        if (d.readaheadKB != nullptr) {
            ASSERT_TRUE(ra.set(loop.dev, d.readaheadKB)) << loop.dev;
        }

        drill_result r = run_drill(disk.dir, {"--readsize-MiB", std::to_string(d.readsizeMiB)}, {{loop.dev, "DISK"}});
        int step = (int)(bad / (long long)kMiB) / d.readsizeMiB * d.readsizeMiB;
        long long stop = page - step * (long long)kMiB;
        if (d.readaheadKB == nullptr) {
            std::smatch m;
            std::regex failed("At " + std::to_string(step) + " MiBytes: Unreadable area at offset ([0-9]+):");
            ASSERT_TRUE(std::regex_search(r.log.text, m, failed)) << r.log.text;
            stop = std::atoll(m[1].str().c_str());
            long long where = step * (long long)kMiB + stop;
            bool aligned = false;
            for (long long block = 4 * KiB; block <= 2 * (long long)kMiB; block *= 2) {
                aligned = aligned || where == bad / block * block;
            }
            EXPECT_TRUE(aligned) << "the read stopped at " << where
                                 << ", not at the start of an aligned block holding " << bad;
        }
        expect_logs(r, head(kImage, d.readsizeMiB) + set_up_line(kImage) + loop_body(step, d.readsizeMiB, stop));
    }
}

} // namespace
