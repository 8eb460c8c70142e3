// SPDX-License-Identifier: MIT
#include "scan/resume_scan.h"

#include <algorithm>

#include "sys/clock.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// The seconds of its allotted time a taken-up scan has had: up to its last
// save by the clock of the run that saved it, and since then by the wall
// clock now. A clock now behind that save (a box without a real-time clock,
// booted with its clock at some old date) would have the scan wait for its
// schedule until the clock caught up: it goes on from where it was saved.
time_t scan_time_run(const scan_env& env, const scan_config& cfg, const scan_record& r, time_t now)
{
    time_t saved = std::max<time_t>(r.written - r.result.timeBegin, 0);
    if (now >= r.written) {
        return saved + (now - r.written);
    }
    fprintf(env.log,
            "The wall clock, at %s, is before the last save of the scan of '%s', at %s: it goes on from the %lld "
            "sec it had run\n",
            ctime_text(now).c_str(), shown_name(cfg.diskname).c_str(), ctime_text(r.written).c_str(), (long long)saved);
    return saved;
}

} // namespace

// Takes up the scan where an earlier run left it. Its schedule keeps the
// original deadline: the origin moves back by the time the scan has had, so
// a deadline already past leaves nothing to wait for.
void resume_scan(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    const scan_record& r = *s.rec;
    time_t now = env.world->clock.calendar();
    int64_t had = (int64_t)scan_time_run(env, cfg, r, now) * 1000000;
    s.monoBegin = env.world->clock.clock_usec() - had;
    s.scheduleBegin = env.world->clock.schedule_usec() - had;
    time_t due = s.rec->result.timeBegin + cfg.allottedTime;
    std::string begun = ctime_text(s.rec->result.timeBegin);
    if (cfg.allottedTime == 0) {
        // A scan as fast as it reads has no deadline to tell.
        fprintf(env.log, "Resuming scan of '%s' at %u MiBytes, begun %s, unpaced\n", shown_name(cfg.diskname).c_str(),
                s.rec->position, begun.c_str());
        return;
    }
    fprintf(env.log, "Resuming scan of '%s' at %u MiBytes, begun %s, due %s%s\n", shown_name(cfg.diskname).c_str(),
            s.rec->position, begun.c_str(), ctime_text(due).c_str(), due <= now ? ", past: unpaced" : "");
}

// Whether a taken-up scan had already read its whole area when it stopped.
bool area_done(const scan_config& cfg, const scan_state& s)
{
    return (uint64_t)s.rec->position * kMiB >= cfg.areaEnd || s.rec->returnedUpTo >= cfg.areaEnd;
}

