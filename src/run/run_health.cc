// SPDX-License-Identifier: MIT
#include "run/run_health.h"

#include "sys/text.h"

namespace {

// Asks smartctl once; the reading, or nothing after one line that says why.
std::optional<health_reading> ask(health_reader& h, const std::string& diskname)
{
    // A file or a disk only the kernel makes (loop, device-mapper, md, zram)
    // has no health of its own to read: smartctl could only say it cannot
    // tell what it is.
    if (!h.on || h.missing || !h.world->host.device_behind(diskname)) {
        return std::nullopt;
    }
    smartctl_answer a = h.world->host.smartctl(h.program, diskname, h.timeLimit);
    std::string line;
    if (a.k == smartctl_answer::kind::missing) {
        // Once for the run: every other disk would say the same.
        h.missing = true;
        line = "No disk health readings: " + a.why + "\n";
    } else if (a.k == smartctl_answer::kind::failed && h.world->clock.stop_requested() != 0) {
        return std::nullopt;  // the scan says it stopped
    } else if (a.k == smartctl_answer::kind::failed) {
        line = "Cannot read the health of '" + shown_name(diskname) + "': " + a.why + "\n";
    } else {
        health_answer r = health_from_smartctl(a.json, a.status, h.world->clock.calendar());
        if (r.read) {
            return r.reading;
        }
        line = "No SMART data for '" + shown_name(diskname) + "': " + r.why + "\n";
    }
    fputs(line.c_str(), h.log);
    return std::nullopt;
}

std::string identity_text(const health_reading& r)
{
    std::string out;
    for (const auto& [name, value] : {std::pair{"model ", &r.model}, {"serial ", &r.serial}, {"firmware ", &r.firmware}}) {
        if (!value->empty()) {
            out += (out.empty() ? "" : ", ") + std::string(name) + *value;
        }
    }
    return out;
}

// "Health of 'DISK' WHEN the scan: READING; changed: ..." against the
// reading before it.
std::string reading_line(const std::string& diskname, const char* when, const health_reading& before,
                         const health_reading& now)
{
    std::string line = "Health of '" + shown_name(diskname) + "' " + when + " the scan: " + health_summary(now);
    std::vector<std::string> changes = health_changes(before, now, kChangeArrow);
    for (size_t i = 0; i < changes.size(); i++) {
        line += (i == 0 ? "; changed: " : ", ") + changes[i];
    }
    return line + (changes.empty() ? "; nothing changed\n" : "\n");
}

} // namespace

void health_before(health_reader& h, const std::string& diskname, scan_record& rec, bool resumed)
{
    if (!resumed) {
        rec.health = disk_health{};
    }
    h.askAfter = rec.health.before.has_value();
    if (h.askAfter) {
        return;
    }
    rec.health.before = ask(h, diskname);
    h.askAfter = rec.health.before.has_value();
    if (h.askAfter) {
        const health_reading& b = *rec.health.before;
        std::string line = "Health of '" + shown_name(diskname) + "' before the scan: " + health_summary(b);
        std::string who = identity_text(b);
        line += who.empty() ? "\n" : " (" + who + ")\n";
        fputs(line.c_str(), h.log);
    }
}

void health_after(health_reader& h, const scan_config& cfg, scan_record& rec)
{
    if (!h.askAfter) {
        return;
    }
    h.askAfter = false;
    // A reading taken while it ran stays the latest where this one fails.
    std::optional<health_reading> now = ask(h, cfg.diskname);
    if (!now) {
        return;
    }
    rec.health.after = now;
    fputs(reading_line(cfg.diskname, "after", *rec.health.before, *rec.health.after).c_str(), h.log);
}

void health_during(void* ctx, scan_record* rec)
{
    health_reader& h = *static_cast<health_reader*>(ctx);
    if (!h.askAfter) {
        return;
    }
    std::optional<health_reading> now = ask(h, rec->diskname);
    if (!now) {
        return;
    }
    rec->health.after = now;
    fputs(reading_line(rec->diskname, "during", *rec->health.before, *now).c_str(), h.log);
}
