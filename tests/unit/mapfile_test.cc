// SPDX-License-Identifier: MIT
// The bad-area map: built from what the real scan loop does over a scripted
// disk, and written in ddrescue's mapfile format, whole or not at all.
#include "report/mapfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "mapfile_support.h"
#include "mem_stream.h"
#include "scan/scan.h"
#include "scripted_disk.h"

namespace {

using namespace mapfile_testing;

// ---- The scan loop over a scripted disk --------------------------------

// The test disk: a sparse file of its size stands for it, opened for real so
// that the map learns the size from the descriptor; a slow read takes 300 s,
// past the give-up limit.
scripted_disk map_disk()
{
    scripted_disk disk;
    disk.capacity = kDiskSize;
    disk.realFile = true;
    disk.slowUsec = 300000000;
    return disk;
}

// Scans the disk in 1 MiB steps with the map watcher; the map's text, or
// empty when no map was written.
std::string scan_with_map(scripted_disk& disk, const std::string& path, const temp_dir& dir, uint64_t offset,
                          uint64_t end, int tooMany)
{
    scan_config cfg = scripted_config(path.c_str(), offset, end, kMiB);
    cfg.limits.tooManyIOerrors = tooMany;
    FILE* flog = fopen("/dev/null", "w");
    mapfile_watcher w{.dir = dir.path, .files = &system_world().files,
                      .commandLine = "vorsk --mapfile-dir maps " + path, .flog = flog};
    scan_watch sw = mapfile_watch(&w);
    scripted_scan(disk, cfg, flog, {&sw, 1});
    fclose(flog);
    std::string map = dir / mapfile_name(path);
    return file_exists(map) ? read_file(map) : "";
}

struct scan_case {
    const char* what;
    uint64_t offset, end;  // the scan's area; end 0: the whole disk
    std::vector<scripted_fault> faults;
    uint64_t shortAt, slowAt;
    int tooMany;
    std::vector<map_block> want;
    uint64_t stoppedAt;     // the status line's position
    char status = '+';      // and its status: finished, or '?' (stopped while copying) after a give-up
    uint64_t fileSize = 0;  // what the disk's size is told to be, when not what it reads
};

constexpr uint64_t kNone = UINT64_MAX;

TEST(MapfileScan, BlocksFollowTheScan)
{
    const uint64_t D = kDiskSize;
    const std::vector<scan_case> cases = {
        {"clean disk: the short read at the end and the empty one change nothing", 0, 0, {}, kNone, kNone, 10,
         {{0, D, '+'}}, D},
        {"EIO in the middle of a step: its request failed, the rest of the step untried", 0, 0,
         {{1300 * KiB, 4 * KiB, EIO}}, kNone, kNone, 10,
         {{0, 1280 * KiB, '+'}, {1280 * KiB, 256 * KiB, '*'}, {1536 * KiB, 512 * KiB, '?'}, {2 * kMiB, D - 2 * kMiB, '+'}},
         D},
        {"two EIO steps in a row", 0, 0, {{3 * kMiB, KiB, EIO}, {4 * kMiB, KiB, EIO}}, kNone, kNone, 10,
         {{0, 3 * kMiB, '+'},
          {3 * kMiB, 256 * KiB, '*'},
          {3 * kMiB + 256 * KiB, 768 * KiB, '?'},
          {4 * kMiB, 256 * KiB, '*'},
          {4 * kMiB + 256 * KiB, 768 * KiB, '?'},
          {5 * kMiB, D - 5 * kMiB, '+'}},
         D},
        {"a give-up at the second failure in a row: all after it untried", 0, 0,
         {{2 * kMiB, KiB, EIO}, {3 * kMiB, KiB, EIO}}, kNone, kNone, 1,
         {{0, 2 * kMiB, '+'},
          {2 * kMiB, 256 * KiB, '*'},
          {2 * kMiB + 256 * KiB, 768 * KiB, '?'},
          {3 * kMiB, 256 * KiB, '*'},
          {3 * kMiB + 256 * KiB, D - 3 * kMiB - 256 * KiB, '?'}},
         3 * kMiB + 256 * KiB, '?'},
        {"another errno gives up at once", 0, 0, {{1 * kMiB + 300 * KiB, KiB, ENXIO}}, kNone, kNone, 10,
         {{0, 1280 * KiB, '+'}, {1280 * KiB, 256 * KiB, '*'}, {1536 * KiB, D - 1536 * KiB, '?'}}, 1536 * KiB, '?'},
        {"a start offset: untried before it", 2 * kMiB, 0, {}, kNone, kNone, 10,
         {{0, 2 * kMiB, '?'}, {2 * kMiB, D - 2 * kMiB, '+'}}, D},
        {"a short read in the middle: its bytes were returned, the rest asked again", 0, 0, {}, kMiB + 70000, kNone,
         10, {{0, D, '+'}}, D},
        {"an extremely slow read that returned data gives up after it", 0, 0, {}, kNone, 2 * kMiB + 10, 10,
         {{0, 2 * kMiB + 256 * KiB, '+'}, {2 * kMiB + 256 * KiB, D - 2 * kMiB - 256 * KiB, '?'}}, 2 * kMiB + 256 * KiB,
         '?'},
        {"the last, partial request fails: the map stops at the device's end", 0, 0, {{6 * kMiB + 50 * KiB, KiB, EIO}},
         kNone, kNone, 10, {{0, 6 * kMiB, '+'}, {6 * kMiB, 100 * KiB, '*'}}, D},
        {"an end inside the disk: nothing past it is read", 0, 3 * kMiB, {}, kNone, kNone, 10, {{0, 3 * kMiB, '+'}},
         3 * kMiB},
        {"... and a fault past it is not the scan's", 0, 3 * kMiB, {{3 * kMiB + 260 * KiB, KiB, EIO}}, kNone, kNone, 10,
         {{0, 3 * kMiB, '+'}}, 3 * kMiB},
        // The disk was added larger than it is now: what it no longer has of
        // the area is unreadable, and the scan gives up there.
        {"an end past the device: the rest of the area failed", 0, 8 * kMiB, {}, kNone, kNone, 10,
         {{0, D, '+'}, {D, 8 * kMiB - D, '*'}}, 8 * kMiB, '?'},
        {"... also where reading ends before the size the device tells", 0, 8 * kMiB, {}, kNone, kNone, 10,
         {{0, D, '+'}, {D, 8 * kMiB - D, '*'}}, 8 * kMiB, '?', 8 * kMiB},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        scripted_disk disk = map_disk();
        const std::string path = dir / "disk.img";
        make_sparse(path, c.fileSize != 0 ? c.fileSize : disk.capacity);
        disk.faults = c.faults;
        disk.shortAt = c.shortAt;
        disk.slowAt = c.slowAt;
        std::string text = scan_with_map(disk, path, dir, c.offset, c.end == 0 ? disk.capacity : c.end, c.tooMany);
        ASSERT_FALSE(text.empty());
        parsed_map m = parse_map(text);
        EXPECT_EQ(blocks_text(m.blocks), blocks_text(c.want));
        EXPECT_EQ(m.currentPos, c.stoppedAt);
        EXPECT_EQ(m.currentStatus, c.status);
        // The map and the sparse disk, nothing left over from writing it.
        EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"disk.img", mapfile_name(path)}));
    }
}

