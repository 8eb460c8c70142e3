// SPDX-License-Identifier: MIT
#include "scan/slow_place.h"

#include <algorithm>

#include "scan/second_read.h"
#include "sys/clock.h"

namespace {

// Through the page cache a piece reads what the slow read left there: no use.
constexpr const char* kToldWhereWaited = "its slow reads are told where the scan waited for them";
const second_words kSlowWords = {"time its slow reads", kToldWhereWaited, kToldWhereWaited};

} // namespace

slow_search slow_search_for(uint64_t offset, int len, uint64_t advisedEnd, uint64_t areaEnd, uint64_t deviceEnd,
                            uint64_t searched, unsigned sectorSize, int piece, double slowTime)
{
    slow_search a;
    a.sectorSize = sectorSize;
    a.begin = std::max(offset / sectorSize * sectorSize, searched);
    a.end = std::min({std::max(offset + (uint64_t)len, advisedEnd) + kRequestReach, areaEnd, deviceEnd});
    a.end = std::max(a.end, a.begin);
    a.piece = std::max((int)sectorSize, piece / (int)sectorSize * (int)sectorSize);
    a.slowTime = slowTime;
    return a;
}

slow_found find_slow_pieces(sector_reader& r, const slow_search& a)
{
    slow_found f;
    f.searchedTo = a.begin;
    bool lastSlow = false;
    for (uint64_t at = a.begin; at < a.end; at += (uint64_t)a.piece) {
        if (r.stop()) {
            f.stopped = true;
            return f;
        }
        // Whole sectors, which a read past the page cache needs; the device's
        // end cuts the last one short.
        uint64_t left = a.end - at;
        int len = left >= (uint64_t)a.piece ? a.piece : (int)((left + a.sectorSize - 1) / a.sectorSize * a.sectorSize);
        int64_t t0 = r.clock_usec();
        int n = r.read_at(at, len);
        int64_t t1 = r.clock_usec();
        f.reads++;
        bool slow = n > 0 && usec_seconds(t1 - t0) > a.slowTime;
        if (slow && !lastSlow && f.places < kMostSlowPlaces) {
            f.at[f.places++] = at;
        }
        lastSlow = slow;
        if (n < len) {
            return f;
        }
        f.searchedTo = std::min(at + (uint64_t)len, a.end);
    }
    return f;
}

void place_slow_read(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                     read_result& r, char* buf)
{
    if (s.rec->result.countSlow >= kPlacedSlowReads || !open_second(env, cfg, s, kSlowWords) || !s.second.direct) {
        return;
    }
    unsigned sector = second_sector_size(env, s);
    // What the step's will-need advice asked for was in flight with the
    // read's own request: a slow place there may have been waited out
    // alongside, and no read of the scan's would be slow for it.
    uint64_t advisedEnd = !s.adviceAvailable ? 0 : s.yield.watching ? s.yield.advisedTo : st.end;
    slow_search a = slow_search_for(offset, r.toread, advisedEnd, cfg.areaEnd, s.deviceSize, s.slowSearchedTo, sector,
                                    kReadBufferBytes, cfg.limits.slowReadTime);
    second_reader d(env, cfg, s, buf);
    int64_t t0 = env.world->clock.clock_usec();
    slow_found f = find_slow_pieces(d, a);
    int64_t t1 = env.world->clock.clock_usec();
    st.tstart += usec_seconds(t1 - t0);
    if (f.stopped) {
        return;
    }
    s.slowSearchedTo = std::max(s.slowSearchedTo, f.searchedTo);
    r.slowAt.assign(f.at, f.at + f.places);
    // Nothing slow where the read's own bytes were searched: what made it
    // slow was told before, or was gone when it was read again.
    r.slowTold = f.places == 0 && a.begin > offset / sector * sector;
}
