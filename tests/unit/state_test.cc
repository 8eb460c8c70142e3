// SPDX-License-Identifier: MIT
// The state file of a resumable scan: its text read back exactly, every kind
// of state that must not be resumed refused with its reason and kept aside,
// what --status prints of it (the JSON judged by a real parser), and the disk
// identity it is checked against, over real files and loop devices.
#include "ended_scans.h"
#include "report/state.h"
#include "sys/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "mem_stream.h"
#include "report/plot.h"
#include "report/state_codec.h"
#include "report/status.h"
#include "run/status_main.h"
#include "skip.h"
#include "sys/identity.h"
#include "sys/scan_lock.h"
#include "sys/units.h"

namespace {

constexpr uint64_t kSize = 1000 * kMiB;

const char kHostileName[] = "/dev/we\"ird\\name\nwith lines\ttabs\x01 and \xff bytes";

// A scan part-way through a disk, with something in every field: faults on
// the map and in the picture, reads in every bucket, the rates' extremes
// still at their infinite start values and an average that is not a number;
// each value one a real scan could leave (six unreadable areas for the six
// fault lines, two of them in a row).
scan_record rich_state(const std::string& name)
{
    scan_record s;
    s.phase = scan_phase::stopped;
    s.written = 1765870000;
    s.identity = {disk_kind::block, kSize, 8, 16, 0, 2048, "wwid:naa.5000c500 \"quoted\"\n"};
    s.diskname = name;
    s.areaBegin = 3 * kMiB;
    s.areaEnd = kSize;
    s.stepBytes = 10 * kMiB;
    s.allottedTime = 86400;
    s.result.timeBegin = 1765800000;
    s.deadline = s.result.timeBegin + s.allottedTime;
    s.position = 503;
    s.returnedUpTo = 503 * kMiB - 262144;
    s.consecutiveErrors = 2;
    s.plannedRate = (double)(kSize - 3 * kMiB) / 86400;
    s.result.countSlow = 3;
    s.result.countUnreadable = 6;
    s.result.longestReadTime = 1.0 / 3;
    s.result.minRate = INFINITY;
    s.result.maxRate = -INFINITY;
    s.result.aveRate = NAN;
    s.result.effRate = 1e-300;
    s.result.bytesRead = 500 * kMiB - 262144;
    s.result.bytesSkipped = 262144;  // the rest of the step a failed read ended
    s.result.yieldSeconds = 0.1 + 0.7;
    s.result.ratedBytes = 499.5 * kMiB;
    s.result.ratedSeconds = 0.1 + 0.2;
    s.result.faultLines = "At 7 MiBytes: Unreadable \"x\" \\ y\nAt 9 MiBytes: failed\n";
    s.previous = ended(1763000000, 1763600000, 997 * kMiB, 2, 1, 1, true);
    s.result.faultLinesMore = 4;
    map_begin(&s.map, s.areaBegin, s.areaEnd, kSize);
    map_read(&s.map, 3 * kMiB, 262144, 262144);
    map_read(&s.map, 3 * kMiB + 262144, 262144, -1);
    map_read(&s.map, 3 * kMiB + 524288, 262144, 262144);
    for (int i = 0; i <= kReadBuckets; i++) {
        histogram_observe(s.reads, i < kReadBuckets ? kReadBucketBounds[i] : 1e9);
    }
    plot_begin(&s.plot.make(), s.areaBegin, s.areaEnd, s.plannedRate);
    plot_step(s.plot.data.get(), 3 * kMiB, 10 * kMiB, 0.25);
    plot_step(s.plot.data.get(), 493 * kMiB, 10 * kMiB, 3);
    plot_mark_at(s.plot.data.get(), plot_mark_kind::slow, 7 * kMiB, 262144);
    plot_mark_at(s.plot.data.get(), plot_mark_kind::unreadable, 9 * kMiB, 262144);
    plot_mark_at(s.plot.data.get(), plot_mark_kind::gave_up, 500 * kMiB, 0);
    s.owed.lines = "At 500 MiBytes: Unreadable area at offset 0: I/O error 1\nMon Mar 14 07:06:40 2011: Disk '" +
                          shown_name(name) + "' size 1.0 GiBytes\n";
    s.owed.linesFrom = 123456;
    s.runGoesOn = true;
    return s;
}

bool same_double(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The state as a run takes it up: loaded by the disk's name, then held to
// the disk the scan has open, whose identity is NOW.
state_load_end load(const std::string& dir, const scan_config& cfg, const disk_identity& now, FILE* flog,
                    scan_record* got)
{
    state_load_end end = state_load(system_world().files, dir, cfg, flog, got);
    if (end == state_load_end::resumed && !state_on_its_disk(system_world().files, dir, got, now, flog)) {
        return state_load_end::bad;
    }
    return end;
}

TEST(StateText, ReadsBackExactlyWhateverTheNameHolds)
{
    for (const std::string& name : {std::string("/dev/sda"), std::string(kHostileName)}) {
        SCOPED_TRACE(name);
        scan_record s = rich_state(name);
        std::string text = state_text(s);
        scan_record back;
        std::string why;
        ASSERT_TRUE(state_parse(text, &back, &why)) << why << "\n" << text;
        EXPECT_EQ(state_text(back), text);
        EXPECT_EQ(back.diskname, name);
        EXPECT_EQ(back.identity, s.identity);
        EXPECT_EQ(back.result.faultLines, s.result.faultLines);
        EXPECT_EQ(back.map.painted, s.map.painted);
        EXPECT_EQ(map_blocks(back.map), map_blocks(s.map));
        EXPECT_EQ(back.result.faultLinesMore, 4u);
        EXPECT_EQ(back.result.bytesSkipped, 262144u);
        EXPECT_TRUE(same_double(back.result.yieldSeconds, 0.1 + 0.7));
        EXPECT_TRUE(same_double(back.result.minRate, INFINITY));
        EXPECT_TRUE(same_double(back.result.maxRate, -INFINITY));
        EXPECT_TRUE(std::isnan(back.result.aveRate));
        EXPECT_TRUE(same_double(back.result.effRate, 1e-300));
        EXPECT_TRUE(same_double(back.result.ratedSeconds, 0.1 + 0.2));
        EXPECT_TRUE(same_double(back.plannedRate, s.plannedRate));
        EXPECT_EQ(0, memcmp(back.reads.counts, s.reads.counts, sizeof s.reads.counts));
        EXPECT_EQ(back.reads.sum, s.reads.sum);
        EXPECT_EQ(back.previous, s.previous);
        EXPECT_EQ(back.owed, s.owed);
        EXPECT_TRUE(back.runGoesOn);
        // The picture comes back whole: the same document is drawn from it.
        plot_heading h;
        EXPECT_EQ(plot_svg(h, *back.plot), plot_svg(h, *s.plot));
        // Whatever the name holds, every line starts with its key.
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            size_t key = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at);
            EXPECT_TRUE(key > at && (text[key] == ' ' || text.compare(at, 4, "end\n") == 0))
                << text.substr(at, 40);
        }
    }
}