TEST(MapfileScan, AnAbandonedScanLeavesNoMap)
{
    temp_dir dir;
    scripted_disk disk = map_disk();
    const std::string path = dir / "disk.img";
    make_sparse(path, disk.capacity);
    disk.adviseResult = EBADF;
    disk.adviseErrno = EBADF;
    EXPECT_EQ(scan_with_map(disk, path, dir, 0, disk.capacity, 10), "");
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"disk.img"});
}

// ---- The text and the file ----------------------------------------------

struct map_written {
    std::string log;  // what the watcher told of a failure
    bool lost = false;
};

// The run's map watcher, told that the scan of DISK with record REC reached
// its reports.
map_written write_map(const std::string& dir, const std::string& disk, scan_record rec,
                      const std::string& commandLine = "vorsk")
{
    mem_stream log;
    mapfile_watcher w{.dir = dir, .files = &system_world().files, .commandLine = commandLine, .flog = log.f};
    scan_watch sw = mapfile_watch(&w);
    scan_config cfg;
    cfg.diskname = disk;
    sw.end(sw.ctx, cfg, rec, true);
    return {log.text(), w.lost};
}

// A record whose map holds [begin, failedAt) read and the 256 KiB from
// failedAt failed, in an area up to end.
scan_record failed_at(uint64_t begin, uint64_t failedAt, uint64_t end)
{
    scan_record rec;
    rec.areaBegin = begin;
    map_begin(&rec.map, begin, end, UINT64_MAX);
    for (uint64_t at = begin; at < failedAt;) {
        int n = (int)std::min<uint64_t>(failedAt - at, 1 << 30);
        map_read(&rec.map, at, n, n);
        at += (uint64_t)n;
    }
    map_read(&rec.map, failedAt, 256 * KiB, -EIO);
    return rec;
}

