#include "report/plot_watch.h"

#include <algorithm>
#include <cerrno>

#include "report/mapfile.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/text.h"

void plot_scan_begin(plot_data* d, plot_seen* seen, const scan_config& cfg, const scan_state& s)
{
    *seen = {s.result.countSlow, s.result.countUnreadable, s.result.countAborted};
    // An unpaced scan's planned rate is a division by zero, not a plan.
    plot_begin(d, cfg.areaBegin, cfg.areaEnd, cfg.allottedTime > 0 ? s.plannedRate : 0);
}

int plot_read_marks(plot_seen* seen, const scan_result& counts, uint64_t offset, const read_result& r,
                    plot_mark out[3])
{
    uint64_t got = (uint64_t)std::max(r.rd, 0);
    uint64_t asked = (uint64_t)std::max(r.toread, 0);
    int n = 0;
    if (counts.countSlow != seen->slow) {
        out[n++] = {plot_mark_kind::slow, 1, offset, asked};
    }
    if (counts.countUnreadable != seen->unreadable) {
        // A short read returned its head and only the tail it left is
        // unreadable; a failed read, or a whole one the rules count, is all of it.
        uint64_t from = got < asked ? got : 0;
        out[n++] = {plot_mark_kind::unreadable, 1, offset + from, asked - from};
    }
    if (counts.countAborted != seen->aborted) {
        out[n++] = {plot_mark_kind::gave_up, 1, offset + got, 0};
    }
    *seen = {counts.countSlow, counts.countUnreadable, counts.countAborted};
    return n;
}

void plot_scan_step(plot_data* d, const step_state& st)
{
    plot_step(d, (uint64_t)st.seek, (uint64_t)st.ratedBytes, st.tend - st.tstart);
}

namespace {

void watch_begin(void* ctx, const scan_config& cfg, const scan_state& s)
{
    plot_watcher* w = (plot_watcher*)ctx;
    plot_scan_begin(&w->data, &w->seen, cfg, s);
}

// The fault rules count what they find; a counter that moved during this read
// says the read is where it happened.
void watch_read(void* ctx, const scan_state& s, const step_state&, uint64_t offset, const read_result& r)
{
    plot_watcher* w = (plot_watcher*)ctx;
    plot_mark marks[3];
    int n = plot_read_marks(&w->seen, s.result, offset, r, marks);
    for (int i = 0; i < n; i++) {
        plot_mark_at(&w->data, marks[i].kind, marks[i].pos, marks[i].len);
    }
}

void watch_step(void* ctx, const scan_state&, const step_state& st)
{
    plot_scan_step(&((plot_watcher*)ctx)->data, st);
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
        fprintf(w->flog, "Cannot write plot file '%s', %s\n", shown_name(path).c_str(), errno_text(e).c_str());
    }
}

} // namespace

scan_watch plot_watch(plot_watcher* w)
{
    return {.ctx = w, .begin = watch_begin, .read = watch_read, .step = watch_step, .end = watch_end};
}
