// SPDX-License-Identifier: MIT
// The metrics file end to end: the built program scans real files, one of
// them failing on demand through faultyfs, and its file is judged by
// Prometheus's promtool during a paced scan and after it, and read by the
// real consumer, Debian's node exporter with its textfile collector, over
// HTTP on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "log_text.h"
#include "faulty.h"
#include "metrics_samples.h"
#include "report/state.h"
#include "skip.h"
#include "two_disks.h"
#include "sys/units.h"

namespace {

constexpr int kRunLimitSec = 120;

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A loopback port that was free a moment ago.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

run_result fetch(const std::string& url)
{
    return run_program({"curl", "-sS", "--max-time", "5", url}, limited(10));
}

bool tools_available(const std::vector<std::string>& tools, std::string* why)
{
    for (const std::string& t : tools) {
        if (run_program({"sh", "-c", "command -v \"$0\"", t}, limited(10)).status != 0) {
            *why = t + " is not installed (scripts/packages/metrics.txt)";
            return false;
        }
    }
    return true;
}

// Debian's node exporter with only the textfile collector, on a free loopback
// port; its /metrics once it answers, within about 10 s per try.
struct node_exporter {
    background_run proc;
    int port = -1;

    bool start(const std::string& textDir, const std::string& logPath, std::string* why)
    {
        // Another program may take the port between the probe and the start: then try another.
        for (int attempt = 0; attempt < 3; attempt++) {
            port = free_port();
            if (port < 0 ||
                !proc.start({"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(port),
                             "--collector.disable-defaults", "--collector.textfile",
                             "--collector.textfile.directory=" + textDir, "--web.disable-exporter-metrics"},
                            logPath)) {
                continue;
            }
            double deadline = now_seconds() + 10;
            while (proc.running() && now_seconds() < deadline) {
                if (scrape().status == 0) {
                    return true;
                }
                pause_ms(100);
            }
            proc.stop();
        }
        *why = "node exporter did not answer: " + read_file(logPath);
        return false;
    }

