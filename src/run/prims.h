// Disk and clock primitives: the small system calls everything else rests on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

enum { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr int IOPRIO_CLASS_SHIFT = 13;

// The kernel's ioprio_set; the C library has no wrapper. 0, or -1 with errno.
int ioprio_set(int which, int who, int ioprio);

// Size in bytes of an open file or block device; the descriptor's position is kept.
// A failed seek to the end yields (uint64_t)-1.
uint64_t fsize(int fd);

// Opens a disk read-only; on failure logs one line to flog and returns -1.
int open_disk(const char* diskname, FILE* flog);

// Wall clock, seconds since the epoch with microseconds.
double dtime();

// Monotonic clock in microseconds: durations and schedules must not jump when
// the wall clock is stepped during a scan that runs for days.
int64_t mono_usec();

// Microseconds of that clock as double seconds.
inline double usec_seconds(int64_t usec)
{
    return (double)usec * 1e-6;
}

// The wait dsleep(t) makes: millisecond grain, clamped to the 32-bit millisecond
// range; nothing (a zero or negative part) for t below 1 ms, zero, negative or NaN.
timeval dsleep_timeval(double t);
void dsleep(double t);

// ctime text of *t without its newline. Aborts if bufsize cannot hold it.
void xctime(const time_t* t, char* buf, int bufsize);
