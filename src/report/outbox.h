// SPDX-License-Identifier: MIT
// The lines a scan owes the summary file, which is added to rather than
// replaced, go out exactly once: owed in the record from the step that found
// them, held by a save of the record where the state is kept, then written
// and no longer owed. A run killed before that save scans their step again
// and finds them again; one killed after it finds them owed in the state and
// writes what the file does not hold yet (run/run_disks.cc, settle_owed).
//
// Where the state is kept they go out with its saves, every kStateInterval
// seconds and at the scan's end or stop (and a save notes them gone), not at
// the step that found them: a
// whole state saved for every step that met an unreadable area made the scan
// of a failing disk rewrite its map once for each of its bad areas.
#pragma once

#include <cstdio>

#include "report/state_watch.h"
#include "scan/record.h"
#include "scan/watch.h"

struct outbox {
    FILE* summary = nullptr;               // may be null: the lines are dropped
    state_watcher* state = nullptr;  // null: nothing is kept from run to run, so the lines go out at once
};

// The watcher that hands the summary file what a save of the record holds;
// it comes after the state's watcher.
scan_watch outbox_watch(outbox* o);

// The first bytes of the lines the record owes the summary file (all of
// them at SIZE_MAX) into it (null: they are dropped), then no longer owed.
void outbox_send_lines(FILE* summary, scan_record& rec, size_t bytes);