    run_result scrape() { return fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics"); }
};

// Equal to the six digits the XML record keeps.
void expect_like_xml(double metric, double xml, const std::string& what)
{
    if (std::isinf(xml) || std::isnan(xml)) {
        EXPECT_EQ(std::isinf(metric), std::isinf(xml)) << what << " " << metric;
        EXPECT_EQ(std::isnan(metric), std::isnan(xml)) << what << " " << metric;
        return;
    }
    EXPECT_NEAR(metric, xml, std::fabs(xml) * 1e-5 + 1e-6) << what;
}

std::string promtool_complaints(const std::string& text)
{
    run_options o = limited(30);
    o.stdinText = text;
    run_result r = run_program({"promtool", "check", "metrics"}, o);
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

std::string le(const char* bound)
{
    return std::string("le=\"") + bound + "\"";
}

// A 20 MiB disk in 10 MiB steps of 256 KiB requests: step 0 fails at 5 MiB
// (20 good requests and the failed one), step 1 reads all 40 with one slow
// request at 12 MiB, and the step at 20 MiB meets the end at once: 62 requests.
constexpr uint64_t kDiskSize = 20 * kMiB;
constexpr int kRequests = 21 + 40 + 1;
constexpr uint64_t kBytesRead = kDiskSize - 5 * kMiB;

TEST(MetricsEndToEnd, NodeExporterServesTheScanOfAFailingDisk)
{
    std::string why;
    if (!tools_available({"prometheus-node-exporter", "curl", "promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    faulty_disk failing;
    VORSK_START_FAULTY(failing, kDiskSize, {"eio@5M+4096", "delay=300@12M+1"});
    const temp_dir& dir = failing.dir;
    // The disk by a name the label must escape.
    const std::string disk = dir / "disk \"7\" \\ of\nrack 2";
    ASSERT_EQ(symlink(failing.file().c_str(), disk.c_str()), 0);
    ASSERT_EQ(mkdir((dir / "textfiles").c_str(), 0755), 0);
    const std::string prom = dir / "textfiles/vorsk.prom";

    run_result r = run_vorsk({"--slow-read-time", "0.2", "--xml", dir / "results.xml", "--metrics", prom, disk},
                             limited(kRunLimitSec));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string file = read_file(prom);
    EXPECT_EQ(promtool_complaints(file), "") << file;
    EXPECT_EQ(dir_entries(dir / "textfiles"), std::vector<std::string>{"vorsk.prom"}) << "no temporary file is left";

    node_exporter exporter;
    ASSERT_TRUE(exporter.start(dir / "textfiles", dir / "exporter.log", &why)) << why;
    run_result scraped = exporter.scrape();
    exporter.proc.stop();
    ASSERT_EQ(scraped.status, 0) << scraped.err;
    exposition e = parse_exposition(scraped.out);
    ASSERT_TRUE(has_sample(e, "node_textfile_scrape_error")) << scraped.out;
    EXPECT_EQ(sample_value(e, "node_textfile_scrape_error"), 0) << read_file(dir / "exporter.log");
    EXPECT_NE(scraped.out.find("vorsk.prom"), std::string::npos) << "the collector read the file";

    // Every sample of the file is served with its value, labels escaped alike.
    exposition own = parse_exposition(file);
    for (const std::string& series : own.order) {
        ASSERT_TRUE(has_sample(e, series)) << series << "\n" << scraped.out;
        double mine = sample_value(own, series);
        double served = sample_value(e, series);
        if (std::isnan(mine)) {
            EXPECT_TRUE(std::isnan(served)) << series;
        } else {
            EXPECT_EQ(served, mine) << series;
        }
    }

    // What the faults were, as the scan met them.
    auto v = [&](const char* name, const std::string& more = "") { return sample_value(e, device_series(name, disk, more)); };
    EXPECT_EQ(v("vorsk_run_in_progress"), 0);
    EXPECT_EQ(v("vorsk_scan_in_progress"), 0);
    EXPECT_EQ(v("vorsk_scan_area_start_bytes"), 0);
    EXPECT_EQ(v("vorsk_scan_area_end_bytes"), kDiskSize);
    EXPECT_EQ(v("vorsk_scan_read_bytes_total"), kBytesRead);
    EXPECT_EQ(v("vorsk_scan_slow_reads_total"), 1);
    EXPECT_EQ(v("vorsk_scan_unreadable_areas_total"), 1);
    EXPECT_EQ(v("vorsk_scan_giveups_total"), 0);
    EXPECT_GE(v("vorsk_scan_longest_read_seconds"), 0.3);

    // The same scan as the XML record tells it.
    std::string xml = read_file(dir / "results.xml");
    EXPECT_EQ(v("vorsk_scan_start_time_seconds"), xml_number(xml, "timeBegin"));
    EXPECT_EQ(v("vorsk_scan_end_time_seconds"), xml_number(xml, "timeEnd"));
    EXPECT_LE(v("vorsk_run_start_time_seconds"), xml_number(xml, "timeBegin"));
    expect_like_xml(v("vorsk_scan_longest_read_seconds"), xml_number(xml, "longestReadTime"), "longest read");
    expect_like_xml(v("vorsk_scan_rate_min_bytes_per_second"), xml_number(xml, "minRate"), "min rate");
    expect_like_xml(v("vorsk_scan_rate_max_bytes_per_second"), xml_number(xml, "maxRate"), "max rate");
    expect_like_xml(v("vorsk_scan_rate_average_bytes_per_second"), xml_number(xml, "aveRate"), "average rate");
    expect_like_xml(v("vorsk_scan_rate_effective_bytes_per_second"), xml_number(xml, "effRate"), "effective rate");

    // One observation per read request; the slow one above 0.25 s.
    const char* bucket = "vorsk_scan_read_duration_seconds_bucket";
    EXPECT_EQ(v("vorsk_scan_read_duration_seconds_count"), kRequests);
    EXPECT_EQ(v(bucket, le("+Inf")), kRequests);
    EXPECT_LE(v(bucket, le("0.25")), kRequests - 1);
    // The reads' time is nearly all of the steps' time: the steps add only the
    // page-cache advice and the loop. The steps' time is what the average rate
    // divides by, with all the bytes read (no read was extremely slow).
    double stepTime = kBytesRead / xml_number(xml, "aveRate");
    double readTime = v("vorsk_scan_read_duration_seconds_sum");
    EXPECT_GE(readTime, 0.3);
    EXPECT_LE(readTime, stepTime * (1 + 1e-5) + 1e-6);
    EXPECT_GE(readTime, stepTime * 0.8) << "reads " << readTime << " s of steps " << stepTime << " s";
}

// The packaged units give each disk a service and a file of its own in node
// exporter's folder. Node exporter takes the files together: a series that
// two files give alike is logged as "collected before" at every scrape and
// one of them is dropped, while the scrape itself still succeeds.
TEST(MetricsEndToEnd, NodeExporterServesEveryDiskOfTheUnitsFilesAlike)
{
    std::string why;
    if (!tools_available({"prometheus-node-exporter", "curl"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "textfiles").c_str(), 0755), 0);
    const std::vector<std::string> bays = {"bay1", "bay2"};
    for (const std::string& bay : bays) {
        write_file(dir / bay, std::string(2 * kMiB, 'x'));
        run_result r = run_vorsk({"--metrics", dir / ("textfiles/vorsk-" + bay + ".prom"), dir / bay},
                                 limited(kRunLimitSec));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    node_exporter exporter;
    ASSERT_TRUE(exporter.start(dir / "textfiles", dir / "exporter.log", &why)) << why;
    run_result scraped = exporter.scrape();
    exporter.proc.stop();
    ASSERT_EQ(scraped.status, 0) << scraped.err;
    std::string log = read_file(dir / "exporter.log");
    EXPECT_EQ(log.find("collected before"), std::string::npos) << log;
    exposition e = parse_exposition(scraped.out);
    for (const std::string& bay : bays) {
        exposition own = parse_exposition(read_file(dir / ("textfiles/vorsk-" + bay + ".prom")));
        for (const std::string& series : own.order) {
            EXPECT_TRUE(has_sample(e, series)) << series << "\n" << scraped.out;
        }
        EXPECT_EQ(sample_value(e, device_series("vorsk_run_in_progress", dir / bay)), 0);
        EXPECT_EQ(sample_value(e, device_series("vorsk_scan_progress_ratio", dir / bay)), 1);
    }
}

TEST(MetricsEndToEnd, PromtoolAcceptsTheFileDuringAPacedScanAndAfterIt)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    const std::string disk = dir / "a \"quoted\" \\ name\nover two lines";
    make_sparse(disk, 40 * kMiB);
    const std::string prom = dir / "vorsk.prom";

    // 40 MiB in 14 s: steps begin at 0, 0, 3.5, 7 and 10.5 s (the last one
    // meets the end of the file), and the scan ends at 14 s. Written at the
    // start, at the step that ends 10 s after it, and at the end.
    background_run vorsk;
    double start = now_seconds();
    ASSERT_TRUE(vorsk.start(vorsk_command({"--scrub-time", "14", "--metrics", prom, disk}), dir / "log"));
    struct snapshot {
        double at;
        std::string text;
    };
    std::vector<snapshot> seen;
    while (vorsk.running() && now_seconds() - start < kRunLimitSec) {
        std::string text = file_exists(prom) ? read_file(prom) : "";
        if (!text.empty() && (seen.empty() || seen.back().text != text)) {
            seen.push_back({now_seconds() - start, text});
        }
        pause_ms(20);
    }
    ASSERT_FALSE(vorsk.running()) << "still running after " << kRunLimitSec << " s";
    EXPECT_EQ(vorsk.status, 0) << read_file(dir / "log");
    if (seen.empty() || seen.back().text != read_file(prom)) {
        seen.push_back({now_seconds() - start, read_file(prom)});
    }

    bool midScanWithData = false;
    for (const snapshot& s : seen) {
        EXPECT_EQ(promtool_complaints(s.text), "") << "at " << s.at << " s:\n" << s.text;
        exposition e = parse_exposition(s.text);
        if (!has_sample(e, device_series("vorsk_scan_in_progress", disk)) ||
            e.samples[device_series("vorsk_scan_in_progress", disk)] != "1") {
            continue;
        }
        EXPECT_EQ(e.samples[device_series("vorsk_run_in_progress", disk)], "1");
        EXPECT_FALSE(has_sample(e, device_series("vorsk_scan_end_time_seconds", disk)));
        double bytes = sample_value(e, device_series("vorsk_scan_read_bytes_total", disk));
        // No write at the steps before the 10 s are up.
        EXPECT_TRUE(bytes == 0 || bytes == 40 * kMiB) << bytes << " bytes at " << s.at << " s";
        if (bytes > 0) {
            midScanWithData = true;
            EXPECT_GE(s.at, 9.0);
        }
    }
    EXPECT_TRUE(midScanWithData) << seen.size() << " versions of the file seen";

    exposition end = parse_exposition(seen.back().text);
    EXPECT_EQ(end.samples[device_series("vorsk_run_in_progress", disk)], "0");
    EXPECT_EQ(end.samples[device_series("vorsk_scan_in_progress", disk)], "0");
    EXPECT_TRUE(has_sample(end, device_series("vorsk_scan_end_time_seconds", disk)));
    EXPECT_EQ(sample_value(end, device_series("vorsk_scan_read_bytes_total", disk)), 40 * kMiB);
    // 160 requests of 256 KiB and the one that meets the end.
    EXPECT_EQ(end.samples[device_series("vorsk_scan_read_duration_seconds_count", disk)], "161");
    EXPECT_GE(sample_value(end, device_series("vorsk_scan_end_time_seconds", disk)) -
                  sample_value(end, device_series("vorsk_scan_start_time_seconds", disk)),
              12);
}

TEST(MetricsEndToEnd, OnlyTheFileAskedForIsNew)
{
    struct row {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> newFiles;  // in the working directory
        int status;
        const char* err;
    };
    const row rows[] = {
        {"without the option nothing is written", {}, {}, 0, ""},
        {"with it, the file and no temporary", {"--metrics", "vorsk.prom"}, {"vorsk.prom"}, 0, ""},
        // Found out before the scan, not after it.
        {"a file that cannot be written is refused at the start", {"--metrics", "missing/vorsk.prom"}, {}, 1,
         "Cannot write metrics file 'missing/vorsk.prom', errno 2 (No such file or directory)\n"},
    };
    for (const row& r : rows) {
        temp_dir work;
        temp_dir disks;
        make_sparse(disks / "disk", 3 * kMiB);
        std::vector<std::string> args = r.options;
        args.push_back(disks / "disk");
        run_options o = limited(kRunLimitSec);
        o.cwd = work.path;
        run_result res = run_vorsk(args, o);
        EXPECT_EQ(res.status, r.status) << r.what << res.err;
        EXPECT_EQ(res.err, r.err) << r.what;
        EXPECT_EQ(dir_entries(work.path), r.newFiles) << r.what;
        EXPECT_EQ(dir_entries(disks.path), std::vector<std::string>{"disk"}) << r.what;
        EXPECT_EQ(res.out.find(": Disk '" + disks / "disk" + "' size ") != std::string::npos, r.status == 0) << r.what;
    }
}

const char* const kLastScanFamilies[] = {
    "vorsk_last_scan_start_time_seconds", "vorsk_last_scan_end_time_seconds", "vorsk_last_scan_read_bytes",
    "vorsk_last_scan_slow_reads",         "vorsk_last_scan_unreadable_areas", "vorsk_last_scan_giveups"};

// With --state-dir the metrics carry a disk's last ended scan from run to
// run: the scan that finished, through a --resume-only run that skips the
// disk, and through a new scan stopped part-way, whose state keeps the
// finished one as the scan before it, until that scan is taken up and
// finished. Without it, nothing of the kind.
TEST(MetricsEndToEnd, TheLastFinishedScanOutlivesTheRunsAfterIt)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    const std::string disk = dir / "disk.img";
    make_sparse(disk, 40 * kMiB);
    const std::string state = dir / "state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    const std::string prom = dir / "vorsk.prom";
    // Every read counts as slow, so the counts are not all 0.
    const std::vector<std::string> common{"--slow-read-time", "0.000001", "--state-dir", state, "--metrics", prom,
                                          "-a", dir / "log"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    auto last_scan_of = [&](const std::string& text) {
        EXPECT_EQ(promtool_complaints(text), "") << text;
        exposition e = parse_exposition(text);
        std::vector<std::string> values;
        for (const char* f : kLastScanFamilies) {
            values.push_back(has_sample(e, device_series(f, disk)) ? e.samples[device_series(f, disk)] : "(none)");
        }
        return values;
    };

    // Run 1 finishes the disk: the metrics tell its summary line.
    run_result first = run_vorsk(with({"--summary", dir / "sum", "--xml", dir / "results.xml", disk}),
                                 limited(kRunLimitSec));
    ASSERT_EQ(first.status, 0) << read_file(dir / "log");
    std::smatch m;
    std::string summary = read_file(dir / "sum");
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+) slow reads, (\d+) unreadable areas, (\d+) aborted, .*, elapsed (\d+) sec)")))
        << summary;
    ASSERT_NE(m[1], "0");
    std::string xml = read_file(dir / "results.xml");
    long long begin = (long long)xml_number(xml, "timeBegin");
    long long end = (long long)xml_number(xml, "timeEnd");
    EXPECT_EQ(end - begin, std::stoll(m[4]));
    const std::vector<std::string> finished{std::to_string(begin), std::to_string(end), std::to_string(40 * kMiB),
                                            m[1], m[2], m[3]};
    EXPECT_EQ(last_scan_of(read_file(prom)), finished);

    // Run 2, the boot-time kind, skips the disk: its file still tells run 1's scan.
    run_result second = run_vorsk(with({"--resume-only", disk}), limited(kRunLimitSec));
    ASSERT_EQ(second.status, 0) << read_file(dir / "log");
    EXPECT_NE(read_file(dir / "log").find("Skipping '" + disk + "': no unfinished scan"), std::string::npos);
    std::string skipped = read_file(prom);
    EXPECT_EQ(last_scan_of(skipped), finished);
    EXPECT_EQ(skipped.find("vorsk_scan_in_progress"), std::string::npos) << skipped;

    // Run 3 begins a new, paced scan and is stopped part-way.
    background_run third;
    ASSERT_TRUE(third.start(vorsk_command(with({"--scrub-time", "8", disk})), dir / "out"));
    pause_ms(2500);
    ASSERT_TRUE(third.running()) << read_file(dir / "log");
    ::kill(third.pid, SIGTERM);
    EXPECT_EQ(third.wait(10), 128 + SIGTERM);
    std::string text = read_file(state + "/" + state_name(disk));
    EXPECT_NE(text.find("\nphase stopped\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nprevious-scan finished " + finished[0] + " " + finished[1] + " " + finished[2] + " " +
                        finished[3] + " " + finished[4] + " " + finished[5] + "\n"),
              std::string::npos)
        << text;
    std::string stopped = read_file(prom);
    EXPECT_EQ(last_scan_of(stopped), finished);
    exposition e = parse_exposition(stopped);
    EXPECT_EQ(e.samples[device_series("vorsk_run_in_progress", disk)], "0");
    EXPECT_LT(sample_value(e, device_series("vorsk_scan_read_bytes_total", disk)), 40 * kMiB);

    // Run 4 takes that scan up and finishes it: the state keeps run 1's scan
    // as the one before, and the metrics now tell the scan just finished.
    run_result fourth = run_vorsk(with({"--scrub-time", "8", disk}), limited(kRunLimitSec));
    ASSERT_EQ(fourth.status, 0) << read_file(dir / "log");
    text = read_file(state + "/" + state_name(disk));
    EXPECT_NE(text.find("\nphase finished\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nprevious-scan finished " + finished[0] + " " + finished[1] + " "), std::string::npos)
        << text;
    exposition taken = parse_exposition(read_file(prom));
    std::vector<std::string> resumed = last_scan_of(read_file(prom));
    EXPECT_EQ(resumed[0], taken.samples[device_series("vorsk_scan_start_time_seconds", disk)]);
    EXPECT_EQ(resumed[1], taken.samples[device_series("vorsk_scan_end_time_seconds", disk)]);
    EXPECT_GE(std::stoll(resumed[1]), end + 5) << "a scan of 8 s that began after run 1 ended";
    EXPECT_EQ(resumed[2], std::to_string(40 * kMiB));

    // Without --state-dir there is no last scan to tell.
    run_result plain = run_vorsk({"--metrics", prom, disk}, limited(kRunLimitSec));
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(read_file(prom).find("vorsk_last_scan"), std::string::npos) << read_file(prom);
}

// The alert rules the package ships (dist/prometheus/vorsk.rules.yml, which
// the package test finds in the package unchanged), judged and run by
// promtool over series that begin on day 45, as a Prometheus that keeps a few
// days would have them. /dev/sdc is scrubbed for 7 days every 30 and never
// alerts; /dev/sdb last finished on day 7, its next run died, and it alerts 40
// days after that end; /dev/sdd's first scan, begun on day 50, alerts once it
// has gone on for 40 days; /dev/sde, new and scanning since day 80, does not;
// /dev/sdf, scanned on days 2 to 9 and not since, alerts 40 days after its
// end, not after its start. /dev/sdh to /dev/sdn each meet one failure of
// their own on day 51 or after: unreadable areas while scanning, a give-up,
// a FAILED verdict, rising pending and reallocated sectors, a deadline past.
TEST(MetricsEndToEnd, TheShippedAlertRulesFireWhenTheyShould)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    write_file(dir / "vorsk.rules.yml", read_file(std::string(VORSK_SOURCE_DIR) + "/dist/prometheus/vorsk.rules.yml"));
    write_file(dir / "test.yml", R"(rule_files: [vorsk.rules.yml]
evaluation_interval: 1d
tests:
  - interval: 1d
    input_series:
      # Scans of days 30-37, 60-67 and 90-97; the one of days 60-67 met 3 unreadable areas.
      - series: 'vorsk_last_scan_end_time_seconds{device="/dev/sdc",instance="nas1"}'
        values: '_x45 3196800x21 5788800x29 8380800x3'
      - series: 'vorsk_scan_start_time_seconds{device="/dev/sdc",instance="nas1"}'
        values: '_x45 2592000x14 5184000x29 7776000x10'
      - series: 'vorsk_last_scan_unreadable_areas{device="/dev/sdc",instance="nas1"}'
        values: '_x45 0x21 3x33'
      # The scan begun on day 30 died: its start stays, no end comes.
      - series: 'vorsk_last_scan_end_time_seconds{device="/dev/sdb",instance="nas1"}'
        values: '_x45 604800x55'
      - series: 'vorsk_scan_start_time_seconds{device="/dev/sdb",instance="nas1"}'
        values: '_x45 2592000x55'
      - series: 'vorsk_last_scan_unreadable_areas{device="/dev/sdb",instance="nas1"}'
        values: '_x45 0x55'
      - series: 'vorsk_scan_start_time_seconds{device="/dev/sdd",instance="nas1"}'
        values: '_x50 4320000x50'
      - series: 'vorsk_scan_start_time_seconds{device="/dev/sde",instance="nas1"}'
        values: '_x80 6912000x20'
      - series: 'vorsk_scan_start_time_seconds{device="/dev/sdf",instance="nas1"}'
        values: '_x45 172800x55'
      - series: 'vorsk_last_scan_end_time_seconds{device="/dev/sdf",instance="nas1"}'
        values: '_x45 777600x55'
      # Gone from day 50 on: its last scan's series stay, beside this one.
      - series: 'vorsk_disk_unavailable{device="/dev/sdg",instance="nas1"}'
        values: '_x45 0x4 1x50'
      # Scanned from day 45 to 55; its first unreadable area on day 51.
      - series: 'vorsk_scan_unreadable_areas_total{device="/dev/sdh",instance="nas1"}'
        values: '_x45 0x5 2x20'
      - series: 'vorsk_scan_in_progress{device="/dev/sdh",instance="nas1"}'
        values: '_x45 1x10 0x15'
      # Given up on day 51, with no state kept; /dev/sdj's last scan gave up.
      - series: 'vorsk_scan_giveups_total{device="/dev/sdi",instance="nas1"}'
        values: '_x45 0x5 1x20'
      - series: 'vorsk_last_scan_giveups{device="/dev/sdj",instance="nas1"}'
        values: '_x45 0x5 1x20'
      # Its verdict FAILED from day 51.
      - series: 'vorsk_disk_health_passed{device="/dev/sdk",instance="nas1"}'
        values: '_x45 1x5 0x20'
      # Pending sectors rise on day 51 and stay; reallocated ones on day 54.
      - series: 'vorsk_disk_pending_sectors{device="/dev/sdl",instance="nas1"}'
        values: '_x45 0x5 8x20'
      - series: 'vorsk_disk_reallocated_sectors{device="/dev/sdl",instance="nas1"}'
        values: '_x45 3x8 4x20'
      # Due on day 50, still going on day 52; /dev/sdn kept its deadline.
      - series: 'vorsk_scan_deadline_time_seconds{device="/dev/sdm",instance="nas1"}'
        values: '_x45 4320000x25'
      - series: 'vorsk_scan_in_progress{device="/dev/sdm",instance="nas1"}'
        values: '_x45 1x25'
      - series: 'vorsk_scan_deadline_time_seconds{device="/dev/sdn",instance="nas1"}'
        values: '_x45 4320000x25'
      - series: 'vorsk_scan_in_progress{device="/dev/sdn",instance="nas1"}'
        values: '_x45 1x4 0x20'
      # Scanned weekly, overdue 14 days after a scan ended: its last ended on day 40.
      - series: 'vorsk_last_scan_end_time_seconds{device="/dev/sdo",instance="nas1"}'
        values: '_x45 3456000x55'
      - series: 'vorsk_scan_overdue_after_seconds{device="/dev/sdo",instance="nas1"}'
        values: '_x45 1209600x55'
    alert_rule_test:
      - eval_time: 53d
        alertname: VorskScanBehindSchedule
        exp_alerts: []
      - eval_time: 55d
        alertname: VorskScanBehindSchedule
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdo, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdo on nas1 finished in the days its schedule allows"}
      - eval_time: 46d
        alertname: VorskNoScanFinished
        exp_alerts: []
      - eval_time: 48d
        alertname: VorskNoScanFinished
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdb, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdb on nas1 finished in 40 days"}
      - eval_time: 66d
        alertname: VorskNoScanFinished
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdb, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdb on nas1 finished in 40 days"}
          - exp_labels: {severity: warning, device: /dev/sdf, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdf on nas1 finished in 40 days"}
      - eval_time: 90d
        alertname: VorskNoScanFinished
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdb, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdb on nas1 finished in 40 days"}
          - exp_labels: {severity: warning, device: /dev/sdf, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdf on nas1 finished in 40 days"}
      - eval_time: 96d
        alertname: VorskNoScanFinished
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdb, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdb on nas1 finished in 40 days"}
          - exp_labels: {severity: warning, device: /dev/sdd, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdd on nas1 finished in 40 days"}
          - exp_labels: {severity: warning, device: /dev/sdf, instance: nas1}
            exp_annotations: {summary: "No scrub of /dev/sdf on nas1 finished in 40 days"}
      - eval_time: 66d
        alertname: VorskUnreadableAreas
        exp_alerts: []
      - eval_time: 70d
        alertname: VorskUnreadableAreas
        exp_alerts:
          - exp_labels: {severity: critical, device: /dev/sdc, instance: nas1}
            exp_annotations: {summary: "/dev/sdc on nas1: 3 unreadable areas in its last scrub"}
      - eval_time: 48d
        alertname: VorskDiskUnavailable
        exp_alerts: []
      - eval_time: 52d
        alertname: VorskDiskUnavailable
        exp_alerts:
          - exp_labels: {severity: critical, device: /dev/sdg, instance: nas1}
            exp_annotations: {summary: "/dev/sdg on nas1 could not be opened for its scrub"}
      - eval_time: 50d
        alertname: VorskUnreadableAreasFound
        exp_alerts: []
      - eval_time: 51d
        alertname: VorskUnreadableAreasFound
        exp_alerts:
          - exp_labels: {severity: critical, device: /dev/sdh, instance: nas1}
            exp_annotations: {summary: "/dev/sdh on nas1: 2 unreadable areas so far in the scrub under way"}
      - eval_time: 56d
        alertname: VorskUnreadableAreasFound
        exp_alerts: []
      - eval_time: 50d
        alertname: VorskGaveUp
        exp_alerts: []
      - eval_time: 51d
        alertname: VorskGaveUp
        exp_alerts:
          - exp_labels: {severity: critical, device: /dev/sdi, instance: nas1}
            exp_annotations: {summary: "The scrub of /dev/sdi on nas1 gave the disk up"}
          - exp_labels: {severity: critical, device: /dev/sdj, instance: nas1}
            exp_annotations: {summary: "The scrub of /dev/sdj on nas1 gave the disk up"}
      - eval_time: 50d
        alertname: VorskDiskHealthFailed
        exp_alerts: []
      - eval_time: 51d
        alertname: VorskDiskHealthFailed
        exp_alerts:
          - exp_labels: {severity: critical, device: /dev/sdk, instance: nas1}
            exp_annotations: {summary: "/dev/sdk on nas1 says its own health check FAILED"}
      - eval_time: 50d
        alertname: VorskDiskSectorsRising
        exp_alerts: []
      - eval_time: 51d
        alertname: VorskDiskSectorsRising
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdl, instance: nas1}
            exp_annotations: {summary: "/dev/sdl on nas1: pending, reallocated or offline-uncorrectable sectors rose in the last day"}
      - eval_time: 53d
        alertname: VorskDiskSectorsRising
        exp_alerts: []
      - eval_time: 54d
        alertname: VorskDiskSectorsRising
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdl, instance: nas1}
            exp_annotations: {summary: "/dev/sdl on nas1: pending, reallocated or offline-uncorrectable sectors rose in the last day"}
      - eval_time: 51d
        alertname: VorskScanOverdue
        exp_alerts: []
      - eval_time: 52d
        alertname: VorskScanOverdue
        exp_alerts:
          - exp_labels: {severity: warning, device: /dev/sdm, instance: nas1}
            exp_annotations: {summary: "The scrub of /dev/sdm on nas1 is more than a day past its deadline"}
)");
    run_result check = run_program({"promtool", "check", "rules", dir / "vorsk.rules.yml"}, limited(30));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    run_options o = limited(60);
    o.cwd = dir.path;
    run_result test = run_program({"promtool", "test", "rules", "test.yml"}, o);
    EXPECT_EQ(test.status, 0) << test.out << test.err;
}

// A YAML double-quoted scalar of TEXT.
std::string yaml_quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A metrics file as one machine's Prometheus scrapes it at every evaluation
// from step FROM on, until the machine's next file.
struct scraped_file {
    std::string text;
    int from;
};

// Every sample of a machine's files, in turn, as promtool input series of
// INSTANCE through step LAST: a series is blank where the file held then
// has no such sample (before the first file, or a file without it).
std::string promtool_series_of_files(const std::vector<scraped_file>& files, const std::string& instance, int last)
{
    std::vector<exposition> held;
    std::vector<std::string> order;
    std::set<std::string> known;
    for (const scraped_file& f : files) {
        held.push_back(parse_exposition(f.text));
        for (const std::string& series : held.back().order) {
            if (known.insert(series).second) {
                order.push_back(series);
            }
        }
    }
    std::string out;
    for (const std::string& series : order) {
        std::string labelled = series.back() == '}'
                                   ? series.substr(0, series.size() - 1) + ",instance=\"" + instance + "\"}"
                                   : series + "{instance=\"" + instance + "\"}";
        std::string quoted;
        for (char c : labelled) {
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        }
        // One value per step, runs of alike values written as promtool
        // abbreviates them: "_xN" is N blanks, "VxN" is V N + 1 times (for a
        // finite V only: Inf and NaN are spelled out).
        std::vector<std::string> values;
        for (int step = 0; step <= last; step++) {
            std::string v = "_";
            for (size_t i = 0; i < files.size() && files[i].from <= step; i++) {
                v = !has_sample(held[i], series)         ? "_"
                    : held[i].samples[series] == "+Inf" ? "Inf"
                                                         : held[i].samples[series];
            }
            values.push_back(v);
        }
        std::string runs;
        for (size_t i = 0; i < values.size();) {
            size_t n = 1;
            while (i + n < values.size() && values[i + n] == values[i]) {
                n++;
            }
            char* end = nullptr;
            double v = std::strtod(values[i].c_str(), &end);
            if (values[i] != "_" && (*end != '\0' || !std::isfinite(v))) {
                n = 1;
            }
            std::string run = n == 1 ? values[i] : values[i] == "_" ? "_x" + std::to_string(n)
                                                                      : values[i] + "x" + std::to_string(n - 1);
            runs += (runs.empty() ? "" : " ") + run;
            i += n;
        }
        out += "      - series: '" + quoted + "'\n        values: '" + runs + "'\n";
    }
    return out;
}

// Every sample of a metrics file as a promtool input series of INSTANCE,
// holding its value through the first STEPS evaluations: the file as
// Prometheus would have scraped it, again and again, from that machine.
std::string promtool_input_series(const std::string& text, const std::string& instance, int steps)
{
    return promtool_series_of_files({{text, 0}}, instance, steps - 1);
}

// The names of the alerts a rules file defines, in its order.
std::vector<std::string> alert_names(const std::string& rules)
{
    std::vector<std::string> names;
    std::smatch m;
    for (const std::string& line : split_lines(rules)) {
        if (std::regex_search(line, m, std::regex(R"(^\s*- alert: (\w+)\s*$)"))) {
            names.push_back(m[1]);
        }
    }
    return names;
}

// The shipped rules run by promtool over metrics files the program wrote
// itself, each as a machine's Prometheus would keep scraping it: one file per
// situation a rule is there for, and in each only that rule fires. The
// faulty disk fails at 4 MiB throughout: a paced scan is caught while it runs
// past the failure, another scan ends with the unreadable area and keeps its
// state, a third gives the disk up at its first failure. A clean scan of a
// plain file raises nothing, and once that file is gone the next run of it
// finds the disk unavailable. The time rules are not heard of here, where
// promtool's clock stays near 0, decades before the times the files hold: the
// next test asks it about the days those times set.
TEST(MetricsEndToEnd, TheRulesFireOnFilesTheProgramWrote)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    faulty_disk failing;
    VORSK_START_FAULTY(failing, 40 * kMiB, {"eio@4M+4K"});
    const temp_dir& dir = failing.dir;
    const std::string disk = failing.file();
    const std::string state = dir / "state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);

    struct situation {
        std::string what;
        std::string metrics;    // the file as the program wrote it
        std::string alert;      // the one rule to fire
        std::string device;
        std::string severity;
        std::string summary;    // its annotation, as the rules word it for instance "box"
    };
    std::vector<situation> situations;

    // A scan paced over 20 s writes its file mid-scan about 10 s in, past the
    // failure at 4 MiB; that file is the one Prometheus would hold while the
    // scan runs on.
    {
        const std::string prom = dir / "running.prom";
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command({"--scrub-time", "20", "--readsize-MiB", "1", "--metrics", prom, disk}),
                              dir / "running.out"));
        std::string seen;
        bool caught = eventually(kRunLimitSec, [&] {
            if (!run.running() || !file_exists(prom)) {
                return false;
            }
            seen = read_file(prom);
            exposition e = parse_exposition(seen);
            return e.samples[device_series("vorsk_scan_in_progress", disk)] == "1" &&
                   e.samples[device_series("vorsk_scan_unreadable_areas_total", disk)] == "1";
        });
        ASSERT_TRUE(caught) << seen << read_file(dir / "running.out");
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(30), 128 + SIGTERM);
        situations.push_back({"mid-scan, past an unreadable area", seen, "VorskUnreadableAreasFound", disk, "critical",
                              disk + " on box: 1 unreadable areas so far in the scrub under way"});
    }
    {
        const std::string prom = dir / "ended.prom";
        run_result r = run_vorsk({"--state-dir", state, "--metrics", prom, disk}, limited(kRunLimitSec));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        situations.push_back({"a scan ended with an unreadable area", read_file(prom), "VorskUnreadableAreas", disk,
                              "critical", disk + " on box: 1 unreadable areas in its last scrub"});
    }
    {
        const std::string prom = dir / "gaveup.prom";
        run_result r = run_vorsk({"--too-many-ioerrors", "0", "--metrics", prom, disk}, limited(kRunLimitSec));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        situations.push_back({"a scan that gave the disk up", read_file(prom), "VorskGaveUp", disk, "critical",
                              "The scrub of " + disk + " on box gave the disk up"});
    }
    {
        const std::string plain = dir / "plain.img";
        make_sparse(plain, 3 * kMiB);
        const std::string prom = dir / "clean.prom";
        run_result r = run_vorsk({"--state-dir", state, "--metrics", prom, plain}, limited(kRunLimitSec));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        situations.push_back({"a clean scan", read_file(prom), "", plain, "", ""});
        ASSERT_EQ(unlink(plain.c_str()), 0);
        const std::string gone = dir / "gone.prom";
        r = run_vorsk({"--state-dir", state, "--metrics", gone, plain}, limited(kRunLimitSec));
        ASSERT_NE(r.status, 0) << r.out << r.err;
        situations.push_back({"a disk gone since its last scan", read_file(gone), "VorskDiskUnavailable", plain,
                              "critical", plain + " on box could not be opened for its scrub"});
    }

