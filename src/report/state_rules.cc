// SPDX-License-Identifier: MIT
#include "report/state_rules.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "scan/picture.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// The calendar a scan's clock can read. A box without a real-time clock
// boots at the epoch and scans before anything sets its clock, so a state
// may be begun, saved or ended at any time from 1970 on, and in any order:
// a clock set back or forward between two saves moves its times against
// each other, and taking up such a scan is told and handled where the run's
// clock is known (scan/resume_scan.cc). A time before the epoch or past 2100 no
// clock of a running box reads; it is forged, and would make nonsense of
// every deadline.
constexpr time_t kEarliest = 0;           // 1970-01-01 00:00:00 UTC
constexpr time_t kLatest = 4102444800;    // 2100-01-01 00:00:00 UTC
constexpr size_t kMaxPath = 4096;         // PATH_MAX: the longest name open() takes
constexpr size_t kMaxFaultLine = 255;     // a fault line is formatted into 256 bytes

bool calendar(time_t t)
{
    return t >= kEarliest && t < kLatest;
}

// Where the first step starts: the area's start rounded down to a MiB.
uint64_t first_step(const scan_record& s)
{
    return s.areaBegin / kMiB * kMiB;
}

// Past the furthest byte a read can reach: a step that begins at the area's
// end still reads a whole step.
uint64_t reach_limit(const scan_record& s)
{
    return s.areaEnd > UINT64_MAX - s.stepBytes ? UINT64_MAX : s.areaEnd + s.stepBytes;
}

// Bytes the steps of the area cover.
uint64_t span(const scan_record& s)
{
    return reach_limit(s) - first_step(s);
}

// The most read requests a scan of the area can make having read `bytes`:
// every request that returned data returned at least a byte, and any other
// (a failed read, the end of the disk) ended its step.
uint64_t requests(const scan_record& s, uint64_t bytes)
{
    return bytes + span(s) / s.stepBytes + 1;
}

// The rules first in the table: what the values of any scan's fields agree
// on. Every rule after them leans on these (a step of a MiB at least, an
// area that does not end before it begins), and their refusals keep the
// words they have always been told in.

bool area(const scan_record& s)
{
    return s.areaBegin <= s.areaEnd;
}

bool step_size(const scan_record& s)
{
    uint64_t stepMiB = s.stepBytes / kMiB;
    return s.stepBytes % kMiB == 0 && stepMiB >= 1 && stepMiB <= 2047;
}

bool deadline(const scan_record& s)
{
    time_t deadline = 0;
    return s.allottedTime >= 0 && !__builtin_add_overflow(s.result.timeBegin, s.allottedTime, &deadline) &&
           s.deadline == deadline;
}

bool position(const scan_record& s)
{
    uint64_t at = (uint64_t)s.position * kMiB;
    return at >= first_step(s) && at <= reach_limit(s);
}

bool returned(const scan_record& s)
{
    return s.returnedUpTo >= s.areaBegin && s.returnedUpTo <= reach_limit(s);
}

bool no_negative_count(const scan_record& s)
{
    const scan_result& r = s.result;
    return s.consecutiveErrors >= 0 && r.countSlow >= 0 && r.countUnreadable >= 0 && r.countGiveUps >= 0 &&
           (!s.previous ||
            (s.previous->result.countSlow >= 0 && s.previous->result.countUnreadable >= 0 && s.previous->result.countGiveUps >= 0));
}

bool partition_start(const scan_record& s)
{
    return s.identity.partStart >= -1;
}

bool bin_width(const scan_record& s)
{
    return !s.plot || s.plot->binWidth != 0;
}

bool count_within(int count, uint64_t most)
{
    return count >= 0 && (uint64_t)count <= most;
}

bool no_nul(const std::string& t)
{
    return t.find('\0') == std::string::npos;
}

bool disk_name(const scan_record& s)
{
    return !s.diskname.empty() && s.diskname.size() < kMaxPath && no_nul(s.diskname);
}

bool serial(const scan_record& s)
{
    return s.identity.serial.size() < kMaxPath && no_nul(s.identity.serial);
}

