// SPDX-License-Identifier: MIT
#include "sys/blockdev.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Each field of disk_counters in the order the kernel prints them.
uint64_t disk_counters::* const kStatFields[] = {
    &disk_counters::reads,         &disk_counters::readMerges,    &disk_counters::readSectors,
    &disk_counters::readTicks,     &disk_counters::writes,        &disk_counters::writeMerges,
    &disk_counters::writeSectors,  &disk_counters::writeTicks,    &disk_counters::inFlight,
    &disk_counters::ioTicks,       &disk_counters::timeInQueue,   &disk_counters::discards,
    &disk_counters::discardMerges, &disk_counters::discardSectors, &disk_counters::discardTicks,
};
constexpr int kOldestFieldCount = 11;

const char* skip_blanks(const char* p)
{
    while (*p != '\0' && isspace((unsigned char)*p)) {
        p++;
    }
    return p;
}

bool has_file(const char* dir, const char* name)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) {
        return false;
    }
    return access(path, F_OK) == 0;
}

// The one entry of DIR/slaves when there is exactly one, as a sysfs block
// directory path; false for none or several.
bool single_slave(const char* dir, char* out, size_t outLen)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/slaves", dir) >= (int)sizeof path) {
        return false;
    }
    DIR* d = opendir(path);
    if (d == nullptr) {
        return false;
    }
    int n = 0;
    char name[256] = "";
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
            snprintf(name, sizeof name, "%s", e->d_name);
        }
    }
    closedir(d);
    if (n != 1) {
        return false;
    }
    char link[PATH_MAX];
    if (snprintf(link, sizeof link, "%s/slaves/%s", dir, name) >= (int)sizeof link) {
        return false;
    }
    return realpath(link, out) != nullptr && strlen(out) < outLen;
}

// From a block device's directory to its whole disk: a partition's directory
// sits inside its disk's and has a "partition" file.
void up_to_disk(char* dir)
{
    if (has_file(dir, "partition")) {
        char* slash = strrchr(dir, '/');
        if (slash != nullptr && slash != dir) {
            *slash = '\0';
        }
    }
}

} // namespace

int find_whole_disk(int fd, char* dir, size_t dirLen)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    char path[PATH_MAX];
    if (realpath(link, path) == nullptr) {
        // No block device behind it: tmpfs, FUSE, NFS, btrfs over several disks.
        return ENODEV;
    }
    up_to_disk(path);
    // A stack of device-mapper or md layers over one disk ends at that disk;
    // the bound only guards against a loop in a broken sysfs.
    char below[PATH_MAX];
    for (int depth = 0; depth < 8 && single_slave(path, below, sizeof below); depth++) {
        snprintf(path, sizeof path, "%s", below);
        up_to_disk(path);
    }
    if (strlen(path) >= dirLen) {
        return ENAMETOOLONG;
    }
    snprintf(dir, dirLen, "%s", path);
    return 0;
}

int open_disk_file(const char* dir, const char* name)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) {
        return -ENAMETOOLONG;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int reread_disk_file(int fd, char* buf, size_t bufLen)
{
    if (bufLen == 0) {
        return -EINVAL;
    }
    // A read from offset 0 makes sysfs print the text afresh, all of it at once.
    ssize_t n = pread(fd, buf, bufLen - 1, 0);
    if (n < 0) {
        return -errno;
    }
    buf[n] = '\0';
    return (int)n;
}

int read_disk_file(const char* dir, const char* name, char* buf, size_t bufLen)
{
    int fd = open_disk_file(dir, name);
    if (fd < 0) {
        return fd;
    }
    int n = reread_disk_file(fd, buf, bufLen);
    close(fd);
    return n;
}

bool parse_disk_stat(const char* text, disk_counters* out)
{
    disk_counters c;
    int n = 0;
    const char* p = skip_blanks(text);
    while (*p != '\0') {
        if (!isdigit((unsigned char)*p)) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 10);
        if (errno != 0) {
            return false;
        }
        // Kernels after 5.5 add flush counters; they say nothing about reads.
        if (n < (int)(sizeof kStatFields / sizeof kStatFields[0])) {
            c.*kStatFields[n] = v;
        }
        n++;
        p = skip_blanks(end);
    }
    if (n < kOldestFieldCount) {
        return false;
    }
    *out = c;
    return true;
}
