// SPDX-License-Identifier: MIT
// The picture of a scan as the built program leaves it with --plot-dir: over
// a disk that fails on demand, checked by real xmllint and drawn by a real
// browser; and the folder check before anything is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/mapfile.h"
#include "report/plot_watch.h"
#include "skip.h"
#include "svg_pixels.h"
#include "sys/units.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr size_t kMaxSvgBytes = 300 * 1024;

bool have(const std::string& tool)
{
    return which(tool).find('/') != std::string::npos;
}

// xmllint's complaints about a document; empty when it parses.
std::string lint(const std::string& path)
{
    run_result r = run_program({"xmllint", "--noout", path}, limited(30));
    return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The columns plot_bands paints for [pos, end) on a plot of [0, diskSize).
std::vector<int> columns_of(uint64_t pos, uint64_t end, uint64_t diskSize)
{
    double scale = (double)kPlotAreaWidth / (double)diskSize;
    int x0 = (int)std::floor(kPlotAreaLeft + (double)pos * scale);
    int x1 = (int)std::ceil(kPlotAreaLeft + (double)end * scale);
    return range(x0, x1);
}

// A 64 MiB disk, 1 MiB steps, 64 KiB a pixel: one unreadable 4 KiB at 40 MiB
// (the 256 KiB request around it fails) and a slow zone at 16-17 MiB whose
// four reads take 150 ms each, against a slow-read limit of 0.1 s: one slow
// place, told once.
TEST(PlotEndToEnd, RedWhereTheDiskFailedAndNowhereElse)
{
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    if (std::string why = svg_drawing_unavailable(); !why.empty()) {
        VORSK_SKIP_OR_FAIL(why);
    }
    const uint64_t size = 64 * kMiB;
    faulty_disk disk;
    VORSK_START_FAULTY(disk, size, {"eio@40M+4K", "delay=150@16M+1M"});
    const temp_dir& work = disk.dir;
    ASSERT_EQ(mkdir((work / "plots").c_str(), 0755), 0);

    run_result r = run_vorsk({"--plot-dir", work / "plots", "--readsize-MiB", "1", "--slow-read-time", "0.1",
                              disk.file()},
                             limited(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("1 slow reads, 1 unreadable areas, 0 aborted"), std::string::npos) << r.out;
    std::string name = output_name(disk.file(), ".svg");
    ASSERT_EQ(dir_entries(work / "plots"), std::vector<std::string>{name});
    std::string svg = work / "plots/" + name;
    EXPECT_EQ(lint(svg), "");
    EXPECT_LT(file_size(svg), kMaxSvgBytes);

    pixels p;
    std::string why;
    ASSERT_TRUE(draw_svg(svg, work.path, &p, &why)) << why;
    ASSERT_EQ(p.width, kPlotWidthPx);
    ASSERT_GE(p.height, kPlotAreaTop + kPlotAreaHeight);
    EXPECT_EQ(columns_where(p, is_red), columns_of(40 * kMiB, 40 * kMiB + 256 * kKiB, size));
    std::vector<int> zone = columns_of(16 * kMiB, 17 * kMiB, size);
    std::vector<int> orange = columns_where(p, is_orange);
    ASSERT_FALSE(orange.empty());
    EXPECT_GE(orange.front(), zone.front());
    EXPECT_LE(orange.back(), zone.back());
}

// Quotes, an ampersand, angle brackets and a line feed in the disk's name:
// the picture, named after the disk, still parses.
TEST(PlotEndToEnd, HostileDiskNameStillGivesAValidPicture)
{
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    temp_dir work;
    std::string disk = work / "a\"b'c&d<e>f\n]]>g";
    make_sparse(disk, 4 * kMiB);
    ASSERT_EQ(mkdir((work / "plots").c_str(), 0755), 0);
    run_result r = run_vorsk({"--plot-dir", work / "plots", disk}, limited(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string name = output_name(disk, ".svg");
    ASSERT_EQ(dir_entries(work / "plots"), std::vector<std::string>{name});
    EXPECT_EQ(lint(work / "plots/" + name), "");
}

// A folder that cannot take the pictures ends the run before the log is made
// or the disk opened: the disk is a FIFO, on which an open would wait forever.
TEST(PlotEndToEnd, UnwritableFolderEndsTheRunBeforeAnythingIsOpened)
{
    struct row {
        const char* what;
        const char* folder;
        const char* error;
    };
    const row rows[] = {
        {"missing", "missing", "errno 2 (No such file or directory)"},
        {"a file, not a folder", "file", "errno 20 (Not a directory)"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        temp_dir work;
        write_file(work / "file", "");
        ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
        run_result r = run_vorsk({"-o", work / "log", "--plot-dir", work / c.folder, work / "fifo"}, limited(20));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write plot folder '" + (work / c.folder) + "', " + c.error + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir_entries(work.path), (std::vector<std::string>{"fifo", "file"}));
    }
}

// The option adds its picture and nothing else; without it no picture is
// made. A picture that cannot be written (its name, all the disk's path in
// one, is too long for the file system) costs one line in the log, and the
// exit status says a result was lost.
TEST(PlotEndToEnd, OnlyThePictureIsNew)
{
    temp_dir work;
    std::string deep = work / std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string disk = deep + "/" + std::string(100, 'i');
    make_sparse(disk, 4 * kMiB);
    ASSERT_EQ(mkdir((work / "plots").c_str(), 0755), 0);
    run_options o = limited(60);
    o.cwd = work.path;

    run_result plain = run_vorsk({"-o", work / "plain.log", disk}, o);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(dir_entries(work.path), (std::vector<std::string>{std::string(200, 'd'), "plain.log", "plots"}));
    EXPECT_EQ(dir_entries(work / "plots"), std::vector<std::string>{});

    run_result drawn = run_vorsk({"-o", work / "drawn.log", "--plot-dir", work / "plots", disk}, o);
    ASSERT_EQ(drawn.status, 3) << drawn.err;
    std::string line = "Cannot write plot file '" + (work / "plots/") + output_name(disk, ".svg") +
                       "', errno: 36 (File name too long)\n";
    std::string drawnLog = shape_log(read_file(work / "drawn.log")).text;
    size_t at = drawnLog.find(line);
    ASSERT_NE(at, std::string::npos) << drawnLog;
    EXPECT_EQ(drawnLog.substr(0, at) + drawnLog.substr(at + line.size()), shape_log(read_file(work / "plain.log")).text);
    EXPECT_EQ(dir_entries(work / "plots"), std::vector<std::string>{});

    std::string shortDisk = work / "disk.img";
    make_sparse(shortDisk, 4 * kMiB);
    run_result ok = run_vorsk({"-o", work / "ok.log", "--plot-dir", work / "plots", shortDisk}, o);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(dir_entries(work / "plots"), std::vector<std::string>{output_name(shortDisk, ".svg")});
    EXPECT_EQ(read_file(work / "ok.log").find("Cannot"), std::string::npos);
}

} // namespace
