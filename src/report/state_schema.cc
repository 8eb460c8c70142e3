// SPDX-License-Identifier: MIT
// Every line of the state file, in its order, as one table that the writer
// and the reader both walk (report/state_codec.h). The lines that are there
// only for some scans (a loop device's file, the scan before, an exact pass,
// health readings, what a scan owes) are optional, so the states of scans
// without them read and write as they always did. What the values must
// agree on past their lines is the state's rules' (report/state_rules.h).
#include "report/state.h"

#include <algorithm>
#include <iterator>

#include "report/state_codec.h"
#include "report/state_rules.h"
#include "sys/text.h"

namespace {

// What --email-to takes: the address goes to mail as an argument, so one
// that begins with '-' would be read as an option, and a line feed would
// split it.
bool mail_address_ok(const std::string& a)
{
    if (a.empty() || a[0] == '-' || a.size() > 1024) {
        return false;
    }
    for (char c : a) {
        if ((unsigned char)c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool painted(char status)
{
    return std::find(std::begin(kMapPainted), std::end(kMapPainted), status) != std::end(kMapPainted);
}

bool bin_used(const plot_bin& b)
{
    return b.bytes != 0 || b.seconds != 0 || b.minRate != 0 || b.steps != 0 || b.flags != 0;
}

// A health reading: "KEY WHEN VERDICT [COUNTER=VALUE ...]", then the names
// the disk gave.
template <typename H, typename V>
void visit_reading(const char* key, H& reading, V& v)
{
    auto& h = v.made(reading);
    if (v.opt(key, reading, nullptr, h)) {
        v("health-protocol", h.protocol);
        v("health-model", h.model);
        v("health-serial", h.serial);
        v("health-firmware", h.firmware);
    }
}

// Where the scan of which disk stands, and its counts and rates.
template <typename S, typename V>
void visit_scan(S& s, V& v)
{
    v("disk", s.diskname);
    v("phase", s.phase);
    v("written", s.written);
    v("kind", s.identity.kind);
    v("size", s.identity.size);
    v("major", s.identity.major);
    v("minor", s.identity.minor);
    v("inode", s.identity.inode);
    v("partition-start", s.identity.partStart);
    v("serial", s.identity.serial);
    v("area-begin", s.areaBegin);
    v("area-end", s.areaEnd);
    v("step-bytes", s.stepBytes);
    v("allotted-time", s.allottedTime);
    v("time-begin", s.result.timeBegin);
    v("deadline", s.deadline);
    v("time-end", s.result.timeEnd);
    v("position-mib", s.position);
    v("returned-up-to", s.returnedUpTo);
    v("consecutive-errors", s.consecutiveErrors);
    v("planned-rate", s.plannedRate);
    v("slow", s.result.countSlow);
    v("unreadable", s.result.countUnreadable);
    v("gave-up", s.result.countGiveUps);
    v("longest-read-time", s.result.longestReadTime);
    v("min-rate", s.result.minRate);
    v("max-rate", s.result.maxRate);
    v("bytes-read", s.result.bytesRead);
    v("bytes-skipped", s.result.bytesSkipped);
    v("yield-seconds", s.result.yieldSeconds);
    v("rated-bytes", s.result.ratedBytes);
    v("rated-seconds", s.result.ratedSeconds);
    v("average-rate", s.result.aveRate);
    v("effective-rate", s.result.effRate);
}

// The lines a state has only where they say something: a loop device's file, the scan
// before, the exact pass, the health readings.
template <typename S, typename V>
void visit_optional(S& s, V& v)
{
    // Only a loop device's: the file it reads names its lock.
    auto& id = s.identity;
    if (v.opt("backing-file", id.backingInode != 0, "bad backing file", id.backingMajor, id.backingMinor,
              id.backingInode)) {
        v.check(id.kind == disk_kind::block && id.backingInode != 0, "bad backing file");
    }

    // The scan before, where there was one: how it ended, its begin and
    // end, bytes read and counts; and its exact pass's.
    auto& e = v.made(s.previous);
    if (v.opt("previous-scan", s.previous, "bad previous scan", ended_as{e.gaveUp}, e.result.timeBegin, e.result.timeEnd,
              e.result.bytesRead, e.result.countSlow, e.result.countUnreadable, e.result.countGiveUps)) {
        v.opt("previous-scan-exact", e.result.exact, "bad previous scan", e.result.badSectors, e.result.bytesUntried);
    }

    // This scan's exact pass, for a scan with --exact-bad-sectors.
    if (v.opt("exact-bad-sectors", s.result.exact, nullptr, s.result.sectorSize, s.result.badSectors,
              s.result.bytesUntried)) {
        v.valid(s.result.sectorSize != 0);
        v("bad-sector-numbers", s.result.badSectorNumbers);
    }

    visit_reading("health-before", s.health.before, v);
    visit_reading("health-after", s.health.after, v);
}

// What the scan owes its outputs, and the fault lines it keeps.
template <typename S, typename V>
void visit_owed(S& s, V& v)
{
    // What the scan owes its summary file and its e-mail report: lines only
    // where it owes something. The mail's address is kept with it; news are
    // short mails due while it ran (news_kind bits), news told those it owed
    // already.
    auto& o = s.owed;
    if (v.opt("owed-summary-from", !o.lines.empty(), nullptr, o.linesFrom)) {
        size_t n = lines_of(o.lines).size();
        v("owed-summary-lines", n);
        v.check(o.linesFrom >= -1 && n != 0 && n <= v.left() / 12, "bad owed summary lines");
        v.lines("owed-line", o.lines, n);
    }
    v.flag("owed-mail", o.mail);
    if (o.mail && v.opt("owed-mail-to", !o.mailTo.empty(), nullptr, o.mailTo)) {
        v.check(mail_address_ok(o.mailTo), "bad owed mail address");
    }
    if (v.opt("owed-news", o.news != 0, nullptr, o.news)) {
        v("owed-news-to", o.newsTo);
        v.check(o.news != 0 && (o.news & ~kNewsKinds) == 0 && mail_address_ok(o.newsTo), "bad owed news");
    }
    if (v.opt("news-told", s.newsTold != 0, nullptr, s.newsTold)) {
        v.check(s.newsTold != 0 && (s.newsTold & ~kNewsKinds) == 0 && (o.news & ~s.newsTold) == 0, "bad news told");
    }
    // Disks of its run came after it.
    v.flag("run-goes-on", s.runGoesOn);

    // The fault lines, the first kMaxFaultLines of them; the rest are counted.
    size_t faults = lines_of(s.result.faultLines).size();
    size_t kept = std::min(faults, (size_t)kMaxFaultLines);
    v("fault-lines-omitted", plus_dropped{s.result.faultLinesMore, faults - kept});
    v.count("fault-lines", kept, kMaxFaultLines, 9);
    v.lines("fault", s.result.faultLines, kept);
    if constexpr (V::kReads) {
        s.result.faultLinesKept = (int)kept;
    }

    v("read-times", s.reads.sum, s.reads.counts);
}

// The map: one line a block of one status, in order.
template <typename S, typename V>
void visit_map(S& s, V& v)
{
    v("map-area-end", s.map.areaEnd);
    v("map-limit", s.map.limit);
    v("map-reach", s.map.reach);
    v("map-stopped-at", s.map.stoppedAt);
    size_t blocks = s.map.painted.size();
    v.count("map-blocks", blocks, SIZE_MAX, 12);
    uint64_t after = 0;  // past the block before
    auto block = [&](auto& b) {
        v.line("block", "bad block", b.pos, b.size, b.status);
        v.check(b.size != 0 && b.pos + b.size >= b.pos && b.pos >= after && painted(b.status), "bad block");
        after = b.pos + b.size;
    };
    if constexpr (V::kReads) {
        for (size_t i = 0; i < blocks && v.ok(); i++) {
            map_block b;
            block(b);
            if (v.ok()) {
                s.map.painted.push_back(b);
            }
        }
    } else {
        s.map.painted.for_each(block);
    }
}

// The picture: its bins that hold anything, and its marks.
template <typename S, typename V>
void visit_plot(S& s, V& v)
{
    auto& p = v.made(s.plot);
    v("plot-area-begin", p.areaBegin);
    v("plot-area-end", p.areaEnd);
    v("plot-bin-width", p.binWidth);
    v("plot-reach", p.reach);
    v("plot-planned-rate", p.plannedRate);
    size_t bins = (size_t)std::count_if(std::begin(p.bins), std::end(p.bins), bin_used);
    v.count("plot-bins", bins, kPlotBins, 14);
    int next = 0;  // the next bin index allowed
    auto bin = [&](int& at, auto& b) {
        v.line("bin", "bad bin", at, b.bytes, b.seconds, b.minRate, b.steps, b.flags);
        v.check(at >= next && at < kPlotBins && b.flags <= (kPlotSlow | kPlotUnreadable), "bad bin");
        next = at + 1;
    };
    if constexpr (V::kReads) {
        for (size_t i = 0; i < bins && v.ok(); i++) {
            int at = -1;
            plot_bin b;
            bin(at, b);
            if (v.ok()) {
                p.bins[at] = b;
            }
        }
    } else {
        for (int i = 0; i < kPlotBins; i++) {
            if (bin_used(p.bins[i])) {
                bin(i, p.bins[i]);
            }
        }
    }
    size_t marks = (size_t)p.nmarks;
    v.count("plot-marks", marks, kPlotMarks, 14);
    if constexpr (V::kReads) {
        p.nmarks = (int)marks;
    }
    uint64_t from = 0;  // marks come in order of position
    for (size_t i = 0; i < marks && i < (size_t)kPlotMarks && v.ok(); i++) {
        auto& m = p.marks[i];
        v.line("mark", "bad mark", m.kind, m.count, m.pos, m.len);
        v.check(m.pos + m.len >= m.pos && m.pos >= from, "bad mark");
        from = m.pos;
    }
}

template <typename S, typename V>
void visit_state(S& s, V& v)
{
    if (!v.version("vorsk-state", kStateVersion)) {
        return;
    }
    visit_scan(s, v);
    visit_optional(s, v);
    visit_owed(s, v);
    visit_map(s, v);
    visit_plot(s, v);
    v.last("end");
}

} // namespace

std::string state_text(const scan_record& s)
{
    line_writer w;
    visit_state(s, w);
    return w.out;
}

bool state_text_to(FILE* f, const scan_record& s)
{
    line_writer w;
    w.f = f;
    visit_state(s, w);
    return ferror(f) == 0;
}

bool state_parse(const std::string& text, scan_record* out, std::string* why)
{
    *out = scan_record{};
    line_reader r;
    r.text = text;
    visit_state(*out, r);
    if (!r.ok()) {
        *why = r.why;
        return false;
    }
    return state_rules_hold(*out, why);
}
