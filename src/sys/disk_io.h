// The system calls a disk scan makes, behind one interface, so that the scan
// loop runs against a scripted disk and clock in tests. The system's own
// implementation is thin wrappers; a fake keeps its disk and clocks in itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "sys/blockdev.h"
#include "sys/identity.h"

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
    // The whole disk under a descriptor (see find_whole_disk): a handle on its
    // counters, through which a look costs one system call; -1 and errno
    // (ENODEV: no disk to be found) where there is none.
    virtual int open_disk_stat(int fd) = 0;
    virtual bool disk_stat(int statFd, disk_counters* out) = 0;  // false and errno when unreadable
    virtual void close_disk_stat(int statFd) = 0;
    // The text of the whole disk's queue/scheduler; "" where there is none to be found.
    virtual std::string disk_scheduler(int fd) = 0;
    // What tells the disk behind the name from any other (a saved scan goes on
    // only on its own disk); false where it cannot be opened or looked at,
    // which the scan itself then tells.
    virtual bool identity(const char* diskname, disk_identity* out) = 0;

protected:
    ~disk_io() = default;
};

// The real disks and clocks.
disk_io& system_disk_io();
