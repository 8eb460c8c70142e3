// SPDX-License-Identifier: MIT
#include "scan/scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>

#include "scan/cache_keep.h"
#include "scan/rate_cap.h"
#include "scan/read_step.h"
#include "scan/second_read.h"
#include "scan/resume_scan.h"
#include "scan/exact_step.h"
#include "scan/yield_step.h"
#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

double pacing_wait(double origin, double now, time_t allotted, unsigned position, uint64_t areaBegin,
                   uint64_t areaEnd)
{
    double timeTarget = origin + ((double)allotted * ((double)position * 1048576.0 - (double)areaBegin)) /
                                     ((double)areaEnd - (double)areaBegin);
    return timeTarget - now;
}

namespace {

enum class advice_outcome { ok, failed };

// The will-need advice before a step, for its first LEN bytes. Where the
// kernel or library lacks the call, the scan goes on without advice for the
// rest of this disk.
advice_outcome advise_step(const scan_env& env, scan_state& s, const step_state& st, int64_t len)
{
    advice_result a = env.world->disk.advise(s.fd, st.seek, len, POSIX_FADV_WILLNEED);
    int err = a.status;
    int e = a.err;
    if (e == ENOSYS || e == ENOTTY || (err != 0 && e == 0)) {
        fprintf(env.log, "fadvise() not available, too bad! (status %d, %s)\n", err, setup_errno_text(e).c_str());
        s.adviceAvailable = false;
        return advice_outcome::ok;
    }
    if (err == 0) {
        return advice_outcome::ok;
    }
    fprintf(env.log, "Cannot fadvise(), returned %d, %s\n", err, errno_text(e).c_str());
    return advice_outcome::failed;
}

enum class position_outcome { ok, lost };

// Puts the descriptor at the step's start; it lags behind after a step that a
// failed read cut short, and stands at 0 before a scan from an offset.
position_outcome position_step(const scan_env& env, const scan_config& cfg, const scan_state& s, step_state& st)
{
    st.seek = (int64_t)((uint64_t)s.rec->position * kMiB);
    st.current = env.world->disk.seek(s.fd, 0, SEEK_CUR);
    if (st.current < 0) {
        int e = (int)-st.current;
        st.current = -1;
        fprintf(env.log, "At %d MiBytes: Cannot determine position in file '%s' to %d MiBytes (%lld), %s\n",
                s.rec->position, shown_name(cfg.diskname).c_str(), s.rec->position, (long long)st.seek,
                errno_text(e).c_str());
        return position_outcome::lost;
    }
    if (st.current != st.seek) {
        if (int64_t at = env.world->disk.seek(s.fd, st.seek, SEEK_SET); at < 0) {
            int e = (int)-at;
            fprintf(env.log, "At %d MiBytes: Cannot seek file '%s' to %d MiBytes (%lld), %s\n", s.rec->position,
                    shown_name(cfg.diskname).c_str(), s.rec->position, (long long)st.seek, errno_text(e).c_str());
            return position_outcome::lost;
        }
        fprintf(env.log, "At %d MiBytes: Reset position from %lld to %lld\n", s.rec->position, (long long)st.current,
                (long long)st.seek);
    }
    return position_outcome::ok;
}

// When a fresh scan begins, and its planned rate.
struct scan_begun {
    time_t at = 0;
    double plannedRate = 0;
};

scan_begun set_up(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    uint64_t sizeMiB = (cfg.areaEnd + 1048575) / 1048576;  // rounded up, for the set-up line
    uint64_t sizeGiB = (cfg.areaEnd + 1073741823) / 1073741824;
    scan_begun b;
    b.plannedRate = (double)(cfg.areaEnd - cfg.areaBegin) / (double)cfg.allottedTime;
    s.stepMiB = (unsigned)(cfg.stepBytes / kMiB);
    int64_t deviceSize = env.world->disk.size(s.fd);
    s.deviceSize = deviceSize >= 0 ? (uint64_t)deviceSize : UINT64_MAX;
    b.at = env.world->clock.calendar();
    s.monoBegin = env.world->clock.clock_usec();
    s.scheduleBegin = env.world->clock.schedule_usec();
    fprintf(env.log,
            "%s: Size of '%s' is %llu (%llu MiBytes) (%llu GiBytes), allocated time %d sec, data rate %.1f MiBytes/sec\n",
            ctime_text(b.at).c_str(), shown_name(cfg.diskname).c_str(), (unsigned long long)cfg.areaEnd,
            (unsigned long long)sizeMiB, (unsigned long long)sizeGiB, (int)cfg.allottedTime, b.plannedRate / 1048576);
    s.adviceAvailable = true;
    s.rec->diskname = cfg.diskname;
    s.rec->areaBegin = cfg.areaBegin;
    s.rec->areaEnd = cfg.areaEnd;
    s.rec->stepBytes = cfg.stepBytes;
    s.rec->allottedTime = cfg.allottedTime;
    if (cfg.idleClass) {
        note_idle_class(env, cfg, s);
    }
    if (cfg.yield.on) {
        yield_set_up(env, cfg, s);
    }
    return b;
}

// The step's reads into the record, which from here on stands whole at NEXT,
// where its next step starts.
void commit(const scan_config& cfg, scan_state& s, unsigned next)
{
    scan_record& rec = *s.rec;
    record_commit_reads(rec, s.feed, cfg.keepMap);
    rec.phase = scan_phase::scanning;
    rec.deadline = rec.result.timeBegin + rec.allottedTime;
    rec.position = next;
    s.committed = {rec.result, rec.returnedUpTo, rec.consecutiveErrors};
}

// A step a stop cut short leaves no trace in the record: it is read again whole.
void drop_uncommitted(scan_state& s)
{
    scan_record& rec = *s.rec;
    rec.result = s.committed.result;
    rec.returnedUpTo = s.committed.returnedUpTo;
    rec.consecutiveErrors = s.committed.consecutiveErrors;
}

// A fresh record: no byte of the area read, its map, read times and picture
// empty. The rate extremes start at the infinities so the first step sets both.
void begin_record(const scan_config& cfg, scan_state& s, const scan_begun& b)
{
    scan_record& rec = *s.rec;
    rec.result = scan_result{};
    rec.result.timeBegin = b.at;
    rec.result.maxRate = -INFINITY;
    rec.result.minRate = INFINITY;
    rec.position = (unsigned)(cfg.areaBegin / kMiB);
    rec.returnedUpTo = cfg.areaBegin;
    rec.consecutiveErrors = 0;
    rec.plannedRate = b.plannedRate;
    rec.owed = owed_outputs{};
    rec.newsTold = 0;
    map_begin(&rec.map, cfg.areaBegin, cfg.areaEnd, s.deviceSize);
    rec.reads = read_histogram{};
    if (cfg.keepPicture) {
        // An unpaced scan's planned rate is a division by zero, not a plan.
        plot_begin(&rec.plot.make(), cfg.areaBegin, cfg.areaEnd, cfg.allottedTime > 0 ? rec.plannedRate : 0);
    }
}

void notify_begin(const scan_env& env, const scan_config& cfg, const scan_state& s)
{
    for (const scan_watch& w : env.watchers) {
        if (w.begin != nullptr) {
            w.begin(w.ctx, cfg, s);
        }
    }
}

void notify_step(const scan_env& env, const scan_state& s, const step_state& st)
{
    for (const scan_watch& w : env.watchers) {
        if (w.step != nullptr) {
            w.step(w.ctx, s, st);
        }
    }
}

// The step's lines are owed from its commit on; the run's outbox, a
// watcher, delivers them once a save of the record holds them.
void owe_held(const scan_env& env, scan_state& s)
{
    if (env.linesOwed) {
        s.rec->owed.lines += s.linesHeld;
    }
    s.linesHeld.clear();
}

// The step's rate and the scan's extremes; a rate that is not a number (no
// bytes in no time) changes neither extreme.
void add_step_rate(scan_result& r, step_state& st)
{
    st.rate = st.ratedBytes / (st.tend - st.tstart);
    if (st.rate > r.maxRate) {
        r.maxRate = st.rate;
    }
    if (st.rate < r.minRate) {
        r.minRate = st.rate;
    }
    r.ratedBytes += st.ratedBytes;
    r.ratedSeconds += st.tend - st.tstart;
}

// Sleeps until the next step's place in the schedule, when that is ahead.
// BEGUN is where the step just read began, MiB.
void pace(const scan_env& env, const scan_config& cfg, const scan_state& s, unsigned begun)
{
    double now = usec_seconds(env.world->clock.schedule_usec());
    double diff =
        pacing_wait(usec_seconds(s.scheduleBegin), now, cfg.allottedTime, begun, cfg.areaBegin, cfg.areaEnd);
    if (diff > 0.1) {
        env.world->clock.sleep(diff);
    }
}

void note_progress(const scan_env& env, const scan_state& s, const step_state& st, unsigned begun)
{
    progress_sample p;
    p.bytes = st.ratedBytes;
    p.maxReadTime = st.maxReadTime;
    p.seconds = st.tend - st.tstart;
    p.position = begun;
    p.longestReadTime = s.rec->result.longestReadTime;
    progress_step(*env.progress, (time_t)(env.world->clock.clock_usec() / 1000000), p, env.log);
}

// Whether the area ends before the disk does: its last step is then cut at
// the area's end, since what lies past it is no part of this scan. A scan to
// the disk's end reads on until the disk says it has ended.
bool area_ends_early(const scan_config& cfg, const scan_state& s)
{
    return cfg.areaEnd < s.deviceSize;
}

// Where the step that begins at SEEK ends.
uint64_t step_end(const scan_config& cfg, const scan_state& s, int64_t seek)
{
    uint64_t end = (uint64_t)seek + (uint64_t)s.stepMiB * kMiB;
    return area_ends_early(cfg, s) ? std::max(std::min(end, cfg.areaEnd), (uint64_t)seek) : end;
}

enum class step_outcome { next, done, abandoned, stopped };

// A step read whole: its rate, its commit into the record and the watchers'
// look at it, then the wait its schedule asks for.
step_outcome end_step(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st)
{
    add_step_rate(s.rec->result, st);
    if (s.rec->plot) {
        plot_step(s.rec->plot.data.get(), (uint64_t)st.seek, (uint64_t)st.ratedBytes, st.tend - st.tstart);
    }
    unsigned begun = s.rec->position;
    commit(cfg, s, begun + s.stepMiB);
    owe_held(env, s);
    notify_step(env, s, st);
    note_progress(env, s, st, begun);
    // While it yields, the scan keeps to its ceiling rate instead of the schedule.
    if (cfg.allottedTime > 0 && !s.yield.watching) {
        pace(env, cfg, s, begun);
    }
    if (env.world->clock.stop_requested() != 0) {
        return step_outcome::stopped;
    }
    uint64_t next = (uint64_t)s.rec->position * kMiB;
    if (next > cfg.areaEnd || (next == cfg.areaEnd && area_ends_early(cfg, s)) || s.lastStep) {
        return step_outcome::done;
    }
    return step_outcome::next;
}

// One step: position, advise, read, drop, rate, progress, pace. LAST is the
// page-cache look of the step before.
step_outcome scan_step(const scan_env& env, const scan_config& cfg, scan_state& s, cache_look& last)
{
    step_state st;
    if (cfg.rateCap > 0 && !wait_for_cap(env, cfg, s)) {
        return step_outcome::stopped;
    }
    if (s.yield.watching) {
        yield_before_step(env, cfg, s);
        if (env.world->clock.stop_requested() != 0) {
            return step_outcome::stopped;  // asked for while it waited: nothing of the step is read
        }
    }
    if (position_step(env, cfg, s, st) == position_outcome::lost) {
        return step_outcome::done;
    }
    st.end = step_end(cfg, s, st.seek);
    st.shouldRead = (int)(st.end - (uint64_t)st.seek);
    // Outside the step's timing: what was cached before the step stays cached.
    std::vector<unsigned char> cachedBefore;
    if (s.adviceAvailable) {
        cachedBefore = look_before_step(env.world->disk, s.fd, st.seek, st.shouldRead, last);
    }
    st.tstart = usec_seconds(env.world->clock.clock_usec());
    // A yielding scan asks ahead for no more than it may have on its way.
    int64_t ahead = s.yield.watching ? yield_step_ahead(s, st) : st.shouldRead;
    if (s.adviceAvailable && advise_step(env, s, st, ahead) == advice_outcome::failed) {
        return step_outcome::abandoned;
    }
    read_step(env, cfg, s, st);
    st.tend = usec_seconds(env.world->clock.clock_usec());
    if (s.adviceAvailable) {
        // Drop what this step brought in, so a scan leaves the page cache as
        // it found it: all of a step a failed read cut short too, since its
        // advice and read-ahead brought in pages past what it returned.
        int64_t brought = st.failed ? (int64_t)(st.end - (uint64_t)st.seek) : st.didRead;
        drop_step(env.world->disk, s.fd, st.seek, brought, cachedBefore);
    }
    if (env.world->clock.stop_requested() != 0) {
        // The step is cut short: a resumed scan reads it again, whole.
        return step_outcome::stopped;
    }
    return end_step(env, cfg, s, st);
}

} // namespace

