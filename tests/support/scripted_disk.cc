// SPDX-License-Identifier: MIT
#include "scripted_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report/summary.h"
#include "sys/errline.h"

// Plays a disk, its clocks and its host from a script, so that the real scan loop runs without
// waiting. Reads through either descriptor meet in take, which moves the shared monotonic clock,
// raises a stop when one is due and settles the result from the faults and the capacity. Sleeps
// move the same clock, and the wall clock and the boot-time clock are worked out from it.
// scripted_scan joins the parts: it opens the disk, takes its identity, runs the scan and then
// tells the watchers how it ended.
int scripted_disk::open(const char* name)
{
    pos = 0;
    if (openErrno != 0) {
        return -openErrno;
    }
    if (!realFile) {
        // A made-up descriptor; without realFile no call here hands it to the system.
        return 3;
    }
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int64_t scripted_disk::seek(int, int64_t offset, int whence)
{
    if (whence == SEEK_CUR) {
        if (++seekCurCalls == seekCurFailsAt) {
            return -EBADF;
        }
        return pos;
    }
    if (whence == SEEK_SET) {
        pos = offset;
    }
    return pos;
}

// The buffer is never filled: the script decides only how many bytes are said to have arrived.
int scripted_disk::read(int, void*, int count)
{
    int n = take((uint64_t)pos, count, false);
    // A fault or the end of the disk leaves the position where it was.
    if (n > 0) {
        pos += n;
    }
    return n;
}

int scripted_disk::take(uint64_t from, int count, bool direct)
{
    if (beforeRead) {
        beforeRead();
    }
    readCount++;
    if (keepRequests && !direct) {
        requests.push_back(count);
    }
    readAtUsec.push_back(clockUsec);
    if (ownLagUsec > 0) {
        // The read shows at the next multiple strictly after now: with a period of 1000, a clock
        // of 2500 gives 3000, and so does a clock of exactly 2000.
        ownLagging.push_back({(clockUsec / ownLagUsec + 1) * ownLagUsec, (uint64_t)count / 512});
    } else {
        counters.reads++;
        // Counts what was asked for in units of 512 bytes, even if the read then fails or comes
        // back short.
        counters.readSectors += (uint64_t)count / 512;
    }
    if (readCount == suspendAtRead) {
        suspendedUsec += suspendUsec;
    }
    if (readCount == calendarJumpAtRead) {
        calendarJump = calendarJumpBy;
    }
    if (readCount == stopAtRead) {
        stopped = stopSignal;
    }
    uint64_t to = from + (uint64_t)count;
    bool slow = from <= slowAt && slowAt < to;
    if (!direct && slowReach > 0) {
        // With slowAt at 1024 KiB, slowReach of 128 KiB and reads of 64 KiB, the read from 832 KiB
        // is still fast, as 832 + 64 + 128 only just reaches 1024. The read from 896 KiB waits,
        // and slowWaited then keeps the later ones fast.
        slow = !slowWaited && from <= slowAt && slowAt < to + slowReach;
        slowWaited = slowWaited || slow;
    }
    // Time passes before the faults are looked up, so a failing read takes as long as a good one.
    clockUsec += slow ? slowUsec : readUsec;
    if (stopped == 0 && clockUsec >= stopAtUsec) {
        // Asked for while the read went on: a read the kernel does not cut short.
        stopped = stopSignal;
    }
    // An overlap of one byte fails the whole request, with nothing returned for the good bytes
    // before the fault. Where faults overlap, the first in the list gives the errno.
    for (const scripted_fault& f : faults) {
        if (from < f.begin + f.len && f.begin < to) {
            return -f.err;
        }
    }
    if (periodEvery != 0) {
        // The faulty spans of the periods the read starts and ends in.
        for (uint64_t base : {from / periodEvery * periodEvery, (to - 1) / periodEvery * periodEvery}) {
            // Both periods matter when a read crosses a border. With a period of 1000 and a fault
            // in its first 10 bytes, a read of [990, 1010) misses the span at 0 but hits the one
            // at 1000.
            uint64_t begin = base + everyPeriod.begin;
            if (from < begin + everyPeriod.len && begin < to) {
                return -everyPeriod.err;
            }
        }
    }
    // With a capacity of 1000, a read of 200 from 900 gives 100. The max makes a read from 1200
    // give 0, where the unsigned subtraction would otherwise wrap around.
    uint64_t n = std::min(to, std::max(capacity, from)) - from;
    if (from < shortAt && from + n > shortAt) {
        n = shortAt - from;
    }
    return (int)n;
}

// Advice other than POSIX_FADV_WILLNEED and POSIX_FADV_NORMAL is counted in dontNeed.
advice_result scripted_disk::advise(int, int64_t offset, int64_t len, int advice)
{
    (advice == POSIX_FADV_WILLNEED ? willNeed : advice == POSIX_FADV_NORMAL ? normal : dontNeed)++;
    if (advice == POSIX_FADV_WILLNEED && keepRequests) {
        willNeedAdvice.push_back({clockUsec, offset, len});
    }
    return {adviseResult, adviseResult != 0 ? adviseErrno : 0};
}

int64_t scripted_disk::size(int fd)
{
    struct stat st;
    // A scripted failure comes before the real file's size, and the capacity answers when fstat
    // fails.
    if (sizeErrno != 0) {
        return -sizeErrno;
    }
    if (realFile && fstat(fd, &st) == 0) {
        return (int64_t)st.st_size;
    }
    return (int64_t)capacity;
}

bool scripted_disk::scannable(int)
{
    return true;
}

void scripted_disk::close(int fd)
{
    if (realFile) {
        ::close(fd);
    }
}

int scripted_disk::cached(int, int64_t, int64_t, unsigned char*)
{
    return ENOSYS;  // no page cache here: every step is dropped whole
}

int64_t scripted_disk::clock_usec()
{
    return clockUsec;
}

int64_t scripted_disk::schedule_usec()
{
    return clockUsec + suspendedUsec;
}

time_t scripted_disk::calendar()
{
    return calendarBase + (time_t)((clockUsec + suspendedUsec) / 1000000) + calendarJump;
}

void scripted_disk::sleep(double t)
{
    sleeps.push_back(t);
    if (stopped != 0 && ++sleepsAfterStop <= 100) {
        return;  // as the real sleep, which a stop already asked for ends at once
    }
    if (t >= 0.001) {
        clockUsec += (int64_t)(t * 1e6);
    }
    if (stopped == 0 && clockUsec >= stopAtUsec) {
        // The sleep is cut back to the moment of the stop: from 5 s, a sleep of 10 s with a stop
        // at 7 s first moves the clock to 15 s, then back to 7 s.
        clockUsec = std::max(stopAtUsec, clockUsec - (int64_t)(t * 1e6));
        stopped = stopSignal;
    }
}

int scripted_disk::open_disk_stat(int)
{
    if (statErrno != 0) {
        return -statErrno;
    }
    return 4;
}

int scripted_disk::disk_stat(int, disk_counters* out)
{
    statLooks++;
    counters.inFlight = 0;
    for (const auto& [from, to] : busyUsec) {
        // A spell counts once for each look whose interval it touches, however long it is. As
        // lastLookUsec starts at INT64_MIN, the first look finds every spell that has begun by
        // then.
        if (from <= clockUsec && lastLookUsec < to) {
            counters.reads++;
            counters.readSectors += 8;
        }
        if (from <= clockUsec && clockUsec < to) {
            counters.inFlight = 1;
        }
    }
    // Reads now due move into the counters and leave the list, so each is counted once. This has
    // to happen before the counters are copied out.
    std::erase_if(ownLagging, [this](const std::pair<int64_t, uint64_t>& r) {
        if (r.first > clockUsec) {
            return false;
        }
        counters.reads++;
        counters.readSectors += r.second;
        return true;
    });
    // Set only after the spells were compared with the previous look.
    lastLookUsec = clockUsec;
    *out = counters;
    return 0;
}

void scripted_disk::close_disk_stat(int) {}

std::string scripted_disk::disk_scheduler(int)
{
    return scheduler;
}

bool scripted_disk::identity(int, disk_identity* out)
{
    *out = disk_identity{disk_kind::block, capacity, 8, minor, 0, -1, serial};
    return true;
}

int scripted_disk::stop_requested()
{
    return stopped;
}

void scripted_disk::catch_stops()
{
    stopsCaught = true;
}

scan_config scripted_config(const char* name, uint64_t areaBegin, uint64_t areaEnd, uint64_t stepBytes,
                            time_t seconds)
{
    scan_config cfg;
    cfg.diskname = name;
    cfg.areaBegin = areaBegin;
    cfg.areaEnd = areaEnd;
    cfg.stepBytes = stepBytes;
    cfg.allottedTime = seconds;
    return cfg;
}

scan_end scripted_scan(scripted_disk& disk, const scan_config& cfg, FILE* flog, std::span<const scan_watch> watchers,
                       scan_result* result, scan_record* record, scan_start start)
{
    progress_line progress;
    // The summary line first, as in a run, then the test's own watchers.
    summary_outputs out{flog, nullptr, nullptr, kScriptedHost};
    std::vector<scan_watch> all{summary_watch(&out)};
    all.insert(all.end(), watchers.begin(), watchers.end());
    world_seams world = world_of(disk);
    scan_env env;
    // env points at locals of this function, so it is good for this one call only.
    env.world = &world;
    env.log = flog;
    env.progress = &progress;
    env.watchers = all;
    scan_record own;
    // The scan needs a record to fill even when the caller wants none, and the result is copied
    // out of it.
    scan_record* rec = record != nullptr ? record : &own;
    // The run opens the disk and tells why it cannot (run/run_disks.cc);
    // the scan is handed the descriptor.
    int fd = disk.open(cfg.diskname.c_str());
    // A failed open returns before any watcher is told anything, and leaves *result and *record as
    // they were.
    if (fd < 0) {
        return scan_end::not_scanned;
    }
    disk.identity(fd, &rec->identity);
    scan_end end = scan_disk(env, cfg, fd, rec, start);
    // Comes after the scan, when the record is filled; the last argument is true only for a scan
    // that ended as reported.
    notify_end(all, cfg, *rec, end == scan_end::reported);
    if (result != nullptr) {
        *result = rec->result;
    }
    return end;
}

int scripted_disk::lock_scan(const std::string&, int*)
{
    // The lock is granted at once, so no holder is named.
    return 5;
}

void scripted_disk::unlock_scan(int) {}

int scripted_disk::reopen(int fd, bool direct)
{
    if (direct && directRefused) {
        return -EINVAL;
    }
    // dup gives the second descriptor a life of its own, so closing one leaves the other open.
    return realFile ? dup(fd) : 4;
}

int scripted_disk::read_at(int, void*, int count, int64_t offset)
{
    // Neither uses nor moves pos, so these reads do not disturb the scan's own place on the disk.
    return take((uint64_t)offset, count, true);
}

unsigned scripted_disk::sector_size(int)
{
    return sectorBytes;
}

smartctl_answer scripted_disk::smartctl(const std::string&, const std::string& diskname, double)
{
    return no_smart_answer(diskname);
}

smartctl_answer no_smart_answer(const std::string& diskname)
{
    smartctl_answer a;
    a.k = smartctl_answer::kind::ran;
    // The program ran but failed, and this status agrees with the exit_status in the JSON.
    a.status = 1;
    a.json = "{\"smartctl\":{\"messages\":[{\"string\":\"" + diskname +
             ": Unable to detect device type\",\"severity\":\"error\"}],\"exit_status\":1}}";
    return a;
}
