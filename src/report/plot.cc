// SPDX-License-Identifier: MIT
#include "report/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "report/xml.h"
#include "sys/text.h"

// Builds the whole SVG document for one disk scan as a single string. plot_svg drives it: each
// svg_ helper appends its own markup, and since SVG paints in document order, the order of those
// calls decides what covers what. Bins and marks go from disk position to pixel through plot_x,
// which clamps a position outside the area to its nearer edge. The top of the rate axis is worked
// out once and handed to the axis, the rates and the planned line, so the three share one scale.
// plot_bands gives the pixel columns of a kind of mark, apart from the markup.
double plot_x(const plot_data& d, uint64_t pos)
{
    // At least 1, so an area without length does not divide by zero.
    uint64_t span = std::max<uint64_t>(1, plot_span(d));
    uint64_t p = std::clamp(pos, d.areaBegin, d.areaEnd);
    return kPlotAreaLeft + (double)(p - d.areaBegin) / (double)span * kPlotAreaWidth;
}

namespace {

// Rounds outwards to whole pixels: an extent from 300.2 to 300.6 becomes [300, 301). The maximum
// on x1 gives even a single sector a full column.
void add_band(std::vector<plot_band>& out, const plot_data& d, uint64_t pos, uint64_t end)
{
    const int right = kPlotAreaLeft + kPlotAreaWidth;
    int x0 = (int)std::floor(plot_x(d, pos));
    int x1 = std::max(x0 + 1, (int)std::ceil(plot_x(d, end)));
    x1 = std::min(x1, right);
    // A mark at the very end of the area starts at 1090, the right edge; x1 is cut back to 1090,
    // so x0 has to step back to 1089 to keep the band one pixel wide inside the plot.
    x0 = std::min(x0, x1 - 1);
    out.push_back({x0, x1});
}

// A merged mark stands for the flagged bins within its extent.
void add_merged(std::vector<plot_band>& out, const plot_data& d, const plot_mark& m, uint8_t flag)
{
    int first = plot_bin_of(d, m.pos);
    // The end is exclusive, hence the last byte is looked up; a mark without length has none, and
    // its start serves for both.
    int last = plot_bin_of(d, m.len == 0 ? m.pos : plot_mark_end(m) - 1);
    if (first < 0) {
        return;
    }
    if (last < 0) {
        // The mark starts in a bin but ends in none, so it is followed to the last bin.
        last = kPlotBins - 1;
    }
    for (int i = first; i <= last; i++) {
        if ((d.bins[i].flags & flag) != 0) {
            // Cut to both the bin and the mark: a flagged bin at either end of the mark must not
            // be painted beyond the mark's own extent.
            add_band(out, d, std::max(m.pos, plot_bin_start(d, i)), std::min(plot_mark_end(m), plot_bin_end(d, i)));
        }
    }
}

} // namespace

