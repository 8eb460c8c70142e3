// SPDX-License-Identifier: MIT
#include "svg_pixels.h"

#include <cstdio>

#include "e2e.h"
#include "report/plot.h"

// Turns an SVG file into pixels and finds the plot columns that show a given colour. draw_svg has
// Chromium write a PNG, pngtopnm convert it to a PPM, and read_ppm split that into a size and RGB
// bytes. columns_where then runs a colour test such as is_red over the result, and range builds
// the list of columns to compare it with. Tests should ask svg_drawing_unavailable first, since
// both programs must be installed.
bool read_ppm(const std::string& data, pixels* p)
{
    int maxval = 0, used = 0;
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &p->width, &p->height, &maxval, &used) != 3 || maxval != 255) {
        return false;
    }
    // One whitespace byte separates the header from the pixels: for "P6 2 1 255" used is 10, so
    // the data starts at 11 and must be 2 * 1 * 3 = 6 bytes long.
    p->rgb = data.substr((size_t)used + 1);
    return p->rgb.size() == (size_t)p->width * p->height * 3;
}

std::string svg_drawing_unavailable()
{
    if (which("chromium").find('/') == std::string::npos) {
        return "chromium is missing (Debian package chromium)";
    }
    if (which("pngtopnm").find('/') == std::string::npos) {
        return "pngtopnm is missing (Debian package netpbm)";
    }
    return "";
}

bool draw_svg(const std::string& svgPath, const std::string& workDir, pixels* p, std::string* why)
{
    std::string png = workDir + "/shot.png";
    std::string size = std::to_string(kPlotWidthPx) + "," + std::to_string(kPlotHeightPx);
    run_result shot = run_program({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + workDir + "/profile",
                                   "--screenshot=" + png, "--window-size=" + size, "file://" + svgPath},
                                  limited(120));
    // The screenshot file decides, not the browser's exit status.
    if (!file_exists(png)) {
        *why = "no screenshot: " + shot.err;
        return false;
    }
    run_result ppm = run_program({"pngtopnm", png}, limited(30));
    if (ppm.status != 0 || !read_ppm(ppm.out, p)) {
        *why = "pngtopnm: " + ppm.err;
        return false;
    }
    return true;
}

bool is_red(const unsigned char* c)
{
    return c[0] >= 200 && c[1] <= 60 && c[2] <= 60;
}

bool is_orange(const unsigned char* c)
{
    // Green starts at 120 here and ends at 60 in is_red, so no pixel counts as both.
    return c[0] >= 220 && c[1] >= 120 && c[1] <= 180 && c[2] <= 60;
}

std::vector<int> columns_where(const pixels& p, bool (*colour)(const unsigned char*))
{
    std::vector<int> cols;
    for (int x = 0; x < p.width; x++) {
        // The first and last rows of the plot area are left out, and the height check keeps at()
        // inside a screenshot shorter than the plot.
        for (int y = kPlotAreaTop + 1; y < kPlotAreaTop + kPlotAreaHeight - 1 && y < p.height; y++) {
            if (colour(p.at(x, y))) {
                cols.push_back(x);
                // One matching pixel is enough, so each column is listed once, in ascending order.
                break;
            }
        }
    }
    return cols;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int x = from; x < to; x++) {
        v.push_back(x);
    }
    return v;
}
