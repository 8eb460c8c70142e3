// SPDX-License-Identifier: MIT
#include "scan/rate_cap.h"

#include <algorithm>
#include <cmath>

#include "scan/yield_step.h"
#include "sys/clock.h"
#include "sys/text.h"
#include "sys/units.h"

double cap_wait(double due, double now)
{
    return due > now ? due - now : 0;
}

double cap_next_due(double due, double start, uint64_t stepBytes, double cap)
{
    return std::max(due, start) + (double)stepBytes / cap;
}

cap_outlook cap_outlook_for(uint64_t bytesLeft, double timeLeft, double cap)
{
    cap_outlook o;
    o.seconds = (double)bytesLeft / cap;
    o.missesDeadline = bytesLeft > 0 && o.seconds > timeLeft;
    return o;
}

std::string cap_too_low_text(const std::string& diskname, double cap, double seconds, time_t now)
{
    long long whole = (long long)std::ceil(seconds);
    char rate[64];
    snprintf(rate, sizeof rate, "%.1f", cap / (double)kMiB);
    char rest[64];
    snprintf(rest, sizeof rest, "%lld", whole);
    // A disk's name can be of any length, so the line is joined, not formatted.
    return std::string("Rate cap ") + rate + " MiBytes/sec cannot keep the allocated time of '" + shown_name(diskname) +
           "': at the cap the scan ends in " + rest + " sec, at " + ctime_text(now + (time_t)whole) + "\n";
}

bool wait_for_cap(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    if ((uint64_t)s.rec->position * kMiB >= s.deviceSize) {
        return true;  // a step at the disk's end reads nothing, and need not wait to
    }
    double wait = cap_wait(s.capDue, usec_seconds(env.world->clock.clock_usec()));
    if (wait > 0) {
        // A stop asked for cuts the sleep short.
        env.world->clock.sleep(wait);
    }
    double now = usec_seconds(env.world->clock.clock_usec());
    s.capDue = cap_next_due(s.capDue, now, (uint64_t)s.stepMiB * kMiB, cfg.rateCap);
    return env.world->clock.stop_requested() == 0;
}

void note_rate_cap(const scan_env& env, const scan_config& cfg, const scan_state& s)
{
    uint64_t at = std::max((uint64_t)s.rec->position * kMiB, cfg.areaBegin);
    if (cfg.allottedTime > 0 && at < cfg.areaEnd) {
        time_t now = env.world->clock.calendar();
        double timeLeft = (double)(s.rec->result.timeBegin + cfg.allottedTime - now);
        cap_outlook o = cap_outlook_for(cfg.areaEnd - at, timeLeft, cfg.rateCap);
        if (o.missesDeadline) {
            fputs(cap_too_low_text(cfg.diskname, cfg.rateCap, o.seconds, now).c_str(), env.log);
        }
    }
    if (s.yield.watching) {
        fprintf(env.log, "Run-ahead ceiling while yielding: %.1f MiBytes/sec (rate cap %.1f MiBytes/sec)\n",
                yield_run_ahead(cfg, s) / (double)kMiB, cfg.rateCap / (double)kMiB);
    }
}
