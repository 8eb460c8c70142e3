// SPDX-License-Identifier: MIT
// The picture of a disk scan (scan/picture.h) drawn as one self-contained SVG
// document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/picture.h"
#include "scan/rates.h"

// Where the plot area sits in the picture, in pixels of the document (which
// has no scaling of its own), so a screenshot can be read back by position.
constexpr int kPlotWidthPx = 1200;   // the whole picture
constexpr int kPlotHeightPx = 640;
constexpr int kPlotAreaLeft = 90;
constexpr int kPlotAreaTop = 150;
constexpr int kPlotAreaWidth = 1000;
constexpr int kPlotAreaHeight = 400;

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
