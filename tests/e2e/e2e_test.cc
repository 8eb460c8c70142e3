// SPDX-License-Identifier: MIT
// The built program end to end: its command line, its outputs and its scans of
// regular files and of real block devices (loop devices over image files).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "scan/yield_step.h"
#include "sys/units.h"
#include "skip.h"

namespace {

// The log with its stamps taken out and the summary lines, whose rates vary,
// checked by pattern and replaced by "SUMMARY".
std::string shape(const std::string& log)
{
    return shape_log(log, {.names = {}, .summaryCounts = false}).text;
}

TEST(EndToEnd, BadCommandLinesOpenNothing)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 20 * kMiB);
    std::string usageStart = "Usage: " + vorsk_path() + " [options...] /dev/sdXXX";
    struct row {
        std::vector<std::string> args;
        std::string stderrStart;
    } rows[] = {
        {{}, usageStart},
        {{"-x", img}, "Unknown option '-x'\n" + usageStart},  // the word it could not take, then the usage
        {{"--help"}, usageStart},
        // A word that cannot be taken ends the run before anything named ahead of it is opened.
        {{"--progress", img, "--xml"}, "Option '--xml' needs a value\n" + usageStart},
        {{img, "-5"}, "Unknown option '-5'\n" + usageStart},
        {{"-o", dir / "run.log", img, "--scrubtime", "5"},
         "Unknown option '--scrubtime'; did you mean '--scrub-time'?\n" + usageStart},
        {{"--xml", dir / "r.xml", img, "--help"}, usageStart},
        {{"--summary"}, "Option '--summary' needs a value\n" + usageStart},
        {{"--readsize-MiB", "0", img}, "Invalid read size '0' MiB: it must be a whole number from 1 to 2047\n"},
        {{img, "5", "--readsize-MiB", "4096"}, "Invalid read size '4096' MiB"},
        {{"-o", dir / "no/such.log", img}, "Cannot open log file '" + (dir / "no/such.log") + "', errno 2 (No such file or directory)\n"},
        {{"-a", dir.path, img}, "Cannot open log file '" + dir.path + "', errno 21 (Is a directory)\n"},
        {{"--summary", dir / "no/s", img}, "Cannot open summary file '" + (dir / "no/s") + "', errno 2 (No such file or directory)\n"},
        {{"--xml", dir / "no/x.xml", img}, "Cannot open xml file '" + (dir / "no/x.xml.tmp") + "', errno 2 (No such file or directory)\n"},
        {{"--json", img}, "Option '--json' needs --status\n"},
    };
    for (const row& r : rows) {
        run_result res = run_vorsk(r.args);
        std::string line;
        for (const std::string& a : r.args) {
            line += a + " ";
        }
        EXPECT_EQ(res.status, 1) << line;
        EXPECT_EQ(res.err.substr(0, r.stderrStart.size()), r.stderrStart) << line;
        EXPECT_EQ(res.out, "") << line;  // no disk was opened: every open is logged
        EXPECT_FALSE(file_exists(dir / "run.log")) << line;
        EXPECT_FALSE(file_exists(dir / "r.xml.tmp")) << line;
        unlink((dir / "run.log").c_str());
        unlink((dir / "r.xml.tmp").c_str());
    }
}

TEST(EndToEnd, ScansARegularFileWhole)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 25 * kMiB + 100000);  // ends with a short read and then nothing
    run_result r = run_vorsk({img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shape(r.out),
              "Added '" + img + "' size 26314400, offset 0\n"
              "STAMP: Total size 26314400, read size 10485760, cycle time 0 sec, data rate inf MiBytes/sec\n"
              "STAMP: Size of '" + img + "' is 26314400 (26 MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf MiBytes/sec\n"
              "At 20 MiBytes: End of file: short read error at offset 5342880.\n"
              "At 20 MiBytes: EOF, remaining: 0.\n"
              "SUMMARY\n");
}

TEST(EndToEnd, ShortFormSizeAndOffset)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 200 * kMiB);
    run_result r = run_vorsk({img, "100", "50"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shape(r.out),
              "Added '" + img + "' size 104857600, offset 52428800\n"
              "STAMP: Total size 104857600, read size 10485760, cycle time 0 sec, data rate inf MiBytes/sec\n"
              "STAMP: Size of '" + img + "' is 104857600 (100 MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf MiBytes/sec\n"
              "At 50 MiBytes: Reset position from 0 to 52428800\n"
              "SUMMARY\n");
}

