// SPDX-License-Identifier: MIT
// The metrics file: its text as a function of a plain record, judged by
// Prometheus's own promtool; the read-time buckets; and the watcher over the
// real scan loop on a scripted disk and clock, which shows when the file is
// written and that the histogram accounts for every read request.
#include "ended_scans.h"
#include "report/metrics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "metrics_samples.h"
#include "sys/replace_file.h"
#include "sys/units.h"
#include "scan/scan.h"
#include "scripted_disk.h"
#include "skip.h"

namespace {

// promtool's lint of a text; empty when it accepts it.
std::string promtool_complaints(const std::string& text)
{
    run_options o = limited(30);
    o.stdinText = text;
    run_result r = run_program({"promtool", "check", "metrics"}, o);
    if (r.status == 0) {
        return "";
    }
    return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

bool promtool_available(std::string* why)
{
    run_result r = run_program({"promtool", "--version"}, limited(30));
    if (r.status != 0) {
        *why = "promtool (Debian package prometheus) is not installed";
        return false;
    }
    return true;
}

// Where promtool is installed it accepts the text; elsewhere this checks nothing.
void expect_promtool_accepts(const std::string& text)
{
    std::string why;
    if (promtool_available(&why)) {
        EXPECT_EQ(promtool_complaints(text), "") << text;
    }
}

// ---- Buckets --------------------------------------------------------------

TEST(MetricsHistogram, EachBucketHoldsTheTimesUpToItsBound)
{
    struct row {
        double seconds;
        int bucket;  // index into counts; kReadBuckets is +Inf
    };
    const row rows[] = {
        {0.0, 0},          // no time at all
        {0.000999, 0},     // below the first bound
        {0.001, 0},        // on a bound: that bucket
        {0.0010001, 1},    // just above: the next
        {0.3, 8},          // (0.25, 0.5]
        {1.0, 9},          // the default slow-read limit sits on a bound
        {99.9, 15},        // the last finite bucket
        {100.0, 15},
        {100.000001, 16},  // above every bound
        {250.0, 16},       // past the default give-up limit
    };
    read_histogram h;
    double sum = 0;
    for (const row& r : rows) {
        read_histogram one;
        histogram_observe(one, r.seconds);
        for (int i = 0; i <= kReadBuckets; i++) {
            EXPECT_EQ(one.counts[i], i == r.bucket ? 1u : 0u) << r.seconds << " bucket " << i;
        }
        histogram_observe(h, r.seconds);
        sum += r.seconds;
    }
    EXPECT_DOUBLE_EQ(h.sum, sum);
    uint64_t total = 0;
    for (uint64_t c : h.counts) {
        total += c;
    }
    EXPECT_EQ(total, std::size(rows));
}

// ---- Text -----------------------------------------------------------------

TEST(MetricsText, LabelValuesAreEscapedAsTheFormatSays)
{
    struct row {
        const char* what;
        std::string in, out;
    };
    const row rows[] = {
        {"plain path", "/dev/sda", "/dev/sda"},
        {"double quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"line feed", "a\nb", "a\\nb"},
        {"backslash before n stays two characters", "\\n", "\\\\n"},
        {"other controls and blanks as they are", "a\tb c", "a\tb c"},
        {"UTF-8 kept", "/dev/disk/by-label/M\xC3\xBCll", "/dev/disk/by-label/M\xC3\xBCll"},
        {"a byte that is no UTF-8 becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a cut sequence too", "a\xC3", "a\xEF\xBF\xBD"},
        {"an overlong form too", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(metrics_label_value(r.in), r.out) << r.what;
    }
}

TEST(MetricsText, NumbersAsTheFormatSpellsThem)
{
    struct row {
        double v;
        const char* text;
    };
    const row rows[] = {
        {0, "0"},
        {1797391988, "1797391988"},          // a Unix time, not 1.797391988e+09
        {26214400, "26214400"},
        {0.004131, "0.004131"},              // the shortest text that reads back the same
        {1491149032.938196, "1491149032.938196"},
        {1e300, "1e+300"},
        {INFINITY, "+Inf"},                  // minRate before the first step
        {-INFINITY, "-Inf"},                 // maxRate before the first step
        {NAN, "NaN"},                        // 0/0: a rate over no time
        {-NAN, "NaN"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(metrics_number(r.v), r.text) << r.text;
    }
}

TEST(MetricsText, ARunBeforeAnyScan)
{
    run_metrics m;
    m.startTime = 1300000000;
    m.running = true;
    EXPECT_EQ(metrics_text(m),
              "# HELP vorsk_build_info The version of vorsk that wrote the file; always 1.\n"
              "# TYPE vorsk_build_info gauge\n"
              "vorsk_build_info{version=\"" VORSK_TEST_VERSION "\"} 1\n"
              "# HELP vorsk_run_start_time_seconds Start of the vorsk run, Unix time.\n"
              "# TYPE vorsk_run_start_time_seconds gauge\n"
              "vorsk_run_start_time_seconds 1300000000\n"
              "# HELP vorsk_run_in_progress 1 while the vorsk run is going, 0 once it has ended.\n"
              "# TYPE vorsk_run_in_progress gauge\n"
              "vorsk_run_in_progress 1\n");
}

// Node exporter reads the files of all services together and drops a series
// that two files give alike: each service scans its own disks, so the run's
// series carry each disk's name, once however often it was named.
TEST(MetricsText, TheRunsSeriesCarryEachOfItsDisks)
{
    run_metrics m;
    m.startTime = 1300000000;
    m.running = true;
    for (const char* d : {"/dev/sdb", "/dev/sdc", "/dev/sdb"}) {
        metrics_run_device(m, d);
    }
    exposition e = parse_exposition(metrics_text(m));
    EXPECT_TRUE(e.malformed.empty());
    for (const char* d : {"/dev/sdb", "/dev/sdc"}) {
        expect_samples(e, {
            {"vorsk_run_in_progress", d, "1"},
            {"vorsk_run_start_time_seconds", d, "1300000000"},
        });
        EXPECT_EQ(e.samples[device_series("vorsk_build_info", d, "version=\"" VORSK_TEST_VERSION "\"")], "1");
    }
    EXPECT_EQ(e.order.size(), 6u) << metrics_text(m);
    expect_promtool_accepts(metrics_text(m));
}

disk_metrics finished_disk()
{
    disk_metrics d;
    d.device = "/dev/sdb";
    d.finished = true;
    d.result.timeBegin = 1300000000;
    d.result.timeEnd = 1300086400;
    d.areaEnd = 2000398934016;
    d.result.bytesRead = 2000398934016;
    d.result.countSlow = 3;
    d.result.longestReadTime = 2.34567;
    d.result.minRate = 12345678.9;
    d.result.maxRate = 130023424;
    d.result.aveRate = 100641000;
    d.result.effRate = 23152800;
    d.lateSeconds = 4242;
    for (double t : {0.0004, 0.0004, 0.003, 2.34567}) {
        histogram_observe(d.reads, t);
    }
    return d;
}

// A disk just begun: no step yet, so the rates are the scan's starting values.
disk_metrics begun_disk(const std::string& name)
{
    disk_metrics d;
    d.device = name;
    d.scanning = true;
    d.result.timeBegin = 1300086401;
    d.areaStart = 52428800;
    d.areaEnd = 104857600;
    d.result.minRate = INFINITY;
    d.result.maxRate = -INFINITY;
    d.result.aveRate = NAN;
    d.result.effRate = NAN;
    return d;
}

// The share of its area a scan has gone over: what failed reads stepped over
// counts, so a finished scan of a disk with unreadable areas is 1, and one
// given up is not.
TEST(MetricsText, ProgressReachesOneForAFinishedScanOnly)
{
    struct row {
        const char* what;
        bool finished;
        int giveUps;
        uint64_t read, skipped;
        const char* progress;
    };
    const row rows[] = {
        {"begun", false, 0, 0, 0, "0"},
        {"a quarter read", false, 0, 13107200, 0, "0.25"},
        {"read and stepped over", false, 0, 13107200, 13107200, "0.5"},
        {"finished with areas stepped over", true, 0, 47185920, 5242880, "1"},
        {"finished short of the end", true, 0, 47185920, 0, "1"},
        {"given up half way", true, 1, 26214400, 0, "0.5"},
    };
    for (const row& r : rows) {
        run_metrics m;
        disk_metrics d = begun_disk("/dev/sdb");
        d.finished = r.finished;
        d.scanning = !r.finished;
        d.result.countGiveUps = r.giveUps;
        d.result.bytesRead = r.read;
        d.result.bytesSkipped = r.skipped;
        m.disks = {d};
        exposition e = parse_exposition(metrics_text(m));
        EXPECT_EQ(e.samples[device_series("vorsk_scan_progress_ratio", "/dev/sdb")], r.progress) << r.what;
    }
}

// Only a scan given a time has a deadline.
TEST(MetricsText, TheDeadlineOfAScanGivenATime)
{
    run_metrics m;
    disk_metrics due = begun_disk("/dev/sdb");
    due.deadline = 1300690000;
    m.disks = {due, begun_disk("/dev/sdc")};
    exposition e = parse_exposition(metrics_text(m));
    EXPECT_EQ(e.samples[device_series("vorsk_scan_deadline_time_seconds", "/dev/sdb")], "1300690000");
    EXPECT_FALSE(has_sample(e, device_series("vorsk_scan_deadline_time_seconds", "/dev/sdc")));
}

const char* const kFamilies[] = {
    "vorsk_build_info", "vorsk_run_start_time_seconds", "vorsk_run_in_progress", "vorsk_scan_in_progress",
    "vorsk_scan_start_time_seconds", "vorsk_scan_end_time_seconds", "vorsk_scan_progress_ratio", "vorsk_scan_area_start_bytes",
    "vorsk_scan_area_end_bytes", "vorsk_scan_read_bytes_total", "vorsk_scan_skipped_bytes_total", "vorsk_scan_slow_reads_total",
    "vorsk_scan_unreadable_areas_total", "vorsk_scan_giveups_total", "vorsk_scan_longest_read_seconds",
    "vorsk_scan_rate_min_bytes_per_second", "vorsk_scan_rate_max_bytes_per_second",
    "vorsk_scan_rate_average_bytes_per_second", "vorsk_scan_rate_effective_bytes_per_second",
    "vorsk_scan_late_seconds", "vorsk_scan_read_duration_seconds",
};

TEST(MetricsText, TwoDisksAsPromtoolAndAScraperReadThem)
{
    std::string why;
    if (!promtool_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    const std::string odd = "/tmp/a \"quoted\" \\ name\nwith a line feed {x=\"1\"}";
    run_metrics m;
    m.startTime = 1300000000;
    m.running = true;
    m.disks = {finished_disk(), begun_disk(odd)};
    std::string text = metrics_text(m);
    EXPECT_EQ(promtool_complaints(text), "") << text;

    exposition e = parse_exposition(text);
    EXPECT_TRUE(e.malformed.empty()) << e.malformed[0];
    // Every family once, each with its HELP, in one group and in this order.
    ASSERT_EQ(e.families.size(), std::size(kFamilies)) << text;
    for (size_t i = 0; i < std::size(kFamilies); i++) {
        EXPECT_EQ(e.families[i], kFamilies[i]);
        EXPECT_EQ(e.helps[kFamilies[i]], 1) << kFamilies[i];
    }
    EXPECT_EQ(e.types["vorsk_scan_read_duration_seconds"], "histogram");
    EXPECT_EQ(e.types["vorsk_scan_slow_reads_total"], "counter");

    const std::string a = "/dev/sdb";
    expect_samples(e, {
        {"vorsk_scan_in_progress", a, "0"},                         // finished
        {"vorsk_scan_in_progress", odd, "1"},                       // under way
        {"vorsk_scan_end_time_seconds", a, "1300086400"},
        {"vorsk_scan_late_seconds", a, "4242"},
        {"vorsk_scan_area_start_bytes", odd, "52428800"},           // a scan from an offset
        {"vorsk_scan_area_end_bytes", a, "2000398934016"},
        {"vorsk_scan_slow_reads_total", a, "3"},
        {"vorsk_scan_rate_min_bytes_per_second", a, "12345678.9"},  // the record's own digits
        // Before the first step the rates are the scan's starting values, as the format spells them.
        {"vorsk_scan_rate_min_bytes_per_second", odd, "+Inf"},
        {"vorsk_scan_rate_max_bytes_per_second", odd, "-Inf"},
        {"vorsk_scan_rate_effective_bytes_per_second", odd, "NaN"},
    });
    // The scan under way has no end time yet, nor a lateness.
    EXPECT_FALSE(has_sample(e, device_series("vorsk_scan_end_time_seconds", odd)));
    EXPECT_FALSE(has_sample(e, device_series("vorsk_scan_late_seconds", odd)));

    // Buckets are cumulative, in increasing order, and +Inf equals the count.
    const char* bucket = "vorsk_scan_read_duration_seconds_bucket";
    const std::vector<std::pair<const char*, const char*>> buckets = {
        {"0.001", "2"}, {"0.0025", "2"}, {"0.005", "3"}, {"1", "3"}, {"2.5", "4"}, {"100", "4"}, {"+Inf", "4"}};
    for (const auto& [le, count] : buckets) {
        EXPECT_EQ(e.samples[device_series(bucket, a, std::string("le=\"") + le + "\"")], count) << le;
    }
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_duration_seconds_count", a)], "4");
    EXPECT_DOUBLE_EQ(sample_value(e, device_series("vorsk_scan_read_duration_seconds_sum", a)), 0.0008 + 0.003 + 2.34567);
    EXPECT_EQ(e.samples[device_series(bucket, odd, "le=\"+Inf\"")], "0");
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_duration_seconds_count", odd)], "0");
    int bucketLines = 0;
    for (const std::string& s : e.order) {
        bucketLines += s.rfind(bucket, 0) == 0;
    }
    EXPECT_EQ(bucketLines, 2 * (kReadBuckets + 1));
}

TEST(MetricsText, NoEndTimeFamilyWhileNoScanHasFinished)
{
    run_metrics m;
    m.startTime = 1300000000;
    m.running = true;
    m.disks = {begun_disk("/dev/sdc")};
    std::string text = metrics_text(m);
    EXPECT_EQ(text.find("vorsk_scan_end_time_seconds"), std::string::npos);
    expect_promtool_accepts(text);
}

// With --state-dir: one family for each value of a disk's last ended scan,
// after the scans' own, with a sample for each disk of the run that has had
// one, and none at all while no disk has.
TEST(MetricsText, TheLastEndedScansOfTheRunsDisks)
{
    run_metrics m;
    m.startTime = 1300000000;
    m.running = true;
    const std::string without = metrics_text(m);
    m.lastScans = {{"/dev/sdc", std::nullopt}};
    EXPECT_EQ(metrics_text(m), without) << "no disk has had one: the file is as without --state-dir";

    const std::string odd = "/tmp/a \"quoted\" \\ name\nwith a line feed";
    m.disks = {begun_disk("/dev/sdb")};
    m.lastScans = {{"/dev/sdb", ended(1297000000, 1297600000, 2000398934016, 3, 1, 0, false)},
                   {"/dev/sdc", std::nullopt},
                   {odd, ended(1297000001, 1297000100, 5242880, 0, 2, 1, true, true, 17, 65536)}};
    std::string text = metrics_text(m);
    expect_promtool_accepts(text);
    exposition e = parse_exposition(text);
    EXPECT_TRUE(e.malformed.empty()) << text;
    const std::vector<std::string> last = {
        "vorsk_last_scan_start_time_seconds", "vorsk_last_scan_end_time_seconds", "vorsk_last_scan_read_bytes",
        "vorsk_last_scan_slow_reads",         "vorsk_last_scan_unreadable_areas", "vorsk_last_scan_giveups",
        "vorsk_last_scan_bad_sectors",        "vorsk_last_scan_untried_bytes"};
    ASSERT_GE(e.families.size(), last.size());
    EXPECT_EQ(std::vector<std::string>(e.families.end() - (long)last.size(), e.families.end()), last);
    for (const std::string& f : last) {
        EXPECT_EQ(e.types[f], "gauge") << f;
        EXPECT_EQ(e.helps[f], 1) << f;
        EXPECT_FALSE(has_sample(e, device_series(f, "/dev/sdc"))) << f;
    }
    EXPECT_NE(text.find("# TYPE vorsk_last_scan_unreadable_areas gauge\n"
                        "vorsk_last_scan_unreadable_areas{device=\"/dev/sdb\"} 1\n"
                        "vorsk_last_scan_unreadable_areas{device=\"" + metrics_label_value(odd) + "\"} 2\n"),
              std::string::npos)
        << text;
    expect_samples(e, {
        {"vorsk_last_scan_start_time_seconds", "/dev/sdb", "1297000000"},
        {"vorsk_last_scan_end_time_seconds", "/dev/sdb", "1297600000"},
        {"vorsk_last_scan_read_bytes", "/dev/sdb", "2000398934016"},
        {"vorsk_last_scan_slow_reads", "/dev/sdb", "3"},
        {"vorsk_last_scan_giveups", odd, "1"},
    });
    // The exact pass's findings only where the scan had one: no 0 for /dev/sdb.
    EXPECT_NE(text.find("# TYPE vorsk_last_scan_bad_sectors gauge\n"
                        "vorsk_last_scan_bad_sectors{device=\"" + metrics_label_value(odd) + "\"} 17\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("vorsk_last_scan_untried_bytes{device=\"" + metrics_label_value(odd) + "\"} 65536\n"),
              std::string::npos);
    EXPECT_FALSE(has_sample(e, device_series("vorsk_last_scan_bad_sectors", "/dev/sdb")));
    m.lastScans[2].scan->result.exact = false;
    EXPECT_EQ(metrics_text(m).find("vorsk_last_scan_bad_sectors"), std::string::npos);
}

// ---- Writing --------------------------------------------------------------

TEST(MetricsWrite, ReplacesTheFileWholeAndLeavesNoTemporary)
{
    temp_dir dir;
    std::string path = dir / "vorsk.prom";
    ASSERT_EQ(replace_file(path, "first\n"), 0);
    ASSERT_EQ(replace_file(path, "second\n"), 0);
    EXPECT_EQ(read_file(path), "second\n");
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"vorsk.prom"}) << "no temporary file is left";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u) << "the collector runs as another user";

    // A directory where the file should be: the rename fails, nothing is left behind.
    ASSERT_EQ(mkdir((dir / "taken.prom").c_str(), 0755), 0);
    EXPECT_EQ(replace_file(dir / "taken.prom", "x\n"), EISDIR);
    EXPECT_FALSE(file_exists(dir / "taken.prom.tmp"));

    EXPECT_EQ(replace_file(dir / "missing/vorsk.prom", "x\n"), ENOENT);
}

// ---- The watcher over the scan loop on a scripted disk ----------------------

// Reads take a scripted time on a clock that moves only by them, so the sum of
// the read times is exactly the sum of the step times: 0.75 s each, 30 s for
// a slow one.
scripted_disk metrics_disk()
{
    scripted_disk disk;
    disk.capacity = 8 * kMiB;
    disk.readUsec = 750000;
    disk.slowUsec = 30000000;
    return disk;
}

// Every new content the file has, looked at before every read of the disk.
void watch_file(scripted_disk& disk, const std::string& path, std::vector<std::string>* seen)
{
    disk.beforeRead = [path, seen] {
        if (file_exists(path)) {
            std::string now = read_file(path);
            if (seen->empty() || seen->back() != now) {
                seen->push_back(now);
            }
        }
    };
}

struct quiet_log {
    FILE* f = fopen("/dev/null", "w");
    ~quiet_log() { fclose(f); }
};

// Scans the disk as `name` in 1 MiB steps, with the metrics watcher.
void scan(scripted_disk& disk, metrics_writer& w, const char* name, FILE* flog)
{
    scan_watch sw = metrics_watch(&w);
    scripted_scan(disk, scripted_config(name, 0, disk.capacity, kMiB), flog, {&sw, 1});
}

TEST(MetricsWatch, WritesAtTheStartEveryTenSecondsAndAtTheEnd)
{
    temp_dir dir;
    quiet_log log;
    scripted_disk disk = metrics_disk();
    disk.slowAt = 2 * kMiB;                  // step 2 takes 32.25 s
    disk.directRefused = true;              // ... and its slow read is not timed again
    disk.faults = {{6 * kMiB, 1, EIO}};      // step 6 ends at its first read
    const std::string prom = dir / "vorsk.prom";
    std::vector<std::string> seen;
    watch_file(disk, prom, &seen);
    metrics_writer w{prom, &system_world().files, log.f, {}, -1, 0, false};
    metrics_run_start(&w, 1299999999);
    scan(disk, w, "/dev/fake", log.f);
    const std::string dev = "/dev/fake";

    // Steps end at 3, 6, 38.25, 41.25, 44.25, 47.25, 48 (the failed read),
    // 51 and 51.75 s (the end of the disk): the first step 10 s after the
    // start is at 38.25 s, the next 10 s after that at 51 s.
    std::vector<double> bytesSeen;
    for (const std::string& text : seen) {
        exposition e = parse_exposition(text);
        EXPECT_EQ(e.samples["vorsk_run_in_progress"], "1");
        EXPECT_EQ(e.samples[device_series("vorsk_scan_in_progress", dev)], "1");
        EXPECT_FALSE(has_sample(e, device_series("vorsk_scan_end_time_seconds", dev)));
        bytesSeen.push_back(sample_value(e, device_series("vorsk_scan_read_bytes_total", dev)));
    }
    EXPECT_EQ(bytesSeen, (std::vector<double>{0, 3 * kMiB, 7 * kMiB}));
    ASSERT_EQ(seen.size(), 3u);
    exposition mid = parse_exposition(seen[1]);
    EXPECT_EQ(mid.samples[device_series("vorsk_scan_slow_reads_total", dev)], "1");
    // So far: the rate over the time since the scan began, on the monotonic clock.
    EXPECT_DOUBLE_EQ(sample_value(mid, device_series("vorsk_scan_rate_effective_bytes_per_second", dev)),
                     3 * kMiB / 38.25);
    EXPECT_DOUBLE_EQ(sample_value(mid, device_series("vorsk_scan_rate_min_bytes_per_second", dev)),
                     kMiB / 32.25);

    exposition end = parse_exposition(read_file(prom));
    expect_samples(end, {
        {"vorsk_run_in_progress", "", "1"},  // the run itself goes on
        {"vorsk_run_start_time_seconds", "", "1299999999"},
        {"vorsk_scan_in_progress", dev, "0"},
        {"vorsk_scan_start_time_seconds", dev, "1300000001"},
        {"vorsk_scan_end_time_seconds", dev, "1300000052"},
        {"vorsk_scan_area_end_bytes", dev, "8388608"},
        {"vorsk_scan_read_bytes_total", dev, "7340032"},  // all but the step that failed at its first read
        {"vorsk_scan_skipped_bytes_total", dev, "1048576"},  // ... which was stepped over whole
        {"vorsk_scan_slow_reads_total", dev, "1"},
        {"vorsk_scan_unreadable_areas_total", dev, "1"},
        {"vorsk_scan_giveups_total", dev, "0"},
        {"vorsk_scan_longest_read_seconds", dev, "30"},
        {"vorsk_scan_rate_min_bytes_per_second", dev, "0"},  // the failed step's, as on the summary line
    });
    // The summary line's other rates; the effective one over whole calendar seconds.
    EXPECT_DOUBLE_EQ(sample_value(end, device_series("vorsk_scan_rate_max_bytes_per_second", dev)), kMiB / 3.0);
    EXPECT_DOUBLE_EQ(sample_value(end, device_series("vorsk_scan_rate_average_bytes_per_second", dev)),
                     7 * kMiB / 51.75);
    EXPECT_DOUBLE_EQ(sample_value(end, device_series("vorsk_scan_rate_effective_bytes_per_second", dev)),
                     7 * kMiB / 51.0);

    // Every read request once: 29 of 0.75 s, one of 30 s; together the steps' time.
    EXPECT_EQ(disk.requests.size(), 30u);
    auto bucket = [&](const char* le) {
        return sample_value(end, device_series("vorsk_scan_read_duration_seconds_bucket", dev,
                                               std::string("le=\"") + le + "\""));
    };
    EXPECT_EQ(bucket("0.5"), 0);
    EXPECT_EQ(bucket("1"), 29);
    EXPECT_EQ(bucket("25"), 29);
    EXPECT_EQ(bucket("50"), 30);
    EXPECT_EQ(bucket("+Inf"), 30);
    EXPECT_EQ(sample_value(end, device_series("vorsk_scan_read_duration_seconds_count", dev)), disk.requests.size());
    EXPECT_NEAR(sample_value(end, device_series("vorsk_scan_read_duration_seconds_sum", dev)), 51.75, 1e-9);

    metrics_run_end(&w);
    exposition last = parse_exposition(read_file(prom));
    EXPECT_EQ(last.samples["vorsk_run_in_progress"], "0");
    EXPECT_EQ(last.samples[device_series("vorsk_scan_read_bytes_total", dev)], "7340032");
}

TEST(MetricsWatch, AnAbandonedScanHasNoEndTime)
{
    temp_dir dir;
    quiet_log log;
    scripted_disk disk = metrics_disk();
    disk.adviseResult = EBADF;
    disk.adviseErrno = EBADF;
    metrics_writer w{dir / "vorsk.prom", &system_world().files, log.f, {}, -1, 0, false};
    metrics_run_start(&w, 1299999999);
    scan(disk, w, "/dev/fake", log.f);
    exposition e = parse_exposition(read_file(w.path));
    EXPECT_EQ(e.samples[device_series("vorsk_scan_in_progress", "/dev/fake")], "0");
    EXPECT_EQ(e.samples[device_series("vorsk_scan_start_time_seconds", "/dev/fake")], "1300000001");
    EXPECT_EQ(e.samples.count(device_series("vorsk_scan_end_time_seconds", "/dev/fake")), 0u);
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_duration_seconds_count", "/dev/fake")], "0");
}

TEST(MetricsWatch, ADiskScannedTwiceKeepsOneSetOfSeries)
{
    temp_dir dir;
    quiet_log log;
    metrics_writer w{dir / "vorsk.prom", &system_world().files, log.f, {}, -1, 0, false};
    metrics_run_start(&w, 1299999999);
    scripted_disk first = metrics_disk();
    first.faults = {{0, 1, EIO}};
    scan(first, w, "/dev/a", log.f);
    scripted_disk other = metrics_disk();
    other.capacity = 2 * kMiB;
    scan(other, w, "/dev/b", log.f);
    scripted_disk again = metrics_disk();
    scan(again, w, "/dev/a", log.f);

    std::string text = read_file(w.path);
    exposition e = parse_exposition(text);
    EXPECT_EQ(e.samples[device_series("vorsk_scan_unreadable_areas_total", "/dev/a")], "0") << "the later scan's";
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_bytes_total", "/dev/a")], "8388608");
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_bytes_total", "/dev/b")], "2097152");
    int inProgress = 0;
    for (const std::string& s : e.order) {
        inProgress += s.rfind("vorsk_scan_in_progress{", 0) == 0;
    }
    EXPECT_EQ(inProgress, 2);
    expect_promtool_accepts(text);
}

// A disk's last ended scan is replaced by a scan of it that reaches its
// summary, not by one abandoned; a disk that is not the run's gets none.
TEST(MetricsWatch, TheLastEndedScanIsTheLastThatReachedItsSummary)
{
    temp_dir dir;
    quiet_log log;
    metrics_writer w{dir / "vorsk.prom", &system_world().files, log.f, {}, -1, 0, false};
    const ended_scan old = ended(1200000000, 1200600000, 8 * kMiB, 0, 4, 0, false);
    metrics_last_scan(w.m, "/dev/a", old);
    metrics_last_scan(w.m, "/dev/b", std::nullopt);
    metrics_last_scan(w.m, "/dev/a", std::nullopt);  // named twice: its first entry stands
    metrics_run_start(&w, 1299999999);
    exposition start = parse_exposition(read_file(w.path));
    EXPECT_EQ(start.samples[device_series("vorsk_last_scan_unreadable_areas", "/dev/a")], "4");
    EXPECT_FALSE(has_sample(start, device_series("vorsk_last_scan_end_time_seconds", "/dev/b")));

    scripted_disk abandoned = metrics_disk();
    abandoned.adviseResult = EBADF;
    abandoned.adviseErrno = EBADF;
    scan(abandoned, w, "/dev/a", log.f);
    EXPECT_EQ(parse_exposition(read_file(w.path)).samples[device_series("vorsk_last_scan_end_time_seconds", "/dev/a")],
              "1200600000");
    scripted_disk failing = metrics_disk();
    failing.faults = {{0, 1, EIO}};
    scan(failing, w, "/dev/b", log.f);
    scripted_disk other = metrics_disk();
    scan(other, w, "/dev/c", log.f);

    std::string text = read_file(w.path);
    expect_promtool_accepts(text);
    exposition e = parse_exposition(text);
    for (const char* family : {"vorsk_last_scan_start_time_seconds", "vorsk_last_scan_end_time_seconds"}) {
        EXPECT_FALSE(has_sample(e, device_series(family, "/dev/c"))) << family;
    }
    EXPECT_EQ(e.samples[device_series("vorsk_last_scan_start_time_seconds", "/dev/a")], "1200000000");
    const std::string b = "/dev/b";
    // The scan of this run, as its own families tell it.
    EXPECT_EQ(e.samples[device_series("vorsk_last_scan_start_time_seconds", b)],
              e.samples[device_series("vorsk_scan_start_time_seconds", b)]);
    EXPECT_EQ(e.samples[device_series("vorsk_last_scan_end_time_seconds", b)],
              e.samples[device_series("vorsk_scan_end_time_seconds", b)]);
    expect_samples(e, {
        {"vorsk_last_scan_read_bytes", b, "7340032"},
        {"vorsk_last_scan_unreadable_areas", b, "1"},
        {"vorsk_last_scan_slow_reads", b, "0"},
        {"vorsk_last_scan_giveups", b, "0"},
    });
    EXPECT_TRUE(has_sample(e, device_series("vorsk_scan_end_time_seconds", b)));
}

TEST(MetricsWatch, AFileThatCannotBeWrittenCostsOneLogLine)
{
    temp_dir dir;
    std::string logPath = dir / "log";
    FILE* flog = fopen(logPath.c_str(), "w");
    ASSERT_NE(flog, nullptr);
    setbuf(flog, nullptr);
    std::string path = dir / "later/vorsk.prom";
    metrics_writer w{path, &system_world().files, flog, {}, -1, 0, false};
    metrics_run_start(&w, 1299999999);
    scripted_disk disk = metrics_disk();
    disk.slowUsec = 20000000;
    disk.slowAt = 0;  // a step long enough for a write in between
    scan(disk, w, "/dev/fake", flog);
    std::string once = "Cannot write metrics file '" + path + "', errno: 2 (No such file or directory)\n";
    std::string log = read_file(logPath);
    EXPECT_EQ(log.find("Cannot write metrics"), log.rfind("Cannot write metrics")) << log;
    EXPECT_NE(log.find(once), std::string::npos) << log;

    // Once the directory is there the file comes, with everything so far.
    ASSERT_EQ(mkdir((dir / "later").c_str(), 0755), 0);
    metrics_run_end(&w);
    fclose(flog);
    exposition e = parse_exposition(read_file(path));
    EXPECT_EQ(e.samples["vorsk_run_in_progress"], "0");
    EXPECT_EQ(e.samples[device_series("vorsk_scan_read_bytes_total", "/dev/fake")], "8388608");
    EXPECT_EQ(read_file(logPath), log) << "a write that works again tells nothing";
}

} // namespace

namespace {

// A health reading no disk can give (a wrapped counter, a broken answer)
// writes no sample: INT64_MAX as a double would be written as ...808, a
// number the disk never said. Another disk's sound reading is still written.
TEST(MetricsText, AHealthReadingOutOfRangeWritesNoSample)
{
    const std::string temperature = "vorsk_disk_temperature_celsius";
    const std::string pending = "vorsk_disk_pending_sectors";
    struct row {
        const char* what;
        health_counter counter;
        std::string family;
        int64_t value;
        const char* sample;  // the sample's text, or null for none
    };
    const row rows[] = {
        {"a temperature", health_counter::temperature, temperature, 35, "35"},
        {"below freezing", health_counter::temperature, temperature, -5, "-5"},
        {"a temperature of INT64_MAX", health_counter::temperature, temperature, INT64_MAX, nullptr},
        {"a temperature of INT64_MIN", health_counter::temperature, temperature, INT64_MIN, nullptr},
        {"a temperature no disk lives through", health_counter::temperature, temperature, 5000, nullptr},
        {"pending sectors", health_counter::pending, pending, 8, "8"},
        {"the largest count a sample keeps exactly", health_counter::pending, pending, int64_t{1} << 53,
         "9007199254740992"},
        {"one more", health_counter::pending, pending, (int64_t{1} << 53) + 1, nullptr},
        {"pending sectors of INT64_MAX", health_counter::pending, pending, INT64_MAX, nullptr},
        {"a negative count", health_counter::reallocated, "vorsk_disk_reallocated_sectors", -1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run_metrics m;
        m.disks.resize(2);
        m.disks[0].device = "/dev/sda";
        m.disks[0].health = health_reading{};
        m.disks[0].health->counters[(int)r.counter] = r.value;
        m.disks[1].device = "/dev/sdb";
        m.disks[1].health = health_reading{};
        const std::string& family = r.family;
        std::string text = metrics_health_text(m);
        std::string sample = family + "{device=\"/dev/sda\"} ";
        if (r.sample != nullptr) {
            EXPECT_NE(text.find("\n" + sample + r.sample + "\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find(family), std::string::npos) << text;
        }
        // Beside a disk with a sound reading, only that one is written.
        m.disks[1].health->counters[(int)r.counter] = 30;
        text = metrics_health_text(m);
        EXPECT_NE(text.find("\n" + family + "{device=\"/dev/sdb\"} 30\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(sample) != std::string::npos, r.sample != nullptr) << text;
    }
}

} // namespace
