// SPDX-License-Identifier: MIT
// The rules a state's values keep: every state the real scan loop leaves
// (scans with faults, give-ups, offsets, ends past the disk, no pacing, a
// scan taken up) keeps every one of them, and each forged value (the ones
// an attacker would plant: NaN rates, counts at the largest int, a NUL in a
// name, a begin time of INT64_MIN) is refused naming the rule it breaks.
#include "report/state_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "report/state.h"
#include "report/state_watch.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

// Every state a scan leaves: the text of its record after each step, and
// the file it ends with.
struct scan_states {
    std::vector<std::string> texts;
    scan_record last;
};

scan_states states_of(scripted_disk& disk, const scan_config& cfg, const scan_record* resumed = nullptr,
                      std::optional<ended_scan> previous = std::nullopt)
{
    scan_states out;
    temp_dir dir;
    FILE* flog = fopen("/dev/null", "w");
    state_watcher state{.dir = dir.path, .flog = flog, .clock = &disk, .files = &system_world().files};
    scan_watch keeper;
    keeper.ctx = &out;
    keeper.step = [](void* ctx, const scan_state& s, const step_state&) {
        ((scan_states*)ctx)->texts.push_back(state_text(*s.rec));
    };
    std::vector<scan_watch> list{state_watch(&state), keeper};
    scan_record rec;
    if (resumed != nullptr) {
        rec = *resumed;
    } else {
        rec.previous = previous;
        disk.identity(-1, &rec.identity);  // as the run takes it from the open disk
    }
    scripted_scan(disk, cfg, flog, list, nullptr, &rec, resumed != nullptr ? scan_start::resume : scan_start::fresh);
    fclose(flog);
    std::string text;
    std::string why;
    EXPECT_EQ(read_state_file(dir / state_name(cfg.diskname), &text, &why), 0) << why;
    out.texts.push_back(text);
    EXPECT_TRUE(state_parse(text, &out.last, &why)) << why;
    return out;
}

void expect_all_kept(const scan_states& s)
{
    for (const std::string& text : s.texts) {
        scan_record parsed;
        std::string why;
        EXPECT_TRUE(state_parse(text, &parsed, &why)) << why << "\n" << text;
    }
}

// A disk of 200 MiB with a bit of everything: unreadable areas, a slow read,
// a short read in the middle.
scripted_disk faulty_disk()
{
    scripted_disk d;
    d.capacity = 200 * kMiB;
    d.faults = {{25 * kMiB + 4096, 4096, EIO}, {75 * kMiB, 300000, EIO}, {76 * kMiB, 4096, EIO}};
    d.slowAt = 55 * kMiB;
    d.slowUsec = 1500000;
    d.shortAt = 120 * kMiB + 1000;
    return d;
}

TEST(StateRules, EveryStateARealScanLeavesKeepsThem)
{
    struct row {
        const char* what;
        std::function<scripted_disk()> disk;
        scan_config cfg;
        scan_phase ends = scan_phase::finished;
    };
    const row rows[] = {
        {"paced, with faults", faulty_disk, scripted_config("/dev/sdq", 0, 200 * kMiB, 10 * kMiB, 3600)},
        {"unpaced", faulty_disk, scripted_config("/dev/sdq", 0, 200 * kMiB, 4 * kMiB, 0)},
        {"from an offset, one-MiB steps", faulty_disk, scripted_config("/dev/sdq", 30 * kMiB, 90 * kMiB, kMiB, 600)},
        // The disk ends before the area: the rest is unreadable, and the scan gives up there.
        {"an area past the end of the disk", faulty_disk, scripted_config("/dev/sdq", 0, 230 * kMiB, 10 * kMiB, 600),
         scan_phase::gave_up},
        {"an empty area", faulty_disk, scripted_config("/dev/sdq", 50 * kMiB, 50 * kMiB, 10 * kMiB, 0)},
        {"given up after too many errors",
         [] {
             scripted_disk d;
             d.capacity = 100 * kMiB;
             d.faults = {{10 * kMiB, 90 * kMiB, EIO}};
             return d;
         },
         scripted_config("/dev/sdq", 0, 100 * kMiB, kMiB, 60), scan_phase::gave_up},
        {"given up on an unexpected error",
         [] {
             scripted_disk d;
             d.capacity = 100 * kMiB;
             d.faults = {{40 * kMiB, 4096, EBADF}};
             return d;
         },
         scripted_config("/dev/sdq", 0, 100 * kMiB, 10 * kMiB, 60), scan_phase::gave_up},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_disk disk = r.disk();
        scan_states first = states_of(disk, r.cfg);
        EXPECT_GT(first.texts.size(), r.cfg.areaEnd > r.cfg.areaBegin ? 2u : 0u);
        expect_all_kept(first);
        EXPECT_EQ(first.last.phase, r.ends);
        // The next scan keeps the first as its previous one.
        scripted_disk again = r.disk();
        again.clockUsec = disk.clockUsec + 1000000;
        expect_all_kept(states_of(again, r.cfg, nullptr, last_ended_scan(first.last)));
    }
    // A scan taken up from the snapshot of its fifth step, as after a stop.
    scripted_disk disk = faulty_disk();
    scan_config cfg = scripted_config("/dev/sdq", 0, 200 * kMiB, 10 * kMiB, 3600);
    scan_states whole = states_of(disk, cfg);
    scan_record stopped;
    std::string why;
    ASSERT_TRUE(state_parse(whole.texts[4], &stopped, &why)) << why;
    stopped.phase = scan_phase::stopped;
    scripted_disk again = faulty_disk();
    again.clockUsec = disk.clockUsec + 5000000;
    expect_all_kept(states_of(again, cfg, &stopped));
}