    const std::string rules = read_file(std::string(VORSK_SOURCE_DIR) + "/dist/prometheus/vorsk.rules.yml");
    write_file(dir / "vorsk.rules.yml", rules);
    const std::vector<std::string> alerts = alert_names(rules);
    ASSERT_GE(alerts.size(), 9u) << rules;
    for (size_t i = 0; i < situations.size(); i++) {
        const situation& s = situations[i];
        std::string test = "rule_files: [vorsk.rules.yml]\n"
                           "evaluation_interval: 1m\n"
                           "tests:\n"
                           "  - interval: 1m\n"
                           "    input_series:\n" +
                           promtool_input_series(s.metrics, "box", 6) + "    alert_rule_test:\n";
        for (const std::string& alert : alerts) {
            test += "      - eval_time: 5m\n        alertname: " + alert + "\n";
            if (alert != s.alert) {
                test += "        exp_alerts: []\n";
                continue;
            }
            test += "        exp_alerts:\n"
                    "          - exp_labels: {severity: " + s.severity + ", device: " + yaml_quoted(s.device) +
                    ", instance: box}\n"
                    "            exp_annotations: {summary: " + yaml_quoted(s.summary) + "}\n";
        }
        const std::string name = "test" + std::to_string(i) + ".yml";
        write_file(dir / name, test);
        run_options o = limited(60);
        o.cwd = dir.path;
        run_result r = run_program({"promtool", "test", "rules", name}, o);
        EXPECT_EQ(r.status, 0) << s.what << ":\n" << r.out << r.err << "\n" << test;
    }
}

