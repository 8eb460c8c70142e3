#include "run/disk_list.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "run/prims.h"
#include "run/settings.h"

void disk_list::add(FILE* flog, const char* name, int sizeMiB, int offsetMiB)
{
    disk_info d;
    d.name = name;
    // A negative count stays negative and is then held as unsigned, as the
    // command line gave it.
    d.offset = (uint64_t)((int64_t)offsetMiB * (int64_t)mib);
    d.size = (uint64_t)((int64_t)sizeMiB * (int64_t)mib);

    int rfd = open_disk(name, flog);
    if (rfd < 0) {
        return;
    }
    if (d.size == 0) {
        errno = 0;
        d.size = fsize(rfd);
        if (d.size == (uint64_t)-1) {
            // Scanning "2^64-1 bytes" of something we cannot size would only
            // mislead the time shares of every other disk.
            int err = errno;
            fprintf(flog, "Cannot determine size of '%s', errno: %d (%s)\n", name, err, strerror(err));
            close(rfd);
            return;
        }
    }
    close(rfd);
    fprintf(flog, "Added '%s' size %lld, offset %lld\n", name, (long long)d.size, (long long)d.offset);
    disks.push_back(d);
}
