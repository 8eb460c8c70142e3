// SPDX-License-Identifier: MIT
// News at once: what calls for a short mail while a scan goes on, its words,
// and through run_main in a scripted world, that it goes out at the first
// unreadable area while the scan goes on, once across stops, with the
// metrics written at that moment.
#include "report/news.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "sys/clock.h"
#include "two_disks.h"

namespace {

health_reading reading(health_verdict v, int64_t pending, int64_t temperature)
{
    health_reading r;
    r.verdict = v;
    r.counters[(int)health_counter::pending] = pending;
    r.counters[(int)health_counter::temperature] = temperature;
    return r;
}

TEST(News, WhatIsDue)
{
    const health_reading ok = reading(health_verdict::passed, 0, 30);
    struct row {
        const char* what;
        int unreadable;
        std::optional<health_reading> after;
        unsigned told;
        bool error;
        const char* to;
        unsigned due;
    } rows[] = {
        {"a clean scan", 0, ok, 0, true, "ops", 0},
        {"the first unreadable area", 1, ok, 0, true, "ops", kNewsUnreadable},
        {"told already", 5, ok, kNewsUnreadable, true, "ops", 0},
        {"unreadable areas call for no report", 1, ok, 0, false, "ops", 0},
        {"no address", 1, ok, 0, true, "", 0},
        {"pending sectors rose", 0, reading(health_verdict::passed, 8, 30), 0, true, "ops", kNewsHealth},
        {"the verdict turned", 0, reading(health_verdict::failed, 0, 30), 0, true, "ops", kNewsHealth},
        {"only warmer: no news", 0, reading(health_verdict::passed, 0, 45), 0, true, "ops", 0},
        {"no reading during the scan", 0, std::nullopt, 0, true, "ops", 0},
        {"both, the health told already", 2, reading(health_verdict::passed, 8, 30), kNewsHealth, true, "ops",
         kNewsUnreadable},
    };
    for (const row& r : rows) {
        scan_record rec;
        rec.result.countUnreadable = r.unreadable;
        rec.health.before = ok;
        rec.health.after = r.after;
        rec.newsTold = r.told;
        email_settings e;
        e.address = r.to;
        e.error = r.error;
        EXPECT_EQ(news_due(rec, e), r.due) << r.what;
    }
}

TEST(News, SubjectAndBody)
{
    scan_record rec;
    rec.diskname = "/dev/sdb";
    rec.areaEnd = 400 * kMiB;
    rec.position = 5;
    rec.result.timeBegin = 1300000000;
    rec.result.countUnreadable = 1;
    rec.result.faultLines = "At 4 MiBytes: Unreadable area at offset 0: I/O error 1, errno: 5 (Input/output error)\n"
                            "At 4 MiBytes: second line\n";
    rec.health.before = reading(health_verdict::passed, 0, 30);
    rec.health.after = reading(health_verdict::passed, 24, 31);
    EXPECT_EQ(news_subject(rec, kNewsUnreadable, "box"), "vorsk box:/dev/sdb - unreadable area found, scan goes on");
    EXPECT_EQ(news_subject(rec, kNewsUnreadable | kNewsHealth, "box"),
              "vorsk box:/dev/sdb - unreadable area found, health changed, scan goes on");
    EXPECT_EQ(news_body(rec, kNewsUnreadable | kNewsHealth, "box", 1300000600),
              "Date: " + ctime_text(1300000600) +
                  "\n"
                  "Host: box\n"
                  "Disk: /dev/sdb\n"
                  "Scan: at 5 of 400 MiBytes, begun " +
                  ctime_text(1300000000) +
                  "; its report follows when it ends\n"
                  "\n"
                  "Unreadable: 1\n"
                  "Slow:       0\n"
                  "\n"
                  "First fault:\n"
                  "At 4 MiBytes: Unreadable area at offset 0: I/O error 1, errno: 5 (Input/output error)\n"
                  "\n"
                  "Health changed since the scan began:\n"
                  "  pending sectors 0 -> 24\n"
                  "  temperature 30 -> 31\n"
                  "\n"
                  "--\n"
                  "vorsk\n");
}

int run(scripted_world& world, const temp_dir& dir, std::vector<std::string> args)
{
    std::vector<std::string> all{"vorsk", "-a", dir / "log", "--summary", dir / "sum", "--email-at-once",
                                 "--email-to", "ops"};
    all.insert(all.end(), args.begin(), args.end());
    int stopSignal = 0;
    return run_main_of(world, all, &stopSignal);
}

std::string subject(const scripted_world::mail_sent& m)
{
    return m.argv.size() > 2 ? m.argv[2] : "";
}

// disk2 fails at 25 MiB of 40: the news goes out at that step, the drive's
// health read beside it (pending sectors risen since the scan began), and
// the metrics file says so before the scan goes on; the report follows at
// the end.
TEST(NewsAtOnce, MailedAtTheFirstUnreadableAreaWhileTheScanGoesOn)
{
    temp_dir dir;
    two_disks d;
    d.world.smart = {{"disk2", {ata_answer(0), ata_answer(8), ata_answer(8)}}};
    std::string metricsThen;
    size_t mailsThen = 0;
    d.world.beforeCall = [&] {
        if (d.world.mails.size() == 1 && mailsThen == 0) {
            mailsThen = 1;
            metricsThen = read_file(dir / "m.prom");
        }
    };
    ASSERT_EQ(run(d.world, dir, {"--metrics", dir / "m.prom", "disk1", "disk2"}), 0) << read_file(dir / "log");
    ASSERT_EQ(d.world.mails.size(), 2u);
    EXPECT_EQ(subject(d.world.mails[0]),
              std::string("vorsk ") + kScriptedHost + ":disk2 - unreadable area found, health changed, scan goes on");
    EXPECT_NE(d.world.mails[0].body.find("Scan: at 30 of 40 MiBytes"), std::string::npos) << d.world.mails[0].body;
    EXPECT_NE(d.world.mails[0].body.find("  pending sectors 0 -> 8\n"), std::string::npos);
    EXPECT_EQ(subject(d.world.mails[1]), std::string("vorsk ") + kScriptedHost + ":disk2 - 1 unreadable, 0 slow");
    EXPECT_NE(metricsThen.find("vorsk_scan_unreadable_areas_total{device=\"disk2\"} 1\n"), std::string::npos)
        << metricsThen;
    std::string log = read_file(dir / "log");
    EXPECT_NE(log.find("Health of 'disk2' during the scan: PASSED, pending sectors 8; changed: pending sectors 0 "
                       "\xe2\x86\x92 8\n"),
              std::string::npos)
        << log;
}

// Stopped right after the news went out, or while the mail program had it:
// across the runs that take the scan up, the news goes out once, and the
// report at the end once.
TEST(NewsAtOnce, OnceAcrossStops)
{
    struct row {
        const char* what;
        bool stopAfterNews;
        std::vector<mail_outcome> outcomes;
    } rows[] = {
        {"stopped at the read after the news", true, {}},
        {"stopped while the mail program had the news", false, {mail_outcome::stopped}},
        {"the mail program refused it: the report's turn tries again", false, {mail_outcome::failed}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir / "states").c_str(), 0700), 0);
        two_disks d;
        d.world.mailOutcomes = r.outcomes;
        d.world.beforeCall = [&] {
            if (r.stopAfterNews && d.world.mails.size() == 1 && d.world.stopAtRead < 0 && d.world.stopped == 0) {
                d.world.stopAtRead = d.world.reads + 1;
            }
        };
        std::vector<std::string> args{"--state-dir", dir / "states", "disk1", "disk2"};
        run(d.world, dir, args);
        for (int again = 0; again < 3 && d.world.stopped != 0; again++) {
            d.world.stopped = 0;
            d.world.beforeCall = nullptr;
            d.world.stopAtRead = -1;
            run(d.world, dir, args);
        }
        int news = 0;
        int reports = 0;
        for (const scripted_world::mail_sent& m : d.world.mails) {
            news += subject(m).ends_with("scan goes on");
            reports += subject(m).ends_with(" - 1 unreadable, 0 slow");
        }
        EXPECT_EQ(news, 1) << read_file(dir / "log");
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(read_file(dir / "states/disk2.state").find("owed-"), std::string::npos);
    }
}

} // namespace
