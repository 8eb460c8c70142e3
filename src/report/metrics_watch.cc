// SPDX-License-Identifier: MIT
// The metrics file's writer: what the run and its scans tell it, and when
// that is worth a write. What the file says is metrics.cc's.
#include "report/metrics.h"

#include <cmath>

#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// The entry of the run's disk DEVICE, or nullptr: a disk named twice has one.
last_scan* last_scan_of(run_metrics& m, const std::string& device)
{
    for (last_scan& l : m.lastScans) {
        if (l.device == device) {
            return &l;
        }
    }
    return nullptr;
}

} // namespace

void metrics_disk_unavailable(run_metrics& m, const std::string& device, const std::optional<ended_scan>& scan,
                              int64_t lastSeen)
{
    if (last_scan* l = last_scan_of(m, device)) {
        l->unavailable = true;
        l->lastSeen = lastSeen;
        return;
    }
    m.lastScans.push_back({device, scan, true, lastSeen});
}

void metrics_last_scan(run_metrics& m, const std::string& device, const std::optional<ended_scan>& scan)
{
    if (last_scan_of(m, device) == nullptr) {
        m.lastScans.push_back({device, scan});
    }
}

void metrics_write(metrics_writer* w)
{
    // The temporary file's name does not end in .prom: the collector never reads it half-written.
    int e = replace_text(*w->files, w->path, metrics_text(w->m));
    if (e == 0) {
        w->failing = false;
        return;
    }
    // A file that cannot be written would otherwise cost a line every few seconds.
    if (!w->failing && w->flog != nullptr) {
        fprintf(w->flog, "Cannot write metrics file '%s', %s\n", shown_name(w->path).c_str(), errno_text(e).c_str());
    }
    w->failing = true;
}

void metrics_run_device(run_metrics& m, const std::string& device)
{
    for (const std::string& d : m.devices) {
        if (d == device) {
            return;
        }
    }
    m.devices.push_back(device);
}

void metrics_run_start(metrics_writer* w, time_t startTime)
{
    w->m.startTime = (int64_t)startTime;
    w->m.running = true;
    metrics_write(w);
}

void metrics_run_end(metrics_writer* w)
{
    w->m.running = false;
    metrics_write(w);
}

namespace {

// The scan's counters as they stand; the rates as far as the scan has come.
void copy_scan(disk_metrics& d, const scan_record& rec)
{
    // The rate so far is the writer's own: the record's is set at the scan's end.
    double effRate = d.result.effRate;
    d.result = rec.result;
    d.result.effRate = effRate;
    d.reads = rec.reads;
    const health_reading* h = latest_reading(rec.health);
    d.health = h != nullptr ? std::optional<health_reading>(*h) : std::nullopt;
}

metrics_writer* writer(void* ctx)
{
    return static_cast<metrics_writer*>(ctx);
}

void on_begin(void* ctx, const scan_config& cfg, const scan_state& s)
{
    metrics_writer* w = writer(ctx);
    // A disk named twice keeps one set of series: the later scan replaces the earlier.
    size_t i = 0;
    while (i < w->m.disks.size() && w->m.disks[i].device != cfg.diskname) {
        i++;
    }
    if (i == w->m.disks.size()) {
        w->m.disks.emplace_back();
    }
    disk_metrics& d = w->m.disks[i];
    d = disk_metrics{};
    d.device = cfg.diskname;
    d.scanning = true;
    d.areaStart = cfg.areaBegin;
    d.areaEnd = cfg.areaEnd;
    d.yielding = cfg.yield.on;
    d.deadline = s.rec->allottedTime > 0 ? (int64_t)s.rec->deadline : 0;
    copy_scan(d, *s.rec);
    d.result.effRate = NAN;  // nothing read in no time yet
    w->current = (int)i;
    metrics_write(w);
    w->lastWrite = usec_seconds(s.monoBegin);
}

void on_step(void* ctx, const scan_state& s, const step_state& st)
{
    metrics_writer* w = writer(ctx);
    if (w->current < 0 || st.tend - w->lastWrite < kMetricsInterval) {
        return;
    }
    disk_metrics& d = w->m.disks[(size_t)w->current];
    copy_scan(d, *s.rec);
    // The summary's effective rate counts whole calendar seconds; mid-scan the
    // monotonic clock since the scan's start says more.
    d.result.effRate = (double)s.rec->result.bytesRead / (st.tend - usec_seconds(s.monoBegin));
    metrics_write(w);
    w->lastWrite = st.tend;
}

void on_end(void* ctx, const scan_config&, scan_record& rec, bool reported)
{
    metrics_writer* w = writer(ctx);
    if (w->current < 0) {
        return;
    }
    disk_metrics& d = w->m.disks[(size_t)w->current];
    copy_scan(d, rec);
    d.scanning = false;
    if (reported) {
        // The values of the summary line.
        d.finished = true;
        d.lateSeconds = scan_late_seconds(rec, rec.result.timeEnd);
        d.result.effRate = rec.result.effRate;
        // Only the run's disks have an entry, and only with --state-dir.
        if (last_scan* l = last_scan_of(w->m, d.device)) {
            l->scan = ended_scan_of(rec.result);
        }
    }
    w->current = -1;
    metrics_write(w);
}

} // namespace

scan_watch metrics_watch(metrics_writer* w)
{
    return {.ctx = w, .begin = on_begin, .step = on_step, .end = on_end};
}
