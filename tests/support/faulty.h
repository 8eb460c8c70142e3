// SPDX-License-Identifier: MIT
// Test helpers that give vorsk a disk that fails on demand: the faultyfs FUSE
// daemon (tests/fixtures/faultyfs.c) serving an image as the file `disk`, and
// a loop device over that file for a real block device with real errors.
//
// Every wait here is bounded and every helper reports why it failed, so a
// broken machine makes a test fail or skip, never hang.
//
// What a reader sees, as measured on Linux 6.18 with a read-only loop device
// over the FUSE file (same results with the loop's direct I/O on or off,
// since faultyfs serves `disk` with direct_io either way):
//
//  * On the FUSE file itself each read() of up to 1 MiB less 48 bytes (what
//    libfuse's buffer leaves) is one daemon request, so for vorsk's 256 KiB
//    reads a rule's errno and short count reach the reader unchanged.
//  * Through /dev/loopN the daemon's errno goes through the block layer's
//    table: EIO and errnos it does not know (ENXIO, EPERM, ...) become EIO,
//    but ENODATA (61) and ETIMEDOUT (110) reach an O_DIRECT reader as
//    themselves. Buffered readers get EIO for all of them. Drills that want
//    the plain "medium error" case should use eio.
//  * A short read through the loop is retried by the loop for the rest of the
//    request. At a 512-byte aligned POS the reader gets the whole, correct
//    data with no error: short reads are invisible on the block device. At an
//    unaligned POS the retry restarts from the same sector and the reader gets
//    wrong (repeated) bytes with no error. Use short rules on the FUSE file,
//    not through a loop.
//  * O_DIRECT reads of /dev/loopN are deterministic: a 256 KiB request fails
//    as a whole (EIO, see above) if any byte of it hits a failing rule, and
//    succeeds otherwise.
//    Buffered reads go through the block device's page cache: readahead fills
//    pages up to the failing one, so a 256 KiB read returns a short count up
//    to the page holding the error, and the next read starting in that page
//    fails with EIO. Readahead also leaves good pages cached, so a later read
//    may not reach the daemon at all. Tests that need exact errors use
//    O_DIRECT, or read starting at the failing page of a fresh loop device.
//  * attach_loop turns the loop's direct I/O on anyway: with it the loop keeps
//    no page cache of the backing file, which also holds for plain image
//    files that are not behind faultyfs.
//  * Where udev runs, it probes a new loop device (reads near its start and
//    end); a rule there shows up as kernel log noise, not as a test result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "e2e.h"
#include "skip.h"

struct faulty_mount {
    std::string dir;  // mount point (a fresh temp dir)
    std::string file; // dir + "/disk"
    int pid = -1;     // the faultyfs daemon
};

// Path of the faultyfs binary: $VORSK_FAULTYFS, else the build-time default.
std::string faulty_binary();

// True if this process can mount faultyfs: root, /dev/fuse, the binary.
bool faulty_available(std::string* why);

// Mounts IMAGE with RULES (faultyfs syntax) on a fresh temp dir and waits,
// at most about 5 s, until `disk` is served. On failure nothing is left
// mounted or running, and *why says what went wrong (with the daemon's output).
bool mount_faulty(const std::string& image, const std::vector<std::string>& rules,
                  faulty_mount* out, std::string* why);

// Unmounts (lazily if busy), stops and reaps the daemon, removes the dir.
// Safe to call twice or on a mount that never came up.
void unmount_faulty(faulty_mount* m);

// Cleanup on every path out of a test, including a failed ASSERT. Declare the
// loop device (e2e.h) after the mount guard so the loop is detached first.
struct faulty_mount_guard {
    faulty_mount m;
    faulty_mount_guard() = default;
    faulty_mount_guard(const faulty_mount_guard&) = delete;
    faulty_mount_guard& operator=(const faulty_mount_guard&) = delete;
    ~faulty_mount_guard() { unmount_faulty(&m); }
};

// The disk an end-to-end test scans: a sparse image in a fresh temp dir,
// served by faultyfs as `file()`. The test keeps its other files in `dir`
// too; a loop device over the disk is declared after it, so it goes first.
struct faulty_disk {
    temp_dir dir;
    faulty_mount_guard mount;  // after dir: unmounted before the dir is removed

    std::string image() const { return dir / "image"; }
    const std::string& file() const { return mount.m.file; }

    // Makes the image SIZE bytes and serves it with RULES.
    bool start(uint64_t size, const std::vector<std::string>& rules, std::string* why);
    // Serves the image as it is (kept from an earlier start, or written by
    // the test) with RULES, in place of what was served before.
    bool serve(const std::vector<std::string>& rules, std::string* why);
};

// Skips the test where faultyfs cannot be mounted here (fails instead under
// VORSK_REQUIRE_ALL=1).
#define VORSK_REQUIRE_FAULTY()                                                  \
    do {                                                                        \
        std::string whyNot_;                                                    \
        if (!faulty_available(&whyNot_)) {                                      \
            VORSK_SKIP_OR_FAIL(whyNot_);                                        \
        }                                                                       \
    } while (0)

// In a test, or a helper it calls: DISK started with SIZE bytes and the
// rules that follow (a braced list or a vector), or the test skips as
// above, or fails with the reason the disk did not come up.
#define VORSK_START_FAULTY(disk, size, ...)                                     \
    do {                                                                        \
        VORSK_REQUIRE_FAULTY();                                                 \
        std::string whyNot_;                                                    \
        ASSERT_TRUE((disk).start((size), __VA_ARGS__, &whyNot_)) << whyNot_;    \
    } while (0)

// One read as FAULTYFS_TRACE records it: where, how much was asked for, and
// the byte count or -errno it got.
struct trace_read {
    uint64_t offset;
    uint64_t size;
    long result;
};

// The reads of a trace file, in the order the daemon served them.
std::vector<trace_read> read_trace(const std::string& path);

// Waits until none of the trace files has grown for half a second (ten
// seconds at most): reads a killed reader had in flight, its read-ahead among
// them, can still reach the daemon after it died.
void settle_traces(const std::vector<std::string>& traces);

// Where READS, a whole scan's trace, leave a byte of [0, END) unasked for,
// other than the rest of a STEP-byte step after a failed read, which a scan
// steps over by design; "" when nowhere.
std::string trace_gaps(std::vector<trace_read> reads, uint64_t end, uint64_t step);