// A state with every line that only some scans have (a loop device's file,
// the scan before with its exact pass, this scan's exact pass, both health
// readings, every output owed) as earlier runs wrote it: read, every part
// is there, and written back the same to the byte.
TEST(StateText, EveryOptionalLineReadAndWrittenAsBefore)
{
    const std::string text = R"state(vorsk-state 1
disk "/srv/images/disk one.img"
phase finished
written 1765870000
kind block
size 1048576000
major 254
minor 1
inode 131075
partition-start -1
serial ""
area-begin 0
area-end 1048576000
step-bytes 10485760
allotted-time 86400
time-begin 1765800000
deadline 1765886400
time-end 1765880000
position-mib 1000
returned-up-to 1048576000
consecutive-errors 0
planned-rate 12136.296296296296
slow 0
unreadable 0
gave-up 0
longest-read-time 0
min-rate inf
max-rate -inf
bytes-read 1048576000
bytes-skipped 0
yield-seconds 0
rated-bytes 0
rated-seconds 0
average-rate nan
effective-rate 1e-300
backing-file 254 1 131075
previous-scan gave-up 1765700000 1765710000 524288000 2 1 1
previous-scan-exact 3 4096
exact-bad-sectors 512 2 0
bad-sector-numbers 40960 40968
health-before 1797445837 passed reallocated_sectors=0 pending_sectors=0 offline_uncorrectable_sectors=0 udma_crc_errors=0 temperature_celsius=34
health-protocol "ATA"
health-model "ST4000DM004-2CV104"
health-serial "ZFN0A1B2"
health-firmware "0001"
health-after 1797445837 failed reallocated_sectors=8 pending_sectors=24 offline_uncorrectable_sectors=24 udma_crc_errors=0 temperature_celsius=41
health-protocol "ATA"
health-model "ST4000DM004-2CV104"
health-serial "ZFN0A1B2"
health-firmware "0001"
owed-summary-from 4096
owed-summary-lines 2
owed-line "At 20 MiBytes: Unreadable area at offset 0: I/O error 1, errno: 5 (Input/output error)"
owed-line "Thu Dec 17 16:38:59 2026: Disk 'x' size 0.0 GiBytes, 1 slow reads, 1 unreadable areas, 0 aborted"
owed-mail 1
owed-mail-to "ops@example.org"
owed-news 2
owed-news-to "ops@example.org"
news-told 3
run-goes-on 1
fault-lines-omitted 0
fault-lines 0
read-times 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
map-area-end 1048576000
map-limit 1048576000
map-reach 0
map-stopped-at 0
map-blocks 0
plot-area-begin 0
plot-area-end 1048576000
plot-bin-width 524288
plot-reach 0
plot-planned-rate 12136.296296296296
plot-bins 0
plot-marks 0
end
)state";
    scan_record s;
    std::string why;
    ASSERT_TRUE(state_parse(text, &s, &why)) << why;
    EXPECT_EQ(state_text(s), text);
    EXPECT_EQ(s.identity.backingInode, 131075u);
    ASSERT_TRUE(s.previous);
    EXPECT_TRUE(s.previous->gaveUp && s.previous->result.exact);
    EXPECT_EQ(s.previous->result.bytesUntried, 4096u);
    EXPECT_TRUE(s.result.exact);
    EXPECT_EQ(s.result.badSectorNumbers, (std::vector<uint64_t>{40960, 40968}));
    ASSERT_TRUE(s.health.before && s.health.after);
    EXPECT_EQ(s.health.after->verdict, health_verdict::failed);
    EXPECT_EQ(s.health.after->firmware, "0001");
    EXPECT_EQ(s.owed.mailTo, "ops@example.org");
    EXPECT_EQ(s.owed.news, 2u);
    EXPECT_EQ(s.newsTold, 3u);
    EXPECT_TRUE(s.owed.mail && s.runGoesOn);
}

// A report owed keeps the address it is owed to, whatever the address
// holds; one that mail would take as an option, or that a line feed would
// split, is no address --email-to takes, and such a state is refused.
TEST(StateText, AnOwedReportKeepsItsAddress)
{
    scan_record s = rich_state("/dev/sda");
    s.phase = scan_phase::finished;
    s.result.timeEnd = s.result.timeBegin + 3600;
    s.owed.mail = true;
    s.owed.mailTo = "o'brien \"x\"  y@example.org";
    scan_record back;
    std::string why;
    ASSERT_TRUE(state_parse(state_text(s), &back, &why)) << why;
    EXPECT_EQ(back.owed, s.owed);
    for (const char* bad : {"-oX", "a\nb", ""}) {
        SCOPED_TRACE(bad);
        std::string text = state_text(s);
        size_t at = text.find("\nowed-mail-to ") + 1;
        text.replace(at, text.find('\n', at) - at, "owed-mail-to " + quoted(bad));
        EXPECT_FALSE(state_parse(text, &back, &why));
        EXPECT_NE(why.find("bad owed mail address"), std::string::npos) << why;
    }
}

