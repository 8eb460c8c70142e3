// SPDX-License-Identifier: MIT
#include "sys/signals.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "sys/clock.h"

namespace {

volatile sig_atomic_t gStopSignal = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_stop_signal(int sig)
{
    gStopSignal = sig;
}

// select wakes on the signal, but one that comes just before it goes to sleep
// would be missed: short slices bound how long a stop can wait.
constexpr double kSleepSlice = 0.1;

} // namespace

void stop_signals_install()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : kStopSignals) {
        sigaction(sig, &sa, nullptr);
    }
}

int stop_requested()
{
    return gStopSignal;
}

void sleep_unless_stopped(double seconds)
{
    int64_t end = mono_usec() + (int64_t)(seconds * 1e6);
    while (gStopSignal == 0) {
        double left = usec_seconds(end - mono_usec());
        if (left <= 0) {
            return;
        }
        dsleep(left < kSleepSlice ? left : kSleepSlice);
    }
}

void end_by_stop_signal(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);  // the signal is blocked or ignored: end as a shell would say it
}