// A control character (C0 or DEL) in a line the log, the summary file or
// a mail would show as it is.
bool has_control(std::string_view line)
{
    return std::any_of(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// "At N MiBytes: ..." with figures and errno texts: no control character, no name.
bool fault_lines(const scan_record& s)
{
    const std::string& t = s.result.faultLines;
    if (!t.empty() && t.back() != '\n') {
        return false;
    }
    for (std::string_view line : lines_of(t)) {
        if (line.size() > kMaxFaultLine || !line.starts_with("At ") || has_control(line)) {
            return false;
        }
    }
    return true;
}

// What a run owes the summary file is its fault lines and summary lines,
// whole and without control characters; a report is owed only by a scan
// that ended.
bool owed(const scan_record& s)
{
    const owed_outputs& o = s.owed;
    if (o.linesFrom < -1 || (o.mail && !scan_over(s)) ||
        (!o.lines.empty() && o.lines.back() != '\n')) {
        return false;
    }
    for (std::string_view line : lines_of(o.lines)) {
        // A fault line, or a disk's summary line after its date.
        if ((!line.starts_with("At ") && line.find(": Disk '") == std::string_view::npos) || has_control(line)) {
            return false;
        }
    }
    return true;
}

bool times(const scan_record& s)
{
    return calendar(s.written) && calendar(s.result.timeBegin) &&
           (scan_over(s) ? calendar(s.result.timeEnd) : s.result.timeEnd == 0) &&
           (!s.previous || (calendar(s.previous->result.timeBegin) && calendar(s.previous->result.timeEnd)));
}

bool sizes(const scan_record& s)
{
    return s.areaEnd <= (uint64_t)INT64_MAX && s.identity.size <= (uint64_t)INT64_MAX &&
           s.allottedTime <= INT_MAX;
}

bool bytes(const scan_record& s)
{
    const scan_result& r = s.result;
    return s.returnedUpTo - s.areaBegin == r.bytesRead && r.bytesRead <= span(s) &&
           r.bytesSkipped <= span(s) - r.bytesRead && r.ratedBytes >= 0 && r.ratedBytes <= (double)r.bytesRead;
}

// Each step either reads its bytes or steps over what a failed read left of
// it; only the one step that ends a scan (the end of the disk, a give-up) may
// stop short, and its snapshot can be the last one written before a crash.
// A position moved on by hand (to the end, say, so that the next run reads
// nothing) does not add up.
bool steps(const scan_record& s)
{
    uint64_t at = (uint64_t)s.position * kMiB;
    uint64_t covered = at >= first_step(s) ? at - first_step(s) : 0;
    uint64_t done = s.result.bytesRead + s.result.bytesSkipped;
    return done <= covered && covered - done <= s.stepBytes;
}

bool counts(const scan_record& s)
{
    const scan_result& r = s.result;
    uint64_t most = requests(s, r.bytesRead);
    uint64_t lines = (uint64_t)std::count(r.faultLines.begin(), r.faultLines.end(), '\n');
    uint64_t timed = 0;  // read requests in the histogram, every one of them timed
    bool histogramFits = true;
    for (uint64_t c : s.reads.counts) {
        histogramFits = histogramFits && c <= most - timed;
        timed += histogramFits ? c : 0;
    }
    return count_within(r.countSlow, most) && count_within(r.countUnreadable, most) &&
           count_within(r.countGiveUps, most) && count_within(s.consecutiveErrors, (uint64_t)r.countUnreadable) &&
           histogramFits && (uint64_t)r.faultLinesMore <= most &&
           r.faultLinesMore >= 0 &&
           lines + (uint64_t)r.faultLinesMore <=
               (uint64_t)r.countUnreadable + (uint64_t)r.countGiveUps + (scan_over(s) ? 1 : 0);  // + a missed deadline
}

// The state is written as gave-up exactly when the scan counted a give-up.
bool give_ups(const scan_record& s)
{
    bool phaseTells = !scan_over(s) || (s.phase == scan_phase::gave_up) == (s.result.countGiveUps > 0);
    return phaseTells && (!s.previous || s.previous->gaveUp == (s.previous->result.countGiveUps > 0));
}

// A state is only kept for a scan of the same area: its earlier scan read it too.
bool previous_counts(const scan_record& s)
{
    if (!s.previous) {
        return true;
    }
    const scan_result& e = s.previous->result;
    uint64_t most = requests(s, e.bytesRead);
    return e.bytesRead <= span(s) && count_within(e.countSlow, most) && count_within(e.countUnreadable, most) &&
           count_within(e.countGiveUps, most);
}

bool not_negative(double v)
{
    return std::isnan(v) || v >= 0;
}

bool finite_not_negative(double v)
{
    return std::isfinite(v) && v >= 0;
}

// A step's rate is bytes over a duration the monotonic clock measured: never
// negative, infinite only for a step that took no time; +inf and -inf are
// where the slowest and fastest step start before the first.
bool rates(const scan_record& s)
{
    const scan_result& r = s.result;
    double planned = (double)(s.areaEnd - s.areaBegin) / (double)s.allottedTime;
    bool plannedSame = std::isnan(planned) ? std::isnan(s.plannedRate) : s.plannedRate == planned;
    return plannedSame && finite_not_negative(r.longestReadTime) && finite_not_negative(r.ratedSeconds) &&
           finite_not_negative(r.yieldSeconds) && finite_not_negative(s.reads.sum) && r.minRate >= 0 &&
           (r.maxRate >= 0 || r.maxRate == -INFINITY) && not_negative(r.aveRate) &&
           (not_negative(r.effRate) || r.timeEnd < r.timeBegin);  // a calendar clock set back makes it negative
}

bool map_area(const scan_record& s)
{
    const map_builder& m = s.map;
    if (m.areaEnd == 0 && m.reach == 0 && m.stoppedAt == 0 && m.painted.empty()) {
        return true;  // a scan that kept no map
    }
    if (m.areaEnd != s.areaEnd || m.reach > reach_limit(s) || m.stoppedAt > reach_limit(s)) {
        return false;
    }
    bool inside = true;
    m.painted.for_each([&](const map_block& b) {
        inside = inside && b.pos >= first_step(s) && b.pos + b.size <= m.reach;
    });
    return inside;
}

bool plot_area(const scan_record& s)
{
    if (!s.plot || (s.plot->areaEnd == 0 && s.plot->reach == 0 && s.plot->nmarks == 0)) {
        return true;  // a scan that kept no picture
    }
    const plot_data& p = *s.plot;
    bool ok = p.areaBegin == s.areaBegin && p.areaEnd == s.areaEnd &&
              p.binWidth == plot_bin_width(s.areaEnd - s.areaBegin) &&
              p.reach >= p.areaBegin && p.reach <= reach_limit(s) &&
              p.plannedRate == (s.allottedTime > 0 ? s.plannedRate : 0);
    uint64_t steps = span(s) / s.stepBytes + 1;
    for (const plot_bin& b : p.bins) {
        ok = ok && finite_not_negative(b.bytes) && finite_not_negative(b.seconds) && finite_not_negative(b.minRate) &&
             b.steps <= steps;
    }
    for (int i = 0; i < p.nmarks; i++) {
        const plot_mark& m = p.marks[i];
        ok = ok && m.count >= 1 && m.pos >= first_step(s) && m.pos <= reach_limit(s) && m.len <= reach_limit(s) - m.pos;
    }
    return ok;
}

const state_rule kRules[] = {
    {"an area that ends no earlier than it begins", area, "area ends before it begins"},
    {"a step of whole MiBs, 1 to 2047 of them", step_size, "bad step size"},
    {"a deadline the allotted time after the begin", deadline, "bad deadline"},
    {"a position within the area", position, "position outside the area"},
    {"bytes returned within the area", returned, "bytes returned outside the area"},
    {"no negative count", no_negative_count, "negative count"},
    {"a partition start of -1 (none) or more", partition_start, "bad partition start"},
    {"a picture's bins at least a byte wide", bin_width, "bad plot bin width"},
    {"a disk's name as a path can hold it", disk_name},
    {"a serial without NUL bytes", serial},
    {"fault lines as the scan words them", fault_lines},
    {"lines owed to the summary file as the scan words them, a report only by a scan that ended", owed},
    {"times from 1970 to 2100, an end only once the scan has ended", times},
    {"sizes a disk and the command line can have", sizes},
    {"bytes within the area, every one read counted once", bytes},
    {"the steps taken read or stepped over every byte up to the position", steps},
    {"counts no greater than the area's reads allow", counts},
    {"a give-up counted where the scan gave up", give_ups},
    {"the previous scan's counts within the same area's", previous_counts},
    {"rates as a scan measures them", rates},
    {"the map within the area", map_area},
    {"the picture within the area", plot_area},
};

} // namespace

const state_rule* state_rules(size_t* count)
{
    *count = sizeof kRules / sizeof kRules[0];
    return kRules;
}

bool state_rules_hold(const scan_record& s, std::string* why)
{
    for (const state_rule& r : kRules) {
        if (!r.holds(s)) {
            *why = r.told != nullptr ? std::string(r.told) : std::string("breaks the rule '") + r.name + "'";
            return false;
        }
    }
    return true;
}
