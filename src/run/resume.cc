// SPDX-License-Identifier: MIT
#include "run/resume.h"

#include "sys/clock.h"
#include "sys/text.h"

std::vector<disk_start> plan_disk_starts(const std::vector<scan_config>& cfgs, const std::string& dir, bool resumeOnly,
                                         FILE* flog)
{
    std::vector<disk_start> starts(cfgs.size());
    bool anyResumed = false;
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        if (state_load(dir, cfgs[i], flog, &d.record, !resumeOnly) == state_load_end::resumed) {
            d.kind = disk_start_kind::resume;
            anyResumed = true;
        }
        d.lastEnded = last_ended_scan(d.record);
    }
    // A run killed between two disks left one finished and the next not yet
    // begun (or still with its scan from before): it is taken up at the next.
    std::vector<bool> cutBefore(cfgs.size(), false);
    for (size_t i = 0; i + 1 < cfgs.size(); i++) {
        const scan_record& r = starts[i].record;
        const disk_start& next = starts[i + 1];
        if (scan_over(r) && r.runGoesOn && next.kind != disk_start_kind::resume &&
            !(next.lastEnded && next.lastEnded->timeEnd >= r.result.timeEnd)) {
            cutBefore[i + 1] = true;
            anyResumed = true;
        }
    }
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        if (d.kind == disk_start_kind::resume) {
            continue;
        }
        if (cutBefore[i]) {
            fprintf(flog, "Taking up the run at '%s': the run before was stopped after the disk before it\n",
                    shown_name(cfgs[i].diskname).c_str());
        }
        const char* name = cfgs[i].diskname.c_str();
        if (cutBefore[i]) {
            // Scanned, whatever --resume-only says: it is the rest of a run that was stopped.
        } else if (anyResumed && scan_over(d.record)) {
            d.kind = disk_start_kind::ended;
            fprintf(flog, "Skipping '%s': its scan ended %s, in the run now taken up\n", shown_name(name).c_str(),
                    ctime_text(d.record.result.timeEnd).c_str());
        } else if (resumeOnly) {
            d.kind = disk_start_kind::skip;
            fprintf(flog, "Skipping '%s': no unfinished scan of it in '%s'\n", shown_name(name).c_str(),
                    shown_name(dir).c_str());
        }
        if (d.kind == disk_start_kind::fresh) {
            if (d.record.owed.any()) {
                d.earlier = std::move(d.record);
            }
            d.record = scan_record{};
            d.record.previous = d.lastEnded;
        }
    }
    return starts;
}
