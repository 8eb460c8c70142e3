// SPDX-License-Identifier: MIT
// The exact pass inside the real scan loop, over a scripted disk: the map
// names the planted bad sectors exactly, the scan's own counts stay as
// without it, its time takes no part in the rates, and a stop during it
// leaves a state that a later run takes up to the same end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_text.h"
#include "report/state.h"
#include "scan/scan.h"
#include "scripted_disk.h"
#include "sys/units.h"

namespace {

constexpr uint64_t kDisk = 40 * kMiB;
constexpr uint64_t kSector = 4096;

// Single 4 KiB sectors at a step's start, in the middle of a request, at a
// step's last sector and at the disk's end; two in one step; a wide area.
const std::vector<scripted_fault> kPlanted = {
    {10 * kMiB, kSector, 5},
    {10 * kMiB + 300 * 1024, kSector, 5},
    {10 * kMiB + 5 * kMiB + 8192, kSector, 5},
    {20 * kMiB - kSector, kSector, 5},
    {22 * kMiB + 12288, 200 * 1024, 5},
    {kDisk - kSector, kSector, 5},
};

scripted_disk planted_disk()
{
    scripted_disk d;
    d.capacity = kDisk;
    d.faults = kPlanted;
    d.sectorBytes = (unsigned)kSector;
    return d;
}

scan_config exact_config(double areaSeconds = 300)
{
    scan_config cfg = scripted_config("disk", 0, kDisk);
    cfg.exact.on = true;
    cfg.exact.areaSeconds = areaSeconds;
    return cfg;
}

// The map a scan that found exactly the planted sectors leaves: bad where
// one was planted, read everywhere else.
std::vector<map_block> planted_map()
{
    std::vector<map_block> want;
    uint64_t at = 0;
    for (const scripted_fault& f : kPlanted) {
        if (f.begin > at) {
            want.push_back({at, f.begin - at, kMapRescued});
        }
        want.push_back({f.begin, f.len, kMapBadSector});
        at = f.begin + f.len;
    }
    return want;
}

uint64_t planted_sectors()
{
    uint64_t n = 0;
    for (const scripted_fault& f : kPlanted) {
        n += f.len / kSector;
    }
    return n;
}

struct scanned {
    scan_record rec;
    std::string log;
    scan_end end;
};

scanned scan(scripted_disk& d, const scan_config& cfg, scan_record start = {}, scan_start how = scan_start::fresh)
{
    scanned out;
    out.rec = std::move(start);
    char* text = nullptr;
    size_t size = 0;
    FILE* flog = open_memstream(&text, &size);
    out.end = scripted_scan(d, cfg, flog, {}, nullptr, &out.rec, how);
    fclose(flog);
    out.log = text;
    free(text);
    return out;
}

TEST(ExactScan, TheMapNamesThePlantedSectorsAndTheCountsStay)
{
    scripted_disk plain = planted_disk();
    scanned without = scan(plain, scripted_config("disk", 0, kDisk));
    scripted_disk d = planted_disk();
    scanned with = scan(d, exact_config());
    ASSERT_EQ(with.end, scan_end::reported);

    EXPECT_EQ(map_blocks(with.rec.map), planted_map());
    EXPECT_EQ(with.rec.result.badSectors, planted_sectors());
    EXPECT_EQ(with.rec.result.bytesUntried, 0u);
    EXPECT_EQ(with.rec.result.sectorSize, kSector);
    ASSERT_GE(with.rec.result.badSectorNumbers.size(), 3u);
    EXPECT_EQ(with.rec.result.badSectorNumbers[0], 10 * kMiB / kSector);
    EXPECT_EQ(with.rec.result.badSectorNumbers[1], (10 * kMiB + 300 * 1024) / kSector);
    EXPECT_EQ(with.rec.result.badSectorNumbers.back(), kDisk / kSector - 1);
    // The scan's own counts are those of a scan that steps over the failed areas.
    EXPECT_EQ(with.rec.result.countUnreadable, without.rec.result.countUnreadable);
    EXPECT_EQ(with.rec.result.bytesRead, without.rec.result.bytesRead);
    EXPECT_EQ(with.rec.result.bytesSkipped, without.rec.result.bytesSkipped);
    EXPECT_EQ(with.rec.result.faultLines, without.rec.result.faultLines);
    EXPECT_FALSE(without.rec.result.exact);
    // The extra reads take no part in the steps' rates.
    EXPECT_DOUBLE_EQ(with.rec.result.ratedSeconds, without.rec.result.ratedSeconds);
    EXPECT_DOUBLE_EQ(with.rec.result.maxRate, without.rec.result.maxRate);
    EXPECT_NE(with.log.find("At 10 MiBytes: Read again from offset 0: 4 bad sectors of 4096 bytes, 0 bytes untried, "),
              std::string::npos)
        << with.log;
}

// Under --yield the pass's reads give way to others' I/O as the scan's own
// do: a busy spell that begins at the failed request holds the pass off
// until it ends, and the wait is no part of the area's time.
TEST(ExactScan, ThePassYieldsToOthers)
{
    scan_config cfg = exact_config(1);
    cfg.yield.on = true;
    cfg.yield.quietSeconds = 0.1;
    scripted_disk quiet = planted_disk();
    scan(quiet, cfg);
    // The second step's first request: the one after the first 10 MiB.
    size_t failed = 0;
    for (uint64_t sum = 0; sum < 10 * kMiB && failed < quiet.requests.size(); failed++) {
        sum += (uint64_t)quiet.requests[failed];
    }
    ASSERT_GT(quiet.readAtUsec.size(), failed + 1);
    const int64_t busyFrom = quiet.readAtUsec[failed] + 500;
    const int64_t busyTo = busyFrom + 3000000;

    scripted_disk d = planted_disk();
    d.busyUsec = {{busyFrom, busyTo}};
    scanned s = scan(d, cfg);
    ASSERT_EQ(d.readAtUsec[failed], quiet.readAtUsec[failed]);
    EXPECT_GE(d.readAtUsec[failed + 1], busyTo) << "the pass read while others did";
    EXPECT_GE(s.rec.result.yieldSeconds, 2.9);
    // Its time limit of 1 s counts only its own reads: the area is read whole.
    EXPECT_EQ(map_blocks(s.rec.map), planted_map());
}

// The disk's logical sector size is what the pass reads past the page
// cache in: one that is no power of two (or none, or one larger than a
// piece) is no size such a read can take, and the pass reads in 512 bytes.
TEST(ExactScan, ASectorSizeThatIsNoPowerOfTwoIsTakenAs512)
{
    const std::pair<unsigned, unsigned> rows[] = {{1536, 512}, {3000, 512}, {0, 512}, {131072, 512},
                                                  {4096, 4096}, {2048, 2048}, {512, 512}};
    for (auto [told, taken] : rows) {
        SCOPED_TRACE(told);
        scripted_disk d = planted_disk();
        d.sectorBytes = told;
        scanned s = scan(d, exact_config());
        EXPECT_EQ(s.rec.result.sectorSize, taken);
        EXPECT_EQ(s.rec.result.badSectors, planted_sectors() * (kSector / taken));
        ASSERT_FALSE(s.rec.result.badSectorNumbers.empty());
        EXPECT_EQ(s.rec.result.badSectorNumbers[0], 10 * kMiB / taken);
        EXPECT_NE(s.log.find(" bad sectors of " + std::to_string(taken) + " bytes, "), std::string::npos) << s.log;
    }
}

// An area's time runs out: what was not read stays marked, and counts as untried.
TEST(ExactScan, AnAreaOutOfTimeLeavesItsRestUntried)
{
    scripted_disk d = planted_disk();
    d.faults = {{2 * kMiB, 600 * 1024, 5}};
    d.readUsec = 100000;  // every read takes 0.1 s: the pass has time for 30
    scanned s = scan(d, exact_config(3));
    EXPECT_GT(s.rec.result.bytesUntried, 0u);
    EXPECT_LT(s.rec.result.badSectors, 600 * 1024 / kSector);
    uint64_t marked = 0;
    for (const map_block& b : map_blocks(s.rec.map)) {
        if (b.status != kMapRescued && b.status != kMapBadSector) {
            marked += b.size;
        }
    }
    EXPECT_EQ(marked, s.rec.result.bytesUntried);
    EXPECT_NE(s.log.find(", out of time\n"), std::string::npos) << s.log;
}

// Stopped during the pass over the second step's areas: the state holds the
// first step whole, and the run that takes it up ends as an unbroken one.
TEST(ExactScan, AStopDuringThePassIsTakenUpToTheSameEnd)
{
    scripted_disk whole = planted_disk();
    scanned unbroken = scan(whole, exact_config());

    scripted_disk d = planted_disk();
    d.stopAtRead = 40 + 1 + 30;  // the first step, the failed request, 30 reads of its pass
    scanned first = scan(d, exact_config());
    ASSERT_EQ(first.end, scan_end::stopped);
    EXPECT_EQ(first.rec.position, 10u);
    EXPECT_EQ(first.rec.result.badSectors, 0u);

    first.rec.written = d.calendar();  // as the state's watcher stamps it
    std::string text = state_text(first.rec);
    scan_record taken;
    std::string why;
    ASSERT_TRUE(state_parse(text, &taken, &why)) << why;
    EXPECT_NE(text.find("exact-bad-sectors 4096 0 0\nbad-sector-numbers \n"), std::string::npos) << text;
    d.stopAtRead = -1;
    d.stopped = 0;
    scanned second = scan(d, exact_config(), std::move(taken), scan_start::resume);
    ASSERT_EQ(second.end, scan_end::reported);
    EXPECT_EQ(map_blocks(second.rec.map), map_blocks(unbroken.rec.map));
    EXPECT_EQ(second.rec.result.badSectors, unbroken.rec.result.badSectors);
    EXPECT_EQ(second.rec.result.badSectorNumbers, unbroken.rec.result.badSectorNumbers);

    // A finished scan's facts read back from its state as they were.
    scan_record again;
    second.rec.written = d.calendar();
    ASSERT_TRUE(state_parse(state_text(second.rec), &again, &why)) << why;
    EXPECT_EQ(state_text(again), state_text(second.rec));
    EXPECT_EQ(again.result.badSectorNumbers, unbroken.rec.result.badSectorNumbers);
}

} // namespace