TEST(MapfileText, LaidOutAsDdrescueWritesIt)
{
    setenv("TZ", "UTC", 1);
    tzset();
    temp_dir dir;
    const char* const argv[] = {"vorsk", "--mapfile-dir", "/var/lib/vorsk\nx"};
    scan_record rec = failed_at(2 * kMiB, 0x129A00000, 0x12A000000);
    rec.result.timeBegin = 1767323045;  // 2026-01-02 03:04:05 UTC
    rec.result.timeEnd = rec.result.timeBegin + 3661;
    rec.result.countGiveUps = 1;
    EXPECT_EQ(write_map(dir.path, "/dev/sdb", rec, command_text(3, argv)).log, "");
    EXPECT_EQ(read_file(dir / "dev-sdb.map"),
              "# Mapfile. Created by vorsk\n"
              "# Command line: vorsk --mapfile-dir /var/lib/vorsk?x\n"
              "# Start time:   2026-01-02 03:04:05\n"
              "# Current time: 2026-01-02 04:05:06\n"
              "# Disk: /dev/sdb, scanned from byte 2097152 to 4999610368\n"
              "# Gave up\n"
              "# current_pos  current_status  current_pass\n"
              "0x129A40000     ?               1\n"
              "#      pos        size  status\n"
              "0x00000000  0x00200000  ?\n"
              "0x00200000  0x129800000  +\n"
              "0x129A00000  0x00040000  *\n"
              "0x129A40000  0x005C0000  ?\n");
}

TEST(MapfileText, NamesStayInTheDirectory)
{
    const struct {
        const char* disk;
        const char* name;
    } rows[] = {
        {"/dev/sda", "dev-sda.map"},
        {"/dev/disk/by-id/ata-WDC_WD40-part1", "dev-disk-by-id-ata-WDC_WD40-part1.map"},
        {"disk.img", "disk.img.map"},        // a relative path has no leading "/"
        {"../up/x", "_.-up-x.map"},          // no "/" is left to climb out with, and no hidden name
        {"//dev//sdb", "dev--sdb.map"},      // only the leading ones are dropped
        {"./1g", "1g.map"},                  // the same file as "1g": the same, visible, name
        {"/./.hidden", "_hidden.map"},       // a hidden file's outputs are not hidden
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mapfile_name(r.disk), r.name) << r.disk;
    }
}

TEST(MapfileWrite, ReplacesTheMapWholeOrNotAtAll)
{
    temp_dir dir;
    mode_t old = umask(022);
    scan_record first = failed_at(0, kMiB, 4 * kMiB);
    first.result.countGiveUps = 1;
    EXPECT_EQ(write_map(dir.path, "/dev/sdb", first).log, "");
    ASSERT_EQ(parse_map(read_file(dir / "dev-sdb.map")).currentStatus, '?');
    map_written second = write_map(dir.path, "/dev/sdb", failed_at(0, 2 * kMiB, 4 * kMiB));
    umask(old);
    EXPECT_EQ(second.log, "");
    EXPECT_FALSE(second.lost);
    parsed_map m = parse_map(read_file(dir / "dev-sdb.map"));
    EXPECT_EQ(m.currentStatus, '+');
    EXPECT_EQ(m.currentPos, 2 * kMiB + 256 * KiB);
    struct stat st;
    ASSERT_EQ(stat((dir / "dev-sdb.map").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"dev-sdb.map"});

    // A name taken by a directory with something in it: the rename fails and
    // what stood there stays as it was, with no temporary file beside it.
    ASSERT_EQ(mkdir((dir / "dev-sdc.map").c_str(), 0755), 0);
    write_file(dir / "dev-sdc.map/keep", "kept\n");
    map_written taken = write_map(dir.path, "/dev/sdc", first);
    EXPECT_TRUE(taken.lost);
    EXPECT_EQ(taken.log, "Cannot write mapfile '" + (dir / "dev-sdc.map") + "', errno: 21 (Is a directory)\n");
    EXPECT_EQ(read_file(dir / "dev-sdc.map/keep"), "kept\n");
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"dev-sdb.map", "dev-sdc.map"}));

    map_written missing = write_map(dir / "missing", "/dev/sdb", first);
    EXPECT_TRUE(missing.lost);
    EXPECT_EQ(missing.log,
              "Cannot write mapfile '" + (dir / "missing/dev-sdb.map") + "', errno: 2 (No such file or directory)\n");
}

} // namespace
