// SPDX-License-Identifier: MIT
// The picture of a scan: the data gathered as it runs (binning, marks, the
// memory it takes), the SVG document read by real xmllint, the document
// drawn by a real browser and read back pixel by pixel, and the picture's
// watcher on the real scan loop over a scripted disk, up to a 20 TB scan.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "e2e.h"
#include "report/plot.h"
#include "report/plot_watch.h"
#include "report/xml.h"
#include "scripted_disk.h"
#include "skip.h"
#include "sys/units.h"
#include "svg_pixels.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t k20TB = 20000000000000ull;

// Steps of stepBytes at a constant rate over [begin, end), the last one short.
void steady_scan(plot_data* d, uint64_t begin, uint64_t end, uint64_t stepBytes, double rate)
{
    for (uint64_t p = begin; p < end; p += stepBytes) {
        uint64_t n = std::min(stepBytes, end - p);
        plot_step(d, p, n, (double)n / rate);
    }
}

// Big enough for any test here, and off the stack.
plot_data& fresh_data()
{
    static plot_data d;
    d = plot_data{};
    return d;
}

TEST(PlotData, BinsCoverTheAreaWhateverItsSize)
{
    struct row {
        const char* what;
        uint64_t begin, end, step;
    };
    const row rows[] = {
        {"fewer steps than bins: each step spreads over many bins", 0, 100 * kMiB, kMiB},
        {"fewer bytes than bins: one byte a bin", 0, 1000, 64},
        {"an area from an offset that no bin count divides", 3 * kGiB, 3 * kGiB + 7 * kMiB + 5, kMiB},
        {"20 TB: thousands of steps in every bin", 0, k20TB, kGiB},
    };
    const double rate = 150.0 * kMiB;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        plot_data& d = fresh_data();
        plot_begin(&d, r.begin, r.end, 0);
        ASSERT_GE(d.binWidth * kPlotBins, r.end - r.begin);
        steady_scan(&d, r.begin, r.end, r.step, rate);
        int first = plot_bin_of(d, r.begin), last = plot_bin_of(d, r.end - 1);
        EXPECT_EQ(first, 0);
        double bytes = 0;
        for (int i = 0; i < kPlotBins; i++) {
            const plot_bin& b = d.bins[i];
            bytes += b.bytes;
            if (i > last) {
                EXPECT_EQ(b.steps, 0u) << "bin " << i << " lies past the area";
                continue;
            }
            ASSERT_GT(b.steps, 0u) << "bin " << i;
            EXPECT_NEAR(b.bytes / b.seconds, rate, rate * 1e-9) << "bin " << i;
            EXPECT_NEAR(b.minRate, rate, rate * 1e-9) << "bin " << i;
        }
        EXPECT_EQ(bytes, (double)(r.end - r.begin)) << "every byte lands in exactly one bin";
        EXPECT_EQ(d.reach, r.end);
    }
}

TEST(PlotData, BinKeepsTheSlowestStepBesideItsMean)
{
    plot_data& d = fresh_data();
    const uint64_t end = 1000 * kGiB;
    plot_begin(&d, 0, end, 0);
    const uint64_t dipAt = 600 * kGiB;
    for (uint64_t p = 0; p < end; p += kMiB) {
        plot_step(&d, p, kMiB, p == dipAt ? kMiB / (5.0 * kMiB) : kMiB / (200.0 * kMiB));
    }
    int dip = plot_bin_of(d, dipAt);
    const plot_bin& b = d.bins[dip];
    EXPECT_DOUBLE_EQ(b.minRate, 5.0 * kMiB);
    // One slow step among hundreds hardly moves the mean...
    EXPECT_GT(b.bytes / b.seconds, 150.0 * kMiB);
    EXPECT_DOUBLE_EQ(d.bins[dip - 1].minRate, 200.0 * kMiB);
    EXPECT_DOUBLE_EQ(d.bins[dip + 1].minRate, 200.0 * kMiB);
    // ...but the slowest-step line goes down to it: the axis tops at 250 MiB/s,
    // so 5 MiB/s is 8 of the plot's 400 pixels above its bottom.
    plot_heading h;
    std::string svg = plot_svg(h, d);
    char y[32];
    snprintf(y, sizeof y, ",%.1f ", (double)kPlotAreaTop + kPlotAreaHeight - 8);
    EXPECT_NE(svg.find(y), std::string::npos) << "no point at y " << y;
}

