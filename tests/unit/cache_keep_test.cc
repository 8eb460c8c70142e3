// SPDX-License-Identifier: MIT
#include "scan/cache_keep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the page arithmetic that decides which cached pages a scan may drop after a step. One
// table feeds ranges_to_drop a step and a map of the pages cached before it; the other feeds
// cached_before_step two looks at the cache and expects such a map back. Maps are written as
// strings of 0 and 1, one character a page, and offsets are multiples of this page size.
constexpr int64_t P = 4096;

// "1" for a cached page, "0" for one that is not.
std::vector<unsigned char> pages(const std::string& map)
{
    std::vector<unsigned char> out;
    for (char c : map) {
        out.push_back(c == '1' ? 1 : 0);
    }
    return out;
}

// Writes each range as offset+length, separated by spaces; no ranges give an empty string, which
// is how a row says that nothing is dropped.
std::string text(const std::vector<byte_range>& ranges)
{
    std::string out;
    for (const byte_range& r : ranges) {
        out += (out.empty() ? "" : " ") + std::to_string(r.offset) + "+" + std::to_string(r.len);
    }
    return out;
}

// Neighbouring uncached pages must merge into one range, and a kept page splits it. In the 20-page
// row page 17 is kept, so the first range is 17 * 4096 = 69632 bytes long and the second starts at
// 18 * 4096 = 73728.
TEST(CacheKeep, DropsOnlyWhatWasNotCachedBefore)
{
    struct row {
        const char* what;
        int64_t offset, len;
        const char* cached;
        const char* drop;
    } rows[] = {
        {"nothing cached before: the whole step, as one call", 8 * P, 4 * P, "0000", "32768+16384"},
        {"all cached before: nothing", 8 * P, 4 * P, "1111", ""},
        {"a file system's block in the middle is kept", 0, 4 * P, "0100", "0+4096 8192+8192"},
        {"cached runs at both ends", 0, 5 * P, "10001", "4096+12288"},
        {"a step cut short by a fault drops only what was read", 0, 2 * P + 512, "0000", "0+8704"},
        {"a partial last page at the end of the disk", 0, 2 * P + 512, "0100", "0+4096 8192+512"},
        {"no map at all: as before, the whole step", 0, 3 * P, "", "0+12288"},
        {"nothing read", 0, 0, "0000", ""},
        {"a page kept past long uncached runs", 0, 20 * P, "00000000000000000100", "0+69632 73728+8192"},
        {"a page kept on a word's edge", 0, 17 * P, "00000000100000001", "0+32768 36864+28672"},
        {"pages past the look count as not cached", 0, 4 * P, "10", "4096+12288"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(text(ranges_to_drop(r.offset, r.len, pages(r.cached), P)), r.drop) << r.what;
    }
}

// Where the previous look covers a page, it counts as cached before only if both looks saw it;
// elsewhere the present look decides alone. With looks at 0 and 4 * P, index 5 of the first and
// index 1 of the second are the same page.
TEST(CacheKeep, PagesThatCameBetweenTwoLooksAreTheScans)
{
    struct row {
        const char* what;
        cache_look previous;
        cache_look now;
        const char* before;
    } rows[] = {
        {"first step: what is cached now", {}, {0, pages("01100000")}, "0110"},
        {"the previous step's read-ahead reached into this one", {0, pages("00000000")}, {4 * P, pages("11000000")},
         "0000"},
        {"cached at both looks: someone else's", {0, pages("00000100")}, {4 * P, pages("01000000")}, "0100"},
        {"gone since the previous look: will be read again", {0, pages("00001000")}, {4 * P, pages("00000000")},
         "0000"},
        {"a look far behind says nothing here", {0, pages("00000000")}, {64 * P, pages("11110000")}, "1111"},
        {"the cache could not be asked now", {0, pages("00001111")}, {4 * P, {}}, "0000"},
    };
    for (const row& r : rows) {
        // The step is four pages long and starts at the present look's offset, so the looks may
        // hold more pages than the result.
        std::vector<unsigned char> got = cached_before_step(r.previous, r.now, 4, P);
        EXPECT_EQ(got, pages(r.before)) << r.what;
    }
}

} // namespace
