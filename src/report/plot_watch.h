// The watcher that leaves a picture of each disk scan (report/plot.h) as
// DIR/NAME.svg, NAME as for the map.
#pragma once

#include <cstdio>
#include <string>

#include "report/plot.h"
#include "scan/watch.h"

// The scan's fault counters as the last read left them: a read that moved
// one is where that kind of event happened.
struct plot_seen {
    int slow = 0;
    int unreadable = 0;
    int aborted = 0;
};

struct plot_watcher {
    std::string dir;       // where the pictures go
    FILE* flog = nullptr;  // where a failure to write is told
    plot_seen seen;
    // Some 69 KiB: a watcher belongs on the heap, not on a small box's stack.
    plot_data data;
    bool lost = false;  // some picture could not be written
};

scan_watch plot_watch(plot_watcher* w);

// The picture's part in each event of a scan, for a watcher that keeps a
// picture of its own (the state file's, which moves a whole step at a time).
void plot_scan_begin(plot_data* d, plot_seen* seen, const scan_config& cfg, const scan_state& s);
// The marks one read leaves (at most one of each kind) into out; how many.
int plot_read_marks(plot_seen* seen, const scan_result& counts, uint64_t offset, const read_result& r,
                    plot_mark out[3]);
void plot_scan_step(plot_data* d, const step_state& st);
