// A scripted disk and clock under the real scan loop (scrub_disk_io): every
// open, seek, read, advice and sleep goes through the script, so long paced
// scans of large disks run in moments and faults land exactly where a test
// puts them. Reads move only the scripted clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "scan/watch.h"

// A read request that overlaps [begin, begin + len) fails with err.
struct scripted_fault {
    uint64_t begin = 0;
    uint64_t len = 0;
    int err = 0;
};

struct scripted_disk {
    // The script.
    uint64_t size = 0;                 // reads return nothing from here on
    bool realFile = false;             // the scan's name is opened as a real file, so its size can be learnt from the descriptor
    int openErrno = 0;                 // the open fails with it, logged as the real open logs it
    std::vector<scripted_fault> faults;
    uint64_t shortAt = UINT64_MAX;     // a read across this offset returns only up to it
    int64_t readUsec = 1000;           // what each read takes
    uint64_t slowAt = UINT64_MAX;      // a read across this offset takes slowUsec instead
    int64_t slowUsec = 300000000;
    int seekCurFailsAt = -1;           // the n-th SEEK_CUR fails with EBADF
    int adviseResult = 0;              // what every advice returns
    int adviseErrno = 0;               // and the errno it sets when it returns other than 0
    int64_t calendarJumpAtRead = -1;   // at this read (counting from 1) the wall clock steps ahead
    time_t calendarJumpBy = 86400;
    std::function<void()> beforeRead;  // called before every read

    // What the scan did, and the clocks.
    int64_t pos = 0;
    int64_t clockUsec = 1000000;       // monotonic
    time_t calendarBase = 1300000000;  // the wall clock is this plus the monotonic seconds
    time_t calendarJump = 0;
    int seekCurCalls = 0;
    int willNeed = 0;
    int dontNeed = 0;
    std::vector<int> requests;         // the size of every read request, in order
    std::vector<double> sleeps;        // every sleep asked for; one of 1 ms or more moves the clock
};

// Runs the real scan loop over DISK as NAME: [offset, end) in steps of
// blocksize bytes paced over `seconds` (0: no pacing), told to the watchers.
// The loop's result.
int scripted_scan(scripted_disk& disk, const char* name, uint64_t offset, uint64_t end, uint64_t blocksize,
                  time_t seconds, FILE* flog, const scan_watch* watch = nullptr, int nwatch = 0);

// Keeps the fault rules' limits (settings) and puts them back on destruction.
struct saved_fault_limits {
    int tooMany;
    double slow;
    double tooSlow;
    saved_fault_limits();
    ~saved_fault_limits();
};
