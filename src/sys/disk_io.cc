/*
 * Puts the disk_io interface on the real machine: an override passes its arguments to one system
 * call or sys/ helper. Read positions live in the kernel's descriptor, so a read goes on where the
 * last seek or read left it. Callers share one object through system_disk_io and never delete it.
 */
#include "sys/disk_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "sys/clock.h"
#include "sys/device.h"
#include "sys/pagecache.h"
#include "sys/signals.h"

namespace {

struct system_io final : disk_io {
    int open(const char* diskname, FILE* flog) override
    {
        return open_disk(diskname, flog);
    }
    int64_t seek(int fd, int64_t offset, int whence) override
    {
        return lseek64(fd, offset, whence);
    }
    int read(int fd, void* buf, int count) override
    {
        // Without the leading :: the name would find this member and recurse. The cast loses
        // nothing, as read gives at most count.
        return (int)::read(fd, buf, (size_t)count);
    }
    int advise(int fd, int64_t offset, int64_t len, int advice) override
    {
        // Gives the error number itself, not -1 with errno.
        return posix_fadvise64(fd, offset, len, advice);
    }
    uint64_t size(int fd) override
    {
        return fsize(fd);
    }
    bool scannable(int fd) override
    {
        return is_disk(fd);
    }
    void close(int fd) override
    {
        ::close(fd);
    }
    int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) override
    {
        return cached_pages(fd, offset, len, resident);
    }
    int64_t clock_usec() override
    {
        return mono_usec();
    }
    time_t calendar() override
    {
        return time(nullptr);
    }
    void sleep(double seconds) override
    {
        // A stop asked for by a signal cuts the pacing sleep short.
        sleep_unless_stopped(seconds);
    }
};

system_io gSystem;  // holds no state: every call goes straight to the kernel

} // namespace

disk_io& system_disk_io()
{
    return gSystem;
}
