// SPDX-License-Identifier: MIT
#include "report/state.h"

#include <algorithm>
#include <iterator>

#include "report/state_codec.h"
#include "report/state_exact.h"
#include "report/state_health.h"
#include "report/state_owed.h"
#include "report/state_rules.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// The fields, one list for writing and reading.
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

template <typename S, typename V>
void visit_map(S& s, V& v)
{
    v("map-area-end", s.map.areaEnd);
    v("map-limit", s.map.limit);
    v("map-reach", s.map.reach);
    v("map-stopped-at", s.map.stoppedAt);
}

template <typename P, typename V>
void visit_plot(P& p, V& v)
{
    v("plot-area-begin", p.areaBegin);
    v("plot-area-end", p.areaEnd);
    v("plot-bin-width", p.binWidth);
    v("plot-reach", p.reach);
    v("plot-planned-rate", p.plannedRate);
}

// ---- The file behind a loop device ----

// "backing-file MAJOR MINOR INODE", only for a loop device: what names its lock.
void write_backing(line_writer& w, const disk_identity& id)
{
    if (id.backingInode != 0) {
        w.line("backing-file",
               number(id.backingMajor) + ' ' + number(id.backingMinor) + ' ' + number(id.backingInode));
    }
}

void read_backing(line_reader& r, disk_identity& id)
{
    if (!r.ok() || !r.text.substr(r.pos).starts_with("backing-file ")) {
        return;
    }
    std::string_view w[3];
    if (r.words("backing-file", w, 3) &&
        (id.kind != disk_kind::block || !parse_number(w[0], &id.backingMajor) ||
         !parse_number(w[1], &id.backingMinor) || !parse_number(w[2], &id.backingInode) || id.backingInode == 0)) {
        r.fail("bad backing file");
    }
}

// ---- The scan before ----

// "previous-scan finished|gave-up BEGIN END BYTES SLOW UNREADABLE GIVE-UPS",
// only where there was one; then "previous-scan-exact BAD-SECTORS UNTRIED"
// where it had an exact pass.
void write_previous(line_writer& w, const scan_record& s)
{
    if (!s.previous) {
        return;
    }
    const ended_scan& e = *s.previous;
    w.line("previous-scan", std::string(kPhaseWords[(int)(e.gaveUp ? scan_phase::gave_up : scan_phase::finished)]) +
                                ' ' + number(e.timeBegin) + ' ' + number(e.timeEnd) + ' ' + number(e.bytesRead) +
                                ' ' + number(e.countSlow) + ' ' + number(e.countUnreadable) + ' ' +
                                number(e.countGiveUps));
    if (e.exact) {
        w.line("previous-scan-exact", number(e.badSectors) + ' ' + number(e.bytesUntried));
    }
}

void read_previous(line_reader& r, scan_record& s)
{
    if (!r.ok() || !r.text.substr(r.pos).starts_with("previous-scan ")) {
        return;
    }
    std::string_view w[7];
    if (!r.words("previous-scan", w, 7)) {
        return;
    }
    ended_scan e;
    int phase = word_index(kPhaseWords, w[0]);
    e.gaveUp = phase == (int)scan_phase::gave_up;
    if ((phase != (int)scan_phase::finished && !e.gaveUp) || !parse_number(w[1], &e.timeBegin) ||
        !parse_number(w[2], &e.timeEnd) || !parse_number(w[3], &e.bytesRead) || !parse_number(w[4], &e.countSlow) ||
        !parse_number(w[5], &e.countUnreadable) || !parse_number(w[6], &e.countGiveUps)) {
        r.fail("bad previous scan");
        return;
    }
    if (r.ok() && r.text.substr(r.pos).starts_with("previous-scan-exact ")) {
        std::string_view x[2];
        if (!r.words("previous-scan-exact", x, 2)) {
            return;
        }
        e.exact = true;
        if (!parse_number(x[0], &e.badSectors) || !parse_number(x[1], &e.bytesUntried)) {
            r.fail("bad previous scan");
            return;
        }
    }
    s.previous = e;
}

// ---- The lists ----

