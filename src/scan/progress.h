// The progress line: at most one per clock second, summing the steps since the
// previous line. The accumulators live for the whole run and pass from one
// disk's scan to the next.
#pragma once

#include <cstdio>
#include <ctime>

struct progress_accumulators {
    double xreadtime = 0.0;  // longest read among the steps with data since the last line
    int xreads = 0;          // steps with data since the last line
    double xbytes = 0.0;
    double xtime = 0.0;
    time_t next_report = 0;  // first second at which the next line may come
};

extern progress_accumulators gProgress;

// Adds the step that just ended and prints the line on flog when one is due
// and verbose is set. now is in whole seconds.
void progress_step(progress_accumulators& acc, time_t now, double countbytes, double maxreadtime, double duration,
                   unsigned position, double longestReadTime, bool verbose, FILE* flog);