// The news a scan owes and has told come back; a state that owes news it
// never told, tells kinds there are none of, or owes them to no address
// --email-to takes, is refused.
TEST(StateText, NewsOwedAndToldComeBack)
{
    scan_record s = rich_state("/dev/sda");
    s.owed.news = kNewsHealth;
    s.owed.newsTo = "ops@example.org";
    s.newsTold = kNewsUnreadable | kNewsHealth;
    scan_record back;
    std::string why;
    std::string text = state_text(s);
    ASSERT_TRUE(state_parse(text, &back, &why)) << why;
    EXPECT_EQ(back.owed, s.owed);
    EXPECT_EQ(back.newsTold, s.newsTold);
    EXPECT_NE(text.find("\nowed-news 2\nowed-news-to \"ops@example.org\"\nnews-told 3\n"), std::string::npos) << text;
    struct row {
        const char* from;
        const char* to;
        const char* why;
    } rows[] = {
        {"owed-news 2\n", "owed-news 4\n", "bad owed news"},
        {"owed-news-to \"ops@example.org\"", "owed-news-to \"-oX\"", "bad owed news"},
        {"news-told 3\n", "news-told 1\n", "bad news told"},
        {"news-told 3\n", "news-told 8\n", "bad news told"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.to);
        std::string bad = text;
        bad.replace(bad.find(r.from), strlen(r.from), r.to);
        EXPECT_FALSE(state_parse(bad, &back, &why));
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// The scan before is a line of its own, written only where there was one.
TEST(StateText, ThePreviousScanLineOnlyWhereThereWasOne)
{
    scan_record s = rich_state("/dev/sda");
    s.owed = owed_outputs{};
    s.runGoesOn = false;
    std::string text = state_text(s);
    EXPECT_NE(text.find("\neffective-rate 1e-300\nprevious-scan gave-up 1763000000 1763600000 1045430272 2 1 1\n"
                        "fault-lines-omitted "),
              std::string::npos)
        << text;
    s.previous.reset();
    text = state_text(s);
    EXPECT_EQ(text.find("previous-scan"), std::string::npos);
    scan_record back;
    std::string why;
    ASSERT_TRUE(state_parse(text, &back, &why)) << why;
    EXPECT_FALSE(back.previous.has_value());
    s.previous = ended(1764000000, 1764000100, 3, 0, 0, 0, false);
    ASSERT_TRUE(state_parse(state_text(s), &back, &why)) << why;
    EXPECT_EQ(back.previous, s.previous);
    EXPECT_NE(state_text(back).find("\nprevious-scan finished 1764000000 1764000100 3 0 0 0\n"), std::string::npos);
    // What its exact pass found, on a line of its own after it.
    s.previous->result.exact = true;
    s.previous->result.badSectors = 9;
    s.previous->result.bytesUntried = 4096;
    text = state_text(s);
    EXPECT_NE(text.find("\nprevious-scan finished 1764000000 1764000100 3 0 0 0\nprevious-scan-exact 9 4096\n"),
              std::string::npos)
        << text;
    ASSERT_TRUE(state_parse(text, &back, &why)) << why;
    EXPECT_EQ(back.previous, s.previous);
    text.replace(text.find("previous-scan-exact 9 4096"), 26, "previous-scan-exact 9 x");
    EXPECT_FALSE(state_parse(text, &back, &why));
}

// What a state tells of the disk's last ended scan: its own scan once that
// ended, else the one it keeps from before.
TEST(StateText, TheLastEndedScanOfAState)
{
    const ended_scan before = ended(1763000000, 1763600000, 997 * kMiB, 2, 1, 1, true);
    scan_record s = rich_state("/dev/sda");
    ended_scan own = ended(s.result.timeBegin, s.result.timeEnd, s.result.bytesRead, 3, 6, 0, false);
    struct row {
        const char* what;
        scan_phase phase;
        bool hasPrevious;
        std::optional<ended_scan> want;
    };
    const row rows[] = {
        {"scanning, after an ended scan", scan_phase::scanning, true, before},
        {"stopped, after an ended scan", scan_phase::stopped, true, before},
        {"the first scan, stopped", scan_phase::stopped, false, std::nullopt},
        {"finished: its own", scan_phase::finished, true, own},
        // The phase says it gave up, whatever the counts.
        {"gave up: its own", scan_phase::gave_up, false, ended(own.result.timeBegin, own.result.timeEnd, own.result.bytesRead, 3, 6, 0, true)},
    };
    for (const row& r : rows) {
        s.phase = r.phase;
        s.previous = r.hasPrevious ? std::optional<ended_scan>(before) : std::nullopt;
        EXPECT_EQ(last_ended_scan(s), r.want) << r.what;
    }
    // No state at all, as a planned start holds for a disk without one.
    EXPECT_FALSE(last_ended_scan(scan_record{}).has_value());
}

TEST(StateText, KeepsAThousandFaultLinesAndCountsTheRest)
{
    scan_record s = rich_state("/dev/sda");
    s.result.faultLines.clear();
    for (int i = 0; i < kMaxFaultLines + 7; i++) {
        s.result.faultLines += "At " + std::to_string(i) + " MiBytes: Unreadable\n";
    }
    s.result.countUnreadable = kMaxFaultLines + 7 + 4;
    scan_record back;
    std::string why;
    ASSERT_TRUE(state_parse(state_text(s), &back, &why)) << why;
    EXPECT_EQ(count_of(back.result.faultLines, "\n"), (size_t)kMaxFaultLines);
    EXPECT_EQ(back.result.faultLines.substr(0, 24), "At 0 MiBytes: Unreadable");
    EXPECT_EQ(back.result.faultLinesMore, 4u + 7u);
}

// The size of the file depends on what the scan found, not on the disk's
// size: the same faults on a disk 16000 times larger give as many lines.
TEST(StateText, DoesNotGrowWithTheDisk)
{
    scan_record small = rich_state("/dev/sda");
    scan_record large = small;
    large.identity.size = large.areaEnd = 16000 * kSize;
    plot_begin(&large.plot.make(), large.areaBegin, large.areaEnd, 0);
    for (uint64_t at = large.areaBegin; at < large.areaEnd; at += large.areaEnd / 5000) {
        plot_step(large.plot.data.get(), at, 10 * kMiB, 0.1);
    }
    std::string text = state_text(large);
    EXPECT_LT(text.size(), 200000u);
    EXPECT_EQ(count_of(text, "\nblock "), count_of(state_text(small), "\nblock "));
}

// ---- States that must not be resumed ------------------------------------

struct bad_case {
    const char* what;
    std::function<void(std::string& text, scan_config& cfg, disk_identity& now)> change;
    const char* reason;  // in the log line
};

scan_config config_of(const scan_record& s)
{
    scan_config cfg;
    cfg.diskname = s.diskname;
    cfg.areaBegin = s.areaBegin;
    cfg.areaEnd = s.areaEnd;
    cfg.stepBytes = s.stepBytes;
    cfg.allottedTime = s.allottedTime;
    return cfg;
}

void replace_once(std::string& text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(StateLoad, RefusesWhatItCannotResumeAndKeepsItAside)
{
    const bad_case cases[] = {
        // The machine stopped in the middle of a write that bypassed the rename.
        {"cut in a line", [](std::string& t, scan_config&, disk_identity&) { t.resize(t.find("\nbytes-read ") + 6); },
         "line 29: cut short in its last line"},
        // ... or right after a line: the end line tells.
        {"cut at a line", [](std::string& t, scan_config&, disk_identity&) { t.resize(t.size() - 4); },
         "cut short before 'end'"},
        {"empty", [](std::string& t, scan_config&, disk_identity&) { t.clear(); }, "not a vorsk state file"},
        {"garbage", [](std::string& t, scan_config&, disk_identity&) { t = std::string("\x7f" "ELF\x01\x02\n\0\xff", 9); },
         "not a vorsk state file"},
        {"a newer format", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "vorsk-state 1\n", "vorsk-state 2\n"); },
         "format version 2, newer than this vorsk's (1)"},
        {"a field out of place", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "\nslow 3\n", "\nsluggish 3\n"); },
         "expected 'slow'"},
        {"a number that is not one", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "\nslow 3\n", "\nslow 3x\n"); },
         "bad value for 'slow'"},
        {"a count no scan leaves", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "\nslow 3\n", "\nslow -3\n"); },
         "negative count"},
        {"a line after the end", [](std::string& t, scan_config&, disk_identity&) { t += "more\n"; },
         "expected 'end' as the last line"},
        // The scan before is one that ended; its line has all its values, once, in its place.
        {"a previous scan that did not end", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "previous-scan gave-up ", "previous-scan stopped "); },
         "line 36: bad previous scan"},
        {"a previous scan short of a value", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, " 2 1 1\n", " 2 1\n"); },
         "line 36: 'previous-scan' wants 7 values"},
        {"a previous scan's number that is not one", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, " 1045430272 ", " 1045430272x "); },
         "line 36: bad previous scan"},
        {"a previous scan's count no scan leaves", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, " 2 1 1\n", " 2 -1 1\n"); },
         "negative count"},
        {"a previous scan twice", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "\nfault-lines-omitted ", "\nprevious-scan finished 1 2 3 0 0 0\nfault-lines-omitted "); },
         "line 42: expected 'fault-lines-omitted'"},
        {"a previous scan out of place", [](std::string& t, scan_config&, disk_identity&) { replace_once(t, "\nkind ", "\nprevious-scan finished 1 2 3 0 0 0\nkind "); },
         "line 5: expected 'kind'"},
        {"another area", [](std::string&, scan_config& c, disk_identity&) { c.areaBegin = 0; },
         "another area (0 to 1048576000, was 3145728 to 1048576000)"},
        {"another step size", [](std::string&, scan_config& c, disk_identity&) { c.stepBytes = kMiB; },
         "another step size (1 MiB, was 10 MiB)"},
        // A disk swapped in that the kernel numbers as the one before.
        {"another disk", [](std::string&, scan_config&, disk_identity& n) { n.serial = "wwid:naa.5000c501"; },
         "another disk (wwid:naa.5000c501, was wwid:naa.5000c500 \"quoted\"\\x0a)"},
        {"a file now", [](std::string&, scan_config&, disk_identity& n) { n.kind = disk_kind::file; },
         "another disk (a file, was a block device)"},
        {"a grown disk", [](std::string&, scan_config&, disk_identity& n) { n.size += 512; },
         "size changed (1048576512 bytes, was 1048576000)"},
        // Two names that give one file name: /dev/sda-1 and /dev/sda/1.
        {"another disk's file", [](std::string&, scan_config& c, disk_identity&) { c.diskname = "/dev/sda/1"; },
         "it is the state of another disk ('/dev/sda-1')"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        scan_record s = rich_state("/dev/sda-1");
        std::string text = state_text(s);
        scan_config cfg = config_of(s);
        disk_identity now = s.identity;
        c.change(text, cfg, now);
        write_file(dir / "dev-sda-1.state", text);
        mem_stream log;
        scan_record got;
        EXPECT_EQ(load(dir.path, cfg, now, log.f, &got), state_load_end::bad);
        std::string want = "State file '" + (dir / "dev-sda-1.state") + "' not used, ";
        EXPECT_EQ(log.text().substr(0, want.size()), want) << log.text();
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        EXPECT_EQ(count_of(log.text(), "\n"), 1u);
        EXPECT_NE(log.text().find("; kept as '" + (dir / "dev-sda-1.state.bad") + "', scanning anew\n"),
                  std::string::npos);
        EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"dev-sda-1.state.bad"});
        EXPECT_EQ(read_file(dir / "dev-sda-1.state.bad"), text);
    }
}

