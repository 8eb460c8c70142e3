// SPDX-License-Identifier: MIT
// The scan of one disk: every byte of [areaBegin, areaEnd) read once, in
// order, in timed steps of read requests, each request judged by the fault
// rules. The scan takes one configuration value and fills the disk's record
// (scan/record.h); everything it leaves behind beyond the log is a watcher's
// rendering of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "scan/faults.h"
#include "scan/progress.h"
#include "scan/rates.h"
#include "scan/record.h"
#include "scan/trim.h"
#include "scan/watch.h"
#include "scan/yield.h"
#include "sys/world.h"

constexpr int kReadBufferBytes = 262144;  // largest read request: each timing covers at most 256 KiB

struct scan_config {
    std::string diskname;
    uint64_t areaBegin = 0;       // bytes from the start of the disk
    uint64_t areaEnd = 0;         // bytes from the start of the disk, not from areaBegin
    uint64_t stepBytes = 10485760;
    time_t allottedTime = 0;      // seconds for the whole area; 0: as fast as possible
    fault_limits limits;
    yield_settings yield;         // off: the scan keeps to its schedule whatever else uses the disk
    double rateCap = 0;           // bytes per second the scan never reads faster than; 0: no cap
    exact_settings exact;         // off: the rest of a step after a failed request is stepped over
    bool idleClass = false;       // the process reads at the idle I/O class: say where the disk ignores that
    // What the record keeps beyond its counters: a failing disk's map grows
    // with its areas, and the picture's data is some 70 KiB.
    bool keepMap = true;
    bool keepPicture = true;
};

// What the record held when its last whole step was committed: a stop that
// cuts the next step short puts it back, as that step is read again whole.
struct committed_step {
    scan_result result;
    uint64_t returnedUpTo = 0;
    int consecutiveErrors = 0;
};

// What the scan needs beside its record while it reads: its handles, its
// clocks' origins and the pacing, yield and exact-pass state. The record
// holds the scan's facts, the step under way included, whose counters a stop
// puts back to what the last whole step left (committed).
struct scan_state {
    scan_record* rec = nullptr;
    committed_step committed;
    step_reads feed;                   // the reads of the step under way
    int fd = -1;
    uint64_t deviceSize = UINT64_MAX;  // what the device reads, where it can be told
    bool adviceAvailable = true;       // the page-cache advice works on this disk
    unsigned stepMiB = 0;
    bool lastStep = false;             // no step after the current one
    int64_t monoBegin = 0;             // the scan's origin on the monotonic clock, microseconds
    int64_t scheduleBegin = 0;         // the schedule's origin on its own clock (clock_port::schedule_usec)
    double capDue = 0;                 // monotonic seconds: the rate cap lets the next step begin no sooner
    yield_state yield;
    second_disk second;
    uint64_t slowSearchedTo = 0;       // past the stretch the last search for a slow place read
    // The step's recorded fault lines, held until the step is committed: a
    // step cut short by a stop is read again, and its lines with it.
    std::string linesHeld;
};

// Values of the step being read.
struct step_state {
    int64_t seek = 0;         // byte offset where the step starts
    int64_t current = 0;      // where the descriptor stood
    uint64_t end = 0;         // byte offset where the step ends
    double ratedBytes = 0.0;  // bytes that count for the step's rate
    double maxReadTime = 0.0;
    int shouldRead = 0;       // bytes still to request
    int didRead = 0;          // bytes returned so far; the "offset" of a fault
    bool failed = false;      // a failed read cut the step short
    double tstart = 0;
    double tend = 0;
    double rate = 0;
};

// What a scan writes to and tells, besides its result.
struct scan_env {
    const world_seams* world = nullptr;
    FILE* log = nullptr;
    bool linesOwed = false;             // recorded fault lines are owed to the run's outbox too
    progress_line* progress = nullptr;  // owned by the run: it carries over from one disk to the next
    std::span<const scan_watch> watchers;  // told of the begin and each step; of the end by the run
};

// Everything that follows one read: the longest-read bookkeeping, the fault
// rules and the byte counters.
read_verdict take_read(scan_state& s, step_state& st, const read_result& r, const scan_config& cfg,
                       const scan_env& env);

// Seconds to sleep after the step that began at position so the scan keeps to
// its schedule; not above 0.1 means no sleep.
double pacing_wait(double origin, double now, time_t allotted, unsigned position, uint64_t areaBegin,
                   uint64_t areaEnd);

enum class scan_end {
    reported,    // the loop ran, faults and give-ups included: the watchers are to report it
    not_scanned, // the disk could not be opened, or its page-cache advice failed
    stopped      // a signal asked the run to stop: the watchers are to be told it was abandoned
};


// How a scan begins: at its area's start, its record holding at most the
// disk's previous scan; or where the record says an earlier run left it.
enum class scan_start { fresh, resume };

// Scans the disk open on fd, which it closes, into *rec.
scan_end scan_disk(const scan_env& env, const scan_config& cfg, int fd, scan_record* rec, scan_start start);
