// SPDX-License-Identifier: MIT
// The built program with --exact-bad-sectors on a real block device with
// real I/O errors: the faulty disk under a loop device, bad 4 KiB sectors
// planted where steps and requests begin and end, and wider areas. The map
// must name exactly the planted sectors, read everything else, and agree
// with what badblocks finds on the same device.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "log_text.h"
#include "mapfile_support.h"
#include "report/mapfile.h"
#include "skip.h"

namespace {

using namespace mapfile_testing;

constexpr uint64_t kDisk = 38 * kMiB;  // its last step runs past its end

struct planted {
    uint64_t pos, size;
};

// Two single sectors in one step, one at a request's start, one at a step's
// start and one at a step's last sector, one at the disk's end; an area
// wider than a request and one inside a request.
const std::vector<planted> kPlanted = {
    {1 * kMiB + 12 * KiB, 4 * KiB},  {5 * kMiB + 256 * KiB, 4 * KiB}, {10 * kMiB, 4 * KiB},
    {20 * kMiB - 4 * KiB, 4 * KiB},  {25 * kMiB + 4 * KiB, 600 * KiB}, {31 * kMiB + 192 * KiB, 64 * KiB},
    {kDisk - 4 * KiB, 4 * KiB},
};

std::vector<std::string> rules()
{
    std::vector<std::string> out;
    for (const planted& p : kPlanted) {
        out.push_back("eio@" + std::to_string(p.pos / KiB) + "K+" + std::to_string(p.size / KiB) + "K");
    }
    return out;
}

std::string planted_blocks(uint64_t block)
{
    std::string out;
    for (const planted& p : kPlanted) {
        for (uint64_t b = p.pos / block; b < (p.pos + p.size) / block; b++) {
            out += std::to_string(b) + "\n";
        }
    }
    return out;
}

TEST(ExactEndToEnd, TheMapNamesThePlantedSectorsAsBadblocksDoes)
{
    faulty_disk disk;
    VORSK_START_FAULTY(disk, kDisk, rules());
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    loop_device loop;
    ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
    const temp_dir& work = disk.dir;
    ASSERT_EQ(mkdir((work / "maps").c_str(), 0755), 0);

    run_result r = run_vorsk({"--exact-bad-sectors", "--mapfile-dir", work / "maps", "--xml", work / "x.xml",
                              "-o", work / "log", loop.dev},
                             limited(300));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string log = read_file(work / "log");

    std::vector<map_block> want;
    uint64_t at = 0;
    uint64_t bad = 0;
    for (const planted& p : kPlanted) {
        if (p.pos > at) {
            want.push_back({at, p.pos - at, '+'});
        }
        want.push_back({p.pos, p.size, '-'});
        at = p.pos + p.size;
        bad += p.size;
    }
    std::string map = work / ("maps/" + mapfile_name(loop.dev));
    EXPECT_EQ(blocks_text(parse_map(read_file(map)).blocks), blocks_text(want)) << log;

    std::string xml = read_file(work / "x.xml");
    EXPECT_NE(xml.find("<sectorSize>512</sectorSize>\n<badSectors>" + std::to_string(bad / 512) +
                       "</badSectors>\n<bytesUntried>0</bytesUntried>\n"),
              std::string::npos)
        << xml;

    run_result listed = run_program({"ddrescuelog", "-b", "4096", "--list-blocks=-", map}, limited(30));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, planted_blocks(4096));
    run_result bb = run_program({"badblocks", "-b", "4096", loop.dev}, limited(300));
    EXPECT_EQ(bb.status, 0) << bb.err;
    EXPECT_EQ(bb.out, planted_blocks(4096)) << bb.err;
}

// A block device of 4 KiB sectors: the pass reads past the page cache to
// its last whole sector and names a bad sector there, whether or not the
// device ends in a short sector that no such read can take.
TEST(ExactEndToEnd, ASectorNearTheEndOfADeviceOfLargeSectorsIsNamed)
{
    const uint64_t badAt = 64 * kMiB - 8 * KiB;
    struct row {
        const char* what;
        uint64_t size;
    } rows[] = {
        {"a whole number of sectors", 64 * kMiB},
        {"a short last sector", 64 * kMiB + 512},
    };
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, w.size, {"eio@" + std::to_string(badAt / KiB) + "K+4K"});
        loop_device loop;
        loop.sectorSize = 4096;
        ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
        const temp_dir& work = disk.dir;
        ASSERT_EQ(mkdir((work / "maps").c_str(), 0755), 0);
        run_result r = run_vorsk({"--exact-bad-sectors", "--mapfile-dir", work / "maps", "--xml", work / "x.xml", "-o",
                                  work / "log", loop.dev},
                                 limited(120));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string log = read_file(work / "log");
        EXPECT_EQ(log.find("unexpected read error"), std::string::npos) << log;
        EXPECT_NE(log.find(" 4096 bytes, 0 bytes untried, "), std::string::npos) << log;
        std::string map = read_file(work / ("maps/" + mapfile_name(loop.dev)));
        bool named = false;
        for (const map_block& b : parse_map(map).blocks) {
            named = named || (b.pos == badAt && b.size == 4 * KiB && b.status == '-');
        }
        EXPECT_TRUE(named) << map << log;
        std::string xml = read_file(work / "x.xml");
        EXPECT_NE(xml.find("<sectorSize>4096</sectorSize>\n"), std::string::npos) << xml;
    }
}

} // namespace
