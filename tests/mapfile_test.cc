// The bad-area map: built from what the real scan loop does over a scripted
// disk, and written in ddrescue's mapfile format, whole or not at all.
#include "report/mapfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "mapfile_support.h"
#include "run/settings.h"
#include "scan/scan.h"

namespace {

using namespace mapfile_testing;

// ---- The scan loop over a scripted disk --------------------------------

struct fault {
    uint64_t begin, len;
    int err;  // a read overlapping [begin, begin+len) fails with it
};

// The f_ functions below act on this struct through gDisk. Data and errors come from its fields,
// and the file at path supplies only a descriptor and a size.
struct fake_disk {
    std::string path;  // a sparse file of the disk's size: the map learns the size from it
    uint64_t size = kDiskSize;
    std::vector<fault> faults;
    uint64_t shortAt = UINT64_MAX;  // a read across it returns only up to it
    uint64_t slowAt = UINT64_MAX;   // a read across it takes 300 s, past the give-up limit
    bool adviceFails = false;
    int64_t pos = 0;
    int64_t clockUsec = 1000000;
};

// The functions in disk_io take no context argument, so they find their disk here. It must be set
// before scrub_disk_io runs, as they use it without a null check.
fake_disk* gDisk = nullptr;

int f_open(const char* name, FILE*)
{
    // Each open starts again at byte 0, as a fresh descriptor would.
    gDisk->pos = 0;
    return open(name, O_RDONLY | O_CLOEXEC);
}

// Only SEEK_SET moves the position. Any other whence just reports where it stands, so the disk's
// size cannot be learnt by seeking to the end.
int64_t f_seek(int, int64_t offset, int whence)
{
    if (whence == SEEK_SET) {
        gDisk->pos = offset;
    }
    return gDisk->pos;
}

// The buffer is left unfilled, since only counts, errors and times matter here. Time passes even
// for a read that fails, a fault is tested before any shortening, and a failed read leaves the
// position where it was.
int f_read(int, void*, int count)
{
    uint64_t from = (uint64_t)gDisk->pos;
    uint64_t to = from + (uint64_t)count;
    // Every read takes 1 ms of scripted time except one that covers slowAt. With slowAt at 2 MiB +
    // 10, the 256 KiB request from 2 MiB takes 300 s, over the 200 s limit set in scan_with_map.
    // UINT64_MAX is below no end, so it never matches.
    gDisk->clockUsec += (from <= gDisk->slowAt && gDisk->slowAt < to) ? 300000000 : 1000;
    for (const fault& f : gDisk->faults) {
        // Both ranges are half-open and overlap when each begins before the other ends. A fault of
        // 4 KiB at 1300 KiB hits the request 1280 to 1536 KiB, but not the one that begins at 1536
        // KiB.
        if (from < f.begin + f.len && f.begin < to) {
            errno = f.err;
            return -1;
        }
    }
    // Taking the larger of size and from keeps the unsigned subtraction from wrapping for a read
    // at or past the end, which gets 0. On a disk of 6 MiB + 100 KiB, 256 KiB asked for at 6 MiB
    // gives 100 KiB.
    uint64_t n = std::min(to, std::max(gDisk->size, from)) - from;
    // The first comparison is strict, so the cut happens once: a request at 1 MiB with shortAt at
    // 1 MiB + 70000 returns 70000 bytes, and the next one, starting exactly at shortAt, is read in
    // full.
    if (from < gDisk->shortAt && from + n > gDisk->shortAt) {
        n = gDisk->shortAt - from;
    }
    gDisk->pos += (int64_t)n;
    return (int)n;
}

// Like posix_fadvise, this returns the error number itself rather than -1. Only the WILLNEED
// advice can be made to fail; other advice succeeds even with adviceFails set.
int f_advise(int, int64_t, int64_t, int advice)
{
    if (gDisk->adviceFails && advice == POSIX_FADV_WILLNEED) {
        errno = EBADF;
        return EBADF;
    }
    return 0;
}

void f_close(int fd)
{
    // The descriptor is a real one from f_open, so it has to be closed for real.
    close(fd);
}

// Microseconds of scripted time. Only f_read moves it on, so results do not depend on how fast the
// machine is.
int64_t f_clock()
{
    return gDisk->clockUsec;
}

time_t f_calendar()
{
    // Derived from the same clock, so calendar and elapsed time agree: the initial 1000000
    // microseconds give 1300000001.
    return 1300000000 + (time_t)(gDisk->clockUsec / 1000000);
}

// Returns at once and leaves the clock alone, so any pause the scan asks for costs the test
// nothing.
void f_sleep(double) {}

const disk_io kFakeDisk = {f_open, f_seek, f_read, f_advise, f_close, f_clock, f_calendar, f_sleep};

// Copies the three global limits when constructed and puts them back when destroyed, so one scan's
// settings do not reach the next test.
struct fault_limits {
    int tooMany = gTooManyIOerrors;
    double slow = gSlowReadTime;
    double tooSlow = gExtremelySlowReadTime;
    ~fault_limits()
    {
        gTooManyIOerrors = tooMany;
        gSlowReadTime = slow;
        gExtremelySlowReadTime = tooSlow;
    }
};

// Scans the fake disk in 1 MiB steps with the map watcher; the map's text, or
// empty when no map was written.
std::string scan_with_map(fake_disk& disk, const temp_dir& dir, uint64_t offset, uint64_t end, int tooMany)
{
    // Has to stand before the assignments below, or it would save the test's values instead of the
    // earlier ones.
    fault_limits keep;
    gTooManyIOerrors = tooMany;
    gSlowReadTime = 1.0;
    gExtremelySlowReadTime = 200.0;
    FILE* flog = fopen("/dev/null", "w");
    mapfile_watcher w{dir.path, "vorsk --mapfile-dir maps " + disk.path, flog, {}, 0};
    scan_watch sw = mapfile_watch(&w);
    gDisk = &disk;
    scrub_disk_io(kFakeDisk, &sw, 1, flog, nullptr, nullptr, false, disk.path.c_str(), offset, end, MiB, 0);
    gDisk = nullptr;
    fclose(flog);
    // The map's name comes from the disk's path with its slashes replaced, so the map lands
    // directly in dir, beside the disk image.
    std::string map = dir / mapfile_name(disk.path);
    return file_exists(map) ? read_file(map) : "";
}

// The rows below fill this by position, so the order of the fields matters. fileSize comes last
// and has a default, which lets most rows leave it out.
struct scan_case {
    const char* what;
    uint64_t offset, end;  // the scan's area; end 0: the whole disk
    std::vector<fault> faults;
    uint64_t shortAt, slowAt;
    int tooMany;
    std::vector<map_block> want;
    uint64_t stoppedAt;     // the status line's position
    uint64_t fileSize = 0;  // what the disk's size is told to be, when not what it reads
};

// Lies beyond any read, so a row with this value gets no short read or no slow one.
constexpr uint64_t kNone = UINT64_MAX;

TEST(MapfileScan, BlocksFollowTheScan)
{
    const uint64_t D = kDiskSize;
    // The expected blocks follow from 1 MiB steps read in 256 KiB requests. A failed request is
    // marked '*' and the rest of its step '?', as it is skipped: a fault at 1300 KiB gives '*'
    // from 1280 to 1536 KiB and '?' up to 2 MiB, where reading resumes.
    const std::vector<scan_case> cases = {
        {"clean disk: the short read at the end and the empty one change nothing", 0, 0, {}, kNone, kNone, 10,
         {{0, D, '+'}}, D},
        {"EIO in the middle of a step: its request failed, the rest of the step untried", 0, 0,
         {{1300 * KiB, 4 * KiB, EIO}}, kNone, kNone, 10,
         {{0, 1280 * KiB, '+'}, {1280 * KiB, 256 * KiB, '*'}, {1536 * KiB, 512 * KiB, '?'}, {2 * MiB, D - 2 * MiB, '+'}},
         D},
        {"two EIO steps in a row", 0, 0, {{3 * MiB, KiB, EIO}, {4 * MiB, KiB, EIO}}, kNone, kNone, 10,
         {{0, 3 * MiB, '+'},
          {3 * MiB, 256 * KiB, '*'},
          {3 * MiB + 256 * KiB, 768 * KiB, '?'},
          {4 * MiB, 256 * KiB, '*'},
          {4 * MiB + 256 * KiB, 768 * KiB, '?'},
          {5 * MiB, D - 5 * MiB, '+'}},
         D},
        {"a give-up at the second failure in a row: all after it untried", 0, 0,
         {{2 * MiB, KiB, EIO}, {3 * MiB, KiB, EIO}}, kNone, kNone, 1,
         {{0, 2 * MiB, '+'},
          {2 * MiB, 256 * KiB, '*'},
          {2 * MiB + 256 * KiB, 768 * KiB, '?'},
          {3 * MiB, 256 * KiB, '*'},
          {3 * MiB + 256 * KiB, D - 3 * MiB - 256 * KiB, '?'}},
         3 * MiB + 256 * KiB},
        {"another errno gives up at once", 0, 0, {{1 * MiB + 300 * KiB, KiB, ENXIO}}, kNone, kNone, 10,
         {{0, 1280 * KiB, '+'}, {1280 * KiB, 256 * KiB, '*'}, {1536 * KiB, D - 1536 * KiB, '?'}}, 1536 * KiB},
        {"a start offset: untried before it", 2 * MiB, 0, {}, kNone, kNone, 10,
         {{0, 2 * MiB, '?'}, {2 * MiB, D - 2 * MiB, '+'}}, D},
        {"a short read in the middle: its bytes were returned, the rest asked again", 0, 0, {}, MiB + 70000, kNone,
         10, {{0, D, '+'}}, D},
        {"an extremely slow read that returned data gives up after it", 0, 0, {}, kNone, 2 * MiB + 10, 10,
         {{0, 2 * MiB + 256 * KiB, '+'}, {2 * MiB + 256 * KiB, D - 2 * MiB - 256 * KiB, '?'}}, 2 * MiB + 256 * KiB},
        {"the last, partial request fails: the map stops at the device's end", 0, 0, {{6 * MiB + 50 * KiB, KiB, EIO}},
         kNone, kNone, 10, {{0, 6 * MiB, '+'}, {6 * MiB, 100 * KiB, '*'}}, D},
        {"an end inside the disk: the step that begins there is read too", 0, 3 * MiB, {}, kNone, kNone, 10,
         {{0, 4 * MiB, '+'}}, 4 * MiB},
        {"... and fails there: the map ends with its request", 0, 3 * MiB, {{3 * MiB + 260 * KiB, KiB, EIO}}, kNone,
         kNone, 10, {{0, 3 * MiB + 256 * KiB, '+'}, {3 * MiB + 256 * KiB, 256 * KiB, '*'}}, 3 * MiB + 512 * KiB},
        {"an end past the device: the end of the device bounds the map", 0, 8 * MiB, {}, kNone, kNone, 10,
         {{0, D, '+'}}, D},
        {"... also where reading ends before the size the device tells", 0, 8 * MiB, {}, kNone, kNone, 10,
         {{0, D, '+'}}, D, 8 * MiB},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fake_disk disk;
        disk.path = dir / "disk.img";
        // The file's length is the size the device claims, while disk.size is where f_read stops
        // returning data. They differ only in the last row: 8 MiB claimed, 6 MiB + 100 KiB
        // readable.
        make_sparse(disk.path, c.fileSize != 0 ? c.fileSize : disk.size);
        disk.faults = c.faults;
        disk.shortAt = c.shortAt;
        disk.slowAt = c.slowAt;
        std::string text = scan_with_map(disk, dir, c.offset, c.end == 0 ? disk.size : c.end, c.tooMany);
        ASSERT_FALSE(text.empty());
        parsed_map m = parse_map(text);
        // Compared as text, so that a failure prints both block lists in readable form.
        EXPECT_EQ(blocks_text(m.blocks), blocks_text(c.want));
        EXPECT_EQ(m.currentPos, c.stoppedAt);
        // The same status is expected for scans that gave up.
        EXPECT_EQ(m.currentStatus, '+');
        // The map and the sparse disk, nothing left over from writing it.
        EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"disk.img", mapfile_name(disk.path)}));
    }
}