// A machine Prometheus scrapes: its instance label and its files in turn.
struct machine {
    std::string instance;
    std::vector<scraped_file> files;
};

// An alert of DEVICE on INSTANCE, firing from day FROM until day UNTIL.
struct expected_alert {
    std::string alert;
    std::string instance;
    std::string device;
    int from;
    int until = INT_MAX;
};

// The severity and summary the shipped rules give an alert of DEVICE on INSTANCE.
struct alert_wording {
    std::string severity;
    std::string summary;
};

alert_wording wording_of(const std::string& alert, const std::string& device, const std::string& instance)
{
    const std::string on = device + " on " + instance;
    if (alert == "VorskNoScanFinished") {
        return {"warning", "No scrub of " + on + " finished in 40 days"};
    }
    if (alert == "VorskScanBehindSchedule") {
        return {"warning", "No scrub of " + on + " finished in the days its schedule allows"};
    }
    if (alert == "VorskScanOverdue") {
        return {"warning", "The scrub of " + on + " is more than a day past its deadline"};
    }
    if (alert == "VorskDiskHealthFailed") {
        return {"critical", on + " says its own health check FAILED"};
    }
    if (alert == "VorskDiskSectorsRising") {
        return {"warning", on + ": pending, reallocated or offline-uncorrectable sectors rose in the last day"};
    }
    ADD_FAILURE() << "no wording known for " << alert;
    return {};
}

