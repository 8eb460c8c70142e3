// The run's disks, in command-line order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct disk_info {
    std::string name;     // the path from the command line
    uint64_t offset = 0;  // bytes: where the scan starts
    uint64_t size = 0;    // bytes: where the scan ends, counted from the start of the disk
    int retvalue = 0;     // what scrub_disk returned for it
};

struct disk_list {
    std::vector<disk_info> disks;

    // Opens and sizes the disk, logs its "Added" line and appends it; a disk that
    // cannot be opened or sized is logged and left out.
    void add(FILE* flog, const char* name, int sizeMiB, int offsetMiB);
};