void write_faults(line_writer& w, const scan_record& s)
{
    std::vector<std::string> lines;
    uint64_t omitted = (uint64_t)s.result.faultLinesMore;
    for (std::string_view l : lines_of(s.result.faultLines)) {
        if (lines.size() < (size_t)kMaxFaultLines) {
            lines.emplace_back(l.substr(0, kMaxString));
        } else {
            omitted++;
        }
    }
    w("fault-lines-omitted", omitted);
    w("fault-lines", lines.size());
    for (const std::string& l : lines) {
        w("fault", l);
    }
}

void write_lists(line_writer& w, const scan_record& s)
{
    std::string counts = number(s.reads.sum);
    for (uint64_t c : s.reads.counts) {
        counts += ' ' + number(c);
    }
    w.line("read-times", counts);
    visit_map(s, w);
    w("map-blocks", s.map.painted.size());
    s.map.painted.for_each([&](const map_block& b) { w.line("block", number(b.pos) + ' ' + number(b.size) + ' ' + b.status); });
    // A scan that kept no picture saves an empty one.
    static const plot_data kNone{};
    const plot_data& plot = s.plot ? *s.plot : kNone;
    visit_plot(plot, w);
    int nbins = 0;
    for (const plot_bin& b : plot.bins) {
        nbins += b.bytes != 0 || b.seconds != 0 || b.minRate != 0 || b.steps != 0 || b.flags != 0;
    }
    w("plot-bins", nbins);
    for (int i = 0; i < kPlotBins; i++) {
        const plot_bin& b = plot.bins[i];
        if (b.bytes != 0 || b.seconds != 0 || b.minRate != 0 || b.steps != 0 || b.flags != 0) {
            w.line("bin", number(i) + ' ' + number(b.bytes) + ' ' + number(b.seconds) + ' ' + number(b.minRate) +
                              ' ' + number(b.steps) + ' ' + number((unsigned)b.flags));
        }
    }
    w("plot-marks", plot.nmarks);
    for (int i = 0; i < plot.nmarks && i < kPlotMarks; i++) {
        const plot_mark& m = plot.marks[i];
        w.line("mark", std::string(kMarkWords[(int)m.kind]) + ' ' + number(m.count) + ' ' + number(m.pos) + ' ' +
                           number(m.len));
    }
}

// A count of lines to follow: at most max, and no more than the text left
// could hold at minLine bytes each, so a forged count allocates nothing.
bool read_count(line_reader& r, const char* key, size_t max, size_t minLine, size_t* n)
{
    r(key, *n);
    if (r.ok() && (*n > max || *n > (r.text.size() - r.pos) / minLine)) {
        r.fail(std::string("too many for '") + key + "'");
    }
    return r.ok();
}

void read_faults(line_reader& r, scan_record& s)
{
    size_t n = 0;
    r("fault-lines-omitted", s.result.faultLinesMore);
    if (!read_count(r, "fault-lines", kMaxFaultLines, 9, &n)) {
        return;
    }
    std::string line;
    for (size_t i = 0; i < n && r.ok(); i++) {
        r("fault", line);
        s.result.faultLines += line;
        s.result.faultLines += '\n';
    }
    s.result.faultLinesKept = (int)n;
}

void read_histogram_line(line_reader& r, scan_record& s)
{
    std::string_view w[kReadBuckets + 2];
    if (!r.words("read-times", w, kReadBuckets + 2)) {
        return;
    }
    bool good = parse_number(w[0], &s.reads.sum);
    for (int i = 0; i <= kReadBuckets; i++) {
        good = good && parse_number(w[i + 1], &s.reads.counts[i]);
    }
    if (!good) {
        r.fail("bad value for 'read-times'");
    }
}

void read_blocks(line_reader& r, scan_record& s)
{
    size_t n = 0;
    if (!read_count(r, "map-blocks", SIZE_MAX, 12, &n)) {
        return;
    }
    uint64_t after = 0;  // past the block before
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[3];
        map_block b;
        if (!r.words("block", w, 3)) {
            return;
        }
        b.status = w[2].size() == 1 ? w[2][0] : '\0';
        if (!parse_number(w[0], &b.pos) || !parse_number(w[1], &b.size) || b.size == 0 ||
            b.pos + b.size < b.pos || b.pos < after ||
            std::find(std::begin(kMapPainted), std::end(kMapPainted), b.status) == std::end(kMapPainted)) {
            r.fail("bad block");
            return;
        }
        after = b.pos + b.size;
        s.map.painted.push_back(b);
    }
}

