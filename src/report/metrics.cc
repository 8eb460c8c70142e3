// SPDX-License-Identifier: MIT
// What the metrics file says: the run's series, each disk's, its last ended
// scan's and whether it could be opened. When it is written is
// metrics_watch.cc's.
#include "report/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sys/text.h"

namespace {

// Turns one run_metrics snapshot into the file's text by appending to a single string, with no
// state kept between calls. metrics_text fixes the order: the run's own series, then for disks
// with a scan the per-disk table, the histograms and the health text, then the last scans and the
// disks that could not be opened. Per-disk and last-scan families are table rows, each a heading
// with a getter, that metrics_family_of walks over the disks. Labels are escaped in one place,
// metrics_label_value, before metrics_sample joins them into a line.
std::string integer(uint64_t v)
{
    // The cast matches %llu, since uint64_t is plain unsigned long on some platforms.
    return format_text("%llu", (unsigned long long)v);
}

} // namespace

void metrics_heading(std::string& out, const metrics_family& f)
{
    // The format allows one HELP and one TYPE line per family, ahead of its samples. The help text
    // goes in unescaped, so it must hold no backslash or line feed.
    out += format_text("# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
}

// labels is the text between the braces, already escaped and joined with commas, and value is
// already formatted; neither is checked here. With name x, labels device="sda" and value 1 the
// line is x{device="sda"} 1.
void metrics_sample(std::string& out, const char* name, const std::string& labels, const std::string& value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

std::string metrics_device_label(const std::string& device)
{
    // The quotes are added here, so callers can append further labels straight after a comma. A
    // device named a"b gives device="a\"b".
    return "device=\"" + metrics_label_value(device) + "\"";
}

std::string metrics_label_value(const std::string& value)
{
    std::string out;
    // Only a first guess at the size: an escape makes two bytes of one, and a replaced byte makes
    // three.
    out.reserve(value.size());
    // The loop header has no increment because the step varies: a whole UTF-8 sequence moves i by
    // its length and continues, while an escaped character falls through to the i++ at the bottom.
    for (size_t i = 0; i < value.size();) {
        char c = value[i];
        // The input is walked once and the output never again, so the backslash put before a quote
        // is not itself doubled.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            // A path may hold any bytes, but the collector takes only UTF-8.
            uint32_t cp = 0;
            // n is the length of the sequence at i, or 0 where the bytes there form none. The code
            // point in cp is not used.
            size_t n = utf8_sequence(value, i, &cp);
            if (n == 0) {
                // These three bytes are U+FFFD, the replacement character. Only one input byte is
                // given up for it, so a good character right after a bad byte is kept.
                out += "\xEF\xBF\xBD";
                i++;
                continue;
            }
            out.append(value, i, n);
            i += n;
            continue;
        }
        i++;
    }
    return out;
}

std::string metrics_number(double v)
{
    // A rate not known yet arrives as NaN, as effRate does when a scan begins. Left to to_chars it
    // would come out as "nan", not in the format's spelling.
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
    }
    char buf[64];
    // Whole numbers below 1e15 are exact in a double, so they are printed in full. to_chars would
    // pick the shorter 1e+06 for 1000000, where this gives 1000000.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    // Without a precision to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 stays 0.1. It adds no terminator, hence the byte held back for it.
    // The longest such text is far shorter than the buffer.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, v);
    *r.ptr = '\0';
    return buf;
}