TEST(EndToEnd, OutputFilesAndDisksThatFail)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 10 * kMiB);
    write_file(dir / "run.log", "previous run\n");
    write_file(dir / "run.log.old", "older run\n");
    write_file(dir / "scan.sum", "earlier line\n");
    std::string missing = dir / "missing";
    run_result r = run_vorsk({missing, "-o", dir / "run.log", "--summary", dir / "scan.sum", img, "--readsize-MiB", "1",
                              missing, "3"});
    // Scanned what it could; a disk named that was not scanned makes its own status.
    EXPECT_EQ(r.status, 2) << r.err;
    // A disk named before -o is reported on the log of its moment.
    EXPECT_EQ(r.out, "Cannot open file '" + missing + "', errno: 2 (No such file or directory)\n");
    EXPECT_EQ(read_file(dir / "run.log.old"), "previous run\n");
    std::string log = shape(read_file(dir / "run.log"));
    EXPECT_EQ(log.substr(0, log.find("STAMP: Size")),
              "Added '" + img + "' size 10485760, offset 0\n"
              "Cannot open file '" + missing + "', errno: 2 (No such file or directory)\n"
              "STAMP: Total size 10485760, read size 1048576, cycle time 0 sec, data rate inf MiBytes/sec\n");
    EXPECT_NE(log.find("At 10 MiBytes: EOF, remaining: 0.\nSUMMARY\n"), std::string::npos) << log;
    // The summary file gets one run line ahead of the disk's line.
    EXPECT_EQ(shape(read_file(dir / "scan.sum")),
              "earlier line\n"
              "STAMP: Total size 10485760, read size 1048576, cycle time 0 sec, data rate inf MiBytes/sec\n"
              "SUMMARY\n");

    // -a appends; a run where no disk opens ends normally but says so.
    r = run_vorsk({"-a", dir / "run.log", "--xml", dir / "r.xml", missing});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    log = shape(read_file(dir / "run.log"));
    EXPECT_NE(log.find("SUMMARY\nCannot open file '" + missing +
                       "', errno: 2 (No such file or directory)\nSTAMP: Total size 0, read size 10485760, cycle time 0 "
                       "sec, data rate 0.0 MiBytes/sec\n"),
              std::string::npos)
        << log;
    // Nothing scanned: no results file replaces the last one.
    EXPECT_FALSE(file_exists(dir / "r.xml"));
    EXPECT_FALSE(file_exists(dir / "r.xml.tmp"));
}

// --log-stdout: the journal of a service gets the same lines as the log file;
// a standard output that is full or that no one reads any more costs the copy
// only, never the scan or its status.
TEST(EndToEnd, LogCopiedToStandardOutput)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 3 * kMiB);
    write_file(dir / "run.log", "previous run\n");
    run_result r = run_vorsk({"--log-stdout", "-a", dir / "run.log", img, "--summary", dir / "scan.sum"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "run.log"), "previous run\n" + r.out);
    EXPECT_NE(shape(r.out).find("EOF, remaining: 0.\nSUMMARY\n"), std::string::npos) << r.out;

    struct {
        const char* what;
        const char* shell;  // runs "$@", the program and its arguments
    } broken[] = {
        {"full", "exec \"$@\" >/dev/full"},
        {"closed pipe", "set -o pipefail; \"$@\" | true"},
    };
    for (const auto& b : broken) {
        std::vector<std::string> argv = {"bash", "-c", b.shell, "bash"};
        for (const std::string& a : vorsk_command({"--log-stdout", "-o", dir / "b.log", img, "--readsize-MiB", "1"})) {
            argv.push_back(a);
        }
        run_result s = run_program(argv, limited(60));
        EXPECT_EQ(s.status, 0) << b.what << ": " << s.err;
        EXPECT_EQ(s.err, "") << b.what;
        EXPECT_NE(shape(read_file(dir / "b.log")).find("EOF, remaining: 0.\nSUMMARY\n"), std::string::npos)
            << b.what;
    }
}

