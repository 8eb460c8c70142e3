#include "run/resume.h"

#include "sys/clock.h"
#include "sys/text.h"

namespace {

bool ended(const scan_saved& s)
{
    return !s.diskname.empty() && (s.phase == scan_phase::finished || s.phase == scan_phase::gave_up);
}

} // namespace

std::vector<disk_start> plan_disk_starts(disk_io& io, const std::vector<scan_config>& cfgs, const std::string& dir,
                                         bool resumeOnly, FILE* flog)
{
    std::vector<disk_start> starts(cfgs.size());
    bool anyResumed = false;
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        // The scan opens the disk again itself, and tells it when it cannot.
        if (!io.identity(cfgs[i].diskname.c_str(), &d.identity)) {
            d.identity = disk_identity{};
        }
        if (state_load(dir, cfgs[i], d.identity, flog, &d.saved) == state_load_end::resumed) {
            d.kind = disk_start_kind::resume;
            anyResumed = true;
        }
        d.lastEnded = last_ended_scan(d.saved);
    }
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        if (d.kind == disk_start_kind::resume) {
            continue;
        }
        const char* name = cfgs[i].diskname.c_str();
        if (anyResumed && ended(d.saved)) {
            d.kind = disk_start_kind::ended;
            fprintf(flog, "Skipping '%s': its scan ended %s, in the run now taken up\n", shown_name(name).c_str(),
                    ctime_text(d.saved.result.timeEnd).c_str());
        } else if (resumeOnly) {
            d.kind = disk_start_kind::skip;
            fprintf(flog, "Skipping '%s': no unfinished scan of it in '%s'\n", shown_name(name).c_str(),
                    shown_name(dir).c_str());
        }
        if (d.kind == disk_start_kind::fresh) {
            d.saved = scan_saved{};
        }
    }
    return starts;
}
