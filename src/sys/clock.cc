// SPDX-License-Identifier: MIT
#include "sys/clock.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <sys/select.h>

int64_t mono_usec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t boot_usec()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

timeval dsleep_timeval(double t)
{
    double ms = t * 1000.0;
    int tmillisec;
    if (std::isnan(ms)) {
        tmillisec = 0;
    } else if (ms >= (double)INT_MAX) {
        tmillisec = INT_MAX;
    } else if (ms <= (double)INT_MIN) {
        tmillisec = INT_MIN;
    } else {
        tmillisec = (int)ms;
    }
    timeval tv;
    tv.tv_sec = tmillisec / 1000;
    tv.tv_usec = (tmillisec % 1000) * 1000;
    return tv;
}

void dsleep(double t)
{
    timeval tv = dsleep_timeval(t);
    // select rejects a negative part at once, which is what a past deadline wants.
    select(0, nullptr, nullptr, nullptr, &tv);
}

void xctime(const time_t* t, char* buf, int bufsize)
{
    const char* text = ctime(t);
    if (text == nullptr) {
        // A time the library cannot format: an empty text rather than a crash.
        assert(bufsize > 0);
        buf[0] = '\0';
        return;
    }
    assert((int)strlen(text) < bufsize);
    memcpy(buf, text, strlen(text) + 1);
    char* nl = strchr(buf, '\n');
    if (nl != nullptr) {
        *nl = '\0';
    }
}

std::string ctime_text(time_t t)
{
    char buf[64];
    xctime(&t, buf, sizeof buf);
    return buf;
}