TEST(PlotData, StepsWithoutRateOnlyMoveTheReach)
{
    plot_data& d = fresh_data();
    plot_begin(&d, 0, 100 * kMiB, 0);
    plot_step(&d, 0, kMiB, 0.0);          // no time: the rate is not a number
    plot_step(&d, kMiB, 0, 0.5);          // no bytes: a step a failed read cut at once
    plot_step(&d, 2 * kMiB, kMiB, NAN);
    for (const plot_bin& b : d.bins) {
        ASSERT_EQ(b.steps, 0u);
    }
    EXPECT_EQ(d.reach, 3 * kMiB);
}

// One pixel per MiB across an area of 1000 MiB.
TEST(PlotData, MarksLandOnWholePixelsAtTheirPlace)
{
    struct row {
        const char* what;
        uint64_t pos, len;
        int x0, x1;
    };
    const int L = kPlotAreaLeft;
    const row rows[] = {
        {"one byte is still a pixel", 250 * kMiB, 1, L + 250, L + 251},
        {"as wide as it is", 250 * kMiB, 10 * kMiB, L + 250, L + 260},
        {"half pixels widen outwards", 250 * kMiB + kMiB / 2, kMiB, L + 250, L + 252},
        {"the first byte", 0, 4096, L, L + 1},
        {"past the end is cut at the plot's edge", 999 * kMiB + kMiB / 2, 5 * kMiB, L + 999, L + 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        plot_data& d = fresh_data();
        plot_begin(&d, 0, 1000 * kMiB, 0);
        plot_mark_at(&d, plot_mark_kind::unreadable, r.pos, r.len);
        std::vector<plot_band> bands = plot_bands(d, plot_mark_kind::unreadable);
        ASSERT_EQ(bands.size(), 1u);
        EXPECT_EQ(bands[0].x0, r.x0);
        EXPECT_EQ(bands[0].x1, r.x1);
        EXPECT_TRUE(plot_bands(d, plot_mark_kind::slow).empty());
    }
}

TEST(PlotData, BackToBackUnreadableStepsAreOneArea)
{
    plot_data& d = fresh_data();
    plot_begin(&d, 0, 1000 * kMiB, 0);
    for (uint64_t p = 100 * kMiB; p < 110 * kMiB; p += kMiB) {
        plot_mark_at(&d, plot_mark_kind::unreadable, p, kMiB);
    }
    plot_mark_at(&d, plot_mark_kind::slow, 110 * kMiB, 4096);
    ASSERT_EQ(d.nmarks, 2);
    EXPECT_EQ(d.marks[0].pos, 100 * kMiB);
    EXPECT_EQ(d.marks[0].len, 10 * kMiB);
    EXPECT_EQ(d.marks[0].count, 10u);
    EXPECT_EQ(d.marks[1].kind, plot_mark_kind::slow);
}

// Far more areas than the list holds, scattered over a 20 TB disk: the list
// stays bounded, every area is still painted, and no painted column lies
// where no area was (merging never paints readable ground).
TEST(PlotData, ManyMarksStayBoundedAndHonest)
{
    plot_data& d = fresh_data();
    plot_begin(&d, 0, k20TB, 0);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> areas;
    for (int i = 0; i < 3000; i++) {
        areas.push_back(rng() % (k20TB - kMiB));
    }
    std::sort(areas.begin(), areas.end());
    for (size_t i = 0; i < areas.size(); i++) {
        // Slow reads in between, so the two kinds interleave.
        plot_mark_at(&d, plot_mark_kind::slow, areas[i] - std::min<uint64_t>(areas[i], 8 * kMiB), 4096);
        plot_mark_at(&d, plot_mark_kind::unreadable, areas[i], 65536);
    }
    EXPECT_LE(d.nmarks, kPlotMarks);
    std::vector<plot_band> bands = plot_bands(d, plot_mark_kind::unreadable);
    auto painted = [&](int x) {
        return std::any_of(bands.begin(), bands.end(), [x](const plot_band& b) { return b.x0 <= x && x < b.x1; });
    };
    std::vector<bool> hasArea(kPlotAreaLeft + kPlotAreaWidth + 1, false);
    for (uint64_t a : areas) {
        int x = (int)std::floor(plot_x(d, a));
        hasArea[x] = true;
        EXPECT_TRUE(painted(x)) << "the area at " << a << " is not drawn";
    }
    for (const plot_band& b : bands) {
        for (int x = b.x0; x < b.x1; x++) {
            // An area's bin may reach into the next pixel.
            EXPECT_TRUE(hasArea[x] || hasArea[x - 1] || hasArea[x + 1]) << "column " << x << " painted for nothing";
        }
    }
}

// The columns each area alone would paint, in order, without repeats.
std::vector<int> columns_alone(uint64_t areaEnd, const std::vector<std::pair<uint64_t, uint64_t>>& areas)
{
    static plot_data alone;
    std::vector<int> out;
    for (const auto& [pos, len] : areas) {
        alone = plot_data{};
        plot_begin(&alone, 0, areaEnd, 0);
        plot_mark_at(&alone, plot_mark_kind::unreadable, pos, len);
        for (const plot_band& b : plot_bands(alone, plot_mark_kind::unreadable)) {
            for (int x = b.x0; x < b.x1; x++) {
                if (out.empty() || out.back() < x) {
                    out.push_back(x);
                }
            }
        }
    }
    return out;
}

std::vector<int> columns_painted(const std::vector<plot_band>& bands)
{
    std::vector<int> out;
    for (const plot_band& b : bands) {
        for (int x = b.x0; x < b.x1; x++) {
            out.push_back(x);
        }
    }
    return out;
}

// More unreadable areas than the list holds, each alone in its stretch of the
// disk, so that merging joins areas with readable ground between them: the
// picture still paints the columns each area would have painted on its own,
// and nothing else. One bin a MiB, one pixel every two bins.
TEST(PlotData, MergedMarksPaintOnlyTheirAreas)
{
    struct row {
        const char* what;
        uint64_t offset;  // of each area within its 6 MiB (three pixels)
        uint64_t len;
    };
    const row rows[] = {
        {"an area inside a bin, ground on both sides", 3 * kMiB + 100 * 1024, 4096},
        {"an area ending exactly on a bin edge, the next bin readable", 2 * kMiB - 4096, 4096},
    };
    const uint64_t areaEnd = 2000 * kMiB;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::pair<uint64_t, uint64_t>> areas;
        for (uint64_t at = 0; at + 6 * kMiB <= areaEnd; at += 6 * kMiB) {
            areas.push_back({at + r.offset, r.len});
        }
        ASSERT_GT(areas.size(), (size_t)kPlotMarks);
        plot_data& d = fresh_data();
        plot_begin(&d, 0, areaEnd, 0);
        for (const auto& [pos, len] : areas) {
            plot_mark_at(&d, plot_mark_kind::unreadable, pos, len);
        }
        ASSERT_EQ(d.nmarks, kPlotMarks);
        ASSERT_TRUE(std::any_of(d.marks, d.marks + d.nmarks, [](const plot_mark& m) { return m.count > 1; }))
            << "no mark was merged";
        EXPECT_EQ(columns_painted(plot_bands(d, plot_mark_kind::unreadable)), columns_alone(areaEnd, areas));
    }
}

