// SPDX-License-Identifier: MIT
// What a run is told to do: every setting the command line can change, with
// the program's defaults.
#pragma once

#include <string>

#include "report/email.h"
#include "scan/faults.h"
#include "scan/trim.h"

struct run_settings {
    int scrubTime = 0;         // seconds for the whole run; 0: as fast as possible
    int stepBytes = 10485760;   // bytes per scan step
    bool doProgress = false;
    bool doIonice = false;
    bool logToStdout = false;  // with -o or -a, every log line also to standard output
    bool doYield = false;      // give way to other programs' I/O on the disk
    int yieldQuietMs = 100;    // how long the disk must have been quiet before the scan reads
    double rateCap = 0;        // bytes per second no scan reads faster than; 0: no cap
    fault_limits limits;
    exact_settings exact;     // read a failed area again to the sector (--exact-bad-sectors)
    email_settings email;
    std::string mapfileDir;   // where each finished scan leaves its bad-area map; empty: none
    std::string metricsFile;  // the metrics text file; empty: none
    int64_t overdueSeconds = 0;  // for the metrics: how long after a scan ended the next one is overdue; 0: not said
    std::string plotDir;      // where each finished scan leaves its picture; empty: none
    std::string stateDir;     // where each scan keeps its state, to be taken up after a stop; empty: none
    bool resumeOnly = false;  // scan only the disks whose scan in stateDir is unfinished
    std::string statusDir;    // tell the states in this folder instead of scanning; empty: scan
    bool statusJson = false;  // ... as JSON
    bool listDisks = false;   // list the disks a scrub of every disk would read instead of scanning
    bool faultsExitStatus = false;  // exit with its own status where a scan met unreadable areas or gave up
    bool doSmart = true;      // read each disk's own health with smartctl before and after its scan
    std::string smartctl;     // the smartctl program; empty: the system's own
};
