// SPDX-License-Identifier: MIT
// A scripted disk and clock under the real scan loop (scan_disk): every
// open, seek, read, advice and sleep goes through the script, so long paced
// scans of large disks run in moments and faults land exactly where a test
// puts them. Reads move only the scripted clock. The disk is a value: each
// test has its own, and nothing outlives it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "fake_world.h"
#include "sys/world.h"

// The machine's name in a scripted world's reports.
inline constexpr const char* kScriptedHost = "storage1";

// A read request that overlaps [begin, begin + len) fails with err.
struct scripted_fault {
    uint64_t begin = 0;
    uint64_t len = 0;
    int err = 0;
};

// A will-need advice the scan gave: when, by the scripted clock, and for which bytes.
struct scripted_advice {
    int64_t usec = 0;
    int64_t offset = 0;
    int64_t len = 0;
};

struct scripted_disk final : disk_port, clock_port, host_port {
    // The script.
    uint64_t capacity = 0;             // reads return nothing from here on
    int sizeErrno = 0;                 // the size cannot be told: size() fails with it
    bool realFile = false;             // the scan's name is opened as a real file, so its size can be learnt from the descriptor
    int openErrno = 0;                 // the open fails with it
    std::vector<scripted_fault> faults;
    scripted_fault everyPeriod;        // with periodEvery set: [begin, begin + len) of every period fails
    uint64_t periodEvery = 0;
    uint64_t shortAt = UINT64_MAX;     // a read across this offset returns only up to it
    int64_t readUsec = 1000;           // what each read takes
    uint64_t slowAt = UINT64_MAX;      // a read across this offset takes slowUsec instead
    int64_t slowUsec = 300000000;
    // A read through the page cache that starts up to this far before slowAt
    // waits for it instead, once, as the first read of a large request that
    // holds the slow place does; the read across it is then served from the
    // cache. Reads of the second descriptor are slow across slowAt only.
    uint64_t slowReach = 0;
    bool slowWaited = false;
    int seekCurFailsAt = -1;           // the n-th SEEK_CUR fails with EBADF
    int adviseResult = 0;              // what every advice returns
    int adviseErrno = 0;               // and the errno it leaves when it returns other than 0
    int64_t calendarJumpAtRead = -1;   // at this read (counting from 1) the wall clock steps ahead
    time_t calendarJumpBy = 86400;
    int64_t stopAtRead = -1;           // at this read (counting from 1) a stop is asked for, by stopSignal
    int stopSignal = 15;
    int64_t suspendAtRead = -1;        // after this read (counting from 1) the machine sleeps suspendUsec:
    int64_t suspendUsec = 0;           // the boot-time clock and the wall clock move on, the monotonic one does not
    int64_t suspendedUsec = 0;
    int64_t stopAtUsec = INT64_MAX;    // a stop is asked for when the monotonic clock reaches this; a sleep ends there
    std::function<void()> beforeRead;  // called before every read
    // The disk's counters, and others' reads: each look at the counters finds
    // one more read of 8 sectors done for every busy spell [from, to) of the
    // monotonic clock since the look before, and one request in flight while
    // the clock is in one. The scan's own reads count as they happen.
    std::vector<std::pair<int64_t, int64_t>> busyUsec;
    // The scan's own reads show in the counters only at the next whole
    // multiple of this period of the monotonic clock, later than the look
    // that follows them as the kernel's read-ahead can; 0: at once.
    int64_t ownLagUsec = 0;
    std::vector<std::pair<int64_t, uint64_t>> ownLagging;  // when each shows, and its sectors
    int statErrno = 0;                 // the counters cannot be found: open_disk_stat fails with it
    std::string scheduler = "[mq-deadline] none\n";  // the text of queue/scheduler