// A full scan of a 20 TB disk, every event fed in, takes no memory beyond the
// value: not one allocation.
TEST(PlotData, MemoryStaysFlatOverA20TBScan)
{
    plot_data& d = fresh_data();
    long before = allocations_so_far();
    plot_begin(&d, 0, k20TB, 0);
    for (uint64_t p = 0; p < k20TB; p += 64 * kMiB) {
        plot_step(&d, p, 64 * kMiB, 0.4 + (double)(p % 7) / 100);
        if (p % (100 * kGiB) < 64 * kMiB) {
            plot_mark_at(&d, (p / kGiB) % 2 == 0 ? plot_mark_kind::slow : plot_mark_kind::unreadable, p, kMiB);
        }
    }
    plot_mark_at(&d, plot_mark_kind::gave_up, k20TB - kGiB, 0);
    EXPECT_EQ(allocations_so_far() - before, 0);
    EXPECT_LE(d.nmarks, kPlotMarks);
}

TEST(PlotText, SafeTextKeepsValidTextAndReplacesWhatXmlCannotCarry)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct row {
        const char* in;
        std::string out;
    };
    const row rows[] = {
        {"/dev/disk/by-id/ata-WDC", "/dev/disk/by-id/ata-WDC"},
        {"a&b<c>d \"q\" 'q'", "a&amp;b&lt;c&gt;d \"q\" 'q'"},                       // as xml_escape_text
        // UTF-8 of 2, 3 and 4 bytes
        {"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x92\xbe", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"a\x01" "b\nc\td\x7f", "a" + fffd + "b\nc\td" + fffd},  // C0 controls and DEL; tab and line feed are XML's own
        {"x\xc2\x85y", "x" + fffd + "y"},                                           // a C1 control is one character
        {"\xff\xfe", fffd + fffd},                                                  // bytes never in UTF-8
        {"\xc3", fffd},                                                             // cut short at the end
        {"\xc3(", fffd + "("},                                                      // cut short by a plain byte
        {"\xc0\xaf", fffd + fffd},                                                  // an overlong "/"
        {"\xed\xa0\x80", fffd + fffd + fffd},                                       // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},                            // past U+10FFFF
        {"\xef\xbf\xbe", fffd},                                                     // U+FFFE, not a character
        {"<\x80>", "&lt;" + fffd + "&gt;"},                                         // a stray continuation byte
    };
    for (const row& r : rows) {
        EXPECT_EQ(xml_safe_text(r.in), r.out) << r.in;
    }
    EXPECT_EQ(xml_safe_text(std::string("a\0b", 3)), "a" + fffd + "b");
}

