// SPDX-License-Identifier: MIT
#include "report/outbox.h"

#include <algorithm>
#include <cstdint>

#include "scan/scan.h"

namespace {

// The lines a save holds, the first of those owed: lines owed after it wait
// for the next, since a run killed before then finds their step again. A
// state is saved twice for lines owed, before and after they go out, but
// only on the state's own cadence, not at every step that owes some.
void send_held(outbox* o, scan_record& rec)
{
    if (o->state == nullptr) {
        outbox_send_lines(o->summary, rec, SIZE_MAX);
        return;
    }
    std::string& lines = rec.owed.lines;
    size_t held = std::min(o->state->heldLines, lines.size());
    o->state->heldLines = 0;
    if (held == 0) {
        return;
    }
    outbox_send_lines(o->summary, rec, held);
    // Saved again at once: a state that still owes lines gone out has a
    // later run with another summary file write them a second time. What is
    // owed past them is held from here on. A scan that ended is saved by the
    // run, once its report went out too.
    if (!scan_over(rec)) {
        state_save(o->state, rec);
    }
}

void on_step(void* ctx, const scan_state& s, const step_state&)
{
    send_held(static_cast<outbox*>(ctx), *s.rec);
}

void on_end(void* ctx, const scan_config&, scan_record& rec, bool)
{
    send_held(static_cast<outbox*>(ctx), rec);
}

} // namespace

scan_watch outbox_watch(outbox* o)
{
    return {.ctx = o, .step = on_step, .end = on_end};
}

void outbox_send_lines(FILE* summary, scan_record& rec, size_t bytes)
{
    std::string& lines = rec.owed.lines;
    bytes = std::min(bytes, lines.size());
    if (summary != nullptr && bytes > 0) {
        fwrite(lines.data(), 1, bytes, summary);
    }
    lines.erase(0, bytes);
    rec.owed.linesFrom = -1;
}