TEST(MapfileScan, AnAbandonedScanLeavesNoMap)
{
    temp_dir dir;
    fake_disk disk;
    disk.path = dir / "disk.img";
    make_sparse(disk.path, disk.size);
    // Makes f_advise return EBADF for WILLNEED. Unlike a give-up after read errors, which still
    // writes a map, this must end with no map at all.
    disk.adviceFails = true;
    EXPECT_EQ(scan_with_map(disk, dir, 0, disk.size, 10), "");
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"disk.img"});
}

// ---- The text and the file ----------------------------------------------

TEST(MapfileText, LaidOutAsDdrescueWritesIt)
{
    // The newline in the last argument must come out as '?', or the rest of the command line would
    // start a line of its own outside the comment.
    const char* const argv[] = {"vorsk", "--mapfile-dir", "/var/lib/vorsk\nx"};
    mapfile_heading h;
    h.commandLine = command_text(3, argv);
    h.diskname = "/dev/sdb";
    h.areaBegin = 2 * MiB;
    h.areaEnd = 0x12A000000;
    h.startTime = "2026-01-02 03:04:05";
    h.currentTime = "2026-01-02 04:05:06";
    h.gaveUp = true;
    // The blocks join without gaps: 0x200000 + 0x129800000 is 0x129A00000, 0x40000 more is
    // 0x129A40000, and 0x5C0000 more reaches areaEnd, 0x12A000000. Numbers are padded to eight hex
    // digits and grow wider when they need to.
    std::vector<map_block> blocks = {{0, 0x200000, '?'}, {0x200000, 0x129800000, '+'}, {0x129A00000, 0x40000, '*'},
                                     {0x129A40000, 0x5C0000, '?'}};
    EXPECT_EQ(mapfile_text(h, 0x129A40000, blocks),
              "# Mapfile. Created by vorsk\n"
              "# Command line: vorsk --mapfile-dir /var/lib/vorsk?x\n"
              "# Start time:   2026-01-02 03:04:05\n"
              "# Current time: 2026-01-02 04:05:06\n"
              "# Disk: /dev/sdb, scanned from byte 2097152 to 4999610368\n"
              "# Gave up\n"
              "# current_pos  current_status  current_pass\n"
              "0x129A40000     +               1\n"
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
        {"../up/x", "..-up-x.map"},          // no "/" is left to climb out with
        {"//dev//sdb", "dev--sdb.map"},      // only the leading ones are dropped
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mapfile_name(r.disk), r.name) << r.disk;
    }
}

