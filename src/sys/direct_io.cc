// SPDX-License-Identifier: MIT
#include "sys/direct_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int reopen_disk(int fd, bool direct)
{
    // Through the descriptor's own link: a name could lead elsewhere by now.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int flags = O_RDONLY | O_LARGEFILE | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (direct ? O_DIRECT : 0);
    int nfd = open(path, flags);
    if (nfd < 0) {
        return -errno;
    }
    // Opened without waiting, as the scan's own descriptor was; reads block.
    fcntl(nfd, F_SETFL, fcntl(nfd, F_GETFL) & ~O_NONBLOCK);
    return nfd;
}

unsigned logical_sector_size(int fd)
{
    struct stat st;
    int size = 0;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &size) == 0 && size > 0) {
        return (unsigned)size;
    }
    return 512;
}

int read_disk_at(int fd, void* buf, int count, int64_t offset)
{
    ssize_t rd = pread(fd, buf, (size_t)count, (off_t)offset);
    return rd < 0 ? -errno : (int)rd;
}