TEST(EndToEnd, PacedScanKeepsItsSchedule)
{
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, 40 * kMiB);
    // Five steps (the last one empty) due at 0, 0, 1, 2, 3 and 4 s after the start.
    run_result r = run_vorsk({"--scrub-time", "4", img});
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.seconds, 3.0);
    EXPECT_LT(r.seconds, 6.0);
    EXPECT_NE(r.out.find("allocated time 4 sec, data rate 10.0 MiBytes/sec\n"), std::string::npos) << r.out;

    // Two disks share the time by size: 30 and 10 MiB of 40 MiB in 2 s give 1 s and 0 s.
    make_sparse(dir / "b.img", 10 * kMiB);
    r = run_vorsk({"--scrub-time", "2", img, "30", dir / "b.img"});
    EXPECT_NE(r.out.find("allocated time 1 sec, data rate 30.0 MiBytes/sec\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("allocated time 0 sec, data rate inf MiBytes/sec\n"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 4.0);
}

TEST(EndToEnd, LoopDeviceWholeAndInPart)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    std::string img = dir / "disk.img";
    make_sparse(img, kGiB);
    loop_device loop;
    ASSERT_TRUE(loop.attach(img, true, &why)) << why;
    const std::string& dev = loop.dev;

    run_result r = run_vorsk({"--ionice", dev});
    EXPECT_EQ(r.status, 0) << r.err;
    // A loop device's scheduler ignores the idle class that --ionice asks for, and the log says so.
    std::string sched = read_file("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/queue/scheduler");
    std::string idleLine = idle_class_text(dev, sched.c_str());
    EXPECT_EQ(shape(r.out),
              "Added '" + dev + "' size 1073741824, offset 0\n"
              "STAMP: Total size 1073741824, read size 10485760, cycle time 0 sec, data rate inf MiBytes/sec\n"
              "STAMP: Size of '" + dev + "' is 1073741824 (1024 MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf MiBytes/sec\n" +
              idleLine +
              "At 1020 MiBytes: EOF, remaining: 0.\n"
              "SUMMARY\n");
    EXPECT_NE(r.out.find("size 1.0 GiBytes, 0 slow reads, 0 unreadable areas, 0 aborted"), std::string::npos);

    r = run_vorsk({dev, "100", "50", dev, "0", "1000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shape(r.out),
              "Added '" + dev + "' size 104857600, offset 52428800\n"
              "Added '" + dev + "' size 1073741824, offset 1048576000\n"
              "STAMP: Total size 1178599424, read size 10485760, cycle time 0 sec, data rate inf MiBytes/sec\n"
              "STAMP: Size of '" + dev + "' is 104857600 (100 MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf MiBytes/sec\n"
              "At 50 MiBytes: Reset position from 0 to 52428800\n"
              "SUMMARY\n"
              "STAMP: Size of '" + dev + "' is 1073741824 (1024 MiBytes) (1 GiBytes), allocated time 0 sec, data rate inf MiBytes/sec\n"
              "At 1000 MiBytes: Reset position from 0 to 1048576000\n"
              "At 1020 MiBytes: EOF, remaining: 0.\n"
              "SUMMARY\n");
}

TEST(EndToEnd, EndsOfLargeSparseDisks)
{
    temp_dir dir;
    struct row {
        uint64_t size;
        const char* fromMiB;
        std::string tail;
    } rows[] = {
        // 100 GiB, a whole number of steps: the step at the very end reads nothing.
        {107374182400, "102370", "At 102370 MiBytes: Reset position from 0 to 107342725120\n"
                                 "At 102400 MiBytes: EOF, remaining: 0.\nSUMMARY\n"},
        // A 1 TB disk: its last step ends with a short read and then nothing.
        {1000204886016, "953840", "At 953840 MiBytes: Reset position from 0 to 1000173731840\n"
                                  "At 953860 MiBytes: End of file: short read error at offset 10182656.\n"
                                  "At 953860 MiBytes: EOF, remaining: 0.\nSUMMARY\n"},
    };
    for (const row& r : rows) {
        std::string img = dir / "big.img";
        make_sparse(img, r.size);
        run_result res = run_vorsk({img, "0", r.fromMiB});
        EXPECT_EQ(res.status, 0) << res.err;
        std::string log = shape(res.out);
        size_t at = log.find("At ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.substr(at), r.tail);
        EXPECT_NE(log.find("is " + std::to_string(r.size) + " ("), std::string::npos) << log;
    }
}

TEST(EndToEnd, StaticBinaryForItsTarget)
{
    run_result r = run_program({"file", "-L", vorsk_path()}, limited(30));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("statically linked"), std::string::npos) << r.out;
    // A cross build's emulator tells which machine the program must be for.
    const struct {
        const char* emulator;
        const char* kind;
    } targets[] = {
        {"qemu-arm-static", "ELF 32-bit LSB executable, ARM, EABI5"},
        {"qemu-aarch64-static", "ELF 64-bit LSB executable, ARM aarch64"},
    };
    std::string emulator = vorsk_emulator();
    bool known = emulator.empty();
    for (const auto& t : targets) {
        if (emulator.find(t.emulator) != std::string::npos) {
            known = true;
            EXPECT_NE(r.out.find(t.kind), std::string::npos) << r.out;
        }
    }
    EXPECT_TRUE(known) << "no expected kind of executable for the emulator '" << emulator << "'";
}

} // namespace