TEST(MapfileWrite, ReplacesTheMapWholeOrNotAtAll)
{
    temp_dir dir;
    // Fixes the umask so that the 0644 expected below does not depend on the shell that runs the
    // tests.
    mode_t old = umask(022);
    ASSERT_TRUE(write_mapfile(dir.path, "dev-sdb.map", "first\n"));
    ASSERT_TRUE(write_mapfile(dir.path, "dev-sdb.map", "second\n"));
    umask(old);
    EXPECT_EQ(read_file(dir / "dev-sdb.map"), "second\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "dev-sdb.map").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"dev-sdb.map"});

    // A name taken by a directory with something in it: the rename fails and
    // what stood there stays as it was, with no temporary file beside it.
    ASSERT_EQ(mkdir((dir / "dev-sdc.map").c_str(), 0755), 0);
    write_file(dir / "dev-sdc.map/keep", "kept\n");
    // Cleared first, so that a nonzero value afterwards comes from the failed write and not from
    // an earlier call.
    errno = 0;
    EXPECT_FALSE(write_mapfile(dir.path, "dev-sdc.map", "map\n"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(read_file(dir / "dev-sdc.map/keep"), "kept\n");
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"dev-sdb.map", "dev-sdc.map"}));

    // Here the directory itself does not exist, and the caller must still find the reason in
    // errno.
    errno = 0;
    EXPECT_FALSE(write_mapfile(dir / "missing", "dev-sdb.map", "map\n"));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
