#include "scan/yield.h"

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
    uint64_t slack = own.requests > 0 || own.outstanding ? slackSectors : 0;
    if (grown(before.readSectors, after.readSectors) > own.sectors + slack) {
        return true;
    }
    if (grown(before.writes, after.writes) > 0 || grown(before.discards, after.discards) > 0) {
        return true;
    }
    return !own.outstanding && after.inFlight > 0;
}

yield_decision decide_yield(const yield_input& in, const yield_policy& p)
{
    yield_decision d;
    d.lastForeign = foreign_activity(in.before, in.after, in.own, p.slackSectors) ? in.now : in.lastForeign;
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
    double quietFor = in.now - d.lastForeign;
    if (quietFor < p.quietSeconds) {
        d.action = yield_action::wait_busy;
        d.waitSeconds = p.quietSeconds - quietFor;
        return d;
    }
    if (p.ceilingRate > 0) {
        double ahead = (double)at.bytesDone / p.ceilingRate - at.elapsed;
        if (ahead > 0) {
            d.action = yield_action::wait_ahead;
            d.waitSeconds = ahead;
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
