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
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        if (d.kind == disk_start_kind::resume) {
            continue;
        }
        const char* name = cfgs[i].diskname.c_str();
        if (anyResumed && scan_over(d.record)) {
            d.kind = disk_start_kind::ended;
            fprintf(flog, "Skipping '%s': its scan ended %s, in the run now taken up\n", shown_name(name).c_str(),
                    ctime_text(d.record.result.timeEnd).c_str());
        } else if (resumeOnly) {
            d.kind = disk_start_kind::skip;
            fprintf(flog, "Skipping '%s': no unfinished scan of it in '%s'\n", shown_name(name).c_str(),
                    shown_name(dir).c_str());
        }
        if (d.kind == disk_start_kind::fresh) {
            d.record = scan_record{};
            d.record.previous = d.lastEnded;
        }
    }
    return starts;
}
