#include "scan/progress.h"

#include "run/settings.h"

progress_accumulators gProgress;

void progress_step(progress_accumulators& acc, time_t now, double countbytes, double maxreadtime, double duration,
                   unsigned position, double longestReadTime, bool verbose, FILE* flog)
{
    if (countbytes > 0) {
        if (acc.xreadtime < maxreadtime) {
            acc.xreadtime = maxreadtime;
        }
        acc.xreads++;
        acc.xbytes += countbytes;
        acc.xtime += duration;
    }
    if (!(now >= acc.next_report && acc.xbytes > 0)) {
        return;
    }
    if (acc.next_report < now) {
        acc.next_report = now;
    }
    acc.next_report++;
    if (verbose) {
        double xrate = acc.xbytes / acc.xtime;
        fprintf(flog,
                "At %d MiBytes: %d reads, %.0f bytes, max read times: %.3f and %.3f sec, data rate: %.0f MiBytes/sec\r",
                position, acc.xreads, acc.xbytes, acc.xreadtime, longestReadTime, xrate / (double)mib);
    }
    acc.xreadtime = 0;
    acc.xbytes = 0;
    acc.xtime = 0;
    acc.xreads = 0;
}
