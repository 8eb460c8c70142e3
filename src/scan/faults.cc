// SPDX-License-Identifier: MIT
#include "scan/faults.h"

#include <cerrno>
#include <cstdarg>

#include "scan/scan.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// A recorded message reaches the log at once; the record's fault lines, and
// the lines the run's outbox delivers, get it with its step.
__attribute__((format(printf, 3, 4))) void fault_line(scan_state& s, const scan_env& env, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat_text(fmt, ap);
    va_end(ap);
    fputs(line.c_str(), env.log);
    if (env.linesOwed) {
        s.linesHeld += line;
    }
    if (s.rec->result.faultLinesKept < kMaxFaultLines) {
        s.rec->result.faultLines += line;
        s.rec->result.faultLinesKept++;
    } else {
        s.rec->result.faultLinesMore++;
    }
}

long long remaining(const scan_state& s, const scan_config& cfg)
{
    return (long long)(cfg.areaEnd - s.rec->returnedUpTo);
}

// A read past the extremely-slow limit gives the disk up. It is one slow
// read, counted here only where the slow limit, set higher, did not count it.
void give_up_extremely_slow(scan_state& s, const step_state& st, const read_result& r, const fault_limits& limits,
                            const scan_env& env)
{
    fault_line(s, env, "At %d MiBytes: Extremely slow read at offset %d: %.3f sec, giving up.\n", s.rec->position,
               st.didRead, r.readtime);
    if (!(r.readtime > limits.slowReadTime)) {
        s.rec->result.countSlow++;
    }
    s.rec->result.countGiveUps++;
    s.lastStep = true;
}

// Whether a short read stopped at the end of the device, which is no fault.
// The byte counter lags behind after a stepped-over area and an area may end
// past the device, so where the device's size is known the read's own end
// decides.
bool at_device_end(const scan_state& s, const step_state& st, const scan_config& cfg)
{
    if (s.deviceSize != UINT64_MAX) {
        return (uint64_t)st.seek + (uint64_t)st.didRead == s.deviceSize;
    }
    return s.rec->returnedUpTo == cfg.areaEnd;
}

// The disk ended before the area did: it shrank under the scan, or a
// smaller disk took its name after it was added. What can no longer be read
// is an unreadable area the scan cannot go past.
void disk_ended_early(scan_state& s, const step_state& st, const scan_config& cfg, const scan_env& env)
{
    uint64_t at = (uint64_t)st.seek + (uint64_t)st.didRead;
    if (at >= cfg.areaEnd) {
        return;
    }
    fault_line(s, env,
               "At %d MiBytes: Unreadable area at offset %d: The disk ends %llu bytes before the area, giving up.\n",
               s.rec->position, st.didRead, (unsigned long long)(cfg.areaEnd - at));
    s.rec->result.countUnreadable++;
    s.rec->result.countGiveUps++;
    s.feed.lost = {at, cfg.areaEnd - at, kMapFailed};
}

// A slow read, told at each place found slow, or where the scan waited;
// one in a stretch searched before was told with it.
void tell_slow(scan_state& s, const step_state& st, const read_result& r, const scan_env& env)
{
    if (r.slowTold) {
        return;
    }
    if (r.slowAt.empty()) {
        fprintf(env.log, "At %d MiBytes: Slow read around offset %.0f, read time: %.3f sec\n", s.rec->position,
                st.ratedBytes, r.readtime);
        s.rec->result.countSlow++;
        return;
    }
    for (uint64_t at : r.slowAt) {
        fprintf(env.log, "At %d MiBytes: Slow read around offset %.0f, read time: %.3f sec\n", s.rec->position,
                (double)at - (double)st.seek, r.readtime);
        s.rec->result.countSlow++;
    }
}

} // namespace

read_verdict faults_after_read(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env)
{
    if (r.readtime > cfg.limits.slowReadTime) {
        tell_slow(s, st, r, env);
    }
    if (r.rd == 0) {
        fprintf(env.log, "At %d MiBytes: EOF, remaining: %lld.\n", s.rec->position, remaining(s, cfg));
        s.lastStep = true;
        disk_ended_early(s, st, cfg, env);
        return read_verdict::end_step;
    }
    if (r.rd > 0) {
        return read_verdict::go_on;
    }

    s.rec->consecutiveErrors++;
    if (r.err != EIO) {
        fault_line(s, env, "At %d MiBytes: Unreadable area at offset %d: Unexpected read error, %s, giving up.\n",
                   s.rec->position, st.didRead, errno_text(r.err).c_str());
        s.rec->result.countUnreadable++;
        s.rec->result.countGiveUps++;
        s.lastStep = true;
        return read_verdict::end_step;
    }
    fault_line(s, env, "At %d MiBytes: Unreadable area at offset %d: I/O error %d, %s\n", s.rec->position, st.didRead,
               s.rec->consecutiveErrors, errno_text(r.err).c_str());
    s.rec->result.countUnreadable++;
    if (r.readtime > cfg.limits.extremelySlowReadTime) {
        give_up_extremely_slow(s, st, r, cfg.limits, env);
    } else if (s.rec->consecutiveErrors > cfg.limits.tooManyIOerrors) {
        fault_line(s, env, "At %d MiBytes: Too many I/O errors: %d, giving up.\n", s.rec->position,
                   s.rec->consecutiveErrors);
        s.rec->result.countGiveUps++;
        s.lastStep = true;
    }
    // The rest of the step is stepped over; the next step re-positions past it.
    return read_verdict::end_step;
}

read_verdict faults_after_data(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env)
{
    if (r.rd != r.toread) {
        if (at_device_end(s, st, cfg)) {
            fprintf(env.log, "At %d MiBytes: End of file: short read error at offset %d.\n", s.rec->position,
                    st.didRead);
            s.lastStep = true;
        } else {
            fault_line(s, env, "At %d MiBytes: Short read error at offset %d, remaining %lld...\n", s.rec->position,
                       st.didRead, remaining(s, cfg));
            s.rec->result.countUnreadable++;
        }
    }
    if (r.readtime > cfg.limits.extremelySlowReadTime) {
        // Its data came back: slow and given up, but not unreadable.
        give_up_extremely_slow(s, st, r, cfg.limits, env);
        return read_verdict::end_step;
    }
    return read_verdict::go_on;
}

void faults_after_scan(scan_state& s, const scan_config& cfg, const scan_env& env)
{
    int64_t late = scan_late_seconds(*s.rec, s.rec->result.timeEnd);
    if (late > 0) {
        // Told at the last step, as the scan's other last words are: the
        // position has moved on past it.
        fault_line(s, env, "At %d MiBytes: Ended %lld sec after its deadline, allocated %lld sec\n",
                   s.rec->position - s.stepMiB,
                   (long long)late, (long long)cfg.allottedTime);
    }
}
