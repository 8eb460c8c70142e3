// SPDX-License-Identifier: MIT
// The world a run meets, behind four small seams: the disk it reads, the
// clocks with the stop request, the host's other services (its programs,
// locks and sysfs) and the files it writes, with the standard streams beside
// them. The run across disks and the scan loop reach nothing else of the
// system, so a test runs them against a scripted disk and clock. The
// system's own implementations are thin wrappers; a fake keeps its disks,
// clocks and stops in itself.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sys/blockdev.h"
#include "sys/identity.h"
#include "sys/outfile.h"
#include "sys/smartctl.h"

// What posix_fadvise gave back (0, or an error number) and the errno it left
// (0 where it set none): the log shows both, whichever tells the failure.
struct advice_result {
    int status = 0;
    int err = 0;
};

// How a report handed to the mail program fared: taken (it read all of it
// and exited with 0), not taken (the reason said), or cut off by a stop,
// after which whether it went out is unknown.
enum class mail_outcome { sent, failed, stopped };

// Failures as sys/errline.h says: a descriptor, offset, count or size, or -errno.

// The disk: its read path, the page-cache advice on it, and what it is.
struct disk_port {
    virtual int open(const char* diskname) = 0;                     // a descriptor, or -errno: the caller words it
    virtual int64_t seek(int fd, int64_t offset, int whence) = 0;   // the new offset, or -errno
    virtual int read(int fd, void* buf, int count) = 0;             // the bytes read, or -errno
    virtual int read_at(int fd, void* buf, int count, int64_t offset) = 0;  // the bytes read at offset, or -errno
    // A second descriptor on the disk open on fd, past the page cache where
    // direct is true (sys/direct_io.h); -errno when there is none to be had.
    virtual int reopen(int fd, bool direct) = 0;
    virtual void close(int fd) = 0;
    virtual advice_result advise(int fd, int64_t offset, int64_t len, int advice) = 0;  // posix_fadvise
    // Which pages of [offset, offset + len) are in the page cache, one byte per
    // page into resident; 0, or the errno where that cannot be told.
    virtual int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) = 0;
    virtual int64_t size(int fd) = 0;                               // bytes, or -errno when unknown
    virtual bool scannable(int fd) = 0;                             // a block device or a regular file
    virtual unsigned sector_size(int fd) = 0;                       // the smallest read past the page cache
    // What tells the disk open on fd from any other: a saved scan goes on only
    // on its own disk, the one the scan reads, whatever answers to its name
    // by then. False where it cannot be looked at.
    virtual bool identity(int fd, disk_identity* out) = 0;

protected:
    ~disk_port() = default;
};

// The clocks, waits and the stop request.
struct clock_port {
    virtual int64_t clock_usec() = 0;  // monotonic: read times, step times
    // The schedule's clock: boot time, which a suspend does not stop (a read
    // in flight across one must not look slow, so read times keep the other).
    virtual int64_t schedule_usec() = 0;
    virtual time_t calendar() = 0;     // wall clock: timestamps only
    virtual void sleep(double seconds) = 0;  // cut short by a stop request
    // The signal that asked the run to stop, or 0; looked at after each read
    // and during every wait.
    virtual int stop_requested() = 0;
    // From here on a stop signal asks the run to stop instead of ending it.
    virtual void catch_stops() = 0;

protected:
    ~clock_port() = default;
};

// The rest of the host: the disk's counters and queue in sysfs, the lock per
// disk, and the programs the run hands work to.
struct host_port {
    // The whole disk under a descriptor (see find_whole_disk): a handle on its
    // counters, through which a look costs one system call; -errno (-ENODEV:
    // no disk to be found) where there is none.
    virtual int open_disk_stat(int fd) = 0;
    virtual int disk_stat(int statFd, disk_counters* out) = 0;  // 0, or the errno when unreadable
    virtual void close_disk_stat(int statFd) = 0;
    // The text of the whole disk's queue/scheduler; "" where there is none to be found.
    virtual std::string disk_scheduler(int fd) = 0;
    // The lock that keeps a second scan off a disk (sys/scan_lock.h): its
    // handle; -EWOULDBLOCK with the holder's process id when another holds
    // it; another -errno when it cannot be taken.
    virtual int lock_scan(const std::string& path, int* holder) = 0;
    virtual void unlock_scan(int handle) = 0;
    // Whether a device stands behind the disk of that name (sys/block_disks.h:
    // device_behind); smartctl is asked about no other.
    virtual bool device_behind(const std::string& diskname) = 0;
    // What smartctl says of the disk (sys/smartctl.h): program is its path,
    // empty for the system's own; a wait that honours a stop request.
    virtual smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) = 0;
    // Hands body to the mail program, argv as given (sys/spawn.h); a stop
    // request gives it half a second more to finish, then ends it.
    virtual mail_outcome mail(const std::vector<std::string>& argv, const std::string& body, std::string* why) = 0;
    // The name the reports give the machine (sys/device.h: host_name).
    virtual std::string host_name() = 0;

protected:
    ~host_port() = default;
};

// The files the run writes: the log and summary streams, the XML document
// built under a temporary name, and the reports replaced whole (state,
// metrics, map, picture). What it reads back (its states) is read from the
// files themselves, so a fake of this seam passes writes on to real files.
struct output_port {
    // Opens the log or summary stream at name (sys/outfile.h: out_open); 0 or the errno.
    virtual int open_stream(out_file* o, const std::string& name, const char* mode) = 0;
    // A new file at path, never one that stands there already (sys/safe_path.h:
    // create_fresh): a descriptor, or -errno with *why where it has more to say.
    virtual int create(const std::string& path, std::string* why) = 0;
    // Replaces path whole, write putting the text on the stream given
    // (sys/replace_file.h: replace_file_with); 0 or the errno.
    virtual int replace(const std::string& path, const std::function<bool(FILE*)>& write) = 0;
    // Renames a file of the run's own in its folder, durably (rename_synced); 0 or the errno.
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Removes a file of the run's own; 0 or the errno.
    virtual int remove(const std::string& path) = 0;
    // Whether the folder takes new files (sys/outfile.h: dir_writable); 0 or the errno.
    virtual int folder_writable(const std::string& dir) = 0;

protected:
    ~output_port() = default;
};

// Replaces path whole with text (output_port::replace).
int replace_text(output_port& files, const std::string& path, const std::string& text);

// All a run is given, from main: a test passes its fakes and streams.
struct world_seams {
    disk_port& disk;
    clock_port& clock;
    host_port& host;
    output_port& files;
    FILE* out;  // the standard output
    FILE* err;  // the standard error
};

// The real disks, clocks, host and files, with the process's standard streams.
world_seams system_world();
