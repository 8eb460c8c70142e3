// The watcher that keeps a disk's state file (report/state.h) while it is
// scanned, and that hands a resumed scan's map, read times and picture back
// to the watchers that draw them, since those start afresh in their begin.
// It keeps its own of all three: a later run may ask for a map or a picture
// that this one did not write. Placed after every other watcher.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/plot_watch.h"
#include "report/state.h"
#include "scan/scan.h"
#include "scan/watch.h"

struct state_watcher {
    std::string dir;
    FILE* flog = nullptr;
    // Set for each disk before its scan.
    disk_identity identity;
    const scan_saved* resumed = nullptr;  // the scan taken up, or null
    std::optional<ended_scan> previous;   // the disk's last ended scan before this one
    // The watchers whose data a resumed scan restores; any may be null.
    mapfile_watcher* mapfiles = nullptr;
    metrics_writer* metrics = nullptr;
    plot_watcher* plot = nullptr;
    // Of the scan in progress.
    scan_config cfg;
    // The scan as its last whole step left it: what a stop saves. Its map,
    // read times and picture move on a whole step at a time, from the step's
    // reads kept below, so no step is copied whole and a step cut short
    // leaves them as they were.
    scan_saved snapshot;
    plot_seen seen;
    struct step_read {
        uint64_t offset;
        int asked;
        int returned;
        double seconds;
    };
    std::vector<step_read> stepReads;
    std::vector<plot_mark> stepMarks;
    double lastWrite = -1;   // monotonic seconds; below 0 before the first step
    bool lost = false;       // some state could not be written
};

scan_watch state_watch(state_watcher* w);

// The scan to go on with, as the scan loop takes it.
scan_resume resume_of(const scan_saved& s);