// A state is replaced whole, never rewritten in place: a reader (or a crash)
// in the middle of a write meets the previous state, whole, or the new one.
TEST(StateWrite, ReplacesTheFileWholeAndLeavesThePreviousUntouched)
{
    temp_dir dir;
    scan_record s = rich_state("/dev/sda");
    mem_stream log;
    ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
    std::string path = dir / "dev-sda.state";
    std::string before = read_file(path);
    // A second name for the file as it is now: a write in place would change it too.
    ASSERT_EQ(link(path.c_str(), (dir / "held").c_str()), 0);
    s.position = 60;
    s.returnedUpTo = 60 * kMiB;
    ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
    EXPECT_EQ(read_file(dir / "held"), before);
    EXPECT_EQ(read_file(path), state_text(s));
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"dev-sda.state", "held"}));
}

TEST(StateLoad, ResumesItsOwnScanAndStartsAfreshAfterAnEnd)
{
    temp_dir dir;
    scan_record s = rich_state("/dev/sda");
    mem_stream log;
    scan_record got;
    EXPECT_EQ(load(dir.path, config_of(s), s.identity, log.f, &got), state_load_end::none);
    ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"dev-sda.state"});
    EXPECT_EQ(load(dir.path, config_of(s), s.identity, log.f, &got), state_load_end::resumed);
    EXPECT_EQ(state_text(got), state_text(s));
    // A disk renumbered by the kernel after a reboot is still the disk its name says.
    disk_identity renumbered = s.identity;
    renumbered.minor = 32;
    EXPECT_EQ(load(dir.path, config_of(s), renumbered, log.f, &got), state_load_end::resumed);
    for (scan_phase p : {scan_phase::finished, scan_phase::gave_up}) {
        s.phase = p;
        s.result.timeEnd = s.result.timeBegin + 3600;
        s.result.countGiveUps = p == scan_phase::gave_up ? 1 : 0;
        ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
        EXPECT_EQ(load(dir.path, config_of(s), s.identity, log.f, &got), state_load_end::none);
    }
    EXPECT_EQ(log.text(), "");
}

