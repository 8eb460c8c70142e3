// SPDX-License-Identifier: MIT
// One scan of a disk at a time: a lock on a file of vorsk's own, named by the
// disk's identity, so two names of one disk (sda and a by-id link, two
// instances of a unit) meet at the same lock. Never a lock on the block
// device itself: udev stops probing a device that someone holds exclusively.
// The kernel lets the lock go when its process ends however it ends (a kill,
// a crash), so a lock never outlives its scan.
#pragma once

#include <cstdint>
#include <string>

// Takes the lock at path (created if need be, never through a link), with
// this process's id in it: its descriptor. -EWOULDBLOCK when another process
// holds it, its id in *holder (0 when it cannot be told); another -errno when
// the file cannot be opened or locked.
int scan_lock_take(const std::string& path, int* holder);

// Lets it go.
void scan_lock_release(int fd);

// The kernel's list of locks (/proc/locks), read once for all the lookups
// that follow; empty when it cannot be read.
std::string kernel_locks();

// Which process holds the lock at path, found in LOCKS (kernel_locks())
// without taking it (a reader of the state folder must never stand in a
// scan's way): its id, 0 when nobody holds it or there is no such file.
int scan_lock_holder(const std::string& path, const std::string& locks);

// The holder of the flock on the file DEV:INODE in the text of /proc/locks, or 0.
int flock_holder_in(const std::string& procLocks, unsigned major, unsigned minor, uint64_t inode);
