// SPDX-License-Identifier: MIT
// The watcher that keeps a disk's state file (report/state.h) while it is
// scanned: the scan's record, saved at its start, every kStateInterval
// seconds at a step's end, and at its end or stop.
#pragma once

#include <cstdio>
#include <string>

#include "report/state.h"
#include "scan/scan.h"
#include "scan/watch.h"
#include "sys/world.h"
#include "sys/outfile.h"

struct state_watcher {
    std::string dir;
    FILE* flog = nullptr;
    clock_port* clock = nullptr;  // the calendar each save is stamped with, and the stop request
    output_port* files = nullptr;  // where the state files are written
    const out_file* summary = nullptr;  // where owed summary lines go: a save notes its size
    double lastWrite = -1;     // monotonic seconds; below 0 before the first step
    bool lost = false;         // some state could not be written
    std::string toldFor = "";  // the disk whose lost state was told: once a disk, not at every step
    std::string endToldFor = "";  // the disk whose last save, removed or not, was told
    size_t heldLines = 0;      // bytes of the owed summary lines its last save holds (report/outbox.h)
};

scan_watch state_watch(state_watcher* w);

// Saves the record now, as the watcher does: after what it owed went out.
// Whether the whole record was saved. A scan that ended and cannot be saved
// whole leaves no state to take it up again: its end is kept without the map,
// picture and fault lines, or, where even that cannot be written, the state
// it leaves behind is removed.
bool state_save(state_watcher* w, scan_record& rec);