// Names of one path give one state name and take up each other's scan:
// "./d1" is "d1", whichever of the two began it.
TEST(StateLoad, TakesUpItsScanUnderAnotherNameOfTheSamePath)
{
    const std::pair<const char*, const char*> names[] = {
        {"d1", "./d1"}, {"./d1", "d1"}, {"disks/d1", "././/disks/d1"}};
    for (const auto& [began, now] : names) {
        SCOPED_TRACE(std::string(began) + " then " + now);
        temp_dir dir;
        scan_record s = rich_state(began);
        mem_stream log;
        ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
        scan_config cfg = config_of(s);
        cfg.diskname = now;
        scan_record got;
        EXPECT_EQ(load(dir.path, cfg, s.identity, log.f, &got), state_load_end::resumed);
        EXPECT_EQ(log.text(), "");
    }
}

// Neither a FIFO nor a directory under the state's name may hang or stop the run.
TEST(StateLoad, RefusesWhatIsNoFile)
{
    scan_record s = rich_state("/dev/sda");
    for (bool fifo : {true, false}) {
        temp_dir dir;
        ASSERT_EQ(fifo ? mkfifo((dir / "dev-sda.state").c_str(), 0600) : mkdir((dir / "dev-sda.state").c_str(), 0700), 0);
        mem_stream log;
        scan_record got;
        EXPECT_EQ(load(dir.path, config_of(s), s.identity, log.f, &got), state_load_end::bad);
        EXPECT_NE(log.text().find("not used, not a regular file;"), std::string::npos)
            << log.text();
        EXPECT_TRUE(file_exists(dir / "dev-sda.state.bad"));
    }
}

TEST(StateWrite, TellsWhyItCannot)
{
    mem_stream log;
    EXPECT_FALSE(state_write(system_world().files, "/nonexistent-dir", rich_state("/dev/sda"), log.f));
    EXPECT_EQ(log.text(), "Cannot write state file '/nonexistent-dir/dev-sda.state', errno: 2 (No such file or directory)\n");
}

// ---- vorsk --status ------------------------------------------------------

class Status : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Four disks, one in each state, seen at 2025-12-16 12:00:00 UTC.
constexpr time_t kNow = 1765886400;