#include "report/email.h"
#include "report/metrics.h"
#include "report/status.h"
#include "report/summary.h"

namespace {

// The new facts in every output of a scan that named its bad sectors, and
// in none of a scan that did not.
TEST(ExactScan, OutputsCarryTheFactsOnlyWithTheOption)
{
    scripted_disk d = planted_disk();
    scanned with = scan(d, exact_config());
    scan_record plain = with.rec;
    plain.result.exact = false;
    scan_config cfg = exact_config();
    const scan_result& r = with.rec.result;

    std::string xml = xml_record(cfg, r, "host");
    EXPECT_NE(xml.find("</timeEnd>\n<sectorSize>4096</sectorSize>\n<badSectors>55</badSectors>\n"
                       "<bytesUntried>0</bytesUntried>\n</disk>\n"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml_record(cfg, plain.result, "host").find("Sector"), std::string::npos);

    std::string body = email_body(cfg, r, "host", "");
    EXPECT_NE(body.find("\nBad sectors: 55 (4096 bytes each)\nUntried:     0 bytes\nBad sector numbers:\n"
                        "  2560 2635 3842 5119 5635 5636 5637 5638 5639 5640\n  5641 "),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(" 10239\n\nError log:\n"), std::string::npos) << body;
    EXPECT_EQ(email_body(cfg, plain.result, "host", "").find("Bad sector"), std::string::npos);
    scan_result many = r;
    many.badSectors = 250;
    EXPECT_NE(email_body(cfg, many, "host", "").find(" 10239\n  ... and 195 more\n"), std::string::npos);

    std::string json = status_json({with.rec, plain}, {}, {}, 0);
    EXPECT_NE(json.find(", \"sector_size\": 4096, \"bad_sectors\": 55, \"untried_bytes\": 0, \"last_ended\": "),
              std::string::npos)
        << json;
    EXPECT_EQ(count_of(json, "bad_sectors"), 1u) << json;

    run_metrics m;
    disk_metrics dm;
    dm.device = "disk";
    dm.result.exact = true;
    dm.result.sectorSize = 4096;
    dm.result.badSectors = 57;
    dm.result.bytesUntried = 8192;
    m.disks = {dm};
    std::string text = metrics_text(m);
    EXPECT_NE(text.find("vorsk_scan_bad_sectors_total{device=\"disk\"} 57\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vorsk_scan_sector_bytes{device=\"disk\"} 4096\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vorsk_scan_untried_bytes_total{device=\"disk\"} 8192\n"), std::string::npos) << text;
    m.disks[0].result.exact = false;
    EXPECT_EQ(metrics_text(m).find("bad_sectors"), std::string::npos);
}

} // namespace
