// The picture of a scan as the built program leaves it with --plot-dir: over
// a disk that fails on demand, checked by real xmllint and drawn by a real
// browser; the folder check before anything is opened; and a 20 TB scan
// through the real scan loop over a scripted disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/mapfile.h"
#include "report/plot_watch.h"
#include "scripted_disk.h"
#include "skip.h"
#include "svg_pixels.h"
#include "sys/units.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t k20TB = 20000000000000ull;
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
// four reads take 150 ms each, against a slow-read limit of 0.1 s.
TEST(PlotEndToEnd, RedWhereTheDiskFailedAndNowhereElse)
{
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    if (std::string why = svg_drawing_unavailable(); !why.empty()) {
        VORSK_SKIP_OR_FAIL(why);
    }
    const uint64_t size = 64 * mib;
    faulty_disk disk;
    VORSK_START_FAULTY(disk, size, {"eio@40M+4K", "delay=150@16M+1M"});
    const temp_dir& work = disk.dir;
    ASSERT_EQ(mkdir((work / "plots").c_str(), 0755), 0);

    run_result r = run_vorsk({"--plot-dir", work / "plots", "--readsize-MiB", "1", "--slow-read-time", "0.1",
                              disk.file()},
                             limited(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("4 slow reads, 1 unreadable areas, 0 aborted"), std::string::npos) << r.out;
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
    EXPECT_EQ(columns_where(p, is_red), columns_of(40 * mib, 40 * mib + 256 * kKiB, size));
    std::vector<int> zone = columns_of(16 * mib, 17 * mib, size);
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
    make_sparse(disk, 4 * mib);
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
    make_sparse(disk, 4 * mib);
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
    make_sparse(shortDisk, 4 * mib);
    run_result ok = run_vorsk({"-o", work / "ok.log", "--plot-dir", work / "plots", shortDisk}, o);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(dir_entries(work / "plots"), std::vector<std::string>{output_name(shortDisk, ".svg")});
    EXPECT_EQ(read_file(work / "ok.log").find("Cannot"), std::string::npos);
}

// The real scan loop over DISK with the picture's watcher, its pictures in WORK.
// The scan's record, whose picture the watcher drew.
std::unique_ptr<scan_record> scan_with_plot(scripted_disk& disk, const scan_config& cfg, const temp_dir& work,
                                            scan_result* result = nullptr)
{
    plot_watcher w{.dir = work.path};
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
    disk.capacity = gib;
    disk.faults = {{100 * mib + 4 * kKiB, 1, EIO}, {400 * mib + 300 * kKiB, 1, ENXIO}};
    disk.shortAt = 300 * mib + 100 * kKiB;
    disk.slowAt = 200 * mib + 1;
    disk.slowUsec = 1500000;
    temp_dir work;
    std::unique_ptr<scan_record> w = scan_with_plot(disk, scripted_config("/dev/sdp", 0, gib, 10 * mib), work);

    struct row {
        plot_mark_kind kind;
        uint64_t pos, len;
    };
    const row want[] = {
        {plot_mark_kind::unreadable, 100 * mib, 256 * kKiB},
        {plot_mark_kind::slow, 200 * mib, 256 * kKiB},
        {plot_mark_kind::unreadable, 300 * mib + 100 * kKiB, 156 * kKiB},
        {plot_mark_kind::unreadable, 400 * mib + 256 * kKiB, 256 * kKiB},
        {plot_mark_kind::gave_up, 400 * mib + 256 * kKiB, 0},
    };
    ASSERT_EQ(w->plot->nmarks, (int)std::size(want));
    for (int i = 0; i < w->plot->nmarks; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w->plot->marks[i].kind, want[i].kind);
        EXPECT_EQ(w->plot->marks[i].pos, want[i].pos);
        EXPECT_EQ(w->plot->marks[i].len, want[i].len);
    }
    // Every step up to the give-up had its rate; none past it.
    EXPECT_GT(w->plot->bins[plot_bin_of(*w->plot, 400 * mib - 1)].steps, 0u);
    EXPECT_EQ(w->plot->bins[plot_bin_of(*w->plot, 411 * mib)].steps, 0u);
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
    const uint64_t step = 2047 * mib;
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
        disk.faults[0].begin = clean ? k20TB : index * step + (1 + index % 5) * 256 * kKiB;
        disk.readUsec = 1200 + (int64_t)(pos / (k20TB / 1000)) + (int64_t)(rng() % 200);
        if (pos % step == 0 && index % 7 == 0) {
            disk.readUsec = 1500000;
        }
    };
    temp_dir work;
    scan_result result;
    std::unique_ptr<scan_record> w =
        scan_with_plot(disk, scripted_config("/dev/disk/by-id/ata-HUGE", 0, k20TB, 2047 * mib), work, &result);
    EXPECT_EQ(result.countAborted, 0);
    EXPECT_GT(result.countSlow, 0);
    EXPECT_GT(result.countUnreadable, kPlotMarks);
    EXPECT_EQ(w->plot->nmarks, kPlotMarks);
    EXPECT_GE(w->plot->reach, k20TB - step);

    std::string svg = work / "dev-disk-by-id-ata-HUGE.svg";
    ASSERT_TRUE(file_exists(svg));
    EXPECT_LT(file_size(svg), kMaxSvgBytes);
    if (!have("xmllint")) {
        VORSK_SKIP_OR_FAIL("xmllint is missing (Debian package libxml2-utils)");
    }
    EXPECT_EQ(lint(svg), "");
}

} // namespace
