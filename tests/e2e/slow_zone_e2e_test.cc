// SPDX-License-Identifier: MIT
// A slow read is told where the disk is slow. On a block device the kernel
// builds large requests from its read-ahead and the scan's will-need advice;
// a read that waits behind such a request, far before the slow place, is
// the one that waits (some 1.5 MiB early on a loop device, unpaced), so the
// scan times that stretch again to tell the place.
// Slow places are planted with faultyfs at known offsets and every reported
// slow read must fall within one request of one of them, and each of them
// must be reported once, on the FUSE file and through a loop device over it,
// paced or not, in steps of 1 and 10 MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "log_text.h"
#include "skip.h"
#include "sys/units.h"

namespace {

constexpr uint64_t kDiskBytes = 24 * kMiB;
constexpr uint64_t kRequest = 256 * 1024;

// Where the disk is slow: inside a request, at a request's start, near the
// end of a step, at a step's start, in places 1 to 2 MiB apart (closer than
// what a slow read may have waited for), none near the ends of the disk that
// a probe of a new loop device reads.
const std::vector<uint64_t> kSlowAt = {5 * kMiB + 384 * 1024 + 1000, 7 * kMiB, 8 * kMiB + 768 * 1024 + 4096,
                                       9 * kMiB + 900 * 1024, 11 * kMiB + 512 * 1024 + 77};

std::vector<std::string> slow_rules()
{
    std::vector<std::string> rules;
    for (uint64_t at : kSlowAt) {
        rules.push_back("delay=400@" + std::to_string(at) + "+1");
    }
    return rules;
}

// The disk offsets of the slow reads the log tells of.
std::vector<uint64_t> slow_offsets(const std::string& log)
{
    std::vector<uint64_t> out;
    for (const std::string& line : split_lines(log)) {
        unsigned mibAt = 0;
        double offset = 0;
        if (sscanf(line.c_str(), "At %u MiBytes: Slow read around offset %lf,", &mibAt, &offset) == 2) {
            out.push_back((uint64_t)mibAt * kMiB + (uint64_t)offset);
        }
    }
    return out;
}

// Whether a read reported at REPORTED is the one that met the slow byte AT:
// a request of 256 KiB that starts at REPORTED holds it, give or take one
// request.
bool near(uint64_t reported, uint64_t at)
{
    uint64_t d = reported > at ? reported - at : at - reported;
    return d < kRequest;
}

struct placement_case {
    const char* what;
    bool throughLoop;
    std::vector<std::string> args;  // before the disk
};

// Each slow place is told once, within a request of where it is, and
// nothing else is told.
TEST(SlowZone, EverySlowPlaceIsToldOnceWhereTheDiskIsSlow)
{
    const std::vector<placement_case> cases = {
        {"the FUSE file, unpaced", false, {}},
        {"the FUSE file, paced", false, {"--scrub-time", "3"}},
        {"the FUSE file, 1 MiB steps", false, {"--readsize-MiB", "1"}},
        {"the FUSE file, 1 MiB steps, paced", false, {"--readsize-MiB", "1", "--scrub-time", "3"}},
        // The read that waits comes up to 1.5 MiB early here.
        {"a loop device, unpaced", true, {}},
        {"a loop device, paced", true, {"--scrub-time", "3"}},
        {"a loop device, 1 MiB steps", true, {"--readsize-MiB", "1"}},
        {"a loop device, 1 MiB steps, paced", true, {"--readsize-MiB", "1", "--scrub-time", "3"}},
    };
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, kDiskBytes, slow_rules());
        loop_device loop;
        std::string target = disk.file();
        if (c.throughLoop) {
            ASSERT_TRUE(loop.attach(disk.file(), true, &why)) << why;
            target = loop.dev;
        }
        std::string log = disk.dir / "scan.log";
        std::vector<std::string> args = {"--slow-read-time", "0.2", "-o", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(target);
        run_result r = run_vorsk(args, limited(60));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = read_file(log);
        std::vector<uint64_t> reported = slow_offsets(text);
        for (uint64_t got : reported) {
            bool planted = false;
            for (uint64_t at : kSlowAt) {
                planted = planted || near(got, at);
            }
            EXPECT_TRUE(planted) << "a slow read reported at byte " << got << ", away from every slow place\n"
                                 << text;
        }
        for (uint64_t at : kSlowAt) {
            int told = 0;
            for (uint64_t got : reported) {
                told += near(got, at) ? 1 : 0;
            }
            EXPECT_EQ(told, 1) << "the slow place at byte " << at << " is told " << told << " times\n" << text;
        }
        EXPECT_NE(text.find(", " + std::to_string(kSlowAt.size()) + " slow reads, 0 unreadable areas"),
                  std::string::npos)
            << text;
    }
}

} // namespace
