#include "report/state_watch.h"

#include <algorithm>

#include "scan/scan.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace {

state_watcher* watcher(void* ctx)
{
    return static_cast<state_watcher*>(ctx);
}

// The scan as it stands, NEXT being where its next step starts.
void take_snapshot(state_watcher* w, const scan_config& cfg, const scan_state& s, unsigned next)
{
    scan_saved& v = w->snapshot;
    v.phase = scan_phase::scanning;
    v.identity = w->identity;
    v.diskname = cfg.diskname;
    v.areaBegin = cfg.areaBegin;
    v.areaEnd = cfg.areaEnd;
    v.stepBytes = cfg.stepBytes;
    v.allottedTime = cfg.allottedTime;
    v.deadline = s.result.timeBegin + cfg.allottedTime;
    v.position = next;
    v.returnedUpTo = s.returnedUpTo;
    v.consecutiveErrors = s.consecutiveErrors;
    v.plannedRate = s.plannedRate;
    v.result = s.result;
    v.faultLinesOmitted = (uint64_t)s.result.faultLinesMore;
    v.previous = w->previous;
}

// The reads since the last whole step, into the map, read times and picture.
void take_step_reads(state_watcher* w)
{
    scan_saved& v = w->snapshot;
    for (const state_watcher::step_read& r : w->stepReads) {
        map_read(&v.map, r.offset, r.asked, r.returned);
        histogram_observe(v.reads, r.seconds);
    }
    for (const plot_mark& m : w->stepMarks) {
        plot_mark_at(&v.plot, m.kind, m.pos, m.len);
    }
    w->stepReads.clear();
    w->stepMarks.clear();
}

bool write_snapshot(state_watcher* w, scan_phase phase)
{
    w->snapshot.phase = phase;
    w->snapshot.written = time(nullptr);
    bool ok = state_write(w->dir, w->snapshot, w->flog);
    w->lost = w->lost || !ok;
    return ok;
}

// A resumed scan's map, read times and picture, in this watcher and in
// those that draw them, which have just started afresh.
void restore(state_watcher* w, const scan_saved& r)
{
    w->snapshot.map = r.map;
    w->snapshot.reads = r.reads;
    w->snapshot.plot = r.plot;
    if (w->mapfiles != nullptr) {
        w->mapfiles->map = r.map;
    }
    if (w->plot != nullptr) {
        w->plot->data = r.plot;
    }
    if (w->metrics != nullptr && w->metrics->current >= 0) {
        w->metrics->m.disks[(size_t)w->metrics->current].reads = r.reads;
    }
}

void on_begin(void* ctx, const scan_config& cfg, const scan_state& s)
{
    state_watcher* w = watcher(ctx);
    w->cfg = cfg;
    map_begin(&w->snapshot.map, cfg.areaBegin, cfg.areaEnd, s.deviceSize);
    w->snapshot.reads = read_histogram{};
    plot_scan_begin(&w->snapshot.plot, &w->seen, cfg, s);
    w->stepReads.clear();
    w->stepMarks.clear();
    if (w->resumed != nullptr) {
        restore(w, *w->resumed);
    }
    w->lastWrite = -1;
    take_snapshot(w, cfg, s, s.position);
    write_snapshot(w, scan_phase::scanning);
}

void on_read(void* ctx, const scan_state& s, const step_state&, uint64_t offset, const read_result& r)
{
    state_watcher* w = watcher(ctx);
    w->stepReads.push_back({offset, r.toread, r.rd, r.readtime});
    plot_mark marks[3];
    int n = plot_read_marks(&w->seen, s.result, offset, r, marks);
    w->stepMarks.insert(w->stepMarks.end(), marks, marks + n);
}

void on_step(void* ctx, const scan_state& s, const step_state& st)
{
    state_watcher* w = watcher(ctx);
    take_step_reads(w);
    plot_scan_step(&w->snapshot.plot, st);
    // The step is over but its position not yet moved on: the next one starts a step further.
    take_snapshot(w, w->cfg, s, s.position + s.stepMiB);
    if (w->lastWrite < 0) {
        w->lastWrite = st.tstart;
    }
    if (st.tend - w->lastWrite >= kStateInterval) {
        write_snapshot(w, scan_phase::scanning);
        w->lastWrite = st.tend;
    }
}

void on_end(void* ctx, const scan_config& cfg, const scan_state& s, bool reported)
{
    state_watcher* w = watcher(ctx);
    if (reported) {
        // The last reads may have ended the scan before their step did.
        take_step_reads(w);
        take_snapshot(w, cfg, s, s.position);
        write_snapshot(w, s.result.countAborted > 0 ? scan_phase::gave_up : scan_phase::finished);
    } else if (stop_requested() != 0) {
        // What the last whole step left: the step cut short is read again, whole.
        bool ok = write_snapshot(w, scan_phase::stopped);
        std::string path = w->dir + "/" + state_name(cfg.diskname);
        fprintf(w->flog, "Stopped by signal %d at %u MiBytes, %s %s\n", stop_requested(), w->snapshot.position,
                ok ? "state saved in" : "state could not be saved in", shown_name(path).c_str());
    }
    w->resumed = nullptr;
}

} // namespace

scan_watch state_watch(state_watcher* w)
{
    return {.ctx = w, .begin = on_begin, .read = on_read, .step = on_step, .end = on_end};
}

scan_resume resume_of(const scan_saved& s)
{
    scan_resume r;
    r.position = s.position;
    r.returnedUpTo = s.returnedUpTo;
    r.consecutiveErrors = s.consecutiveErrors;
    r.plannedRate = s.plannedRate;
    r.result = s.result;
    r.result.faultLinesKept = (int)std::count(s.result.faultLines.begin(), s.result.faultLines.end(), '\n');
    r.result.faultLinesMore = (int)s.faultLinesOmitted;
    return r;
}
