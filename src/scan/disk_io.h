// The system calls a disk scan makes, gathered so that the scan loop can be run
// against a scripted disk and clock in tests. The real table is thin wrappers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

struct disk_io {
    int (*open)(const char* diskname, FILE* flog);        // open_disk: logs its own failure
    int64_t (*seek)(int fd, int64_t offset, int whence);  // -1 and errno on failure
    int (*read)(int fd, void* buf, int count);            // -1 and errno on failure
    int (*advise)(int fd, int64_t offset, int64_t len, int advice);  // posix_fadvise
    void (*close)(int fd);
    // Which pages of [offset, offset + len) are in the page cache, a byte
    // each; -1 where that cannot be known. May be null.
    int (*cached)(int fd, int64_t offset, int64_t len, unsigned char* resident);
    int64_t (*clock_usec)();   // monotonic: read times, step times, the schedule
    time_t (*calendar)();      // wall clock: timestamps only
    void (*sleep)(double seconds);
};

const disk_io& system_disk_io();
