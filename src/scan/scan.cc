#include "scan/scan.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "report/email.h"
#include "report/summary.h"
#include "run/prims.h"
#include "run/settings.h"
#include "scan/cache_keep.h"
#include "scan/faults.h"
#include "scan/progress.h"

read_verdict take_read(scan_state& s, step_state& st, const read_result& r, FILE* flog, FILE* fsummary)
{
    // Every read counts here, failed and end-of-file ones too, so the longest
    // read reported includes the one that made the scan give up.
    if (r.readtime > s.longestReadTime) {
        s.longestReadTime = r.readtime;
    }
    if (r.readtime > st.maxreadtime) {
        st.maxreadtime = r.readtime;
    }
    if (faults_after_read(s, st, r, flog, fsummary) == read_verdict::end_step) {
        return read_verdict::end_step;
    }
    s.countSequencialIOerrors = 0;
    st.shouldRead -= r.rd;
    st.didRead += r.rd;
    s.countBytes += (uint64_t)r.rd;
    s.totalCountBytes += (uint64_t)r.rd;
    if (faults_after_data(s, st, r, flog, fsummary) == read_verdict::end_step) {
        // An extremely slow read's bytes are read but take no part in the rate.
        return read_verdict::end_step;
    }
    st.countbytes += r.rd;
    return read_verdict::go_on;
}

double pacing_wait(double origin, double now, time_t arg_time, unsigned position, uint64_t arg_offset,
                   uint64_t arg_size)
{
    double timeTarget = origin + ((double)arg_time * ((double)position * 1048576.0 - (double)arg_offset)) /
                                     ((double)arg_size - (double)arg_offset);
    return timeTarget - now;
}

namespace {

// The one scratch buffer every request reads into; its content is never looked at.
alignas(4096) char gReadBuffer[bufsize];

enum class advice_outcome { ok, failed };

// The will-need advice before a step. Where the kernel or library lacks the
// call, the scan goes on without advice for the rest of this disk.
advice_outcome advise_step(const disk_io& io, scan_state& s, const step_state& st, FILE* flog)
{
    errno = 0;
    int err = io.advise(s.rfd, st.seek, st.shouldRead, POSIX_FADV_WILLNEED);
    int e = errno;
    if (e == ENOSYS || e == ENOTTY || (err != 0 && e == 0)) {
        fprintf(flog, "fadvise() not available, too bad! (status %d, errno %d (%s))\n", err, e, strerror(e));
        s.haveFadvise64 = false;
        return advice_outcome::ok;
    }
    if (err == 0) {
        return advice_outcome::ok;
    }
    fprintf(flog, "Cannot fadvise(), returned %d, errno: %d (%s)\n", err, e, strerror(e));
    return advice_outcome::failed;
}

struct watchers {
    const scan_watch* list;
    int n;
};

// Reads the step in timed requests until it is done or a rule ends it.
void read_step(const disk_io& io, const watchers& w, scan_state& s, step_state& st, FILE* flog, FILE* fsummary)
{
    while (st.shouldRead > 0) {
        read_result r;
        r.toread = st.shouldRead < bufsize ? st.shouldRead : bufsize;
        errno = 0;
        int64_t t0 = io.clock_usec();
        r.rd = io.read(s.rfd, gReadBuffer, r.toread);
        int64_t t1 = io.clock_usec();
        r.err = errno;
        r.readtime = usec_seconds(t1 - t0);
        uint64_t offset = (uint64_t)st.seek + (uint64_t)st.didRead;
        read_verdict v = take_read(s, st, r, flog, fsummary);
        for (int i = 0; i < w.n; i++) {
            if (w.list[i].read != nullptr) {
                w.list[i].read(w.list[i].ctx, s, st, offset, r);
            }
        }
        if (v == read_verdict::end_step) {
            return;
        }
    }
}

enum class position_outcome { ok, lost };

// Puts the descriptor at the step's start; it lags behind after a step that a
// failed read cut short, and stands at 0 before a scan from an offset.
position_outcome position_step(const disk_io& io, scan_state& s, step_state& st, const char* diskname, FILE* flog)
{
    st.seek = (int64_t)((uint64_t)s.position * mib);
    st.current = io.seek(s.rfd, 0, SEEK_CUR);
    if (st.current < 0) {
        int e = errno;
        fprintf(flog, "At %d MiBytes: Cannot determine position in file '%s' to %d MiBytes (%lld), errno: %d (%s)\n",
                s.position, diskname, s.position, (long long)st.seek, e, strerror(e));
        return position_outcome::lost;
    }
    if (st.current != st.seek) {
        if (io.seek(s.rfd, st.seek, SEEK_SET) < 0) {
            int e = errno;
            fprintf(flog, "At %d MiBytes: Cannot seek file '%s' to %d MiBytes (%lld), errno: %d (%s)\n", s.position,
                    diskname, s.position, (long long)st.seek, e, strerror(e));
            return position_outcome::lost;
        }
        fprintf(flog, "At %d MiBytes: Reset position from %lld to %lld\n", s.position, (long long)st.current,
                (long long)st.seek);
    }
    return position_outcome::ok;
}

void set_up(const disk_io& io, scan_state& s, const char* diskname, uint64_t arg_offset, uint64_t arg_size,
            uint64_t arg_blocksize, time_t arg_time, FILE* flog)
{
    s.size = arg_size;
    s.sizeMiB = (s.size + 1048575) / 1048576;
    s.sizeGiB = (s.size + 1073741823) / 1073741824;
    s.rate = (double)(arg_size - arg_offset) / (double)arg_time;
    s.incr = (unsigned)(arg_blocksize / mib);
    s.position = (unsigned)(arg_offset / mib);
    s.slog.clear();
    s.timeBegin = io.calendar();
    s.monoBegin = io.clock_usec();
    xctime(&s.timeBegin, s.nowText, sizeof s.nowText);
    fprintf(flog, "%s: Size of '%s' is %llu (%llu MiBytes) (%llu GiBytes), allocated time %d sec, data rate %.1f MiBytes/sec\n",
            s.nowText, diskname, (unsigned long long)s.size, (unsigned long long)s.sizeMiB,
            (unsigned long long)s.sizeGiB, (int)arg_time, s.rate / 1048576);
    s.haveFadvise64 = true;
    s.maxRate = -INFINITY;
    s.minRate = INFINITY;
    s.countBytes = arg_offset;
}

void tell_begin(const watchers& w, const char* diskname, uint64_t arg_offset, uint64_t arg_size, const scan_state& s)
{
    for (int i = 0; i < w.n; i++) {
        if (w.list[i].begin != nullptr) {
            w.list[i].begin(w.list[i].ctx, diskname, arg_offset, arg_size, s);
        }
    }
}

void tell_step(const watchers& w, const scan_state& s, const step_state& st)
{
    for (int i = 0; i < w.n; i++) {
        if (w.list[i].step != nullptr) {
            w.list[i].step(w.list[i].ctx, s, st);
        }
    }
}

void tell_end(const watchers& w, const scan_state& s, const char* diskname, bool reported)
{
    for (int i = 0; i < w.n; i++) {
        if (w.list[i].end != nullptr) {
            w.list[i].end(w.list[i].ctx, s, diskname, reported);
        }
    }
}

// The step's rate and the scan's extremes; a rate that is not a number (no
// bytes in no time) changes neither extreme.
void take_rate(scan_state& s, step_state& st)
{
    st.rate = st.countbytes / (st.tend - st.tstart);
    if (st.rate > s.maxRate) {
        s.maxRate = st.rate;
    }
    if (st.rate < s.minRate) {
        s.minRate = st.rate;
    }
    s.xcountbytes += st.countbytes;
    s.xcounttime += st.tend - st.tstart;
}

// Sleeps until the next step's place in the schedule, when that is ahead.
void pace(const disk_io& io, const scan_state& s, time_t arg_time, uint64_t arg_offset, uint64_t arg_size)
{
    double diff = pacing_wait(usec_seconds(s.monoBegin), usec_seconds(io.clock_usec()), arg_time, s.position,
                              arg_offset, arg_size);
    if (diff > 0.1) {
        io.sleep(diff);
    }
}

} // namespace