std::vector<scan_record> four_disks()
{
    std::vector<scan_record> v(4, rich_state("/dev/sda"));
    v[0].diskname = "/dev/sda";
    v[0].phase = scan_phase::scanning;
    v[1].diskname = "/dev/sdb";
    v[1].phase = scan_phase::stopped;
    v[1].result.timeBegin = kNow - 2 * 86400;  // the deadline is past
    v[1].deadline = v[1].result.timeBegin + v[1].allottedTime;
    v[2].diskname = "/dev/sdc";
    v[2].phase = scan_phase::finished;
    v[2].position = 1000;
    v[2].result.bytesRead = 997 * kMiB - 262144;  // the whole area but the step a failed read ended
    v[2].returnedUpTo = v[2].areaBegin + v[2].result.bytesRead;
    v[2].result.timeEnd = kNow - 3600;
    v[3].diskname = kHostileName;
    v[3].phase = scan_phase::gave_up;
    v[3].result.countGiveUps = 1;
    v[3].result.timeEnd = kNow - 3600;
    v[3].allottedTime = 0;  // as fast as it goes: no plan to draw
    v[3].plannedRate = INFINITY;
    v[3].plot->plannedRate = 0;
    v[3].deadline = v[3].result.timeBegin;
    return v;
}

TEST_F(Status, OneLinePerDisk)
{
    std::vector<scan_record> v = four_disks();
    // 500 of 997 MiB done, 497 MiB left in the 30000 s to the deadline.
    // Under way, a scan tells when the disk's last one ended.
    EXPECT_EQ(status_line(v[0], 4242, 1765856400),
              "/dev/sda: scanning (process 4242), 50.2% done, at 503 MiB, began 2025-12-15 12:00:00, due 2025-12-16 12:00:00, "
              "needs 0.0 MiB/s, 3 slow, 6 unreadable, 0 give-ups, 1 MiB skipped, written 2025-12-16 07:26:40; "
              "last scan gave up 2025-11-20 00:53:20\n");
    v[1].previous->gaveUp = false;
    EXPECT_NE(status_line(v[1], 0, kNow).find("; last scan finished 2025-11-20 00:53:20\n"), std::string::npos);
    v[0].previous.reset();
    EXPECT_EQ(status_line(v[0], 4242, kNow - 100),
              "/dev/sda: scanning (process 4242), 50.2% done, at 503 MiB, began 2025-12-15 12:00:00, due 2025-12-16 12:00:00, "
              "needs 5.0 MiB/s, 3 slow, 6 unreadable, 0 give-ups, 1 MiB skipped, written 2025-12-16 07:26:40\n");
    EXPECT_NE(status_line(v[1], 0, kNow).find(": stopped, 50.2% done, at 503 MiB, began 2025-12-14 12:00:00, due "
                                            "2025-12-15 12:00:00, past due,"),
              std::string::npos);
    EXPECT_NE(status_line(v[2], 0, kNow).find("/dev/sdc: finished, 100.0% done, at 1000 MiB,"), std::string::npos);
    // A scan under way that no process holds lost its run: killed, crashed, the power gone.
    EXPECT_EQ(status_line(v[0], 0, kNow).rfind("/dev/sda: interrupted, 50.2% done, at 503 MiB,", 0), 0u);
    // Where the exact pass read the skipped areas again, what it left unread.
    scan_record exact = v[0];
    exact.result.exact = true;
    exact.result.badSectors = 12;
    exact.result.bytesUntried = 4096;
    EXPECT_NE(status_line(exact, 4242, kNow).find(", 0 give-ups, 12 bad sectors, 1 MiB untried, written "),
              std::string::npos)
        << status_line(exact, 4242, kNow);
    EXPECT_EQ(status_line(v[3], 0, kNow),
              "/dev/we\"ird\\\\name\\x0awith lines\\x09tabs\\x01 and \\xff bytes: gave up, 50.2% done, at 503 MiB, began "
              "2025-12-15 12:00:00, due -, done, 3 slow, 6 unreadable, 1 give-ups, 1 MiB skipped, written 2025-12-16 07:26:40\n");
}

// What a script reads back: the document parsed by Python's json module.
std::string python_reads(const std::string& json, const std::string& expr)
{
    run_options o = limited(30);
    o.stdinText = json;
    run_result r = run_program({"python3", "-c",
                                "import json, sys\nd = json.load(sys.stdin)\nprint(" + expr + ")"},
                               o);
    EXPECT_EQ(r.status, 0) << r.err << json;
    return r.out;
}

TEST_F(Status, JsonForScripts)
{
    if (which("python3").empty()) {
        VORSK_SKIP_OR_FAIL("python3 is not installed");
    }
    std::string json =
        status_json(four_disks(), {4242}, {{"dev-sdx.state", "not a vorsk state file"}}, kNow - 100);
    EXPECT_EQ(python_reads(json, "[(x['disk'], x['state'], x['percent'], x['due'], x['needed_rate'], x['overdue'], "
                                 "x['give_ups'], x['process']) for x in d['disks']]"),
              "[('/dev/sda', 'scanning', 50.2, 1765886400, 5211423, False, 0, 4242), "
              "('/dev/sdb', 'stopped', 50.2, 1765800000, None, True, 0, None), "
              "('/dev/sdc', 'finished', 100.0, 1765886400, None, False, 0, None), "
              "('/dev/we\"ird\\\\name\\nwith lines\\ttabs\\x01 and \xef\xbf\xbd bytes', 'gave_up', 50.2, None, None, "
              "False, 1, None)]\n");
    EXPECT_EQ(python_reads(status_json(four_disks(), {}, {}, kNow), "d['disks'][0]['state'], d['disks'][0]['process']"),
              "interrupted None\n");
    EXPECT_EQ(python_reads(json, "d['disks'][0]['position'], d['disks'][0]['began'], d['disks'][0]['written'], "
                                 "d['disks'][0]['slow'], d['disks'][0]['unreadable'], d['unreadable_files']"),
              "527433728 1765800000 1765870000 3 6 [{'file': 'dev-sdx.state', 'why': 'not a vorsk state file'}]\n");
    EXPECT_EQ(python_reads(status_json({}, {}, {}, kNow), "d"), "{'now': 1765886400, 'disks': [], 'unreadable_files': []}\n");
    // The disk's last ended scan: the one before a scan under way, a finished scan itself, or none.
    std::vector<scan_record> v = four_disks();
    v[1].previous.reset();
    v[2].result.timeEnd = kNow - 3600;
    EXPECT_EQ(python_reads(status_json(v, {}, {}, kNow), "[x['last_ended'] for x in d['disks']][:3]"),
              "[{'state': 'gave_up', 'began': 1763000000, 'ended': 1763600000, 'read_bytes': 1045430272, 'slow': 2, "
              "'unreadable': 1, 'give_ups': 1}, None, {'state': 'finished', 'began': 1765800000, 'ended': "
              "1765882800, 'read_bytes': 1045168128, 'slow': 3, 'unreadable': 6, 'give_ups': 0}]\n");
}

