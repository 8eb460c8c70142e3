// SPDX-License-Identifier: MIT
#include "run/resume.h"

#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// A new scan of the disk: it holds only the disk's last ended scan, after the
// record it replaces, where that still owes something.
void begin_anew(disk_start& d)
{
    if (d.record.owed.any()) {
        d.earlier = std::move(d.record);
    }
    d.record = scan_record{};
    d.record.previous = d.lastEnded;
}

} // namespace

std::vector<disk_start> plan_disk_starts(output_port& files, const std::vector<scan_config>& cfgs,
                                         const std::string& dir, bool resumeOnly, FILE* flog)
{
    std::vector<disk_start> starts(cfgs.size());
    bool anyResumed = false;
    for (size_t i = 0; i < cfgs.size(); i++) {
        disk_start& d = starts[i];
        // Before the state is read: a save between the two only makes the
        // run read it again once it holds the disk.
        d.stamp = state_stamp_of(dir, cfgs[i].diskname);
        if (state_load(files, dir, cfgs[i], flog, &d.record, !resumeOnly) == state_load_end::resumed) {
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
            !(next.lastEnded && next.lastEnded->result.timeEnd >= r.result.timeEnd)) {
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
            begin_anew(d);
        }
    }
    return starts;
}

void replan_locked(output_port& files, const std::string& dir, const scan_config& cfg, bool resumeOnly, disk_start& d,
                   FILE* flog)
{
    state_stamp now = state_stamp_of(dir, cfg.diskname);
    if (now == d.stamp) {
        return;
    }
    d.stamp = now;
    scan_record rec;
    state_load_end e = state_load(files, dir, cfg, flog, &rec, !resumeOnly);
    std::string name = shown_name(cfg.diskname);
    d.record = std::move(rec);
    d.lastEnded = last_ended_scan(d.record);
    d.earlier.reset();
    if (e == state_load_end::resumed) {
        fprintf(flog, "Taking up the scan of '%s' at %u MiBytes, where another run left it since this run began\n",
                name.c_str(), d.record.position);
        d.kind = disk_start_kind::resume;
        return;
    }
    if (d.kind == disk_start_kind::resume && scan_over(d.record)) {
        fprintf(flog, "Skipping '%s': its scan ended %s, in another run since this run began\n", name.c_str(),
                ctime_text(d.record.result.timeEnd).c_str());
        d.kind = disk_start_kind::ended;
        return;
    }
    if (d.kind == disk_start_kind::resume && resumeOnly) {
        fprintf(flog, "Skipping '%s': its unfinished scan is no longer in '%s'\n", name.c_str(),
                shown_name(dir).c_str());
        d.kind = disk_start_kind::skip;
        return;
    }
    d.kind = disk_start_kind::fresh;
    begin_anew(d);
}

void take_up_other_name(output_port& files, const std::string& dir, const scan_config& cfg, const disk_identity& now,
                        disk_start& d, FILE* flog)
{
    // Only where this name has no state: one it has holds its own last
    // ended scan, or what that still owes.
    scan_record rec;
    if (d.kind != disk_start_kind::fresh || state_stamp_of(dir, cfg.diskname) != state_stamp{} ||
        !state_under_other_name(dir, cfg.diskname, now, &rec)) {
        return;
    }
    scan_config as = cfg;
    as.diskname = rec.diskname;
    std::string why;
    if (!state_fits(rec, as, &why)) {
        return;  // another area or step: that name's scan, left to it
    }
    // The scan goes on saved under this name: moved, so that no name keeps a
    // copy of it to take up again once it has moved on.
    std::string from = dir + "/" + state_name(rec.diskname);
    if (int e = files.rename(from, dir + "/" + state_name(cfg.diskname)); e != 0) {
        fprintf(flog, "Cannot take up the scan of '%s' saved under '%s', %s\n", shown_name(cfg.diskname).c_str(),
                shown_name(rec.diskname).c_str(), errno_text(e).c_str());
        return;
    }
    fprintf(flog, "Taking up the scan of '%s' at %u MiBytes, saved under '%s', another name of the disk\n",
            shown_name(cfg.diskname).c_str(), rec.position, shown_name(rec.diskname).c_str());
    d.record = std::move(rec);
    d.lastEnded = last_ended_scan(d.record);
    d.kind = disk_start_kind::resume;
    d.stamp = state_stamp_of(dir, cfg.diskname);
}
