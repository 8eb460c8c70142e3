// SPDX-License-Identifier: MIT
#include "scan/progress.h"

#include "sys/units.h"

void progress_step(progress_line& acc, time_t now, const progress_sample& step, FILE* out)
{
    if (step.bytes > 0) {
        if (acc.xreadtime < step.maxReadTime) {
            acc.xreadtime = step.maxReadTime;
        }
        acc.xreads++;
        acc.xbytes += step.bytes;
        acc.xtime += step.seconds;
    }
    if (!(now >= acc.next_report && acc.xbytes > 0)) {
        return;
    }
    if (acc.next_report < now) {
        acc.next_report = now;
    }
    acc.next_report++;
    if (acc.shown) {
        double xrate = acc.xbytes / acc.xtime;
        fprintf(out,
                "At %d MiBytes: %d reads, %.0f bytes, max read times: %.3f and %.3f sec, data rate: %.0f MiBytes/sec%c",
                step.position, acc.xreads, acc.xbytes, acc.xreadtime, step.longestReadTime, xrate / (double)kMiB,
                acc.end);
    }
    acc.xreadtime = 0;
    acc.xbytes = 0;
    acc.xtime = 0;
    acc.xreads = 0;
}
