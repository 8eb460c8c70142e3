// SPDX-License-Identifier: MIT
// What tells one disk from another across runs: a saved scan is only taken
// up again on the disk it was made on, never on a replaced disk or another
// one that now answers to the same name.
#pragma once

#include <cstdint>
#include <string>

enum class disk_kind : uint8_t { file, block };

struct disk_identity {
    disk_kind kind = disk_kind::file;
    uint64_t size = 0;        // bytes the disk reads
    unsigned major = 0;       // block: the device's number; file: its file system's
    unsigned minor = 0;
    uint64_t inode = 0;       // file only
    int64_t partStart = -1;   // a partition's first sector on its disk; -1 for a whole disk or a file
    std::string serial;       // block: what sysfs names the whole disk by ("wwid:...", "serial:...",
                              // "dm:...", "loop:PATH"); empty where it names it by nothing
    // A loop device: the file it reads, by its file system's number and its
    // inode, so that the device and the file meet at one lock. All 0 for any
    // other disk, and in a state saved before they were kept.
    unsigned backingMajor = 0;
    unsigned backingMinor = 0;
    uint64_t backingInode = 0;
    bool operator==(const disk_identity&) const = default;
};

// The identity of the disk or file open on fd. 0, or the errno with *why set
// when the descriptor cannot be looked at; a missing serial is no failure.
int disk_identity_of(int fd, disk_identity* out, std::string* why);

// The name sysfs gives the whole disk of the block device whose directory is
// SYSDIR ("/sys/dev/block/8:1"), and, for a partition, its first sector.
void sysfs_disk_name(const std::string& sysdir, std::string* serial, int64_t* partStart);

// Whether NOW is the disk SAVED was taken from, unchanged in size; else why
// not, in words for the log ("another disk (...)", "size changed (...)").
bool identity_matches(const disk_identity& saved, const disk_identity& now, std::string* why);
