// SPDX-License-Identifier: MIT
#include "report/state_watch.h"

#include "sys/text.h"

namespace {

state_watcher* watcher(void* ctx)
{
    return static_cast<state_watcher*>(ctx);
}

bool save(state_watcher* w, const scan_state& s)
{
    return state_save(w, *s.rec);
}

void on_begin(void* ctx, const scan_config&, const scan_state& s)
{
    state_watcher* w = watcher(ctx);
    w->lastWrite = -1;
    save(w, s);
}

void on_step(void* ctx, const scan_state& s, const step_state& st)
{
    state_watcher* w = watcher(ctx);
    if (w->lastWrite < 0) {
        w->lastWrite = st.tstart;
    }
    // Lines owed to the summary file go out only once a state holds them.
    if (st.tend - w->lastWrite >= kStateInterval || !s.rec->owed.summaryLines.empty()) {
        save(w, s);
        w->lastWrite = st.tend;
    }
}

void on_end(void* ctx, const scan_config& cfg, const scan_state& s, bool reported)
{
    state_watcher* w = watcher(ctx);
    if (reported) {
        save(w, s);
    } else if (s.rec->phase == scan_phase::stopped) {
        bool ok = save(w, s);
        std::string path = w->dir + "/" + state_name(cfg.diskname);
        fprintf(w->flog, "Stopped by signal %d at %u MiBytes, %s %s\n", w->world->stop_requested(), s.rec->position,
                ok ? "state saved in" : "state could not be saved in", shown_name(path).c_str());
    }
}

} // namespace

bool state_save(state_watcher* w, scan_record& rec)
{
    // The record is the scan's; only the stamp of its save is the file's.
    rec.written = w->world->calendar();
    owed_outputs& o = rec.owed;
    if (!o.summaryLines.empty() && o.summaryFrom < 0 && w->summary != nullptr) {
        // Where a run killed after this save finds whether they went in.
        o.summaryFrom = out_size(w->summary);
    }
    bool ok = state_write(w->dir, rec, w->flog);
    w->lost = w->lost || !ok;
    return ok;
}

scan_watch state_watch(state_watcher* w)
{
    return {.ctx = w, .begin = on_begin, .step = on_step, .end = on_end};
}
