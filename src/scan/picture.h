// SPDX-License-Identifier: MIT
// The picture of a disk scan as data: read rate against position on the
// disk, with the slow reads, unreadable areas and give-up point where they
// happened. It is gathered into a plain value of fixed size (bins over the
// scanned area and a bounded list of marks), so the memory it takes does not
// grow with the disk, and a scan that is saved and resumed carries it along
// as bytes. The SVG drawing of it is the report's.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "scan/faults.h"
#include "scan/rates.h"

// About two bins per pixel of the plot: fine enough that a dip of one bin
// shows, few enough that the document stays small for any disk.
constexpr int kPlotBins = 2000;
// Marks past this many are merged with their neighbours of the same kind.
constexpr int kPlotMarks = 256;

// What the read rate looked like over one stretch of the disk.
struct plot_bin {
    double bytes = 0;      // bytes that counted for the steps' rates
    double seconds = 0;    // the time they took: bytes / seconds is the bin's mean rate
    double minRate = 0;    // the slowest step that touched the bin, bytes/s; valid when steps > 0
    uint32_t steps = 0;    // steps that touched the bin
    uint8_t flags = 0;     // kPlotSlow, kPlotUnreadable: seen somewhere in the bin
};

constexpr uint8_t kPlotSlow = 1;
constexpr uint8_t kPlotUnreadable = 2;

enum class plot_mark_kind : uint8_t { slow, unreadable, gave_up };

// Something that happened at a place on the disk.
struct plot_mark {
    plot_mark_kind kind = plot_mark_kind::slow;
    uint32_t count = 0;  // events it stands for; above 1 once neighbours were merged
    uint64_t pos = 0;
    uint64_t len = 0;    // bytes; 0 for a point (the give-up)
};

struct plot_data {
    uint64_t areaBegin = 0;
    uint64_t areaEnd = 0;
    uint64_t binWidth = 1;    // bytes per bin; bin i covers areaBegin + [i, i+1) * binWidth
    uint64_t reach = 0;       // end of the furthest step taken
    double plannedRate = 0;   // bytes/s of a paced scan, 0 for none
    plot_bin bins[kPlotBins];
    int nmarks = 0;
    plot_mark marks[kPlotMarks];  // in order of position
};

// Saved and restored as it is: no pointer, nothing on the heap.
static_assert(std::is_trivially_copyable_v<plot_data>);

// The picture's data on the heap, and only for a scan whose picture is kept:
// it is some 70 KiB, which a scan that draws none need not carry. A copy
// copies the data.
struct plot_box {
    std::unique_ptr<plot_data> data;
    plot_box() = default;
    plot_box(const plot_box& o) : data(o.data ? std::make_unique<plot_data>(*o.data) : nullptr) {}
    plot_box& operator=(const plot_box& o)
    {
        if (this != &o) {
            data = o.data ? std::make_unique<plot_data>(*o.data) : nullptr;
        }
        return *this;
    }
    plot_box(plot_box&&) = default;
    plot_box& operator=(plot_box&&) = default;
    plot_data* operator->() const { return data.get(); }
    plot_data& operator*() const { return *data; }
    explicit operator bool() const { return data != nullptr; }
    plot_data& make()
    {
        data = std::make_unique<plot_data>();
        return *data;
    }
};

// A scan of [areaBegin, areaEnd) begins; plannedRate in bytes/s, 0 when unpaced.
void plot_begin(plot_data* d, uint64_t areaBegin, uint64_t areaEnd, double plannedRate);

// A step that began at stepStart counted `bytes` in `seconds`. A step with no
// time (or no bytes) has no rate and only moves the reach.
void plot_step(plot_data* d, uint64_t stepStart, uint64_t bytes, double seconds);

// A slow read or an unreadable area [pos, pos + len), or the point where the
// scan gave the disk up (len 0).
void plot_mark_at(plot_data* d, plot_mark_kind kind, uint64_t pos, uint64_t len);

// Bytes per bin over an area of span bytes: the kPlotBins bins cover it
// all, and none is empty of bytes.
uint64_t plot_bin_width(uint64_t span);

// The bin a position falls in, or -1 outside the area.
int plot_bin_of(const plot_data& d, uint64_t pos);

// The bins' and marks' extents.
uint64_t plot_span(const plot_data& d);
uint64_t plot_bin_start(const plot_data& d, int i);
uint64_t plot_bin_end(const plot_data& d, int i);
uint64_t plot_mark_end(const plot_mark& m);
// The bin flag of a kind of mark; the give-up is a point and has none.
uint8_t plot_kind_flag(plot_mark_kind kind);

// The scan's fault counters as the last read left them: a read that moved
// one is where that kind of event happened.
struct plot_seen {
    int slow = 0;
    int unreadable = 0;
    int giveUps = 0;
};

// The marks one read leaves (at most one of each kind) into out; how many.
int plot_read_marks(plot_seen* seen, const scan_result& counts, uint64_t offset, const read_result& r,
                    plot_mark out[3]);