int scrub_disk_io(const disk_io& io, const scan_watch* watch, int nwatch, FILE* flog, FILE* fsummary, FILE* fxml,
                  bool verbose, const char* diskname, uint64_t arg_offset, uint64_t arg_size, uint64_t arg_blocksize,
                  time_t arg_time)
{
    const watchers w{watch, nwatch};
    scan_state s;
    s.rfd = io.open(diskname, flog);
    if (s.rfd < 0) {
        return -1;
    }
    set_up(io, s, diskname, arg_offset, arg_size, arg_blocksize, arg_time, flog);
    tell_begin(w, diskname, arg_offset, arg_size, s);
    cache_look lastLook;

    for (;;) {
        step_state st;
        if (position_step(io, s, st, diskname, flog) == position_outcome::lost) {
            break;
        }
        st.shouldRead = (int)(s.incr * mib);
        std::vector<unsigned char> cachedBefore;
        if (s.haveFadvise64) {
            cachedBefore = look_before_step(io, s.rfd, st.seek, st.shouldRead, lastLook);
        }
        st.tstart = usec_seconds(io.clock_usec());
        if (s.haveFadvise64 && advise_step(io, s, st, flog) == advice_outcome::failed) {
            io.close(s.rfd);
            tell_end(w, s, diskname, false);
            return -1;
        }
        read_step(io, w, s, st, flog, fsummary);
        st.tend = usec_seconds(io.clock_usec());
        if (s.haveFadvise64) {
            // Drop what this step brought in, so a scan leaves the page cache as it found it.
            drop_step(io, s.rfd, st.seek, st.didRead, cachedBefore);
        }
        take_rate(s, st);
        tell_step(w, s, st);
        progress_step(gProgress, (time_t)(io.clock_usec() / 1000000), st.countbytes, st.maxreadtime,
                      st.tend - st.tstart, s.position, s.longestReadTime, verbose, flog);
        if (arg_time > 0) {
            pace(io, s, arg_time, arg_offset, arg_size);
        }

        s.position += s.incr;
        if ((uint64_t)s.position * mib > s.size || s.eof) {
            break;
        }
    }

    s.timeEnd = io.calendar();
    io.close(s.rfd);
    report_summary(s, diskname, flog, fsummary, fxml);
    report_email(s, diskname, flog);
    tell_end(w, s, diskname, true);
    return 0;
}

int scrub_disk(FILE* flog, FILE* fsummary, FILE* fxml, bool verbose, const char* diskname, uint64_t arg_offset,
               uint64_t arg_size, uint64_t arg_blocksize, time_t arg_time)
{
    return scrub_disk_io(system_disk_io(), nullptr, 0, flog, fsummary, fxml, verbose, diskname, arg_offset, arg_size,
                         arg_blocksize, arg_time);
}
