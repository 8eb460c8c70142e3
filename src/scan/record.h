// SPDX-License-Identifier: MIT
// The record of one disk's scan: what it was started with, where it stands,
// its counters and fault lines, its bad-area map, read times and picture.
// The scan feeds it once per read and commits a step's effects whole at the
// step's end, so a stop leaves it as the last whole step did; every output
// renders it and the state file is its serialisation.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "scan/faults.h"
#include "scan/health.h"
#include "scan/map.h"
#include "scan/picture.h"
#include "scan/rates.h"
#include "scan/read_times.h"
#include "sys/identity.h"

enum class scan_phase : uint8_t { scanning, stopped, finished, gave_up };

// A scan that ended, finished or given up: what is told of a disk's last one,
// which its state file keeps from run to run (--state-dir).
struct ended_scan {
    // Its times, bytes read and counts, and what its exact pass found where
    // it had one; nothing else of its result is kept.
    scan_result result;
    bool gaveUp = false;
    friend bool operator==(const ended_scan&, const ended_scan&) = default;
};

// The ended scan of a scan that reached its summary line with result r.
ended_scan ended_scan_of(const scan_result& r);

// What a scan tells at once while it goes on (--email-at-once): a short mail
// of each kind at most once a scan, beside its report at the end.
enum news_kind : unsigned {
    kNewsUnreadable = 1,  // its first unreadable area
    kNewsHealth = 2,      // the drive's own health changed since the scan began
};
constexpr unsigned kNewsKinds = kNewsUnreadable | kNewsHealth;

// What the scan owes the outputs that are added to rather than replaced:
// the lines of the run's outbox, and the mails. The state is saved with them
// owed before they go out, and they are cleared once out, so a run killed in
// between has the next run deliver them, once.
struct owed_outputs {
    std::string lines;         // whole lines the outbox appends to its file
    int64_t linesFrom = -1;    // that file's size before they went in; -1 where there is none
    bool mail = false;         // the report is due and no mail program has taken it yet
    std::string mailTo;        // the address it is due to; empty in a state saved before it was kept
    unsigned news = 0;         // news_kind bits: short mails due that no mail program has taken yet
    std::string newsTo;        // the address they are due to
    bool any() const { return !lines.empty() || mail || news != 0; }
    friend bool operator==(const owed_outputs&, const owed_outputs&) = default;
};

struct scan_record {
    scan_phase phase = scan_phase::scanning;
    time_t written = 0;          // calendar seconds of its last save
    disk_identity identity;      // of the disk the scan reads, from its descriptor
    // What the scan was started with.
    std::string diskname;
    uint64_t areaBegin = 0;
    uint64_t areaEnd = 0;
    uint64_t stepBytes = 0;
    time_t allottedTime = 0;     // 0: as fast as possible
    time_t deadline = 0;         // result.timeBegin + allottedTime
    // Where it stands: once saved, after its last whole step.
    unsigned position = 0;       // the start of the step under way, or of the next one, MiB
    uint64_t returnedUpTo = 0;   // area start plus every byte returned; lags after a skipped area
    int consecutiveErrors = 0;   // failed reads since the last one that returned data
    double plannedRate = 0;      // bytes per second
    scan_result result;          // faultLines: at most kMaxFaultLines; faultLinesMore counts the rest
    // The disk's last scan that ended before this one began: when a scan of
    // it last finished is not lost when the next one starts.
    std::optional<ended_scan> previous;
    disk_health health;          // the disk's own readings before and after the scan, where it has any
    map_builder map;             // empty unless the scan's map is kept (scan_config::keepMap)
    read_histogram reads;
    plot_box plot;               // the picture's data, where it is kept (scan_config::keepPicture)
    owed_outputs owed;
    unsigned newsTold = 0;       // news_kind bits this scan has owed, sent or not: each kind once a scan
    // Disks of its run came after this one: where the run was killed after
    // this scan ended and before the next one's first save, the next run
    // takes the run up at the next disk instead of beginning anew.
    bool runGoesOn = false;
};

// Whether the scan is over: finished, or given up.
bool scan_over(const scan_record& r);

// Whole seconds by which a scan with a deadline that ended at END was late:
// 0 when it kept it, had none, or missed it by less than a second, which is
// the schedule's own grain and no news.
int64_t scan_late_seconds(const scan_record& r, time_t end);

// The disk's last ended scan as the record tells it: its own scan once that
// is over, else the one before it; none for an empty record.
std::optional<ended_scan> last_ended_scan(const scan_record& r);

// The reads of the step under way, kept until the step's end commits them
// into the record whole, or a stop drops them.
struct step_reads {
    struct one {
        uint64_t offset;
        int asked;
        int returned;
        double seconds;
        bool mapped = true;  // false: the exact pass tells the map about its bytes
    };
    std::vector<one> reads;
    std::vector<map_block> exact;  // the exact pass's findings, after the reads
    map_block lost;                // what lay past where the disk ended early, if anything
    std::vector<plot_mark> marks;
    plot_seen seen;  // the counters as the last read left them
};

// One read request that began at offset, judged; live holds the scan's
// counters after the fault rules looked at it.
void feed_read(step_reads& f, const scan_result& live, uint64_t offset, const read_result& r);

// The step's reads into the record's read times, and into its map and
// picture where those are kept.
void record_commit_reads(scan_record& rec, step_reads& f, bool keepMap);
