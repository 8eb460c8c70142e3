// SPDX-License-Identifier: MIT
#include "scan/picture.h"

#include <algorithm>
#include <cassert>
#include <cmath>

uint64_t plot_span(const plot_data& d)
{
    return d.areaEnd > d.areaBegin ? d.areaEnd - d.areaBegin : 0;
}

uint64_t plot_bin_start(const plot_data& d, int i)
{
    return d.areaBegin + (uint64_t)i * d.binWidth;
}

uint64_t plot_bin_end(const plot_data& d, int i)
{
    return std::min(d.areaEnd, plot_bin_start(d, i) + d.binWidth);
}

uint64_t plot_mark_end(const plot_mark& m)
{
    return m.pos + m.len;
}

uint8_t plot_kind_flag(plot_mark_kind kind)
{
    return kind == plot_mark_kind::slow ? kPlotSlow : kind == plot_mark_kind::unreadable ? kPlotUnreadable : 0;
}

namespace {

// Where a new mark goes to keep the list in order of position; a scan goes
// forward, so almost always at the end.
int insertion_index(const plot_data& d, uint64_t pos)
{
    int i = d.nmarks;
    while (i > 0 && d.marks[i - 1].pos > pos) {
        i--;
    }
    return i;
}


void absorb(plot_mark& into, const plot_mark& m)
{
    uint64_t end = std::max(plot_mark_end(into), plot_mark_end(m));
    into.pos = std::min(into.pos, m.pos);
    into.len = end - into.pos;
    into.count += m.count;
}

void remove_mark(plot_data* d, int i)
{
    std::copy(d->marks + i + 1, d->marks + d->nmarks, d->marks + i);
    d->nmarks--;
}

// Frees one place in a full list by merging the two marks of one kind that lie
// closest together; the bins still know where each of them was.
void merge_closest(plot_data* d)
{
    int bestPrev = -1, bestNext = -1;
    uint64_t bestGap = UINT64_MAX;
    for (int i = 0; i < d->nmarks; i++) {
        for (int j = i - 1; j >= 0; j--) {
            if (d->marks[j].kind != d->marks[i].kind) {
                continue;
            }
            uint64_t end = plot_mark_end(d->marks[j]);
            uint64_t gap = d->marks[i].pos > end ? d->marks[i].pos - end : 0;
            if (gap < bestGap) {
                bestGap = gap;
                bestPrev = j;
                bestNext = i;
            }
            break;
        }
    }
    // Three kinds in more than three places: some two always share a kind.
    assert(bestPrev >= 0);
    absorb(d->marks[bestPrev], d->marks[bestNext]);
    remove_mark(d, bestNext);
}


void flag_bins(plot_data* d, plot_mark_kind kind, uint64_t pos, uint64_t len)
{
    uint8_t flag = plot_kind_flag(kind);
    int first = plot_bin_of(*d, pos);
    int last = plot_bin_of(*d, len == 0 ? pos : pos + len - 1);
    if (flag == 0 || first < 0) {
        return;
    }
    if (last < 0) {
        last = kPlotBins - 1;
    }
    for (int i = first; i <= last; i++) {
        d->bins[i].flags |= flag;
    }
}

} // namespace

void plot_begin(plot_data* d, uint64_t areaBegin, uint64_t areaEnd, double plannedRate)
{
    *d = plot_data{};
    d->areaBegin = areaBegin;
    d->areaEnd = std::max(areaBegin, areaEnd);
    d->reach = areaBegin;
    d->plannedRate = plannedRate;
    d->binWidth = plot_bin_width(plot_span(*d));
}

uint64_t plot_bin_width(uint64_t span)
{
    return std::max<uint64_t>(1, span / kPlotBins + (span % kPlotBins != 0 ? 1 : 0));
}

int plot_bin_of(const plot_data& d, uint64_t pos)
{
    if (pos < d.areaBegin || pos >= d.areaEnd) {
        return -1;
    }
    return (int)std::min<uint64_t>((pos - d.areaBegin) / d.binWidth, kPlotBins - 1);
}

void plot_step(plot_data* d, uint64_t stepStart, uint64_t bytes, double seconds)
{
    d->reach = std::max(d->reach, stepStart + bytes);
    uint64_t a = std::max(stepStart, d->areaBegin);
    uint64_t b = std::min(stepStart + bytes, d->areaEnd);
    if (bytes == 0 || !(seconds > 0) || !std::isfinite(seconds) || a >= b) {
        return;
    }
    double rate = (double)bytes / seconds;
    // A step wider than a bin (a small disk) lends each bin its share of the
    // bytes and of the time, and its rate.
    for (int i = plot_bin_of(*d, a), last = plot_bin_of(*d, b - 1); i <= last; i++) {
        plot_bin& bin = d->bins[i];
        uint64_t share = std::min(b, plot_bin_end(*d, i)) - std::max(a, plot_bin_start(*d, i));
        bin.bytes += (double)share;
        bin.seconds += seconds * (double)share / (double)bytes;
        if (bin.steps == 0 || rate < bin.minRate) {
            bin.minRate = rate;
        }
        bin.steps++;
    }
}

void plot_mark_at(plot_data* d, plot_mark_kind kind, uint64_t pos, uint64_t len)
{
    flag_bins(d, kind, pos, len);
    if (kind != plot_mark_kind::gave_up) {
        d->reach = std::max(d->reach, pos + len);
    }
    plot_mark m{kind, 1, pos, len};
    int at = insertion_index(*d, pos);
    // Back-to-back unreadable steps are one area.
    bool touches = at > 0 && d->marks[at - 1].kind == kind && pos <= plot_mark_end(d->marks[at - 1]);
    if (touches && kind != plot_mark_kind::gave_up) {
        absorb(d->marks[at - 1], m);
        return;
    }
    if (d->nmarks == kPlotMarks) {
        merge_closest(d);
        at = insertion_index(*d, pos);
    }
    std::copy_backward(d->marks + at, d->marks + d->nmarks, d->marks + d->nmarks + 1);
    d->marks[at] = m;
    d->nmarks++;
}


int plot_read_marks(plot_seen* seen, const scan_result& counts, uint64_t offset, const read_result& r,
                    plot_mark out[3])
{
    uint64_t got = (uint64_t)std::max(r.rd, 0);
    uint64_t asked = (uint64_t)std::max(r.toread, 0);
    int n = 0;
    if (counts.countSlow != seen->slow) {
        out[n++] = {plot_mark_kind::slow, (uint32_t)(counts.countSlow - seen->slow),
                    r.slowAt.empty() ? offset : r.slowAt.front(), asked};
    }
    if (counts.countUnreadable != seen->unreadable) {
        // A short read returned its head and only the tail it left is
        // unreadable; a failed read, or a whole one the rules count, is all of it.
        uint64_t from = got < asked ? got : 0;
        out[n++] = {plot_mark_kind::unreadable, 1, offset + from, asked - from};
    }
    if (counts.countGiveUps != seen->giveUps) {
        out[n++] = {plot_mark_kind::gave_up, 1, offset + got, 0};
    }
    *seen = {counts.countSlow, counts.countUnreadable, counts.countGiveUps};
    return n;
}
