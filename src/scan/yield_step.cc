#include "scan/yield_step.h"

#include <algorithm>
#include <cerrno>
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

double now_seconds(const scan_env& env)
{
    return usec_seconds(env.io->clock_usec());
}

yield_policy policy_of(const scan_config& cfg, const scan_state& s)
{
    yield_policy p;
    p.quietSeconds = cfg.yield.quietSeconds;
    p.slackSectors = kSlackSectors;
    if (cfg.allottedTime > 0) {
        p.ceilingRate = kYieldCeilingFactor * s.plannedRate;
    } else {
        p.minimumRate = kYieldMinimumRate;
    }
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
    if (!env.io->disk_stat(y.statFd, &in.after)) {
        in.after = y.last;  // a look that failed sees nothing new
    }
    in.own.sectors = y.credit;
    in.own.requests = y.requests;
    in.own.outstanding = y.outstanding;
    in.now = now_seconds(env);
    in.lastForeign = y.lastForeign;
    in.at.bytesDone = at > cfg.areaBegin ? at - cfg.areaBegin : 0;
    in.at.bytesLeft = cfg.areaEnd > at ? cfg.areaEnd - at : 0;
    in.at.elapsed = in.now - usec_seconds(s.monoBegin);
    in.at.hasDeadline = cfg.allottedTime > 0;
    in.at.timeLeft = (double)cfg.allottedTime - in.at.elapsed;
    yield_decision d = decide_yield(in, policy_of(cfg, s));
    uint64_t seen = in.after.readSectors >= in.before.readSectors ? in.after.readSectors - in.before.readSectors : 0;
    y.credit = seen >= y.credit ? 0 : y.credit - seen;
    y.requests = 0;
    y.last = in.after;
    y.lastForeign = d.lastForeign;
    return d;
}

void stop_watching(const scan_env& env, yield_state& y)
{
    env.io->close_disk_stat(y.statFd);
    y.statFd = -1;
    y.watching = false;
}

// Looks and waits until the scan may read at AT; the seconds waited for others.
double wait_for_turn(const scan_env& env, const scan_config& cfg, scan_state& s, uint64_t at)
{
    double waited = 0;
    for (;;) {
        yield_decision d = look(env, cfg, s, at);
        if (d.action == yield_action::go) {
            return waited;
        }
        if (d.action == yield_action::stop_yielding) {
            fprintf(env.log, "At %d MiBytes: Stopped yielding to other I/O, to end within the allocated time\n",
                    s.position);
            stop_watching(env, s.yield);
            return waited;
        }
        double t0 = now_seconds(env);
        if (d.action == yield_action::wait_ahead) {
            env.io->sleep(std::max(d.waitSeconds, kShortestWait));
        } else {
            env.io->sleep(std::clamp(d.waitSeconds, kShortestWait, kLongestBusyWait));
            double t = now_seconds(env) - t0;
            waited += t;
            s.result.yieldSeconds += t;
        }
    }
}

} // namespace

void yield_set_up(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    yield_state& y = s.yield;
    y = yield_state{};
    y.statFd = env.io->open_disk_stat(s.fd);
    if (y.statFd < 0 || !env.io->disk_stat(y.statFd, &y.last)) {
        int e = errno;
        fprintf(env.log, "Cannot watch the disk under '%s' for other I/O, %s: the scan does not yield\n",
                shown_name(cfg.diskname).c_str(), errno_text(e).c_str());
        if (y.statFd >= 0) {
            stop_watching(env, y);
        }
        return;
    }
    y.watching = true;
    // The kernel's own read-ahead would carry the scan's reads past each step
    // into the time it leaves to others, and look like their I/O.
    env.io->advise(s.fd, 0, 0, POSIX_FADV_RANDOM);
}

void yield_before_step(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    // The step before has returned all its data: nothing of the scan's is
    // still in flight, and a request in flight now is someone else's.
    s.yield.outstanding = false;
    wait_for_turn(env, cfg, s, (uint64_t)s.position * mib);
    if (s.yield.watching && s.adviceAvailable) {
        // The step's advice asks for all of it at once.
        s.yield.credit = (uint64_t)s.stepMiB * mib / 512;
        s.yield.requests = 1;
        s.yield.outstanding = true;
    }
}

double yield_before_request(const scan_env& env, const scan_config& cfg, scan_state& s, const step_state& st,
                            int toread)
{
    double waited = 0;
    if (!s.adviceAvailable) {
        // Where the advice failed at this step's start, none of it is in flight.
        s.yield.outstanding = false;
    }
    // With advice the whole step is on its way already: waiting would spare the disk nothing.
    if (s.yield.watching && !s.adviceAvailable && st.didRead > 0) {
        waited = wait_for_turn(env, cfg, s, (uint64_t)st.seek + (uint64_t)st.didRead);
    }
    if (s.yield.watching && !s.adviceAvailable) {
        s.yield.credit += (uint64_t)toread / 512;
    }
    s.yield.requests++;
    return waited;
}

void yield_finish(const scan_env& env, scan_state& s)
{
    if (s.yield.watching) {
        stop_watching(env, s.yield);
    }
    fprintf(env.log, "Yielded to other I/O for %.1f sec\n", s.result.yieldSeconds);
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
    fputs(idle_class_text(cfg.diskname, env.io->disk_scheduler(s.fd).c_str()).c_str(), env.log);
}
