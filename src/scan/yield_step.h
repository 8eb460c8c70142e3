// SPDX-License-Identifier: MIT
// Giving way to other users of the disk inside the scan loop (--yield), and
// the note on the idle I/O class (--ionice). The decisions are in yield.h;
// here they meet the disk's counters, the clock and the log.
#pragma once

#include <cstdint>

#include "scan/scan.h"

// Below the allotted time's pace the scan may read this many times faster
// while the disk is quiet, to have time in hand for the next busy spell; a
// scan busy all along then stops yielding with a quarter of its time left.
constexpr double kYieldCeilingFactor = 4.0;
// Without an allotted time the scan still reads this fast, however busy the disk.
constexpr double kYieldMinimumRate = 1048576.0;

// Finds the disk's counters; where there are none (a file on tmpfs or FUSE)
// the log says so and the scan runs as without --yield.
void yield_set_up(const scan_env& env, const scan_config& cfg, scan_state& s);

// The rate a yielding scan reads at to get ahead while the disk is quiet;
// 0: no limit.
double yield_run_ahead(const scan_config& cfg, const scan_state& s);

// Waits before a step while others use the disk, or while the scan is ahead
// of its ceiling rate; decides how much of the step it asks for at once.
void yield_before_step(const scan_env& env, const scan_config& cfg, scan_state& s);

// How much of the step at ST the scan's advice asks for at its start: only a
// small part of it after others' I/O, all of it on a disk quiet for long.
int64_t yield_step_ahead(const scan_state& s, const step_state& st);

struct yield_request {
    int toread;     // the request's size: no more than the scan may have on its way
    double waited;  // seconds waited before it, which take no part in the step's rate
};

// Before each read request of a step: where the part asked for ahead has
// been read (or where nothing is asked for ahead), looks again, waits, and
// asks for the next part; counts the request as the scan's own. TOREAD is
// the most the step would ask for.
yield_request yield_before_request(const scan_env& env, const scan_config& cfg, scan_state& s, const step_state& st,
                                   int toread);

// Before a read of the exact pass (scan/trim.h) of COUNT bytes at AT: waits
// while others use the disk, as before a step; the seconds waited.
double yield_before_extra_read(const scan_env& env, const scan_config& cfg, scan_state& s, uint64_t at, int count);

// The end of the disk's scan: the time given way, on the log.
void yield_finish(const scan_env& env, scan_state& s);

// One line where the disk's I/O scheduler ignores the idle class.
void note_idle_class(const scan_env& env, const scan_config& cfg, const scan_state& s);

// The line's text for the scheduler text SCHEDULER of DISKNAME; "" where the
// scheduler honours the idle class or is not known.
std::string idle_class_text(const std::string& diskname, const char* scheduler);
