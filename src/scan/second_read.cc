// SPDX-License-Identifier: MIT
#include "scan/second_read.h"

#include "scan/yield_step.h"
#include "sys/errline.h"
#include "sys/text.h"

bool open_second(const scan_env& env, const scan_config& cfg, scan_state& s, const second_words& words)
{
    second_disk& d = s.second;
    // One attempt serves the whole scan: a failure is remembered as well, so later callers get the
    // same answer without another reopen or log line.
    if (d.tried) {
        return d.fd >= 0;
    }
    d.tried = true;
    d.fd = env.world->disk.reopen(s.fd, true);
    // Set before the fallback below, so it stays false for a descriptor that goes through the
    // cache; place_slow_read gives up on such a one.
    d.direct = d.fd >= 0;
    if (d.fd < 0) {
        // A failed page is not kept in the cache, so it is read again all the same.
        fprintf(env.log, "Cannot read '%s' past the page cache, %s: %s\n", shown_name(cfg.diskname).c_str(),
                errno_text(-d.fd).c_str(), words.throughCache);
        d.fd = env.world->disk.reopen(s.fd, false);
    }
    if (d.fd < 0) {
        fprintf(env.log, "Cannot open '%s' again to %s, %s: %s\n", shown_name(cfg.diskname).c_str(), words.purpose,
                errno_text(-d.fd).c_str(), words.none);
        return false;
    }
    return true;
}

unsigned second_sector_size(const scan_env& env, scan_state& s)
{
    second_disk& d = s.second;
    if (d.sectorSize == 0) {
        d.sectorSize = env.world->disk.sector_size(s.fd);
        // No larger than a piece of the exact pass, which reads whole sectors.
        if (d.sectorSize == 0 || d.sectorSize > (unsigned)kExactPiece || (d.sectorSize & (d.sectorSize - 1)) != 0) {
            // A power of two shares no bit with itself minus one: 4096 & 4095 is 0 and passes, 520
            // & 519 is 512 and ends up here.
            d.sectorSize = 512;
        }
    }
    return d.sectorSize;
}

int second_reader::read_at(uint64_t offset, int len)
{
    if (s.yield.watching) {
        // Seconds to microseconds: a wait of 0.25 adds 250000, which clock_usec() subtracts, so a
        // caller's timing around this read excludes it.
        waitedUsec += (int64_t)(yield_before_extra_read(env, cfg, s, offset, len) * 1e6);
    }
    return env.world->disk.read_at(s.second.fd, buf, len, (int64_t)offset);
}

int second_reader::read_tail(uint64_t offset, int len)
{
    if (!s.second.direct) {
        return read_at(offset, len);
    }
    if (s.yield.watching) {
        waitedUsec += (int64_t)(yield_before_extra_read(env, cfg, s, offset, len) * 1e6);
    }
    return env.world->disk.read_at(s.fd, buf, len, (int64_t)offset);
}

void second_finish(const scan_env& env, scan_state& s)
{
    if (s.second.fd >= 0) {
        env.world->disk.close(s.second.fd);
    }
    // Clears tried and the cached sector size along with the closed descriptor's number.
    s.second = second_disk{};
}
