// SPDX-License-Identifier: MIT
// The run's disks, in command-line order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/world.h"

struct disk_info {
    std::string name;       // the path from the command line
    uint64_t areaBegin = 0; // bytes: where the scan starts
    uint64_t areaEnd = 0;   // bytes: where the scan ends, counted from the start of the disk
};

struct disk_list {
    std::vector<disk_info> disks;
    std::vector<std::string> leftOut;  // the names add() left out, in command-line order

    // Opens and sizes the disk, logs its "Added" line and appends it. A disk
    // that cannot be opened or sized, that is no block device or regular
    // file, or whose area starts past its end is left out: false, its line
    // on flog and on ferr unless that is null.
    bool add(disk_port& disk, FILE* flog, FILE* ferr, const char* name, uint64_t sizeMiB, uint64_t offsetMiB);
};
