// SPDX-License-Identifier: MIT
// Which block devices a scrub of every disk reads: the rule over each kind of
// device, the listing over a recorded sysfs and /dev/disk/by-id, and this
// machine's own devices through the built program.
#include "run/list_disks.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "sys/world.h"
#include "log_text.h"
#include "skip.h"

namespace {

// A recorded tree: sys/class/block/NAME holds what the kernel shows there
// (size in 512-byte sectors, removable, ro, a "device" link where hardware
// stands behind it, a "partition" file for a partition, its disk one level up).
struct recorded_machine {
    temp_dir root;

    recorded_machine()
    {
        for (const char* d : {"sys", "sys/class", "sys/class/block", "sys/devices", "sys/dev", "sys/dev/block", "dev",
                              "dev/disk", "dev/disk/by-id"}) {
            mkdir((root / d).c_str(), 0755);
        }
    }

    // A whole disk; model "" for none.
    void disk(const std::string& name, uint64_t sectors, bool hardware, const std::string& model = "",
              bool removable = false, bool ro = false)
    {
        std::string dir = root / ("sys/devices/" + name);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/size", std::to_string(sectors) + "\n");
        write_file(dir + "/removable", removable ? "1\n" : "0\n");
        write_file(dir + "/ro", ro ? "1\n" : "0\n");
        if (hardware) {
            mkdir((dir + "/hw").c_str(), 0755);
            symlink("hw", (dir + "/device").c_str());
            if (!model.empty()) {
                write_file(dir + "/hw/model", model + "   \n");  // SCSI pads its model with blanks
            }
        }
        symlink(("../../devices/" + name).c_str(), (root / ("sys/class/block/" + name)).c_str());
    }

    void partition(const std::string& disk, const std::string& name, uint64_t sectors)
    {
        std::string dir = root / ("sys/devices/" + disk + "/" + name);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/size", std::to_string(sectors) + "\n");
        write_file(dir + "/partition", "1\n");
        write_file(dir + "/ro", "0\n");
        symlink(("../../devices/" + disk + "/" + name).c_str(), (root / ("sys/class/block/" + name)).c_str());
    }

