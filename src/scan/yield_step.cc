// SPDX-License-Identifier: MIT
#include "scan/yield_step.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>

#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// No wait is shorter: the counters need time to change, and a look costs a system call.
constexpr double kShortestWait = 0.005;
// A wait for others is cut into sleeps no longer than this, each followed by
// a look, however long the quiet time asked for.
constexpr double kLongestBusyWait = 0.1;
// Read-ahead the kernel may still add past the scan's requests where it does
// not take the advice to read no more than asked (the read_ahead_kb of a loop
// device reaches 2.5 MiB), in 512-byte sectors.
constexpr uint64_t kSlackSectors = 8192;
// What the scan has on its way right after others' I/O: the first request of
// their next burst waits behind at most this much, under a millisecond on a
// spinning disk. It doubles for every second the disk then stays quiet, so
// a whole step is in flight again after some 8 s of quiet.
constexpr uint64_t kSmallestWindow = 65536;
constexpr double kWindowDoublingSeconds = 1.0;

double now_seconds(const scan_env& env)
{
    return usec_seconds(env.world->clock.clock_usec());
}

yield_policy policy_of(const scan_config& cfg, const scan_state& s)
{
    yield_policy p;
    p.quietSeconds = cfg.yield.quietSeconds;
    p.slackSectors = kSlackSectors;
    p.smallestWindow = kSmallestWindow;
    p.largestWindow = (uint64_t)s.stepMiB * kMiB;
    p.growSeconds = kWindowDoublingSeconds;
    if (cfg.allottedTime > 0) {
        p.ceilingRate = kYieldCeilingFactor * s.rec->plannedRate;
        p.plannedRate = s.rec->plannedRate;
        p.planLead = (uint64_t)s.stepMiB * kMiB;
    } else {
        p.minimumRate = kYieldMinimumRate;
    }
    cap_yield_policy(p, cfg.rateCap);
    return p;
}

// One look at the counters and what follows from it; AT is where the next read starts.
yield_decision look(const scan_env& env, const scan_config& cfg, scan_state& s, uint64_t at)
{
    yield_state& y = s.yield;
    if (y.requests == 0 && !y.outstanding) {
        // Nothing asked since the last look: all the disk reads now is others'.
        y.credit = 0;
    }
    yield_input in;
    in.before = y.last;
    if (env.world->host.disk_stat(y.statFd, &in.after) != 0) {
        in.after = y.last;  // a look that failed sees nothing new
    }
    in.own.sectors = y.credit;
    in.own.requests = y.requests;
    in.own.outstanding = y.outstanding;
    in.own.unadvised = y.unadvised;
    in.now = now_seconds(env);
    in.lastForeign = y.lastForeign;
    in.watchingSince = y.watchingSince;
    in.at.bytesDone = at > cfg.areaBegin ? at - cfg.areaBegin : 0;
    in.at.bytesLeft = cfg.areaEnd > at ? cfg.areaEnd - at : 0;
    in.at.elapsed = usec_seconds(env.world->clock.schedule_usec() - s.scheduleBegin);
    in.at.hasDeadline = cfg.allottedTime > 0;
    in.at.timeLeft = (double)cfg.allottedTime - in.at.elapsed;
    yield_decision d = decide_yield(in, policy_of(cfg, s));
    uint64_t seen = in.after.readSectors >= in.before.readSectors ? in.after.readSectors - in.before.readSectors : 0;
    y.credit = seen >= y.credit ? 0 : y.credit - seen;
    y.requests = 0;
    y.unadvised = false;
    y.last = in.after;
    y.lastForeign = d.lastForeign;
    y.window = d.window;
    return d;
}

} // namespace

double yield_run_ahead(const scan_config& cfg, const scan_state& s)
{
    return policy_of(cfg, s).ceilingRate;
}

namespace {

void stop_watching(const scan_env& env, yield_state& y)
{
    env.world->host.close_disk_stat(y.statFd);
    y.statFd = -1;
    y.watching = false;
}

// Looks and waits until the scan may read at AT; the seconds waited, for
// others or for the scan's own ceiling.
double wait_for_turn(const scan_env& env, const scan_config& cfg, scan_state& s, uint64_t at)
{
    double waited = 0;
    for (;;) {
        // A stop cuts the sleep short; looking again would spin until the disk is quiet.
        if (env.world->clock.stop_requested() != 0) {
            return waited;
        }
        yield_decision d = look(env, cfg, s, at);
        if (d.action == yield_action::go) {
            return waited;
        }
        if (d.action == yield_action::stop_yielding) {
            fprintf(env.log, "At %d MiBytes: Stopped yielding to other I/O, to end within the allocated time\n",
                    s.rec->position);
            stop_watching(env, s.yield);
            return waited;
        }
        double t0 = now_seconds(env);
        if (d.action == yield_action::wait_ahead) {
            env.world->clock.sleep(std::max(d.waitSeconds, kShortestWait));
            waited += now_seconds(env) - t0;
        } else {
            env.world->clock.sleep(std::clamp(d.waitSeconds, kShortestWait, kLongestBusyWait));
            double t = now_seconds(env) - t0;
            waited += t;
            s.rec->result.yieldSeconds += t;
        }
    }
}

// The part of the step from AT that the scan asks for before it looks again:
// what the last look allowed (never nothing), within the step.
void begin_chunk(scan_state& s, uint64_t at, uint64_t stepEnd)
{
    yield_state& y = s.yield;
    y.chunkEnd = std::min(at + std::max<uint64_t>(y.window, 512), stepEnd);
}

} // namespace

