/*
 * Builds the table through which a scan reaches the real disk and clock, from thin wrappers and
 * existing helpers, and hands it out by reference.
 */
#include "scan/disk_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "run/prims.h"
#include "sys/pagecache.h"

namespace {

int64_t sys_seek(int fd, int64_t offset, int whence)
{
    return lseek64(fd, offset, whence);
}

int sys_read(int fd, void* buf, int count)
{
    return (int)read(fd, buf, (size_t)count);
}

int sys_advise(int fd, int64_t offset, int64_t len, int advice)
{
    // Returns the error number itself and leaves errno alone, unlike seek and read.
    return posix_fadvise64(fd, offset, len, advice);
}

void sys_close(int fd)
{
    close(fd);
}

time_t sys_calendar()
{
    return time(nullptr);
}

// Filled by position, so the order must match the fields of disk_io.
const disk_io kSystem = {open_disk,    sys_seek,  sys_read,     sys_advise, sys_close,
                         cached_pages, mono_usec, sys_calendar, dsleep};

} // namespace

const disk_io& system_disk_io()
{
    return kSystem;
}
