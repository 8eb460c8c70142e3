// SPDX-License-Identifier: MIT
#include "report/state_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "sys/errline.h"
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
    if (st.tend - w->lastWrite >= kStateInterval) {
        save(w, s);
        w->lastWrite = st.tend;
    }
}

void on_end(void* ctx, const scan_config& cfg, scan_record& rec, bool reported)
{
    state_watcher* w = watcher(ctx);
    if (reported) {
        state_save(w, rec);
    } else if (rec.phase == scan_phase::scanning && !rec.owed.lines.empty()) {
        // Abandoned: what its steps found goes out with a save that holds it.
        state_save(w, rec);
    } else if (rec.phase == scan_phase::stopped) {
        bool ok = state_save(w, rec);
        std::string path = w->dir + "/" + state_name(cfg.diskname);
        fprintf(w->flog, "Stopped by signal %d at %u MiBytes, %s %s\n", w->clock->stop_requested(), rec.position,
                ok ? "state saved in" : "state could not be saved in", shown_name(path).c_str());
    }
}

// Writes the record; a failure is told on the log once for each disk: a
// full folder fails every save of the scan, and a line at every step would
// bury the log and standard error alike.
bool write_told_once(state_watcher* w, const scan_record& rec)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* said = open_memstream(&text, &size);
    bool ok = state_write(*w->files, w->dir, rec, said != nullptr ? said : w->flog);
    if (said != nullptr) {
        fclose(said);
        if (!ok && w->toldFor != rec.diskname) {
            fputs(text, w->flog);
        }
        free(text);
    }
    if (!ok) {
        w->toldFor = rec.diskname;
    }
    return ok;
}

// The end of a scan whose state cannot be saved whole. The file still holds
// an earlier save of it, under way: left there, the next run would take the
// scan up and report its end a second time. Its end without what takes the
// room (the map, the picture, the fault lines, counted as left out) fits
// where the whole state did not, and replaces it as any save does; where
// even that cannot be written, the earlier save, where it is of a scan under
// way, is removed, and the disk's next scan starts anew.
void keep_end(state_watcher* w, const scan_record& rec)
{
    scan_record end = rec;
    end.map = map_builder{};
    end.plot = plot_box{};
    const std::string& lines = end.result.faultLines;
    end.result.faultLinesMore += (int)std::count(lines.begin(), lines.end(), '\n');
    end.result.faultLines.clear();
    scan_record there;
    if (write_told_once(w, end) || (state_peek(w->dir, rec.diskname, &there) && scan_over(there))) {
        return;  // a state of a scan that ended is never taken up, and what it still owes stays owed
    }
    std::string path = w->dir + "/" + state_name(rec.diskname);
    int e = w->files->remove(path);
    if (w->endToldFor == rec.diskname) {
        return;  // the save that delivers the report tries again
    }
    w->endToldFor = rec.diskname;
    if (e == 0) {
        fprintf(w->flog, "Removed state file '%s': the end of its scan could not be saved in it\n",
                shown_name(path).c_str());
    } else if (e != ENOENT) {
        fprintf(w->flog, "Cannot remove state file '%s', %s: a later run may take its scan up again\n",
                shown_name(path).c_str(), errno_text(e).c_str());
    }
}

} // namespace

bool state_save(state_watcher* w, scan_record& rec)
{
    // The record is the scan's; only the stamp of its save is the file's.
    rec.written = w->clock->calendar();
    owed_outputs& o = rec.owed;
    if (!o.lines.empty() && o.linesFrom < 0 && w->summary != nullptr) {
        // Where a run killed after this save finds whether they went in.
        o.linesFrom = out_size(w->summary);
    }
    bool ok = write_told_once(w, rec);
    if (!ok && scan_over(rec)) {
        keep_end(w, rec);
    }
    w->lost = w->lost || !ok;
    // A save that failed holds nothing, but lines kept back until one
    // succeeds would never reach a summary file on a full state folder.
    w->heldLines = o.lines.size();
    return ok;
}

scan_watch state_watch(state_watcher* w)
{
    return {.ctx = w, .begin = on_begin, .step = on_step, .end = on_end};
}
