// SPDX-License-Identifier: MIT
// Disks and the process's I/O priority.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr int IOPRIO_CLASS_SHIFT = 13;

// The kernel's ioprio_set; the C library has no wrapper. 0, or the errno.
int ioprio_set(int which, int who, int ioprio);

// Size in bytes of what an open file or block device reads; the descriptor's
// position is kept; -errno when it cannot be told.
int64_t fsize(int fd);

// Whether fd is a block device or a regular file: anything else (a
// directory, /dev/zero, a pipe) has no surface to scan.
bool is_disk(int fd);

// Opens a disk read-only, close-on-exec, without waiting on a FIFO: its
// descriptor, or -errno. Only a block device or a regular file is set to
// blocking reads; anything else must be refused before a byte is read.
int open_disk(const char* diskname);

// The host name for reports; empty when the system cannot tell it.
std::string host_name();