    // What the scan did, and the clocks.
    int64_t pos = 0;
    int64_t clockUsec = 1000000;       // monotonic
    time_t calendarBase = 1300000000;  // the wall clock is this plus the monotonic seconds
    time_t calendarJump = 0;
    int seekCurCalls = 0;
    int willNeed = 0;
    int dontNeed = 0;
    int normal = 0;                    // POSIX_FADV_NORMAL advice
    bool keepRequests = true;          // off for scans so long that the list would be what a test measures
    std::vector<int> requests;         // the size of every read request of the scan's own descriptor, in order
    std::vector<scripted_advice> willNeedAdvice;  // every will-need advice, in order (with keepRequests)
    int64_t readCount = 0;
    std::vector<double> sleeps;        // every sleep asked for; one of 1 ms or more moves the clock
    disk_counters counters;
    int statLooks = 0;
    int64_t lastLookUsec = INT64_MIN;  // the clock at the look before
    std::vector<int64_t> readAtUsec;   // the monotonic clock at the start of every read

    int stopped = 0;                   // the stop asked for, or 0
    int sleepsAfterStop = 0;           // sleeps asked for once a stop was: the first 100 end at once, later ones
                                       // take their time, so a loop that ignores the stop still ends
    bool stopsCaught = false;          // the run asked for stops to be caught

    int open(const char* diskname) override;
    int64_t seek(int fd, int64_t offset, int whence) override;
    int read(int fd, void* buf, int count) override;
    advice_result advise(int fd, int64_t offset, int64_t len, int advice) override;
    int64_t size(int fd) override;
    bool scannable(int fd) override;
    void close(int fd) override;
    int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) override;
    int64_t clock_usec() override;
    int64_t schedule_usec() override;
    time_t calendar() override;
    void sleep(double seconds) override;
    int open_disk_stat(int fd) override;
    int disk_stat(int statFd, disk_counters* out) override;
    void close_disk_stat(int statFd) override;
    std::string disk_scheduler(int fd) override;
    // A block device of the scripted capacity, named by serial.
    std::string serial = "serial:SCRIPTED";
    unsigned minor = 0;  // the device's number is 8:minor
    bool identity(int fd, disk_identity* out) override;
    int stop_requested() override;
    void catch_stops() override;
    int lock_scan(const std::string& path, int* holder) override;
    void unlock_scan(int handle) override;
    // The second descriptor reads the same script, in sectors of sectorBytes.
    unsigned sectorBytes = 4096;
    int reopen(int fd, bool direct) override;
    int read_at(int fd, void* buf, int count, int64_t offset) override;
    bool directRefused = false;        // the second descriptor cannot be had past the page cache
    unsigned sector_size(int fd) override;
    bool device_behind(const std::string&) override { return false; }  // a file, to smartctl
    smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) override;
    int take(uint64_t from, int count, bool direct);  // one read of the script
    mail_outcome mail(const std::vector<std::string>&, const std::string&, std::string* why) override
    {
        *why = "no mail program in a scripted disk";
        return mail_outcome::failed;
    }
    std::string host_name() override { return kScriptedHost; }
};

// A scan of NAME: [areaBegin, areaEnd) in steps of stepBytes paced over
// `seconds` (0: no pacing), with the default fault limits.
scan_config scripted_config(const char* name, uint64_t areaBegin, uint64_t areaEnd, uint64_t stepBytes = 10485760,
                            time_t seconds = 0);

// Runs the real scan loop over DISK, told to the summary line's watcher and
// then to WATCHERS; fault lines and the summary line go to flog only. The
// scan's end; its result in *result when asked for. The scan fills *record
// when one is given, and with scan_start::resume takes up where it says.
scan_end scripted_scan(scripted_disk& disk, const scan_config& cfg, FILE* flog,
                       std::span<const scan_watch> watchers = {}, scan_result* result = nullptr,
                       scan_record* record = nullptr, scan_start start = scan_start::fresh);

// What smartctl answers for a disk it cannot talk to, a loop device or a file.
smartctl_answer no_smart_answer(const std::string& diskname);