// The first day (of promtool's clock, from 1970) that is wholly past the Unix
// time T: the rules compare with T strictly, and Prometheus evaluates them
// here once a day, at midnight.
int first_day_past(double t)
{
    return (int)std::floor(t / 86400) + 1;
}

// The shipped rules run by promtool over MACHINES scraped once a day: every
// rule is asked about on the day before each expected alert begins, on the
// day it begins and on the day it ends, and must raise just the alerts under
// way that day, on every machine. promtool's complaint and the test it ran,
// or "" when the rules did so.
std::string rules_test_failures(const temp_dir& dir, const std::vector<machine>& machines,
                                const std::vector<expected_alert>& expected)
{
    const std::string rules = read_file(std::string(VORSK_SOURCE_DIR) + "/dist/prometheus/vorsk.rules.yml");
    write_file(dir / "vorsk.rules.yml", rules);
    std::set<int> days;
    for (const expected_alert& x : expected) {
        days.insert({x.from - 1, x.from});
        if (x.until != INT_MAX) {
            days.insert(x.until);
        }
    }
    std::string test = "rule_files: [vorsk.rules.yml]\n"
                       "evaluation_interval: 1d\n"
                       "tests:\n"
                       "  - interval: 1d\n"
                       "    input_series:\n";
    for (const machine& m : machines) {
        test += promtool_series_of_files(m.files, m.instance, *days.rbegin());
    }
    test += "    alert_rule_test:\n";
    for (int day : days) {
        for (const std::string& alert : alert_names(rules)) {
            std::vector<const expected_alert*> firing;
            for (const expected_alert& x : expected) {
                if (x.alert == alert && x.from <= day && day < x.until) {
                    firing.push_back(&x);
                }
            }
            test += "      - eval_time: " + std::to_string(day) + "d\n        alertname: " + alert + "\n";
            test += firing.empty() ? "        exp_alerts: []\n" : "        exp_alerts:\n";
            for (const expected_alert* x : firing) {
                alert_wording w = wording_of(alert, x->device, x->instance);
                test += "          - exp_labels: {severity: " + w.severity + ", device: " + yaml_quoted(x->device) +
                        ", instance: " + yaml_quoted(x->instance) + "}\n"
                        "            exp_annotations: {summary: " + yaml_quoted(w.summary) + "}\n";
            }
        }
    }
    write_file(dir / "test.yml", test);
    run_options o = limited(600);
    o.cwd = dir.path;
    run_result r = run_program({"promtool", "test", "rules", "test.yml"}, o);
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err + "\n" + test;
}

