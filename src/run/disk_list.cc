#include "run/disk_list.h"

#include <cerrno>

#include "sys/errline.h"
#include "sys/units.h"

namespace {

// The disk's end where the command line gave none; false after logging why
// it cannot be told or scanned.
bool whole_size(disk_io& io, FILE* flog, const char* name, int fd, disk_info* d)
{
    errno = 0;
    d->areaEnd = io.size(fd);
    if (d->areaEnd == (uint64_t)-1) {
        // Scanning "2^64-1 bytes" of something we cannot size would only
        // mislead the time shares of every other disk.
        int err = errno;
        fprintf(flog, "Cannot determine size of '%s', %s\n", name, errno_text(err).c_str());
        return false;
    }
    if (d->areaBegin >= d->areaEnd && d->areaEnd > 0) {
        fprintf(flog, "Cannot scan '%s': its area starts at %llu, not before its end at %llu\n", name,
                (unsigned long long)d->areaBegin, (unsigned long long)d->areaEnd);
        return false;
    }
    return true;
}

} // namespace

bool disk_list::add(disk_io& io, FILE* flog, const char* name, uint64_t sizeMiB, uint64_t offsetMiB)
{
    disk_info d;
    d.name = name;
    d.areaBegin = offsetMiB * mib;
    d.areaEnd = sizeMiB * mib;

    int fd = io.open(name);
    if (fd < 0) {
        fputs(open_failure_line(name, -fd).c_str(), flog);
        return false;
    }
    bool ok = io.scannable(fd);
    if (!ok) {
        fprintf(flog, "Cannot scan '%s': not a block device or regular file\n", name);
    } else if (d.areaEnd == 0) {
        ok = whole_size(io, flog, name, fd, &d);
    }
    io.close(fd);
    if (!ok) {
        return false;
    }
    fprintf(flog, "Added '%s' size %lld, offset %lld\n", name, (long long)d.areaEnd, (long long)d.areaBegin);
    disks.push_back(d);
    return true;
}
