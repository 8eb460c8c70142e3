// The watcher that leaves a picture of each disk scan (report/plot.h) as
// DIR/NAME.svg, NAME as for the map.
#pragma once

#include <cstdio>
#include <string>

#include "report/plot.h"
#include "scan/watch.h"

struct plot_watcher {
    std::string dir;       // where the pictures go
    FILE* flog = nullptr;  // where a failure to write is told
    // The scan's counters as the last read left them: a read that moved one
    // is where that kind of event happened.
    int seenSlow = 0;
    int seenUnreadable = 0;
    int seenAborted = 0;
    // Some 69 KiB: a watcher belongs on the heap, not on a small box's stack.
    plot_data data;
    bool lost = false;  // some picture could not be written
};

scan_watch plot_watch(plot_watcher* w);