// Who holds a scan is read from the kernel's list of locks, never by taking
// the lock, which would turn a scan starting at that moment away.
TEST(ScanLockHolder, FoundInTheKernelsListWithoutTakingTheLock)
{
    const std::string locks = "1: FLOCK  ADVISORY  WRITE 977 00:2d:1234 0 EOF\n"
                              "1: -> FLOCK  ADVISORY  WRITE 978 fd:01:5678 0 EOF\n"
                              "2: POSIX  ADVISORY  WRITE 979 fd:01:9999 0 EOF\n"
                              "3: FLOCK  ADVISORY  WRITE 4321 fd:01:5678 0 EOF\n";
    struct row {
        unsigned major, minor;
        uint64_t inode;
        int holder;
    } rows[] = {
        {0x00, 0x2d, 1234, 977},
        {0xfd, 0x01, 5678, 4321},  // the waiter's line holds nothing
        {0xfd, 0x01, 9999, 0},     // a record lock is no scan's
        {0xfd, 0x02, 5678, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(flock_holder_in(locks, r.major, r.minor, r.inode), r.holder) << r.inode;
    }

    temp_dir dir;
    std::string path = dir / "block-8-16.lock";
    EXPECT_EQ(scan_lock_holder(path, kernel_locks()), 0);
    int holder = 0;
    int fd = scan_lock_take(path, &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(scan_lock_holder(path, kernel_locks()), getpid());
    scan_lock_release(fd);
    EXPECT_EQ(scan_lock_holder(path, kernel_locks()), 0);
    // The look took nothing: the lock is free to take.
    fd = scan_lock_take(path, &holder);
    EXPECT_GE(fd, 0);
    scan_lock_release(fd);
}

TEST_F(Status, ReadsTheStateFilesOfAFolder)
{
    temp_dir dir;
    mem_stream log;
    for (const scan_record& s : four_disks()) {
        ASSERT_TRUE(state_write(system_world().files, dir.path, s, log.f));
    }
    write_file(dir / "dev-sdx.state", "vorsk-state 1\n");
    write_file(dir / "dev-sdy.state.bad", "vorsk-state 1\n");  // kept aside
    write_file(dir / ".dev-sdz.state.Ab12Cd", "vorsk-state");   // a write under way
    for (bool json : {false, true}) {
        mem_stream out;
        mem_stream err;
        EXPECT_EQ(status_main(dir.path.c_str(), json, time(nullptr), out.f, err.f), 0);
        EXPECT_EQ(err.text(), "vorsk: state file '" + (dir / "dev-sdx.state") +
                                  "' cannot be read, line 2: cut short before 'disk'\n");
        if (json) {
            if (!which("python3").empty()) {
                EXPECT_EQ(python_reads(out.text(), "[x['disk'][:8] for x in d['disks']], len(d['unreadable_files'])"),
                          "['/dev/sda', '/dev/sdb', '/dev/sdc', '/dev/we\"'] 1\n");
            }
        } else {
            EXPECT_EQ(count_of(out.text(), "\n"), 4u) << out.text();
            // No run holds its lock: the state's "scanning" is a run that was lost.
            EXPECT_EQ(out.text().substr(0, 23), "/dev/sda: interrupted, ");
        }
    }
    // A folder with no state at all says so, instead of printing nothing.
    temp_dir empty;
    mem_stream none;
    mem_stream noErr;
    EXPECT_EQ(status_main(empty.path.c_str(), false, time(nullptr), none.f, noErr.f), 0);
    EXPECT_EQ(none.text(), "No scan states in '" + empty.path + "'\n");
    EXPECT_EQ(noErr.text(), "");

    mem_stream out;
    mem_stream err;
    EXPECT_EQ(status_main((dir / "none").c_str(), false, time(nullptr), out.f, err.f), 1);
    EXPECT_EQ(err.text(), "vorsk: cannot read state directory '" + (dir / "none") +
                              "', errno: 2 (No such file or directory)\n");
}

// ---- The disk's identity ------------------------------------------------

struct identity_case {
    const char* what;
    disk_identity saved, now;
    const char* why;  // empty: the same disk
};

TEST(Identity, TellsDisksApart)
{
    const disk_identity sda{disk_kind::block, kSize, 8, 0, 0, -1, "wwid:naa.1"};
    const disk_identity noname{disk_kind::block, kSize, 8, 0, 0, -1, ""};
    const disk_identity file{disk_kind::file, kSize, 0, 42, 1234, -1, ""};
    auto with = [](disk_identity d, std::function<void(disk_identity&)> f) { f(d); return d; };
    const identity_case cases[] = {
        {"the same disk", sda, sda, ""},
        // sdb today was sda yesterday: the name goes with the disk, not the number.
        {"renumbered", sda, with(sda, [](disk_identity& d) { d.minor = 16; }), ""},
        {"swapped", sda, with(sda, [](disk_identity& d) { d.serial = "wwid:naa.2"; }),
         "another disk (wwid:naa.2, was wwid:naa.1)"},
        {"named now", noname, sda, "another disk (wwid:naa.1, was no name)"},
        // Without a name, the number is all there is to go by.
        {"no name, another number", noname, with(noname, [](disk_identity& d) { d.minor = 16; }),
         "another disk (device 8:16, was 8:0)"},
        {"no name, same number", noname, noname, ""},
        {"repartitioned", with(sda, [](disk_identity& d) { d.partStart = 2048; }),
         with(sda, [](disk_identity& d) { d.partStart = 4096; }), "another partition (first sector 4096, was 2048)"},
        {"shrunk", sda, with(sda, [](disk_identity& d) { d.size -= kMiB; }),
         "size changed (1047527424 bytes, was 1048576000)"},
        {"a file for a disk", sda, file, "another disk (a file, was a block device)"},
        {"the file replaced", file, with(file, [](disk_identity& d) { d.inode = 99; }),
         "another file (inode 99 on 0:42, was inode 1234 on 0:42)"},
        {"the file grown", file, with(file, [](disk_identity& d) { d.size += 1; }),
         "size changed (1048576001 bytes, was 1048576000)"},
    };
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(identity_matches(c.saved, c.now, &why), c.why[0] == '\0');
        EXPECT_EQ(why, c.why);
    }
}

disk_identity identity_of_path(const std::string& path)
{
    disk_identity id;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::string why;
    EXPECT_EQ(disk_identity_of(fd, &id, &why), 0) << why;
    close(fd);
    return id;
}

TEST(Identity, OfFiles)
{
    temp_dir dir;
    make_sparse(dir / "a.img", kSize);
    make_sparse(dir / "b.img", kSize);
    disk_identity a = identity_of_path(dir / "a.img");
    EXPECT_EQ(a.kind, disk_kind::file);
    EXPECT_EQ(a.size, kSize);
    std::string why;
    EXPECT_TRUE(identity_matches(a, identity_of_path(dir / "a.img"), &why)) << why;
    EXPECT_FALSE(identity_matches(a, identity_of_path(dir / "b.img"), &why));
    EXPECT_EQ(why.substr(0, 14), "another file (");
    ASSERT_EQ(truncate((dir / "a.img").c_str(), kSize + kMiB), 0);
    EXPECT_FALSE(identity_matches(a, identity_of_path(dir / "a.img"), &why));
    EXPECT_EQ(why, "size changed (1049624576 bytes, was 1048576000)");
}

TEST(Identity, OfLoopDevices)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir dir;
    make_sparse(dir / "a.img", kSize);
    make_sparse(dir / "b.img", kSize);
    loop_device a;
    loop_device b;
    ASSERT_TRUE(a.attach(dir / "a.img", true, &why)) << why;
    ASSERT_TRUE(b.attach(dir / "b.img", true, &why)) << why;
    disk_identity ia = identity_of_path(a.dev);
    EXPECT_EQ(ia.kind, disk_kind::block);
    EXPECT_EQ(ia.size, kSize);
    EXPECT_EQ(ia.major, 7u);
    EXPECT_EQ(ia.partStart, -1);
    // The file behind a loop device is its name.
    EXPECT_EQ(ia.serial, "loop:" + (dir / "a.img"));
    EXPECT_TRUE(identity_matches(ia, identity_of_path(a.dev), &why)) << why;
    EXPECT_FALSE(identity_matches(ia, identity_of_path(b.dev), &why));
    EXPECT_EQ(why, "another disk (loop:" + (dir / "b.img") + ", was loop:" + (dir / "a.img") + ")");
    // A loop device and the file it reads are one disk, with one lock, and
    // the state keeps what names it for --status to find.
    EXPECT_EQ(scan_lock_name(ia), scan_lock_name(identity_of_path(dir / "a.img")));
    EXPECT_NE(scan_lock_name(ia), scan_lock_name(identity_of_path(b.dev)));
    scan_record saved = rich_state(a.dev);
    saved.identity = ia;
    scan_record back;
    ASSERT_TRUE(state_parse(state_text(saved), &back, &why)) << why;
    EXPECT_EQ(scan_lock_name(back.identity), scan_lock_name(ia));
    // The same device over another file of another size: another disk first.
    a.detach();
    make_sparse(dir / "c.img", 2 * kSize);
    ASSERT_TRUE(a.attach(dir / "c.img", true, &why)) << why;
    EXPECT_FALSE(identity_matches(ia, identity_of_path(a.dev), &why));
    EXPECT_EQ(why.substr(0, 14), "another disk (");
}

