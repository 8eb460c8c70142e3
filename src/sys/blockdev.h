// SPDX-License-Identifier: MIT
// Where the kernel keeps the counters and the I/O scheduler of the disk that
// holds a descriptor's data, in sysfs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Finds the sysfs directory of the whole disk under FD and writes it into DIR
// ("/sys/devices/.../block/sda"). A block device stands for itself, a
// partition for its disk, a regular file for the device of its file system;
// a device-mapper or md device built on exactly one disk for that disk, where
// its own counters would miss others' I/O on the disk's other partitions.
// 0, or the errno (sys/errline.h; ENODEV: no block device to be found, as for
// a file on tmpfs, FUSE or a file system over several disks).
int find_whole_disk(int fd, char* dir, size_t dirLen);

// Reads the file NAME ("stat", "queue/scheduler") of the disk directory DIR
// into BUF, NUL-terminated; the bytes read, or -errno.
int read_disk_file(const char* dir, const char* name, char* buf, size_t bufLen);

// The same through a descriptor kept open (from open_disk_file), for a look
// between two read requests that costs one system call; the descriptor or
// the bytes read, or -errno.
int open_disk_file(const char* dir, const char* name);
int reread_disk_file(int fd, char* buf, size_t bufLen);

// The counters of /sys/block/DEV/stat, in its order. Kernels before 4.18
// print only the first eleven; the discard counters then stay 0.
struct disk_counters {
    uint64_t reads = 0;          // read requests completed
    uint64_t readMerges = 0;
    uint64_t readSectors = 0;    // 512-byte sectors, whatever the disk's block size
    uint64_t readTicks = 0;      // ms
    uint64_t writes = 0;
    uint64_t writeMerges = 0;
    uint64_t writeSectors = 0;
    uint64_t writeTicks = 0;
    uint64_t inFlight = 0;       // requests issued and not yet completed, now
    uint64_t ioTicks = 0;
    uint64_t timeInQueue = 0;
    uint64_t discards = 0;
    uint64_t discardMerges = 0;
    uint64_t discardSectors = 0;
    uint64_t discardTicks = 0;
};

// Reads the text of a stat file; false when it has fewer than eleven numbers
// or anything else in it.
bool parse_disk_stat(const char* text, disk_counters* out);