void read_bins(line_reader& r, scan_record& s)
{
    size_t n = 0;
    if (!read_count(r, "plot-bins", kPlotBins, 14, &n)) {
        return;
    }
    int after = 0;  // the next bin index allowed
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[6];
        int at = -1;
        plot_bin b;
        unsigned flags = 0;
        if (!r.words("bin", w, 6)) {
            return;
        }
        if (!parse_number(w[0], &at) || at < after || at >= kPlotBins || !parse_number(w[1], &b.bytes) ||
            !parse_number(w[2], &b.seconds) || !parse_number(w[3], &b.minRate) || !parse_number(w[4], &b.steps) ||
            !parse_number(w[5], &flags) || flags > (kPlotSlow | kPlotUnreadable)) {
            r.fail("bad bin");
            return;
        }
        b.flags = (uint8_t)flags;
        s.plot->bins[at] = b;
        after = at + 1;
    }
}

void read_marks(line_reader& r, scan_record& s)
{
    size_t n = 0;
    if (!read_count(r, "plot-marks", kPlotMarks, 14, &n)) {
        return;
    }
    s.plot->nmarks = (int)n;
    uint64_t after = 0;  // marks come in order of position
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[4];
        plot_mark& m = s.plot->marks[i];
        if (!r.words("mark", w, 4)) {
            return;
        }
        int kind = word_index(kMarkWords, w[0]);
        if (kind < 0 || !parse_number(w[1], &m.count) || !parse_number(w[2], &m.pos) || !parse_number(w[3], &m.len) ||
            m.pos + m.len < m.pos || m.pos < after) {
            r.fail("bad mark");
            return;
        }
        m.kind = (plot_mark_kind)kind;
        after = m.pos;
    }
}

// The first line: which format, if this is a state file at all.
bool read_version(line_reader& r)
{
    std::string_view w;
    if (!r.words("vorsk-state", &w, 1)) {
        r.why = "not a vorsk state file";
        return false;
    }
    int version = 0;
    if (!parse_number(w, &version)) {
        r.why = "not a vorsk state file";
        return false;
    }
    if (version != kStateVersion) {
        r.why = "format version " + std::to_string(version) +
                (version > kStateVersion ? ", newer than this vorsk's (" : ", unknown to this vorsk (") +
                std::to_string(kStateVersion) + ")";
        return false;
    }
    return true;
}

void write_state(line_writer& w, const scan_record& s)
{
    w("vorsk-state", kStateVersion);
    visit_scan(s, w);
    write_backing(w, s.identity);
    write_previous(w, s);
    write_exact(w, s);
    write_health(w, s.health);
    write_owed(w, s);
    write_faults(w, s);
    write_lists(w, s);
    w.raw("end\n");
}

} // namespace

std::string state_text(const scan_record& s)
{
    line_writer w;
    write_state(w, s);
    return w.out;
}

bool state_text_to(FILE* f, const scan_record& s)
{
    line_writer w;
    w.f = f;
    write_state(w, s);
    return ferror(f) == 0;
}

bool state_parse(const std::string& text, scan_record* out, std::string* why)
{
    *out = scan_record{};
    line_reader r;
    r.text = text;
    if (read_version(r)) {
        visit_scan(*out, r);
        read_backing(r, out->identity);
        read_previous(r, *out);
        read_exact(r, *out);
        read_health(r, out->health);
        read_owed(r, *out);
        read_faults(r, *out);
        read_histogram_line(r, *out);
        visit_map(*out, r);
        read_blocks(r, *out);
        visit_plot(out->plot.make(), r);
        read_bins(r, *out);
        read_marks(r, *out);
    }
    if (r.ok()) {
        r.lineNo++;
        if (text.compare(r.pos, std::string::npos, "end\n") != 0) {
            r.fail(r.pos == text.size() ? "cut short before 'end'" : "expected 'end' as the last line");
        }
    }
    if (!r.ok()) {
        *why = r.why;
        return false;
    }
    return state_rules_hold(*out, why);
}

