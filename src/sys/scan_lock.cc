// SPDX-License-Identifier: MIT
#include "sys/scan_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <unistd.h>

#include "sys/text.h"

namespace {

// Returns 0 while the file is still empty, as when the holder has the lock but has not yet written
// its id.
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
    // No O_TRUNC: opening comes before locking, so it would wipe the id of a process that still
    // holds the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept now, since the calls below may change errno.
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
    // The file stays, old id included, so an id in it means something only while the lock is held.
    close(fd);
}

int flock_holder_in(const std::string& procLocks, unsigned major, unsigned minor, uint64_t inode)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    for (std::string_view view : lines_of(procLocks)) {
        // sscanf needs a terminated string, which a view does not promise.
        std::string line(view);
        char kind[16];
        char mode[16];
        char access[16];
        int pid = 0;
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long long ino = 0;
        // Device numbers are hexadecimal, the inode decimal: "08:02:131" gives 8, 2 and 131. On a
        // waiter's line "->" lands in kind and %d meets "WRITE", so only 3 of the 7 fields
        // convert.
        if (sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) ==
                7 &&
            std::string(kind) == "FLOCK" && maj == major && min == minor && ino == inode && pid > 0) {
            return pid;
        }
    }
    return 0;
}

std::string kernel_locks()
{
    std::string text;
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

int scan_lock_holder(const std::string& path, const std::string& locks)
{
    struct stat st;
    // lstat, as the lock is never taken through a link either.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return flock_holder_in(locks, major(st.st_dev), minor(st.st_dev), (uint64_t)st.st_ino);
}
