// SPDX-License-Identifier: MIT
#include "scan/yield.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The counters only grow, but a disk that went away and came back under the
// same name starts again from 0: then all of AFTER is new.
uint64_t grown(uint64_t before, uint64_t after)
{
    return after >= before ? after - before : after;
}

const char* skip_space(const char* p)
{
    while (*p != '\0' && std::isspace((unsigned char)*p)) {
        p++;
    }
    return p;
}

} // namespace

bool foreign_activity(const disk_counters& before, const disk_counters& after, const own_io& own,
                      uint64_t slackSectors)
{
    uint64_t slack = own.unadvised ? slackSectors : 0;
    if (grown(before.readSectors, after.readSectors) > own.sectors + slack) {
        return true;
    }
    if (grown(before.writes, after.writes) > 0 || grown(before.discards, after.discards) > 0) {
        return true;
    }
    return !own.outstanding && after.inFlight > 0;
}

void cap_yield_policy(yield_policy& p, double cap)
{
    if (cap <= 0) {
        return;
    }
    p.ceilingRate = p.ceilingRate > 0 ? std::min(p.ceilingRate, cap) : cap;
    p.plannedRate = std::min(p.plannedRate, cap);
    p.minimumRate = std::min(p.minimumRate, cap);
}

uint64_t yield_window(double quietFor, const yield_policy& p)
{
    if (p.smallestWindow == 0 || p.smallestWindow >= p.largestWindow) {
        return p.largestWindow;
    }
    uint64_t w = p.smallestWindow;
    for (double t = p.quietSeconds + p.growSeconds; w < p.largestWindow && quietFor >= t; t += p.growSeconds) {
        w *= 2;
    }
    return std::min(w, p.largestWindow);
}

double yield_ceiling(double quietFor, const yield_policy& p)
{
    if (p.plannedRate > 0 && yield_window(quietFor, p) < p.largestWindow) {
        return p.plannedRate;
    }
    return p.ceilingRate;
}

namespace {

// How long the disk must have been quiet before the window is whole again.
double quiet_until_whole(const yield_policy& p)
{
    double t = p.quietSeconds;
    for (uint64_t w = p.smallestWindow; w != 0 && w < p.largestWindow; w *= 2) {
        t += p.growSeconds;
    }
    return t;
}

} // namespace

yield_decision decide_yield(const yield_input& in, const yield_policy& p)
{
    yield_decision d;
    d.lastForeign = foreign_activity(in.before, in.after, in.own, p.slackSectors) ? in.now : in.lastForeign;
    double quietFor = std::min(in.now - d.lastForeign, in.now - in.watchingSince + p.quietSeconds);
    d.window = yield_window(quietFor, p);
    const yield_position& at = in.at;
    // Past this point a single busy spell more would cost the deadline.
    if (at.hasDeadline && p.ceilingRate > 0 && (double)at.bytesLeft / p.ceilingRate >= at.timeLeft) {
        d.action = yield_action::stop_yielding;
        return d;
    }
    // Below the guaranteed rate the scan reads whatever the others do.
    if (p.minimumRate > 0 && (double)at.bytesDone < p.minimumRate * at.elapsed) {
        return d;
    }
    if (quietFor < p.quietSeconds) {
        d.action = yield_action::wait_busy;
        d.waitSeconds = p.quietSeconds - quietFor;
        return d;
    }
    double ceiling = yield_ceiling(quietFor, p);
    if (ceiling > 0) {
        // Held to its plan, the scan may be as far ahead as a paced one.
        bool held = ceiling < p.ceilingRate;
        uint64_t done = held ? at.bytesDone - std::min(at.bytesDone, p.planLead) : at.bytesDone;
        double ahead = (double)done / ceiling - at.elapsed;
        if (ahead > 0) {
            d.action = yield_action::wait_ahead;
            // It looks again when it may run ahead.
            d.waitSeconds = held ? std::min(ahead, quiet_until_whole(p) - quietFor) : ahead;
        }
    }
    return d;
}

std::string chosen_scheduler(const char* text)
{
    const char* open = std::strchr(text, '[');
    if (open != nullptr) {
        const char* close = std::strchr(open + 1, ']');
        return close != nullptr ? std::string(open + 1, close) : std::string();
    }
    const char* p = skip_space(text);
    const char* end = p;
    while (*end != '\0' && !std::isspace((unsigned char)*end)) {
        end++;
    }
    // More than one name and none chosen: nothing to go by.
    return *skip_space(end) == '\0' ? std::string(p, end) : std::string();
}

bool scheduler_honours_idle(const char* text)
{
    std::string s = chosen_scheduler(text);
    return s == "bfq" || s == "cfq";
}
