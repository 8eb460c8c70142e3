// SPDX-License-Identifier: MIT
// When the run reads the disk's own health: before each scan (a scan taken
// up keeps the reading from before it began) and after each scan that ended.
#pragma once

#include <cstdio>
#include <string>

#include "scan/record.h"
#include "scan/scan.h"
#include "sys/world.h"

struct health_reader {
    const world_seams* world = nullptr;
    FILE* log = nullptr;
    bool on = true;           // --no-smart turns it off
    std::string program;      // --smartctl; empty: the system's own
    double timeLimit = kSmartctlTimeLimit;
    bool missing = false;     // smartctl is not installed: said once, asked no more
    bool askAfter = false;    // the disk of the scan under way answered before it
};

// The reading before the scan of diskname into rec, unless a scan taken up
// has one already.
void health_before(health_reader& h, const std::string& diskname, scan_record& rec, bool resumed);

// The reading after a scan that ended, where the one before was had; the
// watchers report the scan once it is in the record.
void health_after(health_reader& h, const scan_config& cfg, scan_record& rec);

// A reading while the scan goes on (news_watcher::readHealth), into
// rec->health.after as the latest, where the disk answered before the scan.
void health_during(void* ctx, scan_record* rec);
