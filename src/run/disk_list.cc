// SPDX-License-Identifier: MIT
#include "run/disk_list.h"

#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// Where a disk's lines go: the log, and a disk that cannot be scanned also
// to err (when the log is a file, so that cron and an operator see it).
struct add_out {
    FILE* log;
    FILE* err;
};

// An area that begins at or past the end it was given to (and so past the
// disk's end) has nothing to scan.
bool area_fits(const add_out& o, const char* name, const disk_info& d)
{
    if (d.areaBegin >= d.areaEnd && d.areaEnd > 0) {
        tell_cannot(o.log, o.err,
                    format_text("Cannot scan '%s': its area starts at %llu, not before its end at %llu\n", name,
                                (unsigned long long)d.areaBegin, (unsigned long long)d.areaEnd));
        return false;
    }
    return true;
}

// The disk's end where the command line gave none; false after logging why
// it cannot be told or scanned.
bool whole_size(disk_port& disk, const add_out& o, const char* name, int fd, disk_info* d)
{
    int64_t size = disk.size(fd);
    if (size < 0) {
        // Scanning "2^64-1 bytes" of something we cannot size would only
        // mislead the time shares of every other disk.
        tell_cannot(o.log, o.err,
                    format_text("Cannot determine size of '%s', %s\n", name, errno_text((int)-size).c_str()));
        return false;
    }
    d->areaEnd = (uint64_t)size;
    return area_fits(o, name, *d);
}

// An area asked to end past the disk's end ends at the disk's end: every
// report then gives the size that is really scanned.
bool end_within(disk_port& disk, const add_out& o, const char* name, int fd, disk_info* d)
{
    int64_t told = disk.size(fd);
    uint64_t size = (uint64_t)told;
    if (told < 0 || d->areaEnd <= size) {
        return true;
    }
    fprintf(o.log, "Area of '%s' asked to end at %llu, past its end at %llu: scanning to its end\n", name,
            (unsigned long long)d->areaEnd, (unsigned long long)size);
    d->areaEnd = size;
    return area_fits(o, name, *d);
}

} // namespace

bool disk_list::add(disk_port& disk, FILE* flog, FILE* ferr, const char* name, uint64_t sizeMiB, uint64_t offsetMiB)
{
    add_out o{flog, ferr};
    disk_info d;
    d.name = name;
    d.areaBegin = offsetMiB * kMiB;
    d.areaEnd = sizeMiB * kMiB;

    int fd = disk.open(name);
    if (fd < 0) {
        tell_cannot(o.log, o.err, open_failure_line(name, -fd));
        return false;
    }
    // Every line names the disk as it is shown, control characters escaped.
    const std::string shown = shown_name(name);
    bool ok = disk.scannable(fd);
    if (!ok) {
        tell_cannot(o.log, o.err, not_a_disk_line(name));
    } else if (d.areaEnd == 0) {
        ok = whole_size(disk, o, shown.c_str(), fd, &d);
    } else {
        ok = end_within(disk, o, shown.c_str(), fd, &d);
    }
    disk.close(fd);
    if (!ok) {
        return false;
    }
    fprintf(flog, "Added '%s' size %lld, offset %lld\n", shown.c_str(), (long long)d.areaEnd, (long long)d.areaBegin);
    disks.push_back(d);
    return true;
}