    // The device number under which sys/dev/block finds the folder at path under sys/devices.
    void number(const std::string& path, unsigned major, unsigned minor)
    {
        symlink(("../../devices/" + path).c_str(),
                (root / ("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor))).c_str());
    }

    void by_id(const std::string& link, const std::string& kernelName)
    {
        symlink(("../../" + kernelName).c_str(), (root / ("dev/disk/by-id/" + link)).c_str());
    }
};

TEST(ListDisks, EachKindOfDeviceIsReadOrLeftOutWithWhy)
{
    struct row {
        block_device_facts d;
        const char* why;  // "" for a disk a scrub reads
    };
    auto dev = [](const char* name, bool hardware) {
        block_device_facts d;
        d.kernelName = name;
        d.hardware = hardware;
        d.size = 1 << 30;
        return d;
    };
    block_device_facts part = dev("sda1", true);
    part.partition = true;
    block_device_facts removable = dev("sdc", true);
    removable.removable = true;
    block_device_facts ro = dev("sdd", true);
    ro.readOnly = true;
    block_device_facts empty = dev("sr0", true);
    empty.size = 0;
    const row rows[] = {
        {dev("sda", true), ""},                                         // a SATA or SAS disk
        {dev("nvme0n1", true), ""},                                     // an NVMe namespace
        {dev("vda", true), ""},                                         // a virtual machine's disk
        {dev("mmcblk0", true), ""},                                     // an SD card's reader is no removable disk
        {part, "a partition: its disk is scrubbed whole"},
        {dev("loop0", false), "a loop device: its backing file lies on another disk"},
        {dev("dm-0", false), "a device-mapper device: the disks under it are scrubbed"},
        {dev("md127", false), "an md array: md's own check reads its members"},
        {dev("zram0", false), "memory, not a disk"},
        {dev("ram0", false), "memory, not a disk"},
        {dev("nbd0", false), "no device behind it"},                    // a network block device
        {removable, "removable"},                                       // a USB stick
        {ro, "read-only"},
        {empty, "empty: no medium"},                                    // a card reader without a card
    };
    for (const row& r : rows) {
        EXPECT_EQ(left_out_why(r.d), r.why) << r.d.kernelName;
    }
}

// A small storage box as sysfs and udev show it: two disks with stable names,
// one without, and what a scrub of every disk leaves out.
TEST(ListDisks, ARecordedMachine)
{
    recorded_machine m;
    m.disk("sda", 3907029168, true, "WDC WD20EFRX-68E");
    m.partition("sda", "sda1", 3907027120);
    m.disk("nvme0n1", 1000215216, true, "Samsung SSD 970");
    m.disk("vdb", 2097152, true);
    m.disk("loop0", 131072, false);
    m.disk("sdb", 62521344, true, "Flash Disk", true);
    m.disk("zram0", 1048576, false);
    m.by_id("wwn-0x50014ee2b5d5c3a1", "sda");
    m.by_id("ata-WDC_WD20EFRX-68E_WD-WCC4M1234567", "sda");
    m.by_id("ata-WDC_WD20EFRX-68E_WD-WCC4M1234567-part1", "sda1");
    m.by_id("nvme-eui.0025385b71b0c4a2", "nvme0n1");
    m.by_id("usb-Flash_Disk_1234-0:0", "sdb");

    EXPECT_EQ(disk_list_text(block_devices(m.root.path)),
              "/dev/disk/by-id/nvme-eui.0025385b71b0c4a2 512110190592 Samsung SSD 970\n"  // stable, if for machines
              // The model and serial a person can read on the label, before the WWN.
              "/dev/disk/by-id/ata-WDC_WD20EFRX-68E_WD-WCC4M1234567 2000398934016 WDC WD20EFRX-68E\n"
              "/dev/vdb 1073741824 -\n"
              "# /dev/loop0: a loop device: its backing file lies on another disk\n"
              "# /dev/sda1: a partition: its disk is scrubbed whole\n"
              "# /dev/sdb: removable\n"
              "# /dev/zram0: memory, not a disk\n");
}

// smartctl is asked about a disk only where a device stands behind it: what
// each kind of name leads to, over a recorded sysfs.
TEST(DeviceBehind, OnlyADiskWithHardwareIsAskedAboutItsHealth)
{
    recorded_machine m;
    m.disk("sda", 3907029168, true, "WDC WD20EFRX-68E");
    m.number("sda", 8, 0);
    m.partition("sda", "sda1", 3907027120);
    m.number("sda/sda1", 8, 1);
    m.disk("nvme0n1", 1000215216, true);
    m.number("nvme0n1", 259, 0);
    m.partition("nvme0n1", "nvme0n1p1", 1000000000);
    m.number("nvme0n1/nvme0n1p1", 259, 1);
    m.disk("loop0", 131072, false);
    m.number("loop0", 7, 0);
    m.partition("loop0", "loop0p1", 131000);
    m.number("loop0/loop0p1", 259, 2);
    m.disk("dm-0", 2097152, false);
    m.number("dm-0", 253, 0);
    m.disk("md127", 2097152, false);
    m.number("md127", 9, 127);
    m.disk("zram0", 1048576, false);
    m.number("zram0", 252, 0);
    struct row {
        const char* what;
        mode_t mode;
        unsigned major, minor;
        bool asked;
    } const rows[] = {
        {"a whole disk", S_IFBLK, 8, 0, true},
        {"a partition of a disk", S_IFBLK, 8, 1, true},
        {"an NVMe namespace", S_IFBLK, 259, 0, true},
        {"a partition of an NVMe namespace", S_IFBLK, 259, 1, true},
        {"a file", S_IFREG, 8, 0, false},  // a file's number is the disk it lies on, not its own
        {"a character device of the same number", S_IFCHR, 8, 0, false},
        {"a loop device", S_IFBLK, 7, 0, false},
        {"a partition of a loop device", S_IFBLK, 259, 2, false},
        {"a device-mapper device", S_IFBLK, 253, 0, false},
        {"an md array", S_IFBLK, 9, 127, false},
        {"zram", S_IFBLK, 252, 0, false},
        {"a block device sysfs does not know", S_IFBLK, 8, 16, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(device_behind(m.root.path, r.mode, makedev(r.major, r.minor)), r.asked) << r.what;
    }
}

// The same rule through the system's own world, by the disks' names on this
// machine: each whole disk --list-disks would scrub has a device behind it,
// a file and the loop and zram devices have none.
TEST(DeviceBehind, ThisMachine)
{
    struct stat st;
    if (stat("/sys/dev/block", &st) != 0) {
        VORSK_SKIP_OR_FAIL("no /sys/dev/block here");
    }
    host_port& io = system_world().host;
    temp_dir d;
    write_file(d / "file", "x");
    EXPECT_FALSE(io.device_behind(d / "file"));
    EXPECT_FALSE(io.device_behind(d / "none"));
    int seen = 0;
    for (const block_device_facts& f : block_devices("")) {
        std::string dev = "/dev/" + f.kernelName;
        if (stat(dev.c_str(), &st) != 0) {
            continue;
        }
        seen++;
        EXPECT_EQ(io.device_behind(dev), f.hardware) << dev;
        if (left_out_why(f).empty() || f.kernelName.rfind("loop", 0) == 0 || f.kernelName.rfind("zram", 0) == 0) {
            EXPECT_EQ(io.device_behind(dev), left_out_why(f).empty()) << dev;
        }
    }
    EXPECT_GT(seen, 0);
}

// This machine through the built program: every line is a disk read or one
// left out, and the loop and zram devices it has are left out as such.
TEST(ListDisks, ThisMachine)
{
    struct stat st;
    if (stat("/sys/class/block", &st) != 0) {
        VORSK_SKIP_OR_FAIL("no /sys/class/block here");
    }
    run_result r = run_vorsk({"--list-disks"}, limited(30));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : split_lines(r.out)) {
        if (line.empty()) {
            continue;
        }
        if (line.rfind("# /dev/loop", 0) == 0) {
            EXPECT_NE(line.find(": a loop device"), std::string::npos) << line;
        } else if (line.rfind("# /dev/zram", 0) == 0) {
            EXPECT_NE(line.find(": memory, not a disk"), std::string::npos) << line;
        } else if (line[0] != '#') {
            EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
            EXPECT_EQ(line.find("/dev/loop"), std::string::npos) << line;
        }
    }
    run_result named = run_vorsk({"--list-disks", "/dev/null"}, limited(30));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "Option '--list-disks' takes no disk\n");
}

} // namespace
