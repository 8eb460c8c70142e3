// The picture of a disk scan: read rate against position on the disk, with the
// slow reads, unreadable areas and give-up point where they happened, as one
// self-contained SVG document.
//
// What the picture needs is gathered as the scan runs into a plain value of
// fixed size (bins over the scanned area and a bounded list of marks), so the
// memory it takes does not grow with the disk, and a scan that is saved and
// resumed can carry it along as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "scan/rates.h"

// About two bins per pixel of the plot: fine enough that a dip of one bin
// shows, few enough that the document stays small for any disk.
constexpr int kPlotBins = 2000;
// Marks past this many are merged with their neighbours of the same kind.
constexpr int kPlotMarks = 256;

// Where the plot area sits in the picture, in pixels of the document (which
// has no scaling of its own), so a screenshot can be read back by position.
constexpr int kPlotWidthPx = 1200;   // the whole picture
constexpr int kPlotHeightPx = 640;
constexpr int kPlotAreaLeft = 90;
constexpr int kPlotAreaTop = 150;
constexpr int kPlotAreaWidth = 1000;
constexpr int kPlotAreaHeight = 400;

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

// A scan of [areaBegin, areaEnd) begins; plannedRate in bytes/s, 0 when unpaced.
void plot_begin(plot_data* d, uint64_t areaBegin, uint64_t areaEnd, double plannedRate);

// A step that began at stepStart counted `bytes` in `seconds`. A step with no
// time (or no bytes) has no rate and only moves the reach.
void plot_step(plot_data* d, uint64_t stepStart, uint64_t bytes, double seconds);

// A slow read or an unreadable area [pos, pos + len), or the point where the
// scan gave the disk up (len 0).
void plot_mark_at(plot_data* d, plot_mark_kind kind, uint64_t pos, uint64_t len);

// The bin a position falls in, or -1 outside the area.
int plot_bin_of(const plot_data& d, uint64_t pos);

// The picture's x, in pixels, of a position on the disk.
double plot_x(const plot_data& d, uint64_t pos);

// Columns of pixels [x0, x1) the picture paints for marks of one kind: at least
// one pixel wide each, on whole pixels so an edge is never a blend. A merged
// mark is painted only where its bins saw its kind, so merging never paints
// readable ground as unreadable.
struct plot_band {
    int x0;
    int x1;
};
std::vector<plot_band> plot_bands(const plot_data& d, plot_mark_kind kind);

// What the title and legend tell.
struct plot_heading {
    std::string diskname;
    std::string hostname;
    std::string beginText;   // the scan's begin and end, as the log prints them
    std::string endText;
    scan_result scan;        // counts and rates (bytes/s; not finite when no step had a rate)
    double elapsedSeconds = 0;
};

// The whole SVG document.
std::string plot_svg(const plot_heading& h, const plot_data& d);
