// SPDX-License-Identifier: MIT
#include "scan/read_step.h"

#include <cerrno>
#include <fcntl.h>

#include "scan/exact_step.h"
#include "scan/slow_place.h"
#include "scan/yield_step.h"
#include "sys/clock.h"

read_verdict take_read(scan_state& s, step_state& st, const read_result& r, const scan_config& cfg,
                       const scan_env& env)
{
    // Every read counts here, failed and end-of-file ones too, so the longest
    // read reported includes the one that made the scan give up.
    if (r.readtime > s.rec->result.longestReadTime) {
        s.rec->result.longestReadTime = r.readtime;
    }
    if (r.readtime > st.maxReadTime) {
        st.maxReadTime = r.readtime;
    }
    if (faults_after_read(s, st, r, cfg, env) == read_verdict::end_step) {
        return read_verdict::end_step;
    }
    s.rec->consecutiveErrors = 0;
    st.shouldRead -= r.rd;
    st.didRead += r.rd;
    s.rec->returnedUpTo += (uint64_t)r.rd;
    s.rec->result.bytesRead += (uint64_t)r.rd;
    if (faults_after_data(s, st, r, cfg, env) == read_verdict::end_step) {
        // An extremely slow read's bytes are read but take no part in the rate.
        return read_verdict::end_step;
    }
    st.ratedBytes += r.rd;
    return read_verdict::go_on;
}

namespace {

// The one scratch buffer every request reads into; its content is never
// looked at, and a static one costs the small boxes no allocation per disk.
alignas(4096) char gReadBuffer[kReadBufferBytes];

// How soon a stop is honoured, but where a read the kernel will not
// interrupt holds it up.
constexpr double kStopPromise = 1.0;

// The failed request and the rest of the step are stepped over, unless they
// are read again to the sector.
void step_over_failure(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                       const read_result& r)
{
    st.failed = true;
    s.rec->result.bytesSkipped += (uint64_t)st.shouldRead;
    if (cfg.exact.on && r.err == EIO && !s.lastStep) {
        exact_after_failure(env, cfg, s, st, offset, gReadBuffer);
    }
    if (s.adviceAvailable && !s.yield.watching) {
        // The kernel cuts a file's read-ahead to a quarter at every failed
        // read, for as long as the file stays open: a disk with a few bad
        // areas would be read ever slower after them. Normal read-ahead is
        // the device's whole window.
        env.world->disk.advise(s.fd, 0, 0, POSIX_FADV_NORMAL);
    }
}

} // namespace

void read_step(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st)
{
    while (st.shouldRead > 0) {
        read_result r;
        r.toread = st.shouldRead < kReadBufferBytes ? st.shouldRead : kReadBufferBytes;
        if (cfg.yield.on) {
            yield_request y = yield_before_request(env, cfg, s, st, r.toread);
            r.toread = y.toread;
            // A wait is no part of the step's rate.
            st.tstart += y.waited;
            if (env.world->clock.stop_requested() != 0) {
                return;
            }
        }
        int64_t t0 = env.world->clock.clock_usec();
        int n = env.world->disk.read(s.fd, gReadBuffer, r.toread);
        int64_t t1 = env.world->clock.clock_usec();
        r.rd = n >= 0 ? n : -1;
        r.err = n >= 0 ? 0 : -n;
        r.readtime = usec_seconds(t1 - t0);
        uint64_t offset = (uint64_t)st.seek + (uint64_t)st.didRead;
        if (env.world->clock.stop_requested() != 0) {
            // The step is read again whole: what this read met is told then,
            // once (and a read the stop cut short, as FUSE does, is no fault).
            if (r.readtime > kStopPromise) {
                fprintf(env.log, "At %u MiBytes: The stop waited for a read at offset %llu that took %.3f sec, "
                                 "which the kernel does not interrupt\n",
                        s.rec->position, (unsigned long long)offset, r.readtime);
            }
            return;
        }
        if (r.rd > 0 && r.readtime > cfg.limits.slowReadTime && !(r.readtime > cfg.limits.extremelySlowReadTime)) {
            place_slow_read(env, cfg, s, st, offset, r, gReadBuffer);
            if (env.world->clock.stop_requested() != 0) {
                return;
            }
        }
        read_verdict v = take_read(s, st, r, cfg, env);
        feed_read(s.feed, s.rec->result, offset, r);
        if (v == read_verdict::end_step) {
            if (r.rd < 0) {
                step_over_failure(env, cfg, s, st, offset, r);
            }
            return;
        }
        if (env.world->clock.stop_requested() != 0) {
            return;
        }
    }
}
