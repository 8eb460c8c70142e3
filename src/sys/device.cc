// SPDX-License-Identifier: MIT
#include "sys/device.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/errline.h"

int ioprio_set(int which, int who, int ioprio)
{
    // SYS_ioprio_set comes from the target's headers: 251 on x86-64, 314 on ARM EABI.
    return syscall(SYS_ioprio_set, which, who, ioprio) == 0 ? 0 : errno;
}

int64_t fsize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            return (int64_t)st.st_size;
        }
        uint64_t bytes = 0;
        if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
            return (int64_t)bytes;
        }
    }
    // Anything else reads as far as a seek to its end says.
    off64_t current = lseek64(fd, 0, SEEK_CUR);
    off64_t end = lseek64(fd, 0, SEEK_END);
    int e = errno;
    lseek64(fd, current, SEEK_SET);
    return end >= 0 ? (int64_t)end : -e;
}

bool is_disk(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

int open_disk(const char* diskname)
{
    // Not blocking: opening a FIFO would wait for a writer, for ever. A disk
    // reads blocking again; anything else is left for the caller to refuse
    // unread (is_disk).
    int rfd = open(diskname, O_RDONLY | O_LARGEFILE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rfd < 0) {
        return -errno;
    }
    int flags = fcntl(rfd, F_GETFL);
    if (is_disk(rfd) && flags >= 0) {
        fcntl(rfd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return rfd;
}

std::string host_name()
{
    char hostname[HOST_NAME_MAX + 1] = {};
    if (gethostname(hostname, sizeof hostname) != 0) {
        return "";
    }
    return hostname;
}