bool have(const std::string& tool)
{
    return which(tool).find('/') != std::string::npos;
}

// The document's title as xmllint reads it, or the reason it could not.
std::string lint_and_title(const std::string& path)
{
    run_result lint = run_program({"xmllint", "--noout", path}, limited(30));
    if (lint.status != 0) {
        return "xmllint: " + lint.err;
    }
    run_result t = run_program({"xmllint", "--xpath", "string(/*[local-name()='svg']/*[local-name()='title'])", path},
                               limited(30));
    // xmllint ends the value with a line feed of its own.
    return t.out.empty() ? t.out : t.out.substr(0, t.out.size() - 1);
}

TEST(PlotSvg, XmllintAcceptsEveryPictureWhateverTheNames)
{
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    const std::string fffd = "\xef\xbf\xbd";
    struct row {
        std::string name;
        std::string shown;
    };
    const row rows[] = {
        {"/dev/sdb", "/dev/sdb"},
        {"/tmp/a\"b'c&d<e>f", "/tmp/a\"b'c&d<e>f"},
        {"/tmp/]]></title><script>x</script>", "/tmp/]]></title><script>x</script>"},
        {"/tmp/line\nbreak\x01\x1b[31m", "/tmp/line\nbreak" + fffd + fffd + "[31m"},
        {"/tmp/\xff\xfe\xc3(\xed\xa0\x80", "/tmp/" + fffd + fffd + fffd + "(" + fffd + fffd + fffd},
        {"/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xc3\xa9t\xc3\xa9"},
    };
    temp_dir dir;
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        plot_data& d = fresh_data();
        plot_begin(&d, 0, 10 * kGiB, 50.0 * kMiB);
        steady_scan(&d, 0, 6 * kGiB, 64 * kMiB, 90.0 * kMiB);
        plot_mark_at(&d, plot_mark_kind::unreadable, 5 * kGiB, kMiB);
        plot_mark_at(&d, plot_mark_kind::gave_up, 6 * kGiB, 0);
        plot_heading h;
        h.diskname = r.name;
        h.hostname = r.name;
        h.beginText = "Wed Dec 16 07:41:07 2026";
        h.endText = r.name;
        std::string path = dir / ("p" + std::to_string(n++) + ".svg");
        write_file(path, plot_svg(h, d));
        EXPECT_EQ(lint_and_title(path), "Read rate of " + r.shown + " on " + r.shown);
    }
}