scan_end scan_disk(const scan_env& env, const scan_config& cfg, int fd, scan_record* rec, scan_start start)
{
    scan_state s;
    s.rec = rec;
    s.fd = fd;
    scan_begun b = set_up(env, cfg, s);
    if (start == scan_start::resume) {
        resume_scan(env, cfg, s);
    } else {
        begin_record(cfg, s, b);
    }
    if (cfg.rateCap > 0) {
        note_rate_cap(env, cfg, s);
    }
    if (cfg.exact.on) {
        exact_set_up(env, s);
    }
    commit(cfg, s, s.rec->position);
    s.feed.seen = {s.rec->result.countSlow, s.rec->result.countUnreadable, s.rec->result.countGiveUps};
    notify_begin(env, cfg, s);

    cache_look last;
    step_outcome o = start == scan_start::resume && area_done(cfg, s) ? step_outcome::done : step_outcome::next;
    while (o == step_outcome::next) {
        o = scan_step(env, cfg, s, last);
    }
    if (cfg.yield.on) {
        yield_finish(env, s);
    }
    second_finish(env, s);
    if (o == step_outcome::abandoned || o == step_outcome::stopped) {
        env.world->disk.close(s.fd);
        drop_uncommitted(s);
        if (o == step_outcome::stopped) {
            // What the last whole step left: the step cut short is read again, whole.
            rec->phase = scan_phase::stopped;
        }
        return o == step_outcome::stopped ? scan_end::stopped : scan_end::not_scanned;
    }

    s.rec->result.timeEnd = env.world->clock.calendar();
    env.world->disk.close(s.fd);
    faults_after_scan(s, cfg, env);
    finish_rates(s.rec->result);
    commit(cfg, s, s.rec->position);
    rec->phase = s.rec->result.countGiveUps > 0 ? scan_phase::gave_up : scan_phase::finished;
    owe_held(env, s);
    return scan_end::reported;
}

void notify_end(std::span<const scan_watch> watchers, const scan_config& cfg, scan_record& rec, bool reported)
{
    for (const scan_watch& w : watchers) {
        if (w.end != nullptr) {
            w.end(w.ctx, cfg, rec, reported);
        }
    }
}
