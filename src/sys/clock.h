// SPDX-License-Identifier: MIT
// Clocks and sleeping.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>

// Monotonic clock in microseconds: durations and schedules must not jump when
// the wall clock is stepped during a scan that runs for days.
int64_t mono_usec();

// Boot time in microseconds: as the monotonic clock, but it goes on while
// the machine is suspended, as a deadline on the calendar does.
int64_t boot_usec();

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

// The same as a string; empty when the library cannot format the time.
std::string ctime_text(time_t t);
