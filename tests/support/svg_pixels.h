// SPDX-License-Identifier: MIT
// The disk picture as a person sees it: an SVG document drawn by a real
// headless Chromium, the screenshot turned into RGB pixels by netpbm, so a
// test can say which columns of the plot show which colour.
#pragma once

#include <string>
#include <vector>

struct pixels {
    int width = 0, height = 0;
    std::string rgb;
    const unsigned char* at(int x, int y) const
    {
        return (const unsigned char*)rgb.data() + 3 * ((size_t)y * width + x);
    }
};

// A binary PPM (P6, 8 bits) as pngtopnm writes it.
bool read_ppm(const std::string& data, pixels* p);

// Why the picture cannot be drawn here (chromium or pngtopnm missing), or "".
std::string svg_drawing_unavailable();

// Draws SVG_PATH in a window the size of the picture, with the browser's
// profile and screenshot kept in WORK_DIR. False with *why on failure.
bool draw_svg(const std::string& svgPath, const std::string& workDir, pixels* p, std::string* why);

// Colours as the picture paints them, loose enough for the browser's blending.
bool is_red(const unsigned char* c);     // unreadable areas
bool is_orange(const unsigned char* c);  // slow reads

// The columns where the colour shows somewhere in the plot area's rows.
std::vector<int> columns_where(const pixels& p, bool (*colour)(const unsigned char*));

// [from, to) as a list.
std::vector<int> range(int from, int to);
