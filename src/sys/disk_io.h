// The system calls a disk scan makes, behind one interface, so that the scan
// loop runs against a scripted disk and clock in tests. The system's own
// implementation is thin wrappers; a fake keeps its disk and clocks in itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

struct disk_io {
    virtual int open(const char* diskname, FILE* flog) = 0;         // logs its own failure; -1
    virtual int64_t seek(int fd, int64_t offset, int whence) = 0;   // -1 and errno on failure
    virtual int read(int fd, void* buf, int count) = 0;             // -1 and errno on failure
    virtual int advise(int fd, int64_t offset, int64_t len, int advice) = 0;  // posix_fadvise
    virtual uint64_t size(int fd) = 0;                              // (uint64_t)-1 and errno when unknown
    virtual bool scannable(int fd) = 0;                             // a block device or a regular file
    virtual void close(int fd) = 0;
    // Which pages of [offset, offset + len) are in the page cache, one byte per
    // page into resident; -1 where that cannot be told.
    virtual int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) = 0;
    virtual int64_t clock_usec() = 0;  // monotonic: read times, step times, the schedule
    virtual time_t calendar() = 0;     // wall clock: timestamps only
    virtual void sleep(double seconds) = 0;

protected:
    ~disk_io() = default;
};

// The real disks and clocks.
disk_io& system_disk_io();
