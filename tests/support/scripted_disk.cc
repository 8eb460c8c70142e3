#include "scripted_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/settings.h"
#include "scan/scan.h"

namespace {

// The disk_io table is plain functions: they act on the disk of the scan under way.
scripted_disk* gDisk = nullptr;

int s_open(const char* name, FILE* flog)
{
    gDisk->pos = 0;
    if (gDisk->openErrno != 0) {
        fprintf(flog, "Cannot open file '%s', errno: %d (%s)\n", name, gDisk->openErrno, strerror(gDisk->openErrno));
        return -1;
    }
    return gDisk->realFile ? open(name, O_RDONLY | O_CLOEXEC) : 3;
}

int64_t s_seek(int, int64_t offset, int whence)
{
    if (whence == SEEK_CUR) {
        if (++gDisk->seekCurCalls == gDisk->seekCurFailsAt) {
            errno = EBADF;
            return -1;
        }
        return gDisk->pos;
    }
    if (whence == SEEK_SET) {
        gDisk->pos = offset;
    }
    return gDisk->pos;
}

int s_read(int, void*, int count)
{
    if (gDisk->beforeRead) {
        gDisk->beforeRead();
    }
    gDisk->requests.push_back(count);
    if ((int64_t)gDisk->requests.size() == gDisk->calendarJumpAtRead) {
        gDisk->calendarJump = gDisk->calendarJumpBy;
    }
    uint64_t from = (uint64_t)gDisk->pos;
    uint64_t to = from + (uint64_t)count;
    gDisk->clockUsec += (from <= gDisk->slowAt && gDisk->slowAt < to) ? gDisk->slowUsec : gDisk->readUsec;
    for (const scripted_fault& f : gDisk->faults) {
        if (from < f.begin + f.len && f.begin < to) {
            errno = f.err;
            return -1;
        }
    }
    uint64_t n = std::min(to, std::max(gDisk->size, from)) - from;
    if (from < gDisk->shortAt && from + n > gDisk->shortAt) {
        n = gDisk->shortAt - from;
    }
    gDisk->pos += (int64_t)n;
    return (int)n;
}

int s_advise(int, int64_t, int64_t, int advice)
{
    (advice == POSIX_FADV_WILLNEED ? gDisk->willNeed : gDisk->dontNeed)++;
    if (gDisk->adviseResult != 0) {
        errno = gDisk->adviseErrno;
    }
    return gDisk->adviseResult;
}

void s_close(int fd)
{
    if (gDisk->realFile) {
        close(fd);
    }
}

int64_t s_clock()
{
    return gDisk->clockUsec;
}

time_t s_calendar()
{
    return gDisk->calendarBase + (time_t)(gDisk->clockUsec / 1000000) + gDisk->calendarJump;
}

void s_sleep(double t)
{
    gDisk->sleeps.push_back(t);
    if (t >= 0.001) {
        gDisk->clockUsec += (int64_t)(t * 1e6);
    }
}

const disk_io kScripted = {s_open, s_seek, s_read, s_advise, s_close, nullptr, s_clock, s_calendar, s_sleep};

} // namespace

int scripted_scan(scripted_disk& disk, const char* name, uint64_t offset, uint64_t end, uint64_t blocksize,
                  time_t seconds, FILE* flog, const scan_watch* watch, int nwatch)
{
    gDisk = &disk;
    int result = scrub_disk_io(kScripted, watch, nwatch, flog, nullptr, nullptr, false, name, offset, end, blocksize,
                               seconds);
    gDisk = nullptr;
    return result;
}

saved_fault_limits::saved_fault_limits()
    : tooMany(gTooManyIOerrors), slow(gSlowReadTime), tooSlow(gExtremelySlowReadTime)
{
}

saved_fault_limits::~saved_fault_limits()
{
    gTooManyIOerrors = tooMany;
    gSlowReadTime = slow;
    gExtremelySlowReadTime = tooSlow;
}
