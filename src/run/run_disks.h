// SPDX-License-Identifier: MIT
// The disks of a run in turn: each opened and locked against a second scan,
// what an earlier run still owed for it delivered, then scanned anew or
// taken up, and its report handed over once its state owes it.
#pragma once

#include "run/run_outputs.h"
#include "run/run_watchers.h"
#include "run/settings.h"
#include "scan/progress.h"
#include "sys/world.h"

// What the scans of a run came to.
struct run_count {
    int reported = 0;    // scans that reached their reports, taken up ones included
    int unscanned = 0;   // disks that could not be scanned
    int faulty = 0;      // scans of the run that met unreadable areas or gave their disk up
    bool stopped = false;
};

// Scans every disk of the plan in turn, until a signal stops the run.
run_count scan_all(const world_seams& world, run_plan& plan, const run_settings& settings, run_streams& out,
                   run_watchers& watchers, progress_line& progress);
