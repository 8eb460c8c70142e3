// SPDX-License-Identifier: MIT
#include "scan/exact_step.h"

#include <cerrno>
#include <fcntl.h>

#include "scan/second_read.h"
#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

const second_words kExactWords = {"read its bad areas", "its bad areas are read through it", "they are stepped over"};

// The pass's findings into the live result: counts, and the first sectors' numbers.
void take_outcome(scan_result& r, const exact_outcome& o, unsigned sectorSize)
{
    r.badSectors += o.badSectors;
    r.bytesUntried += o.untried;
    for (const map_block& b : o.blocks) {
        for (uint64_t at = b.pos; b.status == kMapBadSector && at < b.pos + b.size; at += sectorSize) {
            if (r.badSectorNumbers.size() >= (size_t)kMaxBadSectorsNamed) {
                return;
            }
            r.badSectorNumbers.push_back(at / sectorSize);
        }
    }
}

void tell_outcome(const scan_env& env, const scan_state& s, int offset, const exact_outcome& o, double seconds)
{
    std::string how = o.otherError != 0 ? ", ended by an unexpected read error, " + errno_text(o.otherError)
                      : o.timedOut     ? ", out of time"
                      : o.stopped      ? ", stopped"
                                       : "";
    fprintf(env.log, "At %d MiBytes: Read again from offset %d: %llu bad sectors of %u bytes, %llu bytes untried, "
                     "%d reads in %.3f sec%s\n",
            s.rec->position, offset, (unsigned long long)o.badSectors, s.second.sectorSize,
            (unsigned long long)o.untried, o.reads, seconds, how.c_str());
}

} // namespace

void exact_set_up(const scan_env& env, scan_state& s)
{
    s.rec->result.exact = true;
    s.rec->result.sectorSize = second_sector_size(env, s);
}

void exact_after_failure(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                         char* buf)
{
    if (!open_second(env, cfg, s, kExactWords)) {
        return;
    }
    exact_area a;
    a.begin = offset;
    a.end = st.end;
    a.deviceEnd = s.deviceSize;
    a.sectorSize = s.second.sectorSize;
    a.timeLimit = cfg.exact.areaSeconds;
    second_reader d(env, cfg, s, buf);
    int64_t t0 = env.world->clock.clock_usec();
    exact_outcome o = exact_pass(d, a);
    int64_t t1 = env.world->clock.clock_usec();
    // The pass takes no part in the step's rate, as a wait for others does not.
    st.tstart += usec_seconds(t1 - t0);
    tell_outcome(env, s, (int)(offset - (uint64_t)st.seek), o, usec_seconds(t1 - t0 - d.waitedUsec));
    take_outcome(s.rec->result, o, a.sectorSize);
    if (!s.feed.reads.empty()) {
        s.feed.reads.back().mapped = false;
    }
    s.feed.exact.insert(s.feed.exact.end(), o.blocks.begin(), o.blocks.end());
    if (s.adviceAvailable && !s.yield.watching) {
        // Every failed read cuts the kernel's read-ahead for the scan's own
        // descriptor to a quarter: after a few the rest of the disk would be
        // read a page at a time. A yielding scan keeps it off anyway.
        env.world->disk.advise(s.fd, 0, 0, POSIX_FADV_NORMAL);
    }
}
