// The run's disks, in command-line order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/disk_io.h"

struct disk_info {
    std::string name;       // the path from the command line
    uint64_t areaBegin = 0; // bytes: where the scan starts
    uint64_t areaEnd = 0;   // bytes: where the scan ends, counted from the start of the disk
};

struct disk_list {
    std::vector<disk_info> disks;

    // Opens and sizes the disk, logs its "Added" line and appends it; a disk that
    // cannot be opened or sized is logged and left out.
    void add(disk_io& io, FILE* flog, const char* name, int sizeMiB, int offsetMiB);
};
