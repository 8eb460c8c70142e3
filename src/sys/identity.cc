// SPDX-License-Identifier: MIT
#include "sys/identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sys/device.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// Where sysfs keeps a name that stays with the disk itself, most telling
// first. Numbers like 8:0 go to whichever disk the kernel found first, so
// only these notice a disk swapped between two runs.
struct name_source {
    const char* file;    // under the whole disk's directory
    const char* prefix;  // so names from different sources never compare equal
};
constexpr name_source kNameSources[] = {
    {"wwid", "wwid:"},                // NVMe namespaces
    {"device/wwid", "wwid:"},         // SCSI and SATA disks, from their VPD page
    {"serial", "serial:"},            // virtio disks
    {"device/serial", "serial:"},     // MMC and SD cards, NVMe controllers
    {"dm/uuid", "dm:"},               // device-mapper targets (LVM, crypt)
    {"md/uuid", "md:"},               // software RAID
    {"loop/backing_file", "loop:"},   // a loop device: the file behind it
};

// The file's text without the blanks and line feeds sysfs pads with; empty
// when it cannot be read.
std::string read_trimmed(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        return "";
    }
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string s(buf, n);
    size_t b = s.find_first_not_of(" \t\n");
    size_t e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A name as the log shows it: sysfs passes on whatever bytes a disk's
// firmware reports.
std::string shown(const std::string& name)
{
    return name.empty() ? "no name" : shown_name(name);
}

const char* kind_word(disk_kind k)
{
    return k == disk_kind::block ? "a block device" : "a file";
}

bool same_place(const disk_identity& saved, const disk_identity& now, std::string* why)
{
    if (saved.kind == disk_kind::file) {
        if (saved.major != now.major || saved.minor != now.minor || saved.inode != now.inode) {
            *why = format_text("another file (inode %" PRIu64 " on %u:%u, was inode %" PRIu64 " on %u:%u)", now.inode,
                               now.major, now.minor, saved.inode, saved.major, saved.minor);
            return false;
        }
        return true;
    }
    if (saved.serial != now.serial) {
        *why = format_text("another disk (%s, was %s)", shown(now.serial).c_str(), shown(saved.serial).c_str());
        return false;
    }
    // With no name to go by, the device number is all there is.
    if (saved.serial.empty() && (saved.major != now.major || saved.minor != now.minor)) {
        *why = format_text("another disk (device %u:%u, was %u:%u)", now.major, now.minor, saved.major, saved.minor);
        return false;
    }
    if (saved.partStart != now.partStart) {
        *why = format_text("another partition (first sector %" PRId64 ", was %" PRId64 ")", now.partStart,
                           saved.partStart);
        return false;
    }
    return true;
}

// The file behind a whole loop device, as the kernel holds it open: by
// number and inode, which no rename of the file or of its path changes.
// Asked only of a loop device, so no other driver meets a request it does
// not know.
void loop_backing(int fd, const std::string& sysdir, disk_identity* out)
{
    struct loop_info64 info {};
    if (access((sysdir + "/loop").c_str(), F_OK) != 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        return;
    }
    out->backingMajor = major((dev_t)info.lo_device);
    out->backingMinor = minor((dev_t)info.lo_device);
    out->backingInode = info.lo_inode;
}

} // namespace

void sysfs_disk_name(const std::string& sysdir, std::string* serial, int64_t* partStart)
{
    std::string disk = sysdir;
    *partStart = -1;
    if (access((sysdir + "/partition").c_str(), F_OK) == 0) {
        // A partition's directory sits inside its disk's.
        disk = sysdir + "/..";
        std::string start = read_trimmed(sysdir + "/start");
        char* end = nullptr;
        long long v = strtoll(start.c_str(), &end, 10);
        *partStart = (!start.empty() && *end == '\0' && v >= 0) ? v : 0;
    }
    serial->clear();
    for (const name_source& n : kNameSources) {
        std::string v = read_trimmed(disk + "/" + n.file);
        if (!v.empty()) {
            *serial = n.prefix + v;
            return;
        }
    }
}

int disk_identity_of(int fd, disk_identity* out, std::string* why)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        *why = "cannot look at it, " + errno_text(e);
        return e;
    }
    *out = disk_identity{};
    if (!S_ISBLK(st.st_mode)) {
        out->kind = disk_kind::file;
        out->size = (uint64_t)st.st_size;
        out->major = major(st.st_dev);
        out->minor = minor(st.st_dev);
        out->inode = (uint64_t)st.st_ino;
        return 0;
    }
    out->kind = disk_kind::block;
    out->major = major(st.st_rdev);
    out->minor = minor(st.st_rdev);
    int64_t size = fsize(fd);
    if (size < 0) {
        *why = "cannot tell its size, " + errno_text((int)-size);
        return (int)-size;
    }
    out->size = (uint64_t)size;
    std::string sysdir = format_text("/sys/dev/block/%u:%u", out->major, out->minor);
    sysfs_disk_name(sysdir, &out->serial, &out->partStart);
    loop_backing(fd, sysdir, out);
    return 0;
}

bool identity_matches(const disk_identity& saved, const disk_identity& now, std::string* why)
{
    if (saved.kind != now.kind) {
        *why = format_text("another disk (%s, was %s)", kind_word(now.kind), kind_word(saved.kind));
        return false;
    }
    if (!same_place(saved, now, why)) {
        return false;
    }
    if (saved.size != now.size) {
        *why = format_text("size changed (%" PRIu64 " bytes, was %" PRIu64 ")", now.size, saved.size);
        return false;
    }
    return true;
}