// The rules that watch the time run by promtool over files the built program
// wrote, with the times they hold: promtool's clock counts from 1970, so the
// files are scraped from today on and the rules asked about on the days
// around each limit the files' times set. A paced first scan on a monthly
// schedule (the runs name none) and one on a weekly schedule (--overdue-days
// 14) are each caught under way and found again once they ended. Under way,
// the scan is past its deadline a day after it, and overdue 40 or 14 days
// after it began; ended, overdue 40 or 14 days after its end. Every other
// rule stays quiet throughout.
TEST(MetricsEndToEnd, TheTimeRulesFireOnFilesTheProgramWrote)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    const std::string state = dir / "state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    const int today = (int)(time(nullptr) / 86400);
    struct schedule {
        std::string name;
        std::vector<std::string> options;
        std::string alert;  // the rule that hears of a scan overdue
        int days;           // and after how long
    };
    const schedule schedules[] = {
        {"monthly", {}, "VorskNoScanFinished", 40},
        {"weekly", {"--overdue-days", "14"}, "VorskScanBehindSchedule", 14},
    };
    std::vector<machine> machines;
    std::vector<expected_alert> expected;
    for (const schedule& s : schedules) {
        const std::string disk = dir / (s.name + ".img");
        make_sparse(disk, 8 * kMiB);
        const std::string prom = dir / (s.name + ".prom");
        // Steps of 1 MiB, so the scan is paced over its 3 s and caught under way;
        // one step of the default size would read the whole disk at once.
        std::vector<std::string> args{"--scrub-time", "3", "--readsize-MiB", "1", "--state-dir", state, "--metrics", prom};
        args.insert(args.end(), s.options.begin(), s.options.end());
        args.push_back(disk);
        background_run run;
        ASSERT_TRUE(run.start(vorsk_command(args), dir / (s.name + ".out")));
        std::string running;
        bool caught = eventually(kRunLimitSec, [&] {
            running = file_exists(prom) ? read_file(prom) : "";
            return parse_exposition(running).samples[device_series("vorsk_scan_in_progress", disk)] == "1";
        });
        ASSERT_TRUE(caught) << running << read_file(dir / (s.name + ".out"));
        ASSERT_EQ(run.wait(kRunLimitSec), 0) << read_file(dir / (s.name + ".out"));
        const std::string ended = read_file(prom);

        exposition under = parse_exposition(running);
        exposition after = parse_exposition(ended);
        const double start = sample_value(under, device_series("vorsk_scan_start_time_seconds", disk));
        const double deadline = sample_value(under, device_series("vorsk_scan_deadline_time_seconds", disk));
        const double end = sample_value(after, device_series("vorsk_last_scan_end_time_seconds", disk));
        machines.push_back({s.name + "-under-way", {{running, today}}});
        machines.push_back({s.name + "-ended", {{ended, today}}});
        expected.push_back({"VorskScanOverdue", s.name + "-under-way", disk, first_day_past(deadline + 86400)});
        expected.push_back({s.alert, s.name + "-under-way", disk, first_day_past(start + s.days * 86400.0)});
        expected.push_back({s.alert, s.name + "-ended", disk, first_day_past(end + s.days * 86400.0)});
    }
    const std::string failures = rules_test_failures(dir, machines, expected);
    EXPECT_TRUE(failures.empty()) << failures;
}

