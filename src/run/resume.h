// SPDX-License-Identifier: MIT
// How each disk of a run with --state-dir begins: anew, where an earlier run
// stopped, or not at all. A run that takes up some disk's scan is the rest of
// a run that was stopped: the disks that run had already finished are not
// scanned again, and --resume-only scans nothing but what was left unfinished.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report/state.h"
#include "scan/record.h"
#include "scan/scan.h"

enum class disk_start_kind {
    fresh,
    resume,
    ended,  // its scan ended in the run now taken up: its result stands, in its record
    skip
};

struct disk_start {
    disk_start_kind kind = disk_start_kind::fresh;
    // The disk's record: the scan to take up, the one that ended, or a new
    // one that holds only the disk's last ended scan.
    scan_record record;
    // The disk's last ended scan as its state told before the run: the one
    // before whatever scan of it this run starts or takes up.
    std::optional<ended_scan> lastEnded;
    // The record a new scan replaces, where it still owes its summary lines
    // or its report (scan_record::owed): delivered before the scan begins.
    std::optional<scan_record> earlier;
    // The state file the plan was made from (report/state.h).
    state_stamp stamp;
};

// One entry per configuration, in order; what is skipped is told on flog.
std::vector<disk_start> plan_disk_starts(output_port& files, const std::vector<scan_config>& cfgs,
                                         const std::string& dir, bool resumeOnly, FILE* flog);

// The plan for the disk of CFG once this run holds its lock, where its state
// was saved again since the plan read it: another run (a hand-run scan beside
// the timer's, one that reached the disk first) has moved its scan on. A scan
// left unfinished is taken up where that run left it; the scan this run meant
// to take up, ended since, is not scanned again; a scan to begin anew begins
// after what that run's scan still owes. Told on flog.
void replan_locked(output_port& files, const std::string& dir, const scan_config& cfg, bool resumeOnly, disk_start& d,
                   FILE* flog);

// Where this run, holding the lock of the disk of CFG (identity NOW), would
// begin it anew, this name has no state, and a scan of the disk is left
// unfinished under another of its names (a by-id link and the device it
// points to), that scan is taken up, its state moved to this name: a disk
// has one scan under way whatever it is called. Told on flog.
void take_up_other_name(output_port& files, const std::string& dir, const scan_config& cfg, const disk_identity& now,
                        disk_start& d, FILE* flog);
