#include "report/plot_watch.h"

#include <algorithm>
#include <cerrno>

#include "report/mapfile.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/replace_file.h"

namespace {

void watch_begin(void* ctx, const scan_config& cfg, const scan_state& s)
{
    plot_watcher* w = (plot_watcher*)ctx;
    w->seenSlow = s.result.countSlow;
    w->seenUnreadable = s.result.countUnreadable;
    w->seenAborted = s.result.countAborted;
    // An unpaced scan's planned rate is a division by zero, not a plan.
    plot_begin(&w->data, cfg.areaBegin, cfg.areaEnd, cfg.allottedTime > 0 ? s.plannedRate : 0);
}

// The fault rules count what they find; a counter that moved during this read
// says the read is where it happened.
void watch_read(void* ctx, const scan_state& s, const step_state&, uint64_t offset, const read_result& r)
{
    plot_watcher* w = (plot_watcher*)ctx;
    uint64_t got = (uint64_t)std::max(r.rd, 0);
    uint64_t asked = (uint64_t)std::max(r.toread, 0);
    if (s.result.countSlow != w->seenSlow) {
        plot_mark_at(&w->data, plot_mark_kind::slow, offset, asked);
    }
    if (s.result.countUnreadable != w->seenUnreadable) {
        // A short read returned its head and only the tail it left is
        // unreadable; a failed read, or a whole one the rules count, is all of it.
        uint64_t from = got < asked ? got : 0;
        plot_mark_at(&w->data, plot_mark_kind::unreadable, offset + from, asked - from);
    }
    if (s.result.countAborted != w->seenAborted) {
        plot_mark_at(&w->data, plot_mark_kind::gave_up, offset + got, 0);
    }
    w->seenSlow = s.result.countSlow;
    w->seenUnreadable = s.result.countUnreadable;
    w->seenAborted = s.result.countAborted;
}

void watch_step(void* ctx, const scan_state&, const step_state& st)
{
    plot_step(&((plot_watcher*)ctx)->data, (uint64_t)st.seek, (uint64_t)st.ratedBytes, st.tend - st.tstart);
}

plot_heading heading_of(const scan_config& cfg, const scan_result& r)
{
    plot_heading h;
    h.diskname = cfg.diskname;
    h.hostname = host_name();
    h.beginText = ctime_text(r.timeBegin);
    h.endText = ctime_text(r.timeEnd);
    h.scan = r;
    h.elapsedSeconds = (double)(r.timeEnd - r.timeBegin);
    return h;
}

void watch_end(void* ctx, const scan_config& cfg, const scan_state& s, bool reported)
{
    plot_watcher* w = (plot_watcher*)ctx;
    if (!reported) {
        return;
    }
    std::string path = w->dir + "/" + output_name(cfg.diskname, ".svg");
    if (!replace_file(path, plot_svg(heading_of(cfg, s.result), w->data))) {
        int e = errno;
        w->lost = true;
        fprintf(w->flog, "Cannot write plot file '%s', %s\n", path.c_str(), errno_text(e).c_str());
    }
}

} // namespace

scan_watch plot_watch(plot_watcher* w)
{
    return {.ctx = w, .begin = watch_begin, .read = watch_read, .step = watch_step, .end = watch_end};
}
