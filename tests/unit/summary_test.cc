// SPDX-License-Identifier: MIT
// The summary line and the XML record of a finished scan, from fixed scan results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "mem_stream.h"
#include "report/summary.h"
#include "report/xml.h"
#include "sys/clock.h"
#include "sys/units.h"
#include "worked_scan.h"

namespace {

// The worked example's XML record, from host storage1.
const std::string kWorkedRecord =
    "<disk>\n"
    "<host>storage1</host>\n"
    "<name>/dev/sdb</name>\n"
    "<size>2000398934016</size>\n"
    "<timeBegin>1300000000</timeBegin>\n"
    "<countSlow>3</countSlow>\n"
    "<countUnreadable>0</countUnreadable>\n"
    "<countAborted>0</countAborted>\n"
    "<minRate>1.23457e+07</minRate>\n"
    "<maxRate>1.30023e+08</maxRate>\n"
    "<aveRate>1.00641e+08</aveRate>\n"
    "<effRate>2.31528e+07</effRate>\n"
    "<longestReadTime>2.34567</longestReadTime>\n"
    "<timeEnd>1300086400</timeEnd>\n"
    "</disk>\n";

std::string printed(const char* fmt, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

} // namespace

TEST(Summary, WorkedExampleLine)
{
    use_utc();
    scan_result s = worked_example();
    finish_rates(s);
    EXPECT_NEAR(s.aveRate, 100641000, 1000);
    EXPECT_NEAR(s.effRate, 23152800, 100);
    EXPECT_EQ(ctime_text(s.timeEnd), "Mon Mar 14 07:06:40 2011");
    EXPECT_EQ(summary_text(scan_of("/dev/sdb"), s),
              "Disk '/dev/sdb' size 1863.0 GiBytes, 3 slow reads, 0 unreadable areas, 0 aborted, data rate: min: 12, "
              "max: 124, average: 96 MiBytes/sec, effective: 22 MiBytes/sec, elapsed 86400 sec, longest read time "
              "2.346 sec");
}

TEST(Summary, WorkedExampleRecord)
{
    use_utc();
    scan_result s = worked_example();
    finish_rates(s);
    EXPECT_EQ(xml_record(scan_of("/dev/sdb"), s, "storage1"), kWorkedRecord);
}

// The document a run over this one disk leaves, line for line.
TEST(Summary, WorkedExampleDocument)
{
    use_utc();
    temp_dir d;
    xml_results x;
    ASSERT_EQ(0, xml_results_open(&x, system_world().files, (d / "scan.xml").c_str()));
    scan_result s = worked_example();
    finish_rates(s);
    std::string record = xml_record(scan_of("/dev/sdb"), s, "storage1");
    fwrite(record.data(), 1, record.size(), x.fxml);
    xml_results_finish(&x, stderr);
    EXPECT_EQ(read_file(d / "scan.xml"), "<scrub>\n" + kWorkedRecord + "</scrub>\n");
}

// The same line reaches the log and the summary file, stamped with the end of
// the scan, and the record reaches the XML stream with this machine's name.
TEST(Summary, ReportGoesToEveryOpenStream)
{
    use_utc();
    mem_stream log, summary, xml;
    ASSERT_TRUE(log.f && summary.f && xml.f);
    scan_record rec;
    rec.result = worked_example();
    finish_rates(rec.result);
    summary_outputs out{log.f, summary.f, xml.f, "storage1"};
    scan_watch w = summary_watch(&out);
    w.end(w.ctx, scan_of("/dev/sdb"), rec, true);

    std::string line =
        "Mon Mar 14 07:06:40 2011: Disk '/dev/sdb' size 1863.0 GiBytes, 3 slow reads, 0 unreadable areas, 0 aborted, "
        "data rate: min: 12, max: 124, average: 96 MiBytes/sec, effective: 22 MiBytes/sec, elapsed 86400 sec, "
        "longest read time 2.346 sec\n";
    EXPECT_EQ(log.text(), line);
    // The summary file gets it from the outbox once the state owes it.
    EXPECT_EQ(summary.text(), "");
    EXPECT_EQ(rec.owed.lines, line);
    EXPECT_EQ(xml.text(), kWorkedRecord);

    // Without summary and XML streams only the log gets the line.
    mem_stream log2;
    summary_outputs logOnly{log2.f, nullptr, nullptr, "storage1"};
    scan_watch w2 = summary_watch(&logOnly);
    w2.end(w2.ctx, scan_of("/dev/sdb"), rec, true);
    // A scan that could not go on reports nothing.
    w2.end(w2.ctx, scan_of("/dev/sdb"), rec, false);
    EXPECT_EQ(log2.text(), line);
}

// The size is the end of the area in GiB to one decimal, fractions kept.
TEST(Summary, SizeInGiBytesToOneDecimal)
{
    struct row {
        uint64_t areaEnd;
        const char* shown;
    };
    const row rows[] = {
        {1536 * kMiB, "1.5"},        // one and a half
        {1024 * kMiB + 200 * kMiB, "1.2"},
        {100 * kMiB, "0.1"},         // under one, rounded up
        {10 * kGiB - 1, "10.0"},     // a byte short, rounded up
        {kWorkedSize, "1863.0"},    // 1863.016
        {3 * kGiB + 973 * kMiB, "4.0"},  // 3.95, rounded up across the whole number
    };
    const scan_result s = worked_example();
    for (const row& r : rows) {
        std::string line = summary_text(scan_of("d", r.areaEnd), s);
        EXPECT_EQ(line.substr(0, line.find(" GiBytes,")), std::string("Disk 'd' size ") + r.shown) << r.areaEnd;
    }
}

// Rates that no step, no byte or no elapsed second could give print as the C
// library prints infinities and not-a-number values, in the line and the record.
TEST(Summary, InfinitiesAndNotANumber)
{
    use_utc();
    const double inf = std::numeric_limits<double>::infinity();
    // 0/0 as the running program divides it: its sign (and so "nan" or "-nan")
    // is the processor's, so the expected text is taken from the same division.
    volatile double zero = 0.0;
    const std::string nanF = nan_text();
    const std::string nanG = printed("%g", zero / zero);
    ASSERT_TRUE(nanF == "nan" || nanF == "-nan") << nanF;

    struct row {
        const char* what;
        double minRate, maxRate;
        uint64_t totalCountBytes;
        double xcountbytes, xcounttime;
        time_t elapsed;
        std::string line;    // from "data rate:" to "elapsed ... sec"
        std::string record;  // minRate to effRate elements
    };
    const row rows[] = {
        // Read nothing within one second: no step rate, 0/0 for both overall rates.
        {"nothing read, same second", inf, -inf, 0, 0.0, 0.0, 0,
         "min: inf, max: -inf, average: " + nanF + " MiBytes/sec, effective: " + nanF + " MiBytes/sec, elapsed 0 sec",
         "<minRate>inf</minRate>\n<maxRate>-inf</maxRate>\n<aveRate>" + nanG + "</aveRate>\n<effRate>" + nanG +
             "</effRate>\n"},
        // Read nothing over five seconds: the effective rate is a plain 0.
        {"nothing read, five seconds", inf, -inf, 0, 0.0, 0.0, 5,
         "min: inf, max: -inf, average: " + nanF + " MiBytes/sec, effective: 0 MiBytes/sec, elapsed 5 sec",
         "<minRate>inf</minRate>\n<maxRate>-inf</maxRate>\n<aveRate>" + nanG + "</aveRate>\n<effRate>0</effRate>\n"},
        // 30 MiB read inside one second: bytes over no elapsed time.
        {"read inside one second", 100000000.0, 209715200.0, 31457280, 31457280.0, 0.2, 0,
         "min: 95, max: 200, average: 150 MiBytes/sec, effective: inf MiBytes/sec, elapsed 0 sec",
         "<minRate>1e+08</minRate>\n<maxRate>2.09715e+08</maxRate>\n<aveRate>1.57286e+08</aveRate>\n"
         "<effRate>inf</effRate>\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scan_result s;
        s.timeBegin = 1300000000;
        s.timeEnd = s.timeBegin + r.elapsed;
        s.minRate = r.minRate;
        s.maxRate = r.maxRate;
        s.bytesRead = r.totalCountBytes;
        s.ratedBytes = r.xcountbytes;
        s.ratedSeconds = r.xcounttime;
        finish_rates(s);
        EXPECT_EQ(summary_text(scan_of("d", 31457280), s), "Disk 'd' size 0.0 GiBytes, 0 slow reads, 0 unreadable areas, 0 aborted, data rate: " +
                                            r.line + ", longest read time 0.000 sec");
        std::string record = xml_record(scan_of("d", 31457280), s, "h");
        size_t from = record.find("<minRate>");
        size_t to = record.find("<longestReadTime>");
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(record.substr(from, to - from), r.record);
    }
}

// The disk name is never cut, however long, in the line or the record.
TEST(Summary, LongNameKeptWhole)
{
    scan_result s = worked_example();
    finish_rates(s);
    std::string name = "/dev/" + std::string(200000, 'x');
    std::string text = summary_text(scan_of(name.c_str()), s);
    EXPECT_EQ(text.substr(0, 6 + name.size() + 1), "Disk '" + name + "'");
    EXPECT_NE(text.find("longest read time 2.346 sec"), std::string::npos);
    EXPECT_NE(xml_record(scan_of(name.c_str()), s, "h").find("<name>" + name + "</name>\n"), std::string::npos);
}

// Calendar seconds are 64 bits on every target, 32-bit ARM included, so a
// scan after January 2038 is stamped right in the record.
TEST(Summary, TimesPast2038)
{
    static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64)");
    scan_result s = worked_example();
    s.timeBegin = 4102444800;  // 2100-01-01
    s.timeEnd = s.timeBegin + 86400;
    finish_rates(s);
    std::string record = xml_record(scan_of("/dev/sdb"), s, "h");
    EXPECT_NE(record.find("<timeBegin>4102444800</timeBegin>\n"), std::string::npos) << record;
    EXPECT_NE(record.find("<timeEnd>4102531200</timeEnd>\n"), std::string::npos) << record;
    use_utc();
    EXPECT_EQ(ctime_text(s.timeBegin), "Fri Jan  1 00:00:00 2100");
}
