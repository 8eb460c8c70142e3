// SPDX-License-Identifier: MIT
#include "sys/outfile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/safe_path.h"
#include "sys/signals.h"

namespace {

struct cookie {
    int fd;
    out_file* owner;
};

// A signal that comes just before poll() goes to sleep would not wake it:
// short slices bound how long a stop waits for the writer to notice.
constexpr int kWaitSliceMs = 100;

// Waits until fd takes more, but only until a stop is asked for: a stop
// must end the run within a second, its state saved, whatever a reader of
// the log does. 0 once it may be written (or the write will tell why not),
// EAGAIN when a stop came first.
int wait_writable(int fd)
{
    for (;;) {
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, stop_requested() != 0 ? 0 : kWaitSliceMs);
        if (n > 0 || (n < 0 && errno != EINTR)) {
            return 0;
        }
        if (stop_requested() != 0) {
            return EAGAIN;
        }
    }
}

// Writes all of buf; 0, or the errno of the write that failed. A reader that
// takes lines slowly (a logger behind a FIFO, a pipe on standard output) is
// waited for in poll(), never in the write: a descriptor of our own is not
// blocking, and on a shared one (standard output) a pipe that polls writable
// takes a line of up to a page without waiting. After a stop, what does not
// go at once is lost (EAGAIN).
int write_all(int fd, const char* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        if (int e = wait_writable(fd); e != 0) {
            return e;
        }
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : ENOSPC;
        }
        done += (size_t)n;
    }
    return 0;
}

ssize_t cookie_write(void* c, const char* buf, size_t size)
{
    cookie* k = (cookie*)c;
    out_file* o = k->owner;
    if (int e = write_all(k->fd, buf, size); e != 0) {
        if (o->lost == 0) {
            o->lost = e;
        }
        return -1;
    }
    if (o->copyFd >= 0 && write_all(o->copyFd, buf, size) != 0) {
        close(o->copyFd);
        o->copyFd = -1;
    }
    return (ssize_t)size;
}

int cookie_close(void* c)
{
    cookie* k = (cookie*)c;
    int rc = close(k->fd);
    delete k;
    return rc;
}

FILE* wrap(int fd, out_file* o, const char* mode)
{
    cookie_io_functions_t io = {nullptr, cookie_write, nullptr, cookie_close};
    FILE* f = fopencookie(new cookie{fd, o}, mode, io);
    if (f != nullptr) {
        // Every line reaches its file at once, as a log followed live must.
        setvbuf(f, nullptr, _IONBF, 0);
    }
    return f;
}

} // namespace

void out_close(out_file* o)
{
    if (o->f != nullptr && o->f != o->standard) {
        fclose(o->f);
    }
    o->f = nullptr;
    o->fd = -1;
    if (o->copyFd >= 0) {
        close(o->copyFd);
        o->copyFd = -1;
    }
}

int out_open(out_file* o, const std::string& name, const char* mode)
{
    out_close(o);
    std::string why;
    int fd = open_output(name, O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC), &why);
    if (fd < 0) {
        return -fd;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        // A disk put at the name since it was looked at: lines would go over its data.
        close(fd);
        return ENOTSUP;
    }
    o->name = name;
    o->lost = 0;
    o->told = false;
    o->terminal = isatty(fd) != 0;
    o->f = wrap(fd, o, mode);
    if (o->f == nullptr) {
        int e = errno;
        close(fd);
        return e;
    }
    o->fd = fd;
    if (o->copyToStdout) {
        // Its own descriptor: a full or closed standard output then touches nothing else.
        o->copyFd = fcntl(fileno(o->standard), F_DUPFD_CLOEXEC, 0);
    }
    return 0;
}

void out_stdout(out_file* o, FILE* standard)
{
    o->standard = standard;
    o->name.clear();
    o->lost = 0;
    o->told = false;
    o->terminal = isatty(fileno(standard)) != 0;
    // A copy of the descriptor, so closing the stream leaves standard output as it was.
    int fd = fcntl(fileno(standard), F_DUPFD_CLOEXEC, 0);
    o->f = fd >= 0 ? wrap(fd, o, "w") : nullptr;
    if (o->f == nullptr) {
        o->f = standard;
    }
}

int64_t out_size(const out_file* o)
{
    struct stat st;
    if (o->fd < 0 || fstat(o->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return (int64_t)st.st_size;
}

bool out_holds(const out_file* o, int64_t from, const std::string& text)
{
    int64_t size = out_size(o);
    if (size < 0 || from < 0 || size - from < (int64_t)text.size()) {
        return false;
    }
    // The same open file, not the name: whatever stands there now is not ours to read.
    std::string self = "/proc/self/fd/" + std::to_string(o->fd);
    int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::string rest((size_t)(size - from), '\0');
    size_t got = 0;
    while (got < rest.size()) {
        ssize_t n = pread(fd, rest.data() + got, rest.size() - got, from + (off_t)got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    rest.resize(got);
    return rest.find(text) != std::string::npos;
}

int dir_writable(const std::string& dir)
{
    std::string why;
    int dfd = open_dir(dir, &why);
    if (dfd < 0) {
        return -dfd;
    }
    std::string name;
    int fd = create_temporary(dfd, ".vorsk-check.", &name);
    if (fd >= 0) {
        close(fd);
        unlinkat(dfd, name.c_str(), 0);
    }
    close(dfd);
    return fd >= 0 ? 0 : -fd;
}

namespace {

struct tee_pair {
    FILE* a;
    FILE* b;
};

ssize_t tee_write(void* cookie, const char* buf, size_t size)
{
    tee_pair* t = (tee_pair*)cookie;
    fwrite(buf, 1, size, t->a);
    if (t->b != nullptr) {
        fwrite(buf, 1, size, t->b);
    }
    return (ssize_t)size;
}

int tee_close(void* cookie)
{
    delete (tee_pair*)cookie;
    return 0;
}

} // namespace

FILE* out_tee(FILE* a, FILE* b)
{
    cookie_io_functions_t io{};
    io.write = tee_write;
    io.close = tee_close;
    FILE* f = fopencookie(new tee_pair{a, b}, "w", io);
    if (f != nullptr) {
        setbuf(f, nullptr);
    }
    return f;
}
