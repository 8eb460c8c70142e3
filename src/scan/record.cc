// SPDX-License-Identifier: MIT
#include "scan/record.h"

bool scan_over(const scan_record& r)
{
    return !r.diskname.empty() && (r.phase == scan_phase::finished || r.phase == scan_phase::gave_up);
}

ended_scan ended_scan_of(const scan_result& r)
{
    ended_scan e;
    scan_result& k = e.result;
    k.timeBegin = r.timeBegin;
    k.timeEnd = r.timeEnd;
    k.bytesRead = r.bytesRead;
    k.countSlow = r.countSlow;
    k.countUnreadable = r.countUnreadable;
    k.countGiveUps = r.countGiveUps;
    k.exact = r.exact;
    k.badSectors = r.badSectors;
    k.bytesUntried = r.bytesUntried;
    e.gaveUp = r.countGiveUps > 0;
    return e;
}

std::optional<ended_scan> last_ended_scan(const scan_record& r)
{
    if (scan_over(r)) {
        ended_scan e = ended_scan_of(r.result);
        e.gaveUp = r.phase == scan_phase::gave_up;
        return e;
    }
    return r.previous;
}

void feed_read(step_reads& f, const scan_result& live, uint64_t offset, const read_result& r)
{
    f.reads.push_back({offset, r.toread, r.rd, r.readtime});
    plot_mark marks[3];
    int n = plot_read_marks(&f.seen, live, offset, r, marks);
    f.marks.insert(f.marks.end(), marks, marks + n);
}

void record_commit_reads(scan_record& rec, step_reads& f, bool keepMap)
{
    for (const step_reads::one& r : f.reads) {
        if (keepMap && r.mapped) {
            map_read(&rec.map, r.offset, r.asked, r.returned);
        }
        histogram_observe(rec.reads, r.seconds);
    }
    for (const map_block& b : f.exact) {
        if (keepMap) {
            map_paint(&rec.map, b);
        }
    }
    if (keepMap && f.lost.size > 0) {
        map_lost(&rec.map, f.lost);
    }
    for (const plot_mark& m : f.marks) {
        if (rec.plot) {
            plot_mark_at(rec.plot.data.get(), m.kind, m.pos, m.len);
        }
    }
    f.reads.clear();
    f.exact.clear();
    f.marks.clear();
    f.lost = map_block{};
}

int64_t scan_late_seconds(const scan_record& r, time_t end)
{
    if (r.allottedTime <= 0 || end <= r.deadline) {
        return 0;
    }
    return (int64_t)(end - r.deadline);
}
