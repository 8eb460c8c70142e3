// The scan of one disk: every byte of [offset, size) read once, in order, in
// timed steps of read requests, each request judged by the fault rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "scan/disk_io.h"
#include "scan/watch.h"

constexpr int bufsize = 262144;  // largest read request: each timing covers at most 256 KiB

struct scan_state {
    char tmp[256];            // where the fault rules format their lines
    int rfd = -1;
    uint64_t size = 0;        // end of the area, bytes from the start of the disk
    uint64_t sizeMiB = 0;     // rounded up, for the set-up line
    uint64_t sizeGiB = 0;
    double rate = 0;          // planned data rate, bytes per second
    char nowText[1024];       // set-up timestamp, later the end's
    bool haveFadvise64 = true;
    int countAborted = 0;
    int countSlow = 0;
    int countUnreadable = 0;
    double longestReadTime = 0.0;
    double maxRate = 0;       // set to -inf at set-up
    double minRate = 0;       // set to +inf at set-up
    int countSequencialIOerrors = 0;  // failed reads since the last one that returned data
    unsigned incr = 0;        // step size, MiB
    unsigned position = 0;    // start of the current step, MiB
    uint64_t countBytes = 0;  // offset plus every byte returned; lags after a skipped area
    uint64_t totalCountBytes = 0;
    double xcountbytes = 0.0; // sum of the steps' rated bytes
    double xcounttime = 0.0;  // sum of the steps' durations
    std::string slog;         // recorded fault messages, for the e-mail
    time_t timeBegin = 0;
    bool eof = false;         // no step after the current one
    time_t timeEnd = 0;
    double aveRate = 0;
    double effRate = 0;
    int64_t monoBegin = 0;    // the schedule's origin on the monotonic clock, microseconds
};

// Values of the step being read.
struct step_state {
    int64_t seek = 0;         // byte offset where the step starts
    int64_t current = 0;      // where the descriptor stood
    double countbytes = 0.0;  // bytes that count for the step's rate
    double maxreadtime = 0.0;
    int shouldRead = 0;       // bytes still to request
    int didRead = 0;          // bytes returned so far; the "offset" of a fault
    double tstart = 0;
    double tend = 0;
    double rate = 0;
};

// One read request as it came back.
struct read_result {
    int rd;           // bytes returned, 0 at end of file, negative on failure
    int toread;       // bytes asked for
    double readtime;  // seconds
    int err;          // errno of a failed read
};

enum class read_verdict { go_on, end_step };

// Everything that follows one read: the longest-read bookkeeping, the fault
// rules and the byte counters.
read_verdict take_read(scan_state& s, step_state& st, const read_result& r, FILE* flog, FILE* fsummary);

// Seconds to sleep after the step that began at position so the scan keeps to
// its schedule; not above 0.1 means no sleep.
double pacing_wait(double origin, double now, time_t arg_time, unsigned position, uint64_t arg_offset,
                   uint64_t arg_size);

// Scans one disk and reports on it. -1 when the disk cannot be opened or the
// page-cache advice fails; 0 otherwise, faults and give-ups included.
int scrub_disk(FILE* flog, FILE* fsummary, FILE* fxml, bool verbose, const char* diskname, uint64_t arg_offset,
               uint64_t arg_size, uint64_t arg_blocksize, time_t arg_time);

// The same over any disk layer, told to the watchers (nwatch of them).
int scrub_disk_io(const disk_io& io, const scan_watch* watch, int nwatch, FILE* flog, FILE* fsummary, FILE* fxml,
                  bool verbose, const char* diskname, uint64_t arg_offset, uint64_t arg_size, uint64_t arg_blocksize,
                  time_t arg_time);