namespace {

// Families of one value per disk, in the order they appear in the file.
using getter = std::string (*)(const disk_metrics&);
// Rows are filled by position, so a flag needs the ones before it spelled out: a lone true is
// finishedOnly, and false, false, false, true is dueOnly. A row without flags has a sample for
// every disk.
struct per_disk {
    metrics_family f;
    getter value;
    bool finishedOnly = false;  // a sample only for scans that reached their summary
    bool yieldingOnly = false;  // a sample only for scans that give way to others (--yield)
    bool exactOnly = false;     // a sample only for scans that name bad sectors (--exact-bad-sectors)
    bool dueOnly = false;       // a sample only for scans with a deadline
};

// What was read plus what failed reads stepped over, over the area: the
// bytes read alone fall short of the end on a disk with unreadable areas,
// though the scan went over all of it.
double progress_ratio(const disk_metrics& d)
{
    // A scan that finished without giving up is 1 whatever its byte counts add up to. After a
    // give-up the counts decide: 300 read and 100 skipped of 1000 give 0.4.
    if (d.finished && d.result.countGiveUps == 0) {
        return 1;
    }
    // The comparison comes first because the subtraction is unsigned: an end before the start
    // would wrap to a huge area.
    uint64_t area = d.areaEnd > d.areaStart ? d.areaEnd - d.areaStart : 0;
    // Avoids dividing by zero for an empty area.
    if (area == 0) {
        return d.finished ? 1 : 0;
    }
    // The casts keep this from being an integer division, which would give 0 until the very end.
    // The cap holds the ratio at 1 should the two counts together pass the area.
    return std::min(1.0, (double)(d.result.bytesRead + d.result.bytesSkipped) / (double)area);
}
// The getters capture nothing, which lets them convert to the plain function pointer in the row.
// Counts and times go through integer, fractions and rates through metrics_number. The average
// rate is worked out from the counters while the scan runs, as the result's own is set only at the
// summary.
const per_disk kPerDisk[] = {
    {{"vorsk_scan_in_progress", "gauge", "1 while the disk is being scanned."},
     [](const disk_metrics& d) { return std::string(d.scanning ? "1" : "0"); }},
    {{"vorsk_scan_start_time_seconds", "gauge", "Start of the disk's scan, Unix time."},
     [](const disk_metrics& d) { return integer((uint64_t)d.result.timeBegin); }},
    {{"vorsk_scan_end_time_seconds", "gauge", "End of the disk's scan, Unix time; only once it reached its summary."},
     [](const disk_metrics& d) { return integer((uint64_t)d.result.timeEnd); }, true},
    {{"vorsk_scan_deadline_time_seconds", "gauge",
      "When the scan is due to end, Unix time; only for a scan given a time (--scrub-time)."},
     [](const disk_metrics& d) { return integer((uint64_t)d.deadline); }, false, false, false, true},
    {{"vorsk_scan_progress_ratio", "gauge",
      "Share of the area the scan has read or stepped over; 1 once it finished, less after a give-up."},
     [](const disk_metrics& d) { return metrics_number(progress_ratio(d)); }},
    {{"vorsk_scan_area_start_bytes", "gauge", "Where the scan starts, bytes from the start of the disk."},
     [](const disk_metrics& d) { return integer(d.areaStart); }},
    {{"vorsk_scan_area_end_bytes", "gauge", "Where the scan ends, bytes from the start of the disk."},
     [](const disk_metrics& d) { return integer(d.areaEnd); }},
    {{"vorsk_scan_read_bytes_total", "counter", "Bytes returned by the scan's reads so far."},
     [](const disk_metrics& d) { return integer(d.result.bytesRead); }},
    {{"vorsk_scan_skipped_bytes_total", "counter",
      "Bytes the scan stepped over unread: the rest of each step that a failed read ended."},
     [](const disk_metrics& d) { return integer(d.result.bytesSkipped); }},
    {{"vorsk_scan_slow_reads_total", "counter", "Slow reads of the scan."},
     [](const disk_metrics& d) { return integer((uint64_t)d.result.countSlow); }},
    {{"vorsk_scan_unreadable_areas_total", "counter", "Unreadable areas met by the scan."},
     [](const disk_metrics& d) { return integer((uint64_t)d.result.countUnreadable); }},
    {{"vorsk_scan_giveups_total", "counter", "Give-ups of the scan (aborted in the summary line)."},
     [](const disk_metrics& d) { return integer((uint64_t)d.result.countGiveUps); }},
    {{"vorsk_scan_longest_read_seconds", "gauge", "Longest single read request of the scan."},
     [](const disk_metrics& d) { return metrics_number(d.result.longestReadTime); }},
    {{"vorsk_scan_rate_min_bytes_per_second", "gauge", "Lowest data rate of a step of the scan."},
     [](const disk_metrics& d) { return metrics_number(d.result.minRate); }},
    {{"vorsk_scan_rate_max_bytes_per_second", "gauge", "Highest data rate of a step of the scan."},
     [](const disk_metrics& d) { return metrics_number(d.result.maxRate); }},
    {{"vorsk_scan_rate_average_bytes_per_second", "gauge", "Data rate of the scan while reading."},
     [](const disk_metrics& d) { return metrics_number(d.finished ? d.result.aveRate : average_rate(d.result)); }},
    {{"vorsk_scan_rate_effective_bytes_per_second", "gauge",
      "Data rate of the scan over its elapsed time, pauses included."},
     [](const disk_metrics& d) { return metrics_number(d.result.effRate); }},
    {{"vorsk_scan_late_seconds", "gauge",
      "Seconds the scan ended after its deadline; 0 when it kept it or had none. Only once it reached its summary."},
     [](const disk_metrics& d) { return integer((uint64_t)d.lateSeconds); }, true},
    {{"vorsk_scan_yield_seconds_total", "counter", "Seconds the scan waited for other programs' I/O (--yield)."},
     [](const disk_metrics& d) { return metrics_number(d.result.yieldSeconds); }, false, true},
    {{"vorsk_scan_bad_sectors_total", "counter",
      "Bad sectors the scan found reading its unreadable areas again (--exact-bad-sectors)."},
     [](const disk_metrics& d) { return integer(d.result.badSectors); }, false, false, true},
    {{"vorsk_scan_sector_bytes", "gauge", "Size of the sectors that vorsk_scan_bad_sectors_total counts."},
     [](const disk_metrics& d) { return integer(d.result.sectorSize); }, false, false, true},
    {{"vorsk_scan_untried_bytes_total", "counter",
      "Bytes of unreadable areas neither read nor found bad: the area's time ran out (--exact-area-time)."},
     [](const disk_metrics& d) { return integer(d.result.bytesUntried); }, false, false, true},
};

bool sampled(const per_disk& p, const disk_metrics& d)
{
    // Each pair reads "the disk meets the condition, or the row does not ask for it". For a disk
    // that is not yielding, the yield row fails its pair and has no sample, while rows without
    // that flag are untouched.
    return (d.finished || !p.finishedOnly) && (d.yielding || !p.yieldingOnly) && (d.result.exact || !p.exactOnly) &&
           (d.deadline > 0 || !p.dueOnly);
}

void per_disk_families(std::string& out, const run_metrics& m)
{
    // Families are the outer loop and disks the inner one, because the format wants all samples of
    // a family in one group under its heading.
    for (const per_disk& p : kPerDisk) {
        metrics_family_of(out, p.f, m.disks, [&](const disk_metrics& d) {
            // An empty optional leaves this disk out of the family. If it is empty for all disks,
            // as for the deadline when no scan has one, the heading goes too.
            return sampled(p, d) ? std::optional<std::string>(p.value(d)) : std::nullopt;
        });
    }
}

// Families of a disk's last ended scan, one sample per disk of the run that had one.
using last_getter = uint64_t (*)(const ended_scan&);
// The getters return plain integers, so last_scan_families does the formatting for the whole
// table.
struct last_scan_family {
    metrics_family f;
    last_getter value;
    // Of a last scan with an exact pass only: where it had none they are no
    // count, and a 0 would say it found no bad sector.
    bool exactOnly = false;
};
// These are gauges, not counters: the disk's next ended scan replaces the values, and they may
// well be lower. The true that closes some rows is exactOnly.
const last_scan_family kLastScan[] = {
    {{"vorsk_last_scan_start_time_seconds", "gauge", "Start of the disk's last finished or given up scan, Unix time."},
     [](const ended_scan& e) { return (uint64_t)e.result.timeBegin; }},
    {{"vorsk_last_scan_end_time_seconds", "gauge", "End of the disk's last finished or given up scan, Unix time."},
     [](const ended_scan& e) { return (uint64_t)e.result.timeEnd; }},
    {{"vorsk_last_scan_read_bytes", "gauge", "Bytes read by the disk's last finished or given up scan."},
     [](const ended_scan& e) { return e.result.bytesRead; }},
    {{"vorsk_last_scan_slow_reads", "gauge", "Slow reads of the disk's last finished or given up scan."},
     [](const ended_scan& e) { return (uint64_t)e.result.countSlow; }},
    {{"vorsk_last_scan_unreadable_areas", "gauge", "Unreadable areas of the disk's last finished or given up scan."},
     [](const ended_scan& e) { return (uint64_t)e.result.countUnreadable; }},
    {{"vorsk_last_scan_giveups", "gauge", "Give-ups of the disk's last finished or given up scan."},
     [](const ended_scan& e) { return (uint64_t)e.result.countGiveUps; }},
    {{"vorsk_last_scan_bad_sectors", "gauge",
      "Bad sectors the exact pass of the disk's last finished or given up scan named."},
     [](const ended_scan& e) { return e.result.badSectors; }, true},
    {{"vorsk_last_scan_untried_bytes", "gauge",
      "Bytes of unreadable areas the exact pass of the disk's last finished or given up scan did not read again."},
     [](const ended_scan& e) { return e.result.bytesUntried; }, true},
};

void last_scan_families(std::string& out, const run_metrics& m)
{
    // Walks lastScans, not disks, so a disk this run skipped still shows its last scan.
    for (const last_scan_family& p : kLastScan) {
        metrics_family_of(out, p.f, m.lastScans, [&](const last_scan& l) {
            // l.scan is tested before it is dereferenced; a disk with no ended scan yet gets no
            // sample in these families.
            bool has = l.scan && (l.scan->result.exact || !p.exactOnly);
            return has ? std::optional<std::string>(integer(p.value(*l.scan))) : std::nullopt;
        });
    }
}

// One sample per disk the run knows of: 1 for one it could not open; and when
// such a disk was last seen, where its state tells.
void availability_families(std::string& out, const run_metrics& m)
{
    bool any = false;
    for (const last_scan& l : m.lastScans) {
        any = any || l.unavailable;
    }
    // When every disk opened, the family is absent instead of a row of zeros. Once one fails, all
    // get a sample: with sdb unopened, sda reads 0 and sdb reads 1.
    if (!any) {
        return;
    }
    metrics_heading(out, {"vorsk_disk_unavailable", "gauge", "1 when the run could not open the disk."});
    for (const last_scan& l : m.lastScans) {
        metrics_sample(out, "vorsk_disk_unavailable", metrics_device_label(l.device), l.unavailable ? "1" : "0");
    }
    metrics_family_of(out,
                      {"vorsk_disk_last_seen_time_seconds", "gauge",
                       "When vorsk last wrote the state of a disk it could not open, Unix time."},
                      m.lastScans, [](const last_scan& l) {
                          // A lastSeen of 0 stands for unknown and would read as 1970, so it gives
                          // no sample.
                          bool known = l.unavailable && l.lastSeen > 0;
                          return known ? std::optional<std::string>(integer((uint64_t)l.lastSeen)) : std::nullopt;
                      });
}

void read_time_histograms(std::string& out, const run_metrics& m)
{
    // Written without looking for samples first, since metrics_text calls this only when there is
    // at least one disk.
    metrics_heading(out, {"vorsk_scan_read_duration_seconds", "histogram", "Durations of the scan's read requests."});
    for (const disk_metrics& d : m.disks) {
        std::string label = metrics_device_label(d.device);
        // The format's buckets are cumulative, each counting the reads up to its bound, while
        // counts holds each bucket's own reads. Counts of 5, 2 and 1 are written as 5, 7 and 8.
        uint64_t cumulative = 0;
        // The loop includes kReadBuckets itself: counts has one slot more than there are bounds,
        // for reads longer than the last bound. That slot is labelled +Inf and must not index the
        // bounds.
        for (int i = 0; i <= kReadBuckets; i++) {
            cumulative += d.reads.counts[i];
            std::string le = i < kReadBuckets ? metrics_number(kReadBucketBounds[i]) : "+Inf";
            metrics_sample(out, "vorsk_scan_read_duration_seconds_bucket", label + ",le=\"" + le + "\"",
                           integer(cumulative));
        }
        metrics_sample(out, "vorsk_scan_read_duration_seconds_sum", label, metrics_number(d.reads.sum));
        // After the loop cumulative is the total, so the count equals the +Inf bucket, as the
        // format requires.
        metrics_sample(out, "vorsk_scan_read_duration_seconds_count", label, integer(cumulative));
    }
}

#ifndef VORSK_VERSION
// Must be a string literal, as run_families joins it with its neighbours at compile time.
#define VORSK_VERSION "unknown"
#endif

// A family of the run's own: the one value under each of its labels.
void run_family(std::string& out, const metrics_family& f, const std::vector<std::string>& labels,
                const std::string& value)
{
    // The heading is unconditional; run_families makes sure labels has at least one entry.
    metrics_heading(out, f);
    for (const std::string& l : labels) {
        metrics_sample(out, f.name, l, value);
    }
}

// The run's own series, once for each of its disks: node exporter takes the
// files of several services together, and two unlabelled samples of one
// name from two files are a clash it answers by dropping one. A run given no
// disk has only its own.
void run_families(std::string& out, const run_metrics& m)
{
    std::vector<std::string> labels;
    for (const std::string& d : m.devices) {
        labels.push_back(metrics_device_label(d));
    }
    // One empty label makes the loops below write a single sample without braces, where an empty
    // list would leave bare headings.
    if (labels.empty()) {
        labels.emplace_back();
    }
    metrics_heading(out, {"vorsk_build_info", "gauge", "The version of vorsk that wrote the file; always 1."});
    for (const std::string& l : labels) {
        // The comma is needed only after a device label: device="sda",version="..." with a disk,
        // version="..." without.
        metrics_sample(out, "vorsk_build_info", l + (l.empty() ? "" : ",") + "version=\"" VORSK_VERSION "\"", "1");
    }
    run_family(out, {"vorsk_run_start_time_seconds", "gauge", "Start of the vorsk run, Unix time."}, labels,
               integer((uint64_t)m.startTime));
    // Only metrics_run_end brings this to 0, so a run that is killed leaves a file that still says
    // 1.
    run_family(out, {"vorsk_run_in_progress", "gauge", "1 while the vorsk run is going, 0 once it has ended."},
               labels, m.running ? "1" : "0");
    // Without a disk the threshold would belong to nothing, so it needs both a disk and a setting.
    // Seven days are written as 604800.
    if (m.overdueSeconds > 0 && !m.devices.empty()) {
        run_family(out,
                   {"vorsk_scan_overdue_after_seconds", "gauge",
                    "How long after its last scan ended (or its first began) the disk's next scan is overdue (--overdue-days), seconds."},
                   labels, integer((uint64_t)m.overdueSeconds));
    }
}

} // namespace

std::string metrics_text(const run_metrics& m)
{
    std::string out;
    run_families(out, m);
    // disks is empty until the first scan begins, so the write at the run's start holds no scan
    // families. The test also keeps the histogram heading from standing alone.
    if (!m.disks.empty()) {
        per_disk_families(out, m);
        read_time_histograms(out, m);
        out += metrics_health_text(m);
    }
    // Outside the test above, because a run that skipped all its disks still has their last scans
    // to tell.
    last_scan_families(out, m);
    availability_families(out, m);
    return out;
}
