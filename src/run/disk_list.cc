#include "run/disk_list.h"

#include <cerrno>

#include "sys/errline.h"
#include "sys/units.h"

void disk_list::add(disk_io& io, FILE* flog, const char* name, int sizeMiB, int offsetMiB)
{
    disk_info d;
    d.name = name;
    // A negative count stays negative and is then held as unsigned, as the
    // command line gave it.
    d.areaBegin = (uint64_t)((int64_t)offsetMiB * (int64_t)mib);
    d.areaEnd = (uint64_t)((int64_t)sizeMiB * (int64_t)mib);

    int fd = io.open(name, flog);
    if (fd < 0) {
        return;
    }
    if (d.areaEnd == 0) {
        errno = 0;
        d.areaEnd = io.size(fd);
        if (d.areaEnd == (uint64_t)-1) {
            // Scanning "2^64-1 bytes" of something we cannot size would only
            // mislead the time shares of every other disk.
            int err = errno;
            fprintf(flog, "Cannot determine size of '%s', %s\n", name, errno_text(err).c_str());
            io.close(fd);
            return;
        }
    }
    io.close(fd);
    fprintf(flog, "Added '%s' size %lld, offset %lld\n", name, (long long)d.areaEnd, (long long)d.areaBegin);
    disks.push_back(d);
}
