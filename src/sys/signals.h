// SPDX-License-Identifier: MIT
// Stopping a run on request: SIGTERM, SIGINT and SIGHUP set a flag that the
// scan looks at after each read and while it sleeps to keep its schedule, so
// a resumable scan can save where it stands before the process ends by the
// same signal. Without the handlers installed these signals end the process
// at once, as they always did.
#pragma once

// Catches SIGTERM, SIGINT and SIGHUP from here on. No SA_RESTART: a sleep or
// a read is cut short rather than taken up again.
void stop_signals_install();

// The signal that asked the run to stop, or 0.
int stop_requested();

// Sleeps for the given seconds, or less when a stop is asked for.
void sleep_unless_stopped(double seconds);

// Ends the process by SIG, the signal that asked it to stop, as the default
// action would have done, so the parent sees how it ended.
[[noreturn]] void end_by_stop_signal(int sig);
