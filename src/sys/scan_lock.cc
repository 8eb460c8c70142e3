// SPDX-License-Identifier: MIT
#include "sys/scan_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int holder_of(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? atoi(text) : 0;
}

} // namespace

int scan_lock_take(const std::string& path, int* holder)
{
    *holder = 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            *holder = holder_of(fd);
        }
        close(fd);
        return -e;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
    // Who holds it is told to the one that finds it held; the lock itself is
    // the kernel's, so a failed write costs only that.
    if (ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, text, (size_t)len, 0);
    }
    return fd;
}

void scan_lock_release(int fd)
{
    close(fd);
}