// The line KEY's value replaced in a state's text.
std::string with_value(std::string text, const std::string& key, const std::string& value)
{
    size_t at = text.find("\n" + key + " ");
    EXPECT_NE(at, std::string::npos) << key;
    size_t from = at + key.size() + 2;
    return text.replace(from, text.find('\n', from) - from, value);
}

struct forged {
    const char* what;
    std::function<std::string(const std::string& text)> forge;
    const char* rule;  // the rule the refusal names
    const char* told = nullptr;  // else the refusal's own words, for the rules that have them
};

TEST(StateRules, ForgedValuesAreRefusedNamingTheRule)
{
    scripted_disk disk = faulty_disk();
    const scan_config cfg = scripted_config("/dev/sdq", 0, 200 * kMiB, 10 * kMiB, 3600);
    scan_states first = states_of(disk, cfg);
    scripted_disk again = faulty_disk();
    again.clockUsec = disk.clockUsec + 1000000;
    // A scan under way, with a previous scan, and the same scan finished.
    scan_states second = states_of(again, cfg, nullptr, last_ended_scan(first.last));
    const std::string scanning = second.texts[3];
    const std::string finished = second.texts.back();
    ASSERT_NE(scanning.find("\nprevious-scan finished "), std::string::npos) << scanning;
    ASSERT_NE(finished.find("\nphase finished\n"), std::string::npos) << finished;
    const time_t begin = second.last.result.timeBegin;
    auto set = [](const char* key, const char* value) {
        return [key, value](const std::string& t) { return with_value(t, key, value); };
    };

    const forged cases[] = {
        // What the fields agree on, told as it always was.
        {"an area that ends before it begins", set("area-begin", "2000000000000"),
         "an area that ends no earlier than it begins", "area ends before it begins"},
        {"a step of part of a MiB", set("step-bytes", "1000"), "a step of whole MiBs, 1 to 2047 of them",
         "bad step size"},
        {"a step of 2 GiB", set("step-bytes", "2147483648"), "a step of whole MiBs, 1 to 2047 of them",
         "bad step size"},
        {"a deadline before the begin", set("deadline", "5"), "a deadline the allotted time after the begin",
         "bad deadline"},
        {"a position past the area", set("position-mib", "999999"), "a position within the area",
         "position outside the area"},
        {"bytes returned past the area", set("returned-up-to", "999999999999"), "bytes returned within the area",
         "bytes returned outside the area"},
        {"a negative count of slow reads", set("slow", "-1"), "no negative count", "negative count"},
        {"a partition start below -1", set("partition-start", "-2"), "a partition start of -1 (none) or more",
         "bad partition start"},
        {"a picture's bins no byte wide", set("plot-bin-width", "0"), "a picture's bins at least a byte wide",
         "bad plot bin width"},
        // The four first found: each was read and printed ("min: nan", "begun , due ,").
        {"a rate that is not a number", set("min-rate", "nan"), "rates as a scan measures them"},
        {"counts at the largest int", set("slow", "2147483647"), "counts no greater than the area's reads allow"},
        {"a NUL byte in the disk's name", set("disk", "\"/dev/sd\\x00q\""), "a disk's name as a path can hold it"},
        {"a begin time of INT64_MIN, the deadline made to agree",
         [&](const std::string& t) {
             return with_value(with_value(t, "time-begin", "-9223372036854775808"), "deadline", "-9223372036854772208");
         },
         "times from 1970 to 2100, an end only once the scan has ended"},
        // Times.
        {"written before 1970", set("written", "-1"), "times from 1970 to 2100, an end only once the scan has ended"},
        {"written in 2100", set("written", "4102444800"), "times from 1970 to 2100, an end only once the scan has ended"},
        {"an end before the scan ended", set("time-end", "1300000100"),
         "times from 1970 to 2100, an end only once the scan has ended"},
        {"a previous scan before 1970",
         [](const std::string& t) {
             std::string from = "\nprevious-scan finished ";
             size_t at = t.find(from) + from.size();
             return std::string(t).replace(at, t.find(' ', t.find(' ', at) + 1) - at, "-2 -1");
         },
         "times from 1970 to 2100, an end only once the scan has ended"},
        // Names and lines.
        {"a NUL byte in the serial", set("serial", "\"serial:\\x00\""), "a serial without NUL bytes"},
        {"an escape sequence in a fault line",
         [](const std::string& t) {
             std::string key = "\nfault \"";
             return std::string(t).insert(t.find(key) + key.size() + 3, "\\x1b]0;owned\\x07");
         },
         "fault lines as the scan words them"},
        {"a line owed to the summary file that writes two",
         [](const std::string& t) {
             std::string key = "\nfault-lines-omitted ";
             return std::string(t).insert(t.find(key) + 1, "owed-summary-from 0\nowed-summary-lines 1\n"
                                                            "owed-line \"At 0 MiBytes: x\\nDisk 'forged'\"\n");
         },
         "lines owed to the summary file as the scan words them, a report only by a scan that ended"},
        {"a report owed by a scan under way",
         [](const std::string& t) {
             std::string key = "\nfault-lines-omitted ";
             return std::string(t).insert(t.find(key) + 1, "owed-mail 1\n");
         },
         "lines owed to the summary file as the scan words them, a report only by a scan that ended"},
        // Sizes and counts.
        {"an allotted time past the command line's",
         [&](const std::string& t) {
             return with_value(with_value(t, "allotted-time", "4000000000"), "deadline",
                               std::to_string(begin + 4000000000));
         },
         "sizes a disk and the command line can have"},
        {"unreadable areas at the largest int", set("unreadable", "2147483647"),
         "counts no greater than the area's reads allow"},
        {"more errors in a row than unreadable areas", set("consecutive-errors", "99"),
         "counts no greater than the area's reads allow"},
        {"fault lines never recorded", set("fault-lines-omitted", "4000"), "counts no greater than the area's reads allow"},
        {"more timed reads than the area holds", set("read-times", "1 999999999999 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
         "counts no greater than the area's reads allow"},
        {"a byte read twice", set("bytes-read", "1"), "bytes within the area, every one read counted once"},
        // The planted state of a folder others could write: the next run would read nothing.
        {"the position moved on to the end", set("position-mib", "200"),
         "the steps taken read or stepped over every byte up to the position"},
        {"more skipped than the area holds", set("bytes-skipped", "999999999999"),
         "bytes within the area, every one read counted once"},
        {"a previous scan with counts no area gives",
         [](const std::string& t) {
             size_t at = t.find("\nprevious-scan finished ");
             size_t end = t.find('\n', at + 1);
             size_t counts = t.rfind(' ', t.rfind(' ', t.rfind(' ', end - 1) - 1) - 1);
             return std::string(t).replace(counts, end - counts, " 2147483647 0 0");
         },
         "the previous scan's counts within the same area's"},
        {"finished, with a give-up counted", set("gave-up", "1"), "a give-up counted where the scan gave up"},
        // Rates.
        {"a plan of another area", set("planned-rate", "1"), "rates as a scan measures them"},
        {"a negative rate", set("max-rate", "-5"), "rates as a scan measures them"},
        {"an endless read", set("longest-read-time", "inf"), "rates as a scan measures them"},
        {"time spent waiting that is not a number", set("yield-seconds", "nan"), "rates as a scan measures them"},
        // What the outputs gathered.
        {"a map of another area", set("map-area-end", "1"), "the map within the area"},
        {"a map past where reads reach", set("map-reach", "999999999999"), "the map within the area"},
        {"a picture of another width", set("plot-bin-width", "7"), "the picture within the area"},
        {"a picture's plan of another scan", set("plot-planned-rate", "5"), "the picture within the area"},
    };
    std::set<std::string> named;
    for (const forged& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& base = std::string(c.what) == "finished, with a give-up counted" ? finished : scanning;
        std::string text = c.forge(base);
        ASSERT_NE(text, base);
        scan_record parsed;
        std::string why;
        EXPECT_FALSE(state_parse(text, &parsed, &why)) << text;
        EXPECT_EQ(why, c.told != nullptr ? std::string(c.told) : std::string("breaks the rule '") + c.rule + "'");
        named.insert(c.rule);
    }
    // Each rule of the table is shown to refuse something.
    size_t n = 0;
    const state_rule* rules = state_rules(&n);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(named.count(rules[i].name), 1u) << "no forged value breaks '" << rules[i].name << "'";
    }
    // And nothing but the forgery: the two states themselves are kept.
    scan_record parsed;
    std::string why;
    EXPECT_TRUE(state_parse(scanning, &parsed, &why)) << why;
    EXPECT_TRUE(state_parse(finished, &parsed, &why)) << why;
    // Nor a scan saved, or ended, while the clock read 1970 (a box without a
    // real-time clock, before anything set it), whatever the times before.
    EXPECT_TRUE(state_parse(with_value(scanning, "written", "0"), &parsed, &why)) << why;
    EXPECT_TRUE(state_parse(with_value(finished, "time-end", "35"), &parsed, &why)) << why;
}

} // namespace
