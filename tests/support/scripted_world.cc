// SPDX-License-Identifier: MIT
#include "scripted_world.h"

#include <cerrno>
#include <algorithm>

namespace {

// A descriptor names its disk by place in the list; 3 and 4 are the scripted
// disk's own descriptors, so these stay clear of them.
constexpr int kFirstFd = 100;

} // namespace

// A world descriptor is the disk's index plus 100, so 101 gives disks[1]. A number outside the
// list throws from at(); one below 100 does too, since the cast to size_t turns the negative index
// into a huge one.
scripted_disk& scripted_world::disk_of(int fd)
{
    return *disks.at((size_t)(fd - kFirstFd)).second;
}

// Looks the name up in list order, and the first match wins. An unknown name gives -ENOENT.
int scripted_world::open(const char* diskname)
{
    if (beforeCall) {
        beforeCall();
    }
    for (size_t i = 0; i < disks.size(); i++) {
        if (disks[i].first == diskname) {
            int fd = disks[i].second->open(diskname);
            // A failure passes through unchanged, but the disk's own descriptor is replaced by one
            // built from its index, so the second disk opens as 101, and opening it again gives
            // 101 once more.
            return fd < 0 ? fd : kFirstFd + (int)i;
        }
    }
    return -ENOENT;
}

int64_t scripted_world::seek(int fd, int64_t offset, int whence)
{
    return disk_of(fd).seek(fd, offset, whence);
}

int scripted_world::read(int fd, void* buf, int count)
{
    if (beforeCall) {
        beforeCall();
    }
    // The disk's read moves its clock: this world's clock is the one that counts.
    scripted_disk& d = disk_of(fd);
    d.clockUsec = clockUsec;
    int n = d.read(fd, buf, count);
    clockUsec = d.clockUsec;
    // The count spans all disks and includes failed reads. The read that triggers the stop still
    // returns its result; the run learns of the stop through stop_requested. At the default of -1
    // the count never matches.
    if (++reads == stopAtRead) {
        stopped = stopSignal;
    }
    return n;
}

advice_result scripted_world::advise(int fd, int64_t offset, int64_t len, int advice)
{
    return disk_of(fd).advise(fd, offset, len, advice);
}

int64_t scripted_world::size(int fd)
{
    return disk_of(fd).size(fd);
}

bool scripted_world::scannable(int fd)
{
    return disk_of(fd).scannable(fd);
}

void scripted_world::close(int fd)
{
    disk_of(fd).close(fd);
}

int scripted_world::cached(int, int64_t, int64_t, unsigned char*)
{
    // The error is positive here and in disk_stat, while open, reopen and read_at return theirs
    // negated.
    return ENOSYS;
}

int64_t scripted_world::clock_usec()
{
    return clockUsec;
}

// The scripted world has no suspend: the schedule's clock is the monotonic one.
int64_t scripted_world::schedule_usec()
{
    return clockUsec;
}

// No second descriptor past the page cache: the exact pass has nothing to read with.
int scripted_world::reopen(int, bool)
{
    return -ENOTSUP;
}

int scripted_world::read_at(int, void*, int, int64_t)
{
    return -ENOTSUP;
}

unsigned scripted_world::sector_size(int)
{
    return 512;
}

time_t scripted_world::calendar()
{
    if (beforeCalendar) {
        beforeCalendar();
    }
    // Whole seconds only: a clock of 2500000 gives calendarBase + 2. The hook runs first, so a
    // clock it moves already shows in this value.
    return calendarBase + (time_t)(clockUsec / 1000000);
}

void scripted_world::sleep(double seconds)
{
    // Nothing really waits: 0.25 moves the clock by 250000 microseconds, and anything under a
    // millisecond leaves it where it is.
    if (seconds >= 0.001) {
        clockUsec += (int64_t)(seconds * 1e6);
    }
}

int scripted_world::open_disk_stat(int)
{
    return -ENODEV;  // no counters: a yielding scan reads on
}

int scripted_world::disk_stat(int, disk_counters*)
{
    return ENODEV;
}

void scripted_world::close_disk_stat(int) {}

std::string scripted_world::disk_scheduler(int fd)
{
    return disk_of(fd).disk_scheduler(fd);
}

bool scripted_world::identity(int fd, disk_identity* out)
{
    return disk_of(fd).identity(fd, out);
}

int scripted_world::stop_requested()
{
    return stopped;
}

void scripted_world::catch_stops()
{
    stopsCaught = true;
}

int scripted_world::lock_scan(const std::string& path, int* holder)
{
    auto held = lockedBy.find(path);
    if (held != lockedBy.end()) {
        *holder = held->second;
        return -EWOULDBLOCK;
    }
    locked.push_back(path);
    // The handle is the path's index in the list, so the first lock taken gets 0.
    return (int)locked.size() - 1;
}

void scripted_world::unlock_scan(int handle)
{
    // The entry is emptied but not erased, because erasing it would shift the later handles.
    locked.at((size_t)handle).clear();
}

bool scripted_world::device_behind(const std::string& diskname)
{
    return devices.count(diskname) != 0;
}

smartctl_answer scripted_world::smartctl(const std::string&, const std::string& diskname, double)
{
    size_t asked = 0;
    for (const std::string& d : smartAsked) {
        // Counts the earlier questions about this disk, before the present one is recorded below.
        asked += d == diskname;
    }
    smartAsked.push_back(diskname);
    auto s = smart.find(diskname);
    if (s == smart.end() || s->second.empty()) {
        return no_smart_answer(diskname);
    }
    // With two answers, the first question gets index 0, and the second and all later ones index
    // 1. The empty list was turned away above, as size() - 1 would wrap around there.
    return s->second[std::min(asked, s->second.size() - 1)];
}

mail_outcome scripted_world::mail(const std::vector<std::string>& argv, const std::string& body, std::string* why)
{
    if (beforeCall) {
        beforeCall();
    }
    mail_outcome o = mailOutcomes.empty() ? mail_outcome::sent : mailOutcomes.front();
    if (!mailOutcomes.empty()) {
        mailOutcomes.erase(mailOutcomes.begin());
    }
    if (o == mail_outcome::sent) {
        mails.push_back({argv, body});
    } else if (o == mail_outcome::stopped) {
        // This sets the same flag as a stop during a read. A report that is stopped or fails is
        // not added to mails.
        stopped = stopSignal;
        *why = "'mail' was ended: a stop was asked for before it was done";
    } else {
        *why = "'mail' ended with exit status 1";
    }
    return o;
}