// The legend names only what the picture draws: no "gave up" for a scan
// that did not give up, no fault at all for a clean one.
TEST(PlotSvg, TheLegendListsOnlyTheMarksDrawn)
{
    struct row {
        const char* what;
        std::vector<plot_mark_kind> marks;
        std::vector<std::string> listed, unlisted;
    };
    const row rows[] = {
        {"a clean scan", {}, {"mean rate", "slowest step"}, {"slow read", "unreadable", "gave up"}},
        {"slow reads alone", {plot_mark_kind::slow}, {"slow read"}, {"unreadable", "gave up"}},
        {"an unreadable area, no give-up", {plot_mark_kind::unreadable}, {"unreadable"}, {"slow read", "gave up"}},
        {"every kind", {plot_mark_kind::slow, plot_mark_kind::unreadable, plot_mark_kind::gave_up},
         {"slow read", "unreadable", "gave up"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        plot_data& d = fresh_data();
        plot_begin(&d, 0, 10 * kGiB, 0);
        steady_scan(&d, 0, 10 * kGiB, 64 * kMiB, 90.0 * kMiB);
        uint64_t at = kGiB;
        for (plot_mark_kind k : r.marks) {
            plot_mark_at(&d, k, at, k == plot_mark_kind::gave_up ? 0 : kMiB);
            at += kGiB;
        }
        std::string svg = plot_svg(plot_heading{}, d);
        for (const std::string& words : r.listed) {
            EXPECT_NE(svg.find("font-size=\"13\">" + words + "</text>"), std::string::npos) << words;
        }
        for (const std::string& words : r.unlisted) {
            EXPECT_EQ(svg.find("font-size=\"13\">" + words + "</text>"), std::string::npos) << words;
        }
    }
}

// Everything at its largest: a 20 TB disk whose every bin differs, the mark
// list full of both kinds, a give-up, a planned rate, long names.
TEST(PlotSvg, A20TBPictureStaysSmall)
{
    plot_data& d = fresh_data();
    plot_begin(&d, 0, k20TB, 80.0 * kMiB);
    std::mt19937_64 rng(11);
    for (uint64_t p = 0; p < k20TB; p += kGiB) {
        plot_step(&d, p, kGiB, (double)kGiB / ((40 + (double)(rng() % 2000) / 10) * kMiB));
    }
    for (int i = 0; i < 2 * kPlotMarks; i++) {
        uint64_t p = k20TB / (2 * kPlotMarks) * (uint64_t)i;
        plot_mark_at(&d, i % 2 == 0 ? plot_mark_kind::slow : plot_mark_kind::unreadable, p, kMiB);
    }
    plot_mark_at(&d, plot_mark_kind::gave_up, k20TB - 10 * kGiB, 0);
    plot_heading h;
    h.diskname = "/dev/disk/by-id/" + std::string(4000, 'x');
    h.hostname = std::string(255, 'h');
    h.scan.countSlow = 2147483647;
    h.scan.minRate = 1e300;
    std::string svg = plot_svg(h, d);
    EXPECT_LT(svg.size(), 300u * 1024u);
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    temp_dir dir;
    write_file(dir / "big.svg", svg);
    EXPECT_EQ(run_program({"xmllint", "--noout", dir / "big.svg"}, limited(30)).err, "");
}

// A 1000 GiB disk, one pixel per GiB, read at 100 MiB/s but for a slow zone
// at 300-340 GiB with slow reads in it, one small unreadable area at 612 GiB
// and a wider one at 800-805 GiB. Drawn by Chromium, the plot shows red in
// exactly the areas' columns and orange only over the slow zone.
TEST(PlotSvg, BrowserDrawsUnreadableAreasInRedAtTheirPlace)
{
    if (std::string why = svg_drawing_unavailable(); !why.empty()) {
        VORSK_SKIP_OR_FAIL(why);
    }
    plot_data& d = fresh_data();
    plot_begin(&d, 0, 1000 * kGiB, 0);
    for (uint64_t p = 0; p < 1000 * kGiB; p += 256 * kMiB) {
        bool slow = p >= 300 * kGiB && p < 340 * kGiB;
        plot_step(&d, p, 256 * kMiB, 256.0 / (slow ? 8 : 100));
        if (slow && p % (4 * kGiB) == 0) {
            plot_mark_at(&d, plot_mark_kind::slow, p + kMiB, 262144);
        }
    }
    plot_mark_at(&d, plot_mark_kind::unreadable, 612 * kGiB, kMiB);
    plot_mark_at(&d, plot_mark_kind::unreadable, 800 * kGiB, 5 * kGiB);
    plot_heading h;
    h.diskname = "/dev/sdq";
    h.hostname = "testhost";
    temp_dir dir;
    write_file(dir / "p.svg", plot_svg(h, d));

    pixels p;
    std::string why;
    ASSERT_TRUE(draw_svg(dir / "p.svg", dir.path, &p, &why)) << why;
    ASSERT_EQ(p.width, kPlotWidthPx);
    ASSERT_GE(p.height, kPlotAreaTop + kPlotAreaHeight);

    std::vector<int> red = range(kPlotAreaLeft + 612, kPlotAreaLeft + 613);
    std::vector<int> wide = range(kPlotAreaLeft + 800, kPlotAreaLeft + 805);
    red.insert(red.end(), wide.begin(), wide.end());
    EXPECT_EQ(columns_where(p, is_red), red);
    // Through the plot's whole height.
    for (int y = kPlotAreaTop + 1; y < kPlotAreaTop + kPlotAreaHeight - 1; y++) {
        ASSERT_TRUE(is_red(p.at(kPlotAreaLeft + 612, y))) << "row " << y;
    }
    std::vector<int> orange = columns_where(p, is_orange);
    ASSERT_FALSE(orange.empty());
    EXPECT_GE(orange.front(), kPlotAreaLeft + 300);
    EXPECT_LT(orange.back(), kPlotAreaLeft + 341);
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The real scan loop over DISK with the picture's watcher, its pictures in WORK.
// The scan's record, whose picture the watcher drew.
std::unique_ptr<scan_record> scan_with_plot(scripted_disk& disk, const scan_config& cfg, const temp_dir& work,
                                            scan_result* result = nullptr)
{
    plot_watcher w{.dir = work.path, .files = &system_world().files, .host = kScriptedHost};
    scan_watch sw = plot_watch(&w);
    FILE* flog = fopen("/dev/null", "w");
    EXPECT_NE(flog, nullptr);
    auto rec = std::make_unique<scan_record>();
    scripted_scan(disk, cfg, flog, {&sw, 1}, result, rec.get());
    fclose(flog);
    return rec;
}

// Where the watcher puts what the fault rules found, read by read, through
// the real scan loop: a failed request whole, a short read's missing tail, a
// slow read, and the give-up after a read error other than EIO.
TEST(PlotWatcher, MarksLandWhereTheReadsWere)
{
    scripted_disk disk;
    disk.capacity = kGiB;
    disk.faults = {{100 * kMiB + 4 * KiB, 1, EIO}, {400 * kMiB + 300 * KiB, 1, ENXIO}};
    disk.shortAt = 300 * kMiB + 100 * KiB;
    disk.slowAt = 200 * kMiB + 1;
    disk.slowUsec = 1500000;
    temp_dir work;
    std::unique_ptr<scan_record> w = scan_with_plot(disk, scripted_config("/dev/sdp", 0, kGiB, 10 * kMiB), work);

    struct row {
        plot_mark_kind kind;
        uint64_t pos, len;
    };
    const row want[] = {
        {plot_mark_kind::unreadable, 100 * kMiB, 256 * KiB},
        {plot_mark_kind::slow, 200 * kMiB, 256 * KiB},
        {plot_mark_kind::unreadable, 300 * kMiB + 100 * KiB, 156 * KiB},
        {plot_mark_kind::unreadable, 400 * kMiB + 256 * KiB, 256 * KiB},
        {plot_mark_kind::gave_up, 400 * kMiB + 256 * KiB, 0},
    };
    ASSERT_EQ(w->plot->nmarks, (int)std::size(want));
    for (int i = 0; i < w->plot->nmarks; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w->plot->marks[i].kind, want[i].kind);
        EXPECT_EQ(w->plot->marks[i].pos, want[i].pos);
        EXPECT_EQ(w->plot->marks[i].len, want[i].len);
    }
    // Every step up to the give-up had its rate; none past it.
    EXPECT_GT(w->plot->bins[plot_bin_of(*w->plot, 400 * kMiB - 1)].steps, 0u);
    EXPECT_EQ(w->plot->bins[plot_bin_of(*w->plot, 411 * kMiB)].steps, 0u);
    EXPECT_EQ(dir_entries(work.path), std::vector<std::string>{"dev-sdp.svg"});
}

// A 20 TB disk read to its end by the real scan loop in steps of 2047 MiB:
// the rate falls from the outer tracks inwards with some noise, one 100 GB
// zone in twenty reads cleanly, and everywhere else each step ends in an
// unreadable request, with slow reads among them: far more marks than the
// list holds, and every bin with its rate. (Clean throughout, the disk would
// take 76 million reads; this takes under 4 million.)
TEST(PlotWatcher, A20TBScanGivesASmallPicture)
{
    const uint64_t step = 2047 * kMiB;
    const uint64_t zone = 100000000000ull;
    scripted_disk disk;
    disk.capacity = k20TB;
    disk.faults = {{0, 1, EIO}};
    std::mt19937_64 rng(5);
    disk.beforeRead = [&] {
        disk.requests.clear();  // a clean step alone makes 8188 of them
        uint64_t pos = (uint64_t)disk.pos;
        uint64_t index = pos / step;
        // One to five whole requests read, then the next one fails.
        bool clean = (pos / zone) % 20 == 0;
        disk.faults[0].begin = clean ? k20TB : index * step + (1 + index % 5) * 256 * KiB;
        disk.readUsec = 1200 + (int64_t)(pos / (k20TB / 1000)) + (int64_t)(rng() % 200);
        if (pos % step == 0 && index % 7 == 0) {
            disk.readUsec = 1500000;
        }
    };
    temp_dir work;
    scan_result result;
    std::unique_ptr<scan_record> w =
        scan_with_plot(disk, scripted_config("/dev/disk/by-id/ata-HUGE", 0, k20TB, 2047 * kMiB), work, &result);
    EXPECT_EQ(result.countGiveUps, 0);
    EXPECT_GT(result.countSlow, 0);
    EXPECT_GT(result.countUnreadable, kPlotMarks);
    EXPECT_EQ(w->plot->nmarks, kPlotMarks);
    EXPECT_GE(w->plot->reach, k20TB - step);

    std::string svg = work / "dev-disk-by-id-ata-HUGE.svg";
    ASSERT_TRUE(file_exists(svg));
    EXPECT_LT(file_size(svg), 300u * 1024u);
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    EXPECT_EQ(run_program({"xmllint", "--noout", svg}, limited(30)).err, "");
}

} // namespace