// A partition takes its name from its disk, as sysfs lays them out: the
// partition's directory inside the disk's, with "partition" and "start".
TEST(Identity, PartitionsTakeTheirDisksName)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sda").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "sda/device").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "sda/sda2").c_str(), 0700), 0);
    write_file(dir / "sda/device/wwid", "naa.5000c500a1b2c3d4   \n");
    write_file(dir / "sda/device/serial", "Z1X2Y3\n");
    write_file(dir / "sda/sda2/partition", "2\n");
    write_file(dir / "sda/sda2/start", "1050624\n");
    std::string serial;
    int64_t start = 0;
    sysfs_disk_name(dir / "sda/sda2", &serial, &start);
    EXPECT_EQ(serial, "wwid:naa.5000c500a1b2c3d4");
    EXPECT_EQ(start, 1050624);
    sysfs_disk_name(dir / "sda", &serial, &start);
    EXPECT_EQ(serial, "wwid:naa.5000c500a1b2c3d4");
    EXPECT_EQ(start, -1);
    // Where the disk gives no WWID, its serial number.
    ASSERT_EQ(unlink((dir / "sda/device/wwid").c_str()), 0);
    sysfs_disk_name(dir / "sda/sda2", &serial, &start);
    EXPECT_EQ(serial, "serial:Z1X2Y3");
}

} // namespace