std::vector<plot_band> plot_bands(const plot_data& d, plot_mark_kind kind)
{
    uint8_t flag = plot_kind_flag(kind);
    std::vector<plot_band> raw;
    for (int i = 0; i < d.nmarks; i++) {
        const plot_mark& m = d.marks[i];
        if (m.kind != kind || m.pos >= d.areaEnd || plot_mark_end(m) < d.areaBegin) {
            continue;
        }
        // Only a merged mark can have clean ground inside it. A single mark, or a kind that leaves
        // no flag in the bins, is painted over its full extent.
        if (m.count > 1 && flag != 0) {
            add_merged(raw, d, m, flag);
        } else {
            add_band(raw, d, m.pos, plot_mark_end(m));
        }
    }
    // The pass below compares a band only with the last one kept, which finds every overlap only
    // when the bands come in order of x0.
    std::sort(raw.begin(), raw.end(), [](const plot_band& a, const plot_band& b) { return a.x0 < b.x0; });
    // Bands that touch on the screen are drawn as one.
    std::vector<plot_band> out;
    for (const plot_band& b : raw) {
        if (!out.empty() && b.x0 <= out.back().x1) {
            // [100, 103) and [103, 105) become [100, 105). The maximum matters for a band inside
            // another: [102, 104) after [100, 110) must not shorten it to 104.
            out.back().x1 = std::max(out.back().x1, b.x1);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr int kAreaRight = kPlotAreaLeft + kPlotAreaWidth;
constexpr int kAreaBottom = kPlotAreaTop + kPlotAreaHeight;

// The picture's colours, one place so the legend and the drawing agree.
constexpr const char* kMeanFill = "#a6cbe8";
constexpr const char* kMeanLine = "#2f6fa8";
constexpr const char* kMinLine = "#0b2e59";
constexpr const char* kSlowColour = "#f39c12";
constexpr const char* kUnreadableColour = "#e00000";
constexpr const char* kGaveUpColour = "#6a3d9a";
constexpr const char* kPlannedColour = "#4d4d4d";

// The smallest of 1, 2, 5 times a power of ten that is at least v, so ticks
// fall on round numbers.
double nice_step(double v)
{
    // Written this way round so that NaN lands here too; zero would have no logarithm.
    if (!(v > 0)) {
        return 1;
    }
    double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        // For v = 37, p is 10; 10 and 20 are too small, so the step is 50. The small tolerance
        // keeps a value that rounding left just above 20 from jumping to 50.
        if (m * p >= v * (1 - 1e-9)) {
            return m * p;
        }
    }
    return 10 * p;
}

struct axis_unit {
    double bytes;
    const char* name;
};

// Disks are sold in decimal terabytes; smaller areas read best in GiB or MiB.
axis_unit position_unit(const plot_data& d)
{
    // Goes by where the area ends, not by its length: a short stretch far out on a 4 TB disk is
    // still labelled in TB.
    if (d.areaEnd >= 1000000000000ull) {
        return {1e12, "TB"};
    }
    if (d.areaEnd >= 2 * 1073741824ull) {
        return {1073741824.0, "GiB"};
    }
    return {kBytesPerMiB, "MiB"};
}

// SVG's y grows downwards, so rate 0 sits at the bottom, 550, and yMax at the top, 150; a quarter
// of yMax gives 450. yMax must be above zero.
double y_of(double rate, double yMax)
{
    double v = std::clamp(rate / yMax, 0.0, 1.0);
    return kAreaBottom - v * kPlotAreaHeight;
}

// Asked only for bins that have steps; the callers check that first.
double mean_rate(const plot_bin& b)
{
    return b.bytes / b.seconds;
}

// The top of the rate axis: the fastest bin or the planned rate, rounded up
// to a tick.
double rate_axis_top(const plot_data& d)
{
    double top = d.plannedRate;
    for (const plot_bin& b : d.bins) {
        if (b.steps > 0) {
            top = std::max(top, mean_rate(b));
        }
    }
    // Ticks in round MiB/s, five or so of them, with a little room above the top.
    double step = nice_step(top * 1.08 / kBytesPerMiB / 5);
    // With a top of 180 MiB/s, 194.4 is wanted; a fifth of it, 38.88, gives a step of 50, and four
    // steps make 200. Where nothing had a rate, the minimum of one step makes the top 1 MiB/s, so
    // y_of never divides by zero.
    return std::max(1.0, std::ceil(top * 1.08 / kBytesPerMiB / step)) * step * kBytesPerMiB;
}

std::string rate_text(double bytesPerSec)
{
    if (!std::isfinite(bytesPerSec)) {
        return "-";
    }
    return format_text("%.1f", bytesPerSec / kBytesPerMiB);
}

std::string elapsed_text(double seconds)
{
    // Not finite or negative counts as 0, else it is rounded to the nearest second: 3725.6 becomes
    // 3726 and reads "1 h 02 min 06 s".
    long s = std::isfinite(seconds) && seconds > 0 ? (long)(seconds + 0.5) : 0;
    if (s >= 3600) {
        return format_text("%ld h %02ld min %02ld s", s / 3600, s / 60 % 60, s % 60);
    }
    return format_text("%ld min %02ld s", s / 60, s % 60);
}

const char* plural(int n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

// The names and times pass through xml_safe_text because a character such as < or & in them would
// break the document. The baselines are fixed, and all three lines stay above the legend.
void svg_heading(std::string& out, const plot_heading& h, const plot_data& d)
{
    out += "<text x=\"24\" y=\"36\" font-size=\"21\" font-weight=\"bold\">Read rate of ";
    out += xml_safe_text(h.diskname);
    out += "<tspan font-weight=\"normal\"> on ";
    out += xml_safe_text(h.hostname);
    out += "</tspan></text>\n<text x=\"24\" y=\"62\" font-size=\"14\" fill=\"#333\">From ";
    out += xml_safe_text(h.beginText);
    out += " to ";
    out += xml_safe_text(h.endText);
    out += " (" + elapsed_text(h.elapsedSeconds) + ")</text>\n";
    out += format_text("<text x=\"24\" y=\"84\" font-size=\"14\" fill=\"#333\">%d slow %s, %d unreadable %s%s",
            h.scan.countSlow, plural(h.scan.countSlow, "read", "reads"), h.scan.countUnreadable,
            plural(h.scan.countUnreadable, "area", "areas"), h.scan.countGiveUps > 0 ? ", gave up" : "");
    // The three escaped bytes are a dash in UTF-8, the encoding plot_svg declares for the
    // document.
    out += " \xe2\x80\x94 rate min " + rate_text(h.scan.minRate) + ", max " + rate_text(h.scan.maxRate) + ", average " +
           rate_text(h.scan.aveRate) + ", effective " + rate_text(h.scan.effRate) + " MiB/s";
    if (d.plannedRate > 0) {
        out += ", planned " + rate_text(d.plannedRate) + " MiB/s";
    }
    out += "</text>\n";
}

// One legend entry at x: a swatch drawn by the caller's markup, then the words.
int legend_entry(std::string& out, int x, const std::string& swatch, const char* words)
{
    out += swatch;
    out += format_text("<text x=\"%d\" y=\"120\" font-size=\"13\">%s</text>\n", x + 26, words);
    // The text cannot be measured here, so its width is taken as 7.2 pixels a character: "mean
    // rate" at x 90 puts the next entry at 90 + 26 + 64 + 24 = 204. Longer words or another font
    // size need this looked at again.
    return x + 26 + (int)(7.2 * (double)strlen(words)) + 24;
}

bool has_marks(const plot_data& d, plot_mark_kind kind)
{
    for (int i = 0; i < d.nmarks; i++) {
        if (d.marks[i].kind == kind) {
            return true;
        }
    }
    return false;
}

// Only what the picture draws: a clean scan's legend names no fault.
void svg_legend(std::string& out, const plot_data& d)
{
    // Each entry returns where the next one starts, so an entry left out leaves no gap.
    int x = kPlotAreaLeft;
    std::string sw = format_text("<rect x=\"%d\" y=\"108\" width=\"20\" height=\"14\" fill=\"%s\" stroke=\"%s\"/>\n", x,
            kMeanFill, kMeanLine);
    x = legend_entry(out, x, sw, "mean rate");
    sw = format_text("<line x1=\"%d\" y1=\"115\" x2=\"%d\" y2=\"115\" stroke=\"%s\" stroke-width=\"1.5\"/>\n",
            x, x + 20, kMinLine);
    x = legend_entry(out, x, sw, "slowest step");
    if (has_marks(d, plot_mark_kind::slow)) {
        sw = format_text("<rect x=\"%d\" y=\"108\" width=\"6\" height=\"14\" fill=\"%s\"/>\n", x + 7,
                kSlowColour);
        x = legend_entry(out, x, sw, "slow read");
    }
    if (has_marks(d, plot_mark_kind::unreadable)) {
        sw = format_text("<rect x=\"%d\" y=\"108\" width=\"6\" height=\"14\" fill=\"%s\"/>\n", x + 7,
                kUnreadableColour);
        x = legend_entry(out, x, sw, "unreadable");
    }
    if (has_marks(d, plot_mark_kind::gave_up)) {
        sw = format_text("<line x1=\"%d\" y1=\"106\" x2=\"%d\" y2=\"124\" stroke=\"%s\" stroke-width=\"2\" "
                "stroke-dasharray=\"4 3\"/>\n", x + 10, x + 10, kGaveUpColour);
        x = legend_entry(out, x, sw, "gave up");
    }
    if (d.plannedRate > 0) {
        sw = format_text("<line x1=\"%d\" y1=\"115\" x2=\"%d\" y2=\"115\" stroke=\"%s\" stroke-width=\"1.5\" "
                "stroke-dasharray=\"6 4\"/>\n", x, x + 20, kPlannedColour);
        legend_entry(out, x, sw, "planned rate");
    }
}

} // namespace

namespace {

void svg_rate_axis(std::string& out, double yMax)
{
    // yMax is a whole number of rate_axis_top's steps and at most five, so the same step comes out
    // again: 200 gives 40, then 50, with ticks from 0 to 200. Changing the 5 in one place only
    // would part the two.
    double step = nice_step(yMax / kBytesPerMiB / 5) * kBytesPerMiB;
    // Each tick is multiplied out rather than added up, so rounding does not pile up, and the
    // tolerance keeps the tick at yMax itself.
    for (int i = 0; step * i <= yMax * (1 + 1e-9); i++) {
        double y = y_of(step * i, yMax);
        out += format_text("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\"/>\n", kPlotAreaLeft - 5, y,
                kAreaRight, y, i == 0 ? "#888" : "#e3e3e3");
        out += format_text("<text x=\"%d\" y=\"%.1f\" font-size=\"12\" text-anchor=\"end\">%g</text>\n",
                kPlotAreaLeft - 8, y + 4, step * i / kBytesPerMiB);
    }
    out += format_text("<text transform=\"translate(30 %d) rotate(-90)\" font-size=\"13\" text-anchor=\"middle\">"
            "read rate (MiB/s)</text>\n", kPlotAreaTop + kPlotAreaHeight / 2);
}

void svg_position_axis(std::string& out, const plot_data& d)
{
    axis_unit u = position_unit(d);
    double begin = (double)d.areaBegin / u.bytes;
    double end = (double)d.areaEnd / u.bytes;
    double step = nice_step((end - begin) / 10);
    double span = std::max(1.0, (double)(d.areaEnd - d.areaBegin));
    // Starts at the first multiple of the step within the area: from 1.3 to 4 TB the step is 0.5
    // and the first tick 1.5. The tolerances keep ticks that fall right on either edge.
    for (double v = std::ceil(begin / step - 1e-9) * step; v <= end + step * 1e-9; v += step) {
        // The same scale as plot_x, worked out in floating point since a tick need not fall on a
        // whole byte.
        double x = kPlotAreaLeft + (v * u.bytes - (double)d.areaBegin) / span * kPlotAreaWidth;
        out += format_text("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#888\"/>\n", x, kAreaBottom, x,
                kAreaBottom + 5);
        // For an area from 0 the ceil above yields negative zero, which %g would print as "-0";
        // anything that close to zero is printed as plain 0.
        out += format_text("<text x=\"%.1f\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%g</text>\n", x,
                kAreaBottom + 20, std::fabs(v) < step * 1e-6 ? 0.0 : v);
    }
    out += format_text("<text x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\">"
            "position on the disk (%s)</text>\n",
            kPlotAreaLeft + kPlotAreaWidth / 2, kAreaBottom + 44, u.name);
}

double bin_x0(const plot_data& d, int i)
{
    return plot_x(d, plot_bin_start(d, i));
}

double bin_x1(const plot_data& d, int i)
{
    return plot_x(d, plot_bin_end(d, i));
}

double bin_xmid(const plot_data& d, int i)
{
    return (bin_x0(d, i) + bin_x1(d, i)) / 2;
}

// One run of bins with a rate, [first, last]: the mean as a filled area down
// to the axis and the slowest step as a line over it. Points sit at the bins'
// middles, the run's ends at its outer edges.
void svg_rate_run(std::string& out, const plot_data& d, int first, int last, double yMax)
{
    // Both outlines begin at the run's left edge with the first bin's value, so a run of a single
    // bin still has width. The mean's outline also starts and ends on the axis, which makes it a
    // closed shape.
    std::string mean, low;
    mean += format_text("%.1f,%d %.1f,%.1f", bin_x0(d, first), kAreaBottom, bin_x0(d, first),
            y_of(mean_rate(d.bins[first]), yMax));
    low += format_text("%.1f,%.1f", bin_x0(d, first), y_of(d.bins[first].minRate, yMax));
    for (int i = first; i <= last; i++) {
        mean += format_text(" %.1f,%.1f", bin_xmid(d, i), y_of(mean_rate(d.bins[i]), yMax));
        low += format_text(" %.1f,%.1f", bin_xmid(d, i), y_of(d.bins[i].minRate, yMax));
    }
    mean += format_text(" %.1f,%.1f %.1f,%d", bin_x1(d, last), y_of(mean_rate(d.bins[last]), yMax), bin_x1(d, last),
            kAreaBottom);
    low += format_text(" %.1f,%.1f", bin_x1(d, last), y_of(d.bins[last].minRate, yMax));
    out += "<polygon fill=\"" + std::string(kMeanFill) + "\" stroke=\"" + kMeanLine +
           "\" stroke-width=\"1\" stroke-linejoin=\"round\" points=\"" + mean + "\"/>\n";
    out += "<polyline fill=\"none\" stroke=\"" + std::string(kMinLine) +
           "\" stroke-width=\"1\" stroke-linejoin=\"round\" points=\"" + low + "\"/>\n";
}

void svg_rates(std::string& out, const plot_data& d, double yMax)
{
    int i = 0;
    while (i < kPlotBins) {
        // A bin without steps ends the run, so the drawing shows a gap there instead of a slope
        // between its neighbours. Steps in bins 0 to 4 and 7 to 9 give two runs.
        if (d.bins[i].steps == 0) {
            i++;
            continue;
        }
        int last = i;
        while (last + 1 < kPlotBins && d.bins[last + 1].steps > 0) {
            last++;
        }
        svg_rate_run(out, d, i, last, yMax);
        i = last + 1;
    }
}

void svg_not_read(std::string& out, const plot_data& d)
{
    // The first test has to come first: the positions are unsigned, and a reach beyond the end
    // would wrap in the subtraction. A rest shorter than one bin is not shaded.
    if (d.reach >= d.areaEnd || d.areaEnd - d.reach < d.binWidth) {
        return;
    }
    double x = plot_x(d, d.reach);
    out += format_text("<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#ededed\"/>\n", x, kPlotAreaTop,
            kAreaRight - x, kPlotAreaHeight);
    // A narrower strip has no room for the words.
    if (kAreaRight - x > 60) {
        out += format_text("<text x=\"%.1f\" y=\"%d\" font-size=\"13\" fill=\"#777\" text-anchor=\"middle\">"
                "not read</text>\n",
                (x + kAreaRight) / 2, kPlotAreaTop + kPlotAreaHeight / 2);
    }
}

// Slow reads as ticks along the top of the plot, clear of the rates;
// unreadable areas as bands through its whole height, over everything.
void svg_marks(std::string& out, const plot_data& d)
{
    for (const plot_band& b : plot_bands(d, plot_mark_kind::slow)) {
        out += format_text("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"14\" fill=\"%s\"/>\n", b.x0, kPlotAreaTop,
                b.x1 - b.x0, kSlowColour);
    }
    for (const plot_band& b : plot_bands(d, plot_mark_kind::unreadable)) {
        out += format_text("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", b.x0, kPlotAreaTop,
                b.x1 - b.x0, kPlotAreaHeight, kUnreadableColour);
        // A pointer above the plot, so a band one pixel wide is not missed.
        double mid = (b.x0 + b.x1) / 2.0;
        // A triangle ten pixels wide, its tip just above the plot's top edge at the middle of the
        // band.
        out += format_text("<path d=\"M%.1f %d l-5 -9 h10 z\" fill=\"%s\"/>\n", mid, kPlotAreaTop - 1,
                kUnreadableColour);
    }
    // These marks are drawn one by one as lines at their start, not through plot_bands, so their
    // extent plays no part.
    for (int i = 0; i < d.nmarks; i++) {
        if (d.marks[i].kind != plot_mark_kind::gave_up) {
            continue;
        }
        double x = std::round(plot_x(d, d.marks[i].pos)) + 0.5;
        out += format_text("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" "
                "stroke-dasharray=\"6 4\"/>\n", x, kPlotAreaTop - 6, x, kAreaBottom, kGaveUpColour);
        // Within 60 pixels of the right edge the words go to the left of the line, ending 4 pixels
        // before it, so they do not run on past the plot.
        out += format_text("<text x=\"%.1f\" y=\"%d\" font-size=\"12\" fill=\"%s\" text-anchor=\"%s\">gave up</text>\n",
                x + (x > kAreaRight - 60 ? -4 : 4), kPlotAreaTop - 8, kGaveUpColour,
                x > kAreaRight - 60 ? "end" : "start");
    }
}

void svg_planned(std::string& out, const plot_data& d, double yMax)
{
    if (!(d.plannedRate > 0)) {
        return;
    }
    // rate_axis_top counts the planned rate in, so this line lies below the top of the plot and
    // y_of does not have to clamp it.
    double y = y_of(d.plannedRate, yMax);
    out += format_text("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.5\" "
            "stroke-dasharray=\"6 4\"/>\n", kPlotAreaLeft, y, kAreaRight, y, kPlannedColour);
}

} // namespace

std::string plot_svg(const plot_heading& h, const plot_data& d)
{
    std::string out;
    out += format_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
            "font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n",
            kPlotWidthPx, kPlotHeightPx, kPlotWidthPx, kPlotHeightPx);
    out += "<title>Read rate of " + xml_safe_text(h.diskname) + " on " + xml_safe_text(h.hostname) + "</title>\n";
    out += format_text("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kPlotWidthPx, kPlotHeightPx);
    svg_heading(out, h, d);
    svg_legend(out, d);
    double yMax = rate_axis_top(d);
    // The grey ground goes first so the grid lines stay visible on it; the rates then cover the
    // grid, and the planned line lies over the rates.
    svg_not_read(out, d);
    svg_rate_axis(out, yMax);
    svg_position_axis(out, d);
    svg_rates(out, d, yMax);
    svg_planned(out, d, yMax);
    // Asks the renderer not to smooth edges, so bands on whole pixels keep their plain colour.
    out += "<g shape-rendering=\"crispEdges\">\n";
    svg_marks(out, d);
    out += "</g>\n";
    // The frame comes last, or bands at the edges would paint over it.
    out += format_text("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#888\"/>\n",
            kPlotAreaLeft, kPlotAreaTop, kPlotAreaWidth, kPlotAreaHeight);
    out += "</svg>\n";
    return out;
}
