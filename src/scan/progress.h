// SPDX-License-Identifier: MIT
// The progress line: at most one per clock second, summing the steps since the
// previous line. The run owns the accumulators, which pass from one disk's
// scan to the next.
#pragma once

#include <cstdio>
#include <ctime>

struct progress_line {
    bool shown = false;      // lines are written; otherwise only the accumulators move
    char end = '\r';         // rewritten in place on a terminal; '\n' for a file or pipe
    double xreadtime = 0.0;  // longest read among the steps with data since the last line
    int xreads = 0;          // steps with data since the last line
    double xbytes = 0.0;
    double xtime = 0.0;
    time_t next_report = 0;  // first second at which the next line may come
};

// One step as the progress line sees it.
struct progress_sample {
    double bytes = 0;            // rated bytes of the step
    double maxReadTime = 0;      // its longest read
    double seconds = 0;          // its duration
    unsigned position = 0;       // where it began, MiB
    double longestReadTime = 0;  // the scan's longest read so far
};

// Adds the step that just ended and prints the line on out when one is due.
// now is in whole seconds.
void progress_step(progress_line& acc, time_t now, const progress_sample& step, FILE* out);
