// SPDX-License-Identifier: MIT
// The block devices the kernel knows, as sysfs and udev's /dev/disk/by-id
// tell of them, read under a root folder: "/" on a running system, a copy of
// those trees in a test.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct block_device_facts {
    std::string kernelName;  // "sda", "nvme0n1", "loop3"
    std::string byId;        // a name in /dev/disk/by-id that leads to it; empty where udev made none
    uint64_t size = 0;       // bytes
    std::string model;       // as the hardware names itself, blanks trimmed; empty where it does not
    bool partition = false;  // a partition of a disk, not the disk
    bool hardware = false;   // a device stands behind it (sysfs "device"), not only the kernel
    bool removable = false;
    bool readOnly = false;
};

// Every block device under root/sys/class/block, in the order of their
// kernel names; empty where that folder cannot be read.
std::vector<block_device_facts> block_devices(const std::string& root);

// Whether a device stands behind what a disk's name leads to (its file type
// mode and, for a block device, its number rdev), as sysfs under root tells:
// only such a disk can answer smartctl. A file, a loop, device-mapper, md or
// zram device has none; a partition has its disk's.
bool device_behind(const std::string& root, mode_t mode, dev_t rdev);