void yield_set_up(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    yield_state& y = s.yield;
    y = yield_state{};
    y.statFd = env.world->host.open_disk_stat(s.fd);
    int e = y.statFd < 0 ? -y.statFd : env.world->host.disk_stat(y.statFd, &y.last);
    if (e != 0) {
        fprintf(env.log, "Cannot watch the disk under '%s' for other I/O, %s: the scan does not yield\n",
                shown_name(cfg.diskname).c_str(), errno_text(e).c_str());
        if (y.statFd >= 0) {
            stop_watching(env, y);
        }
        return;
    }
    y.watching = true;
    y.watchingSince = now_seconds(env);
    // The kernel's own read-ahead would carry the scan's reads past each step
    // into the time it leaves to others, and look like their I/O.
    env.world->disk.advise(s.fd, 0, 0, POSIX_FADV_RANDOM);
}

void yield_before_step(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    yield_state& y = s.yield;
    // The step before has returned all its data: nothing of the scan's is
    // still in flight, and a request in flight now is someone else's.
    y.outstanding = false;
    uint64_t at = (uint64_t)s.rec->position * kMiB;
    wait_for_turn(env, cfg, s, at);
    uint64_t stepEnd = at + (uint64_t)s.stepMiB * kMiB;
    if (cfg.areaEnd < s.deviceSize) {
        // The area's last step ends with it (scan.cc), and so does its advice.
        stepEnd = std::max(std::min(stepEnd, cfg.areaEnd), at);
    }
    begin_chunk(s, at, stepEnd);
    y.advisedTo = at;
    if (y.watching && s.adviceAvailable) {
        // The step's advice asks for its first chunk: all of it on a quiet
        // disk. What the counters have not yet shown of the step before is
        // still the scan's own.
        y.credit += (y.chunkEnd - at) / 512;
        y.requests = 1;
        y.outstanding = true;
        y.advisedTo = y.chunkEnd;
    }
}

int64_t yield_step_ahead(const scan_state& s, const step_state& st)
{
    return std::min((int64_t)(s.yield.chunkEnd - (uint64_t)st.seek), (int64_t)st.shouldRead);
}

yield_request yield_before_request(const scan_env& env, const scan_config& cfg, scan_state& s, const step_state& st,
                                   int toread)
{
    yield_state& y = s.yield;
    yield_request r{toread, 0};
    if (!s.adviceAvailable) {
        // Where the advice failed at this step's start, none of it is in flight.
        y.outstanding = false;
    }
    uint64_t at = (uint64_t)st.seek + (uint64_t)st.didRead;
    // Within a chunk asked for ahead, the data is on its way already: waiting
    // would spare the disk nothing. Without advice every request is a chunk.
    if (y.watching && st.didRead > 0 && (at >= y.chunkEnd || !s.adviceAvailable)) {
        y.outstanding = false;  // all the scan asked for has come back
        r.waited = wait_for_turn(env, cfg, s, at);
        begin_chunk(s, at, at + (uint64_t)st.shouldRead);
        if (y.watching && s.adviceAvailable) {
            // Where this advice fails the reads bring the chunk in all the same.
            env.world->disk.advise(s.fd, (int64_t)at, (int64_t)(y.chunkEnd - at), POSIX_FADV_WILLNEED);
            y.credit += (y.chunkEnd - at) / 512;
            y.requests++;
            y.outstanding = true;
            y.advisedTo = y.chunkEnd;
        }
    }
    if (y.watching) {
        r.toread = (int)std::min<uint64_t>((uint64_t)toread, y.chunkEnd - at);
        if (at >= y.advisedTo) {
            y.credit += (uint64_t)r.toread / 512;
            y.unadvised = true;
        }
    }
    y.requests++;
    return r;
}

double yield_before_extra_read(const scan_env& env, const scan_config& cfg, scan_state& s, uint64_t at, int count)
{
    yield_state& y = s.yield;
    if (!y.watching) {
        return 0;
    }
    // The read before has come back: nothing of the scan's is in flight.
    y.outstanding = false;
    double waited = wait_for_turn(env, cfg, s, at);
    y.credit += (uint64_t)count / 512;
    y.requests++;
    y.unadvised = true;
    return waited;
}

void yield_finish(const scan_env& env, scan_state& s)
{
    if (s.yield.watching) {
        stop_watching(env, s.yield);
    }
    fprintf(env.log, "Yielded to other I/O for %.1f sec\n", s.rec->result.yieldSeconds);
}

std::string idle_class_text(const std::string& diskname, const char* scheduler)
{
    std::string chosen = chosen_scheduler(scheduler);
    if (chosen.empty() || scheduler_honours_idle(scheduler)) {
        return "";
    }
    // A disk's name can be of any length, so the line is joined, not formatted.
    return "The I/O scheduler of '" + shown_name(diskname) + "' is " + chosen +
           ", which ignores the idle I/O class of --ionice: --yield or the bfq scheduler makes the scan give way "
           "to other I/O\n";
}

void note_idle_class(const scan_env& env, const scan_config& cfg, const scan_state& s)
{
    fputs(idle_class_text(cfg.diskname, env.world->host.disk_scheduler(s.fd).c_str()).c_str(), env.log);
}