// The rules on the disks' own health run by promtool over the files of two
// runs of the program, on day 1 and on day 3, in a scripted world whose
// smartctl answers for five disks: alike before and after the first run's
// scans, and before the second's; after it, one disk says FAILED and three
// others each have more sectors of one kind. The FAILED verdict alerts from
// day 3 on; each count that rose alerts on day 3 alone, as the day before
// held the counts before; the disk that kept its readings, and every disk up
// to day 2, raises nothing.
TEST(MetricsEndToEnd, TheHealthRulesFireOnFilesTheProgramWrote)
{
    std::string why;
    if (!tools_available({"promtool"}, &why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    const smartctl_answer before = ata_answer_of(true, 1, 2, 3);
    struct row {
        std::string disk;
        smartctl_answer after;  // the second run's reading after its scan
        std::string alert;
        int until;
    };
    const row rows[] = {
        {"steady", before, "", 0},
        {"failing", ata_answer_of(false, 1, 2, 3), "VorskDiskHealthFailed", INT_MAX},
        {"reallocating", ata_answer_of(true, 4, 2, 3), "VorskDiskSectorsRising", 4},
        {"pending", ata_answer_of(true, 1, 9, 3), "VorskDiskSectorsRising", 4},
        {"uncorrectable", ata_answer_of(true, 1, 2, 7), "VorskDiskSectorsRising", 4},
    };
    machine nas{"nas", {}};
    for (int day : {1, 3}) {
        std::vector<scripted_disk> disks(std::size(rows));
        scripted_world world;
        std::vector<std::string> args{"vorsk", "-a", dir / "log", "--metrics", dir / "m.prom"};
        for (size_t i = 0; i < std::size(rows); i++) {
            disks[i].capacity = 8 * kMiB;
            disks[i].serial = "serial:" + rows[i].disk;
            disks[i].minor = 16 * (unsigned)i;
            world.disks.push_back({rows[i].disk, &disks[i]});
            world.devices.insert(rows[i].disk);
            world.smart[rows[i].disk] = day == 1 ? std::vector<smartctl_answer>{before}
                                                 : std::vector<smartctl_answer>{before, rows[i].after};
            args.push_back(rows[i].disk);
        }
        int stopSignal = 0;
        ASSERT_EQ(run_main_of(world, args, &stopSignal), 0) << read_file(dir / "log");
        nas.files.push_back({read_file(dir / "m.prom"), day});
    }
    std::vector<expected_alert> expected;
    for (const row& r : rows) {
        if (!r.alert.empty()) {
            expected.push_back({r.alert, "nas", r.disk, 3, r.until});
        }
    }
    const std::string failures = rules_test_failures(dir, {nas}, expected);
    EXPECT_TRUE(failures.empty()) << failures;
}

} // namespace
