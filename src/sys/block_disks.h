// SPDX-License-Identifier: MIT
// The block devices the kernel knows, as sysfs and udev's /dev/disk/by-id
// tell of them, read under a root folder: "/" on a running system, a copy of
// those trees in a test.
#pragma once

#include <cstdint>
#include <string>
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
