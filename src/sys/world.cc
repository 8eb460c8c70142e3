// SPDX-License-Identifier: MIT
#include "sys/world.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/block_disks.h"
#include "sys/blockdev.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/direct_io.h"
#include "sys/pagecache.h"
#include "sys/replace_file.h"
#include "sys/safe_path.h"
#include "sys/scan_lock.h"
#include "sys/signals.h"
#include "sys/spawn.h"

namespace {
// A mail program usually hands a report on within a moment: a stop lets it
// finish rather than leave a report half sent, but waits no longer.
constexpr double kMailStopGrace = 0.5;

// Two kinds of call meet here. The direct system calls report through errno, which has to be
// folded into the return value at once, while the results of the project's own helpers are passed
// on as they come.
struct system_disk final : disk_port {
    int open(const char* diskname) override
    {
        return open_disk(diskname);
    }
    int64_t seek(int fd, int64_t offset, int whence) override
    {
        // lseek64 gives -1 on failure, so errno is read before another call can change it: an
        // offset refused with EINVAL (22) comes back as -22.
        int64_t at = lseek64(fd, offset, whence);
        return at >= 0 ? at : -errno;
    }
    int read(int fd, void* buf, int count) override
    {
        // Without the :: the name would find this member instead of the system call. A short count
        // is handed on as it is, 0 means the end, and an interrupted read is not tried again but
        // returned as -EINTR. The count must not be negative, since the cast would make it huge.
        int n = (int)::read(fd, buf, (size_t)count);
        return n >= 0 ? n : -errno;
    }
    advice_result advise(int fd, int64_t offset, int64_t len, int advice) override
    {
        // posix_fadvise returns its error number and need not touch errno, so a value left by an
        // earlier call would be logged as if it came from this one. With errno cleared first, a
        // plain EINVAL gives {22, 0}.
        errno = 0;
        int status = posix_fadvise64(fd, offset, len, advice);
        return {status, errno};
    }
    int64_t size(int fd) override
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
    bool identity(int fd, disk_identity* out) override
    {
        // The reason is dropped: the port passes on only whether the identity could be read.
        std::string why;
        return disk_identity_of(fd, out, &why) == 0;
    }
    int reopen(int fd, bool direct) override
    {
        return reopen_disk(fd, direct);
    }
    int read_at(int fd, void* buf, int count, int64_t offset) override
    {
        return read_disk_at(fd, buf, count, offset);
    }
    unsigned sector_size(int fd) override
    {
        return logical_sector_size(fd);
    }
};

struct system_clock final : clock_port {
    int64_t clock_usec() override
    {
        return mono_usec();
    }
    int64_t schedule_usec() override
    {
        return boot_usec();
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
    int stop_requested() override
    {
        // The :: picks the free function; without it the member would call itself without end.
        return ::stop_requested();
    }
    void catch_stops() override
    {
        stop_signals_install();
    }
};

// The sign of a failure differs by method: open_disk_stat and lock_scan return a handle or -errno,
// while disk_stat returns 0 or a positive errno. A caller cannot use one test for both.
struct system_host final : host_port {
    int open_disk_stat(int fd) override
    {
        char dir[PATH_MAX];
        int e = find_whole_disk(fd, dir, sizeof dir);
        // dir is used only after find_whole_disk has returned 0. Its error number is positive and
        // is negated here, so that it cannot be mistaken for a descriptor.
        return e != 0 ? -e : open_disk_file(dir, "stat");
    }
    int disk_stat(int statFd, disk_counters* out) override
    {
        char text[512];
        int n = reread_disk_file(statFd, text, sizeof text);
        // The sign is turned the other way here: a failed reread of -5 becomes 5. Text that was
        // read but cannot be parsed counts as EINVAL.
        return n < 0 ? -n : parse_disk_stat(text, out) ? 0 : EINVAL;
    }
    void close_disk_stat(int statFd) override
    {
        ::close(statFd);
    }
    std::string disk_scheduler(int fd) override
    {
        char dir[PATH_MAX];
        char text[256];
        // The order matters: the second call needs the dir that the first one fills in. Either
        // failure gives the same empty text.
        if (find_whole_disk(fd, dir, sizeof dir) != 0 || read_disk_file(dir, "queue/scheduler", text, sizeof text) < 0) {
            return "";
        }
        return text;
    }
    int lock_scan(const std::string& path, int* holder) override
    {
        return scan_lock_take(path, holder);
    }
    void unlock_scan(int handle) override
    {
        scan_lock_release(handle);
    }
    bool device_behind(const std::string& diskname) override
    {
        struct stat st;
        // stat follows symbolic links, so a link to a disk is judged by the device it leads to. A
        // name that cannot be looked at counts as having no device behind it.
        return stat(diskname.c_str(), &st) == 0 && ::device_behind("", st.st_mode, st.st_rdev);
    }
    smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) override
    {
        return ask_smartctl(program, diskname, timeLimit);
    }
    mail_outcome mail(const std::vector<std::string>& argv, const std::string& body, std::string* why) override
    {
        bool stopped = false;
        // A program that still takes the whole report and exits with 0 during the grace counts as
        // sent, although a stop was asked for. The flag is looked at only after a failure, to tell
        // a cut-off report from a refused one.
        if (pipe_to_program(argv, body, why, kMailStopGrace, &stopped)) {
            return mail_outcome::sent;
        }
        return stopped ? mail_outcome::stopped : mail_outcome::failed;
    }
    std::string host_name() override
    {
        return ::host_name();
    }
};

// create returns a descriptor or -errno; the other methods return 0 or a positive errno.
struct system_files final : output_port {
    int open_stream(out_file* o, const std::string& name, const char* mode) override
    {
        return out_open(o, name, mode);
    }
    int create(const std::string& path, std::string* why) override
    {
        return create_fresh(path, why);
    }
    int replace(const std::string& path, const std::function<bool(FILE*)>& write) override
    {
        return replace_file_with(path, write);
    }
    int rename(const std::string& from, const std::string& to) override
    {
        return rename_synced(from, to);
    }
    int remove(const std::string& path) override
    {
        return unlink(path.c_str()) == 0 ? 0 : errno;
    }
    int folder_writable(const std::string& dir) override
    {
        return dir_writable(dir);
    }
};

// They hold no state: every call goes straight to the kernel.
system_disk gDisk;
system_clock gClock;
system_host gHost;
system_files gFiles;

} // namespace

int replace_text(output_port& files, const std::string& path, const std::string& text)
{
    // With an item size of 1, fwrite returns the bytes taken, so a short write makes the callback
    // false. Empty text gives 0 == 0 and counts as written. True means only that the stream took
    // the bytes: they may still be in its buffer.
    return files.replace(path, [&](FILE* f) { return fwrite(text.data(), 1, text.size(), f) == text.size(); });
}

world_seams system_world()
{
    // The first four members are references, so copies of the result share the same objects. Those
    // have static storage and outlive main.
    return {gDisk, gClock, gHost, gFiles, stdout, stderr};
}
