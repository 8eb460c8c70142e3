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

slow_search slow_search_for(uint64_t offset, int len, uint64_t areaEnd, uint64_t deviceEnd, unsigned sectorSize,
                            int piece, double slowTime)
{
    slow_search a;
    a.sectorSize = sectorSize;
    a.begin = (offset + (uint64_t)len) / sectorSize * sectorSize;
    a.end = std::min({offset + (uint64_t)len + kRequestReach, areaEnd, deviceEnd});
    a.piece = std::max((int)sectorSize, piece / (int)sectorSize * (int)sectorSize);
    a.slowTime = slowTime;
    return a;
}

slow_found find_slow_piece(sector_reader& r, const slow_search& a)
{
    slow_found f;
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
        if (n > 0 && usec_seconds(t1 - t0) > a.slowTime) {
            f.found = true;
            f.at = at;
            return f;
        }
        if (n < len) {
            return f;
        }
    }
    return f;
}

int64_t place_slow_read(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                        const read_result& r, char* buf)
{
    if (s.result.countSlow >= kPlacedSlowReads || !open_second(env, cfg, s, kSlowWords) || !s.second.direct) {
        return -1;
    }
    slow_search a = slow_search_for(offset, r.toread, cfg.areaEnd, s.deviceSize, second_sector_size(env, s), bufsize,
                                    cfg.limits.slowReadTime);
    second_reader d(env, cfg, s, buf);
    int64_t t0 = env.io->clock_usec();
    slow_found f = find_slow_piece(d, a);
    int64_t t1 = env.io->clock_usec();
    st.tstart += usec_seconds(t1 - t0);
    return f.found ? (int64_t)f.at : -1;
}
