// SPDX-License-Identifier: MIT
#include "scan/exact_step.h"

#include <cerrno>
#include <fcntl.h>

#include "scan/yield_step.h"
#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// The disk as the exact pass reads it: the second descriptor, the scan's
// clock less the time given way to others.
struct disk_sectors final : sector_reader {
    const scan_env& env;
    const scan_config& cfg;
    scan_state& s;
    char* buf;
    int64_t waitedUsec = 0;

    disk_sectors(const scan_env& e, const scan_config& c, scan_state& st, char* b) : env(e), cfg(c), s(st), buf(b) {}

    int read_at(uint64_t offset, int len) override
    {
        if (s.yield.watching) {
            waitedUsec += (int64_t)(yield_before_extra_read(env, cfg, s, offset, len) * 1e6);
        }
        return env.io->read_at(s.exact.fd, buf, len, (int64_t)offset);
    }
    int64_t clock_usec() override { return env.io->clock_usec() - waitedUsec; }
    bool stop() override { return env.io->stop_requested() != 0; }
};

// The second descriptor, opened once: past the page cache where the disk
// allows it, else through it (a failed page is not kept, so it is read again).
bool open_second(const scan_env& env, const scan_config& cfg, scan_state& s)
{
    exact_state& x = s.exact;
    if (x.tried) {
        return x.fd >= 0;
    }
    x.tried = true;
    x.fd = env.io->reopen(s.fd, true);
    if (x.fd < 0) {
        fprintf(env.log, "Cannot read '%s' past the page cache, %s: its bad areas are read through it\n",
                shown_name(cfg.diskname).c_str(), errno_text(-x.fd).c_str());
        x.fd = env.io->reopen(s.fd, false);
    }
    if (x.fd < 0) {
        fprintf(env.log, "Cannot open '%s' again to read its bad areas, %s: they are stepped over\n",
                shown_name(cfg.diskname).c_str(), errno_text(-x.fd).c_str());
        return false;
    }
    return true;
}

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
            s.position, offset, (unsigned long long)o.badSectors, s.exact.sectorSize,
            (unsigned long long)o.untried, o.reads, seconds, how.c_str());
}

} // namespace

void exact_set_up(const scan_env& env, scan_state& s)
{
    s.exact = exact_state{};
    s.exact.sectorSize = env.io->sector_size(s.fd);
    if (s.exact.sectorSize == 0 || s.exact.sectorSize > (unsigned)kExactPiece ||
        (s.exact.sectorSize & (s.exact.sectorSize - 1)) != 0) {
        s.exact.sectorSize = 512;
    }
    s.result.exact = true;
    s.result.sectorSize = s.exact.sectorSize;
}

void exact_after_failure(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                         char* buf)
{
    if (!open_second(env, cfg, s)) {
        return;
    }
    exact_area a;
    a.begin = offset;
    a.end = (uint64_t)st.seek + (uint64_t)s.stepMiB * mib;
    a.deviceEnd = s.deviceSize;
    a.sectorSize = s.exact.sectorSize;
    a.timeLimit = cfg.exact.areaSeconds;
    disk_sectors d(env, cfg, s, buf);
    int64_t t0 = env.io->clock_usec();
    exact_outcome o = exact_pass(d, a);
    int64_t t1 = env.io->clock_usec();
    // The pass takes no part in the step's rate, as a wait for others does not.
    st.tstart += usec_seconds(t1 - t0);
    tell_outcome(env, s, (int)(offset - (uint64_t)st.seek), o, usec_seconds(t1 - t0 - d.waitedUsec));
    take_outcome(s.result, o, a.sectorSize);
    if (!s.feed.reads.empty()) {
        s.feed.reads.back().mapped = false;
    }
    s.feed.exact.insert(s.feed.exact.end(), o.blocks.begin(), o.blocks.end());
    if (s.adviceAvailable && !s.yield.watching) {
        // Every failed read cuts the kernel's read-ahead for the scan's own
        // descriptor to a quarter: after a few the rest of the disk would be
        // read a page at a time. A yielding scan keeps it off anyway.
        env.io->advise(s.fd, 0, 0, POSIX_FADV_NORMAL);
    }
}

void exact_finish(const scan_env& env, scan_state& s)
{
    if (s.exact.fd >= 0) {
        env.io->close(s.exact.fd);
    }
    s.exact = exact_state{};
}
