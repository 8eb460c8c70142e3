// SPDX-License-Identifier: MIT
// Giving way to other users of a disk: the scan looks at the disk's own
// counters before each step and between requests, tells others' I/O from its
// own, and waits while the disk is busy. Everything here is a function of the
// counters and the clock handed in, so it runs without a disk.
#pragma once

#include <cstdint>
#include <string>

#include "sys/blockdev.h"  // disk_counters

// What the scan itself did to the disk between two looks at its counters.
struct own_io {
    uint64_t sectors = 0;      // 512-byte sectors it asked for (reads and read-ahead advice)
    uint64_t requests = 0;     // read calls it made
    bool outstanding = false;  // advice or a read of its own may still be in flight at the second look
    bool unadvised = false;    // some of its reads were not asked for ahead: the kernel may have read past them
};

// Whether someone else used the disk between BEFORE and AFTER: sectors read
// beyond what the scan asked for, any write or discard, or a request in flight
// while the scan had none. SLACK allows for the read-ahead the kernel may add
// past reads that were not asked for ahead; where the scan's advice asked for
// all it read, the kernel reads just that, and every sector more is someone
// else's, as is every sector read while the scan waits.
bool foreign_activity(const disk_counters& before, const disk_counters& after, const own_io& own,
                      uint64_t slackSectors);

struct yield_policy {
    double quietSeconds = 0.1;  // the disk must have been idle this long before the scan reads
    double ceilingRate = 0;     // bytes/s the scan may run at once the disk has stayed quiet; 0: no ceiling
    double minimumRate = 0;     // bytes/s the scan keeps to however busy the disk is; 0: none
    uint64_t slackSectors = 0;  // see foreign_activity
    // Gentleness after others' I/O. Right after the quiet interval the scan
    // has at most SMALLESTWINDOW bytes on their way at once; that doubles for
    // every GROWSECONDS the disk stays quiet, up to LARGESTWINDOW (a whole
    // step). Until it gets there the scan keeps to PLANNEDRATE instead of the
    // ceiling. SMALLESTWINDOW 0: no gentleness, the largest window at once.
    double plannedRate = 0;      // bytes/s; 0: no plan, the ceiling (if any) alone
    uint64_t planLead = 0;       // bytes the plan lets it be ahead: a paced scan reads each step once it is due
    uint64_t smallestWindow = 0;
    uint64_t largestWindow = 0;
    double growSeconds = 1;
};

// P's rates held to CAP bytes per second (0: no cap): the ceiling it runs
// ahead at (the cap alone where there was none), the plan it keeps to after
// others' I/O and the rate it keeps to however busy the disk is.
void cap_yield_policy(yield_policy& p, double cap);

// How much the scan may have on its way at once after the disk has been quiet
// for QUIETFOR seconds (infinite when others were never seen): the smallest
// window until it has been quiet for the quiet interval and GROWSECONDS
// more, then twice that for each further GROWSECONDS, up to the largest.
uint64_t yield_window(double quietFor, const yield_policy& p);

// The rate the scan may read at, on average since its start, after the disk
// has been quiet for QUIETFOR seconds: its plan while others were about so
// recently that its window has not yet grown back whole, as a burst of theirs
// is likely to follow; the ceiling once it has. 0: no limit.
double yield_ceiling(double quietFor, const yield_policy& p);

// Where the scan stands: it began ELAPSED seconds ago and has read BYTESDONE
// since; TIMELEFT seconds remain until its deadline, when it has one.
struct yield_position {
    uint64_t bytesDone = 0;
    uint64_t bytesLeft = 0;
    double elapsed = 0;
    bool hasDeadline = false;
    double timeLeft = 0;
};

struct yield_input {
    disk_counters before;  // at the last look
    disk_counters after;   // now
    own_io own;            // the scan's I/O between the two
    double now = 0;        // monotonic seconds
    double lastForeign;    // when others' I/O was last seen; far in the past when never
    // When the scan began to watch the disk; far in the past when long ago.
    // What others did before is unknown, so the disk counts as quiet for no
    // longer than the scan has watched it and a quiet interval: a scan starts
    // as gently as it goes on after others' I/O.
    double watchingSince = -1e300;
    yield_position at;
};

enum class yield_action {
    go,             // read now
    wait_busy,      // others use the disk: sleep waitSeconds, then look again
    wait_ahead,     // the disk is quiet but the scan is ahead of its ceiling rate
    stop_yielding,  // the deadline can only be kept at the ceiling rate from here on
};

struct yield_decision {
    yield_action action = yield_action::go;
    double waitSeconds = 0;
    double lastForeign = 0;  // to hand in at the next look
    uint64_t window = 0;     // with go: bytes the scan may ask for before it looks again (yield_window)
};

yield_decision decide_yield(const yield_input& in, const yield_policy& p);

// Whether the I/O scheduler chosen in the text of /sys/block/DEV/queue/scheduler
// ("none [mq-deadline] kyber bfq") gives the idle I/O class any meaning: bfq
// does, and so did cfq on the kernels before 5.0 that small boards still run;
// mq-deadline, kyber and none ignore it.
bool scheduler_honours_idle(const char* text);

// The chosen scheduler's name, the one in brackets ("mq-deadline"); a lone
// unbracketed name as it is ("none" where the disk has no queue to choose
// for); "" when nothing is chosen.
std::string chosen_scheduler(const char* text);

// What the command line asks of a scan: whether it gives way at all, and how
// long the disk must have been quiet before it reads.
struct yield_settings {
    bool on = false;
    double quietSeconds = 0.1;
};

// A yielding scan's view of its disk's counters, kept from look to look.
struct yield_state {
    bool watching = false;      // the counters were found, and the deadline still allows giving way
    int statFd = -1;
    disk_counters last;         // at the last look
    double lastForeign = -1e300;  // monotonic seconds; long ago when others were never seen
    double watchingSince = 0;   // monotonic seconds
    uint64_t credit = 0;        // sectors the scan asked for that the disk has not yet been seen to read
    uint64_t requests = 0;      // the scan's requests since the last look
    bool outstanding = false;   // advice of the scan's may still be in flight
    bool unadvised = false;     // it read what it had not asked for ahead since the last look
    uint64_t window = 0;        // what the last look allowed to be on its way, bytes
    uint64_t chunkEnd = 0;      // where the scan looks again within the step, bytes from the disk's start
    uint64_t advisedTo = 0;     // the end of what the step's advice has asked for so far
};
