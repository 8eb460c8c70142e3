// SPDX-License-Identifier: MIT
// A cap on the rate a scan reads at (--max-rate): no step, no catch-up after
// a stop or a slow spell and no run-ahead while yielding reads faster. The
// decisions are functions of the clock and the counts handed in; the scan
// loop's side of them (the wait before a step, the line at the start) is at
// the end.
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan.h"

// The cap is kept from step start to step start: a step of STEPBYTES begins
// no sooner than STEPBYTES / CAP seconds after the one before began, the time
// it takes to read included. While the scan keeps up, that is the time since
// the start of the capped stretch, so a wait cut a little short or drawn out
// does not add up from step to step; a scan that fell behind (slow reads, a
// wait for others' I/O, a stop of days) begins a new stretch instead of
// making the lost time up at full speed. So no second holds more than the cap
// and one step, and below one step per second each step waits its share.

// Seconds to wait at NOW before a step that the cap lets begin at DUE
// (monotonic seconds); 0: none.
double cap_wait(double due, double now);

// When the next step may begin, after one of STEPBYTES that began at START
// and that the cap let begin at DUE. CAP in bytes per second.
double cap_next_due(double due, double start, uint64_t stepBytes, double cap);

// What the cap makes of a deadline TIMELEFT seconds away with BYTESLEFT to
// read: whether it misses it, and how long the rest takes at the cap.
struct cap_outlook {
    bool missesDeadline = false;
    double seconds = 0;
};
cap_outlook cap_outlook_for(uint64_t bytesLeft, double timeLeft, double cap);

// The line that says the cap cannot keep the allocated time of DISKNAME:
// SECONDS at the cap from NOW (calendar seconds).
std::string cap_too_low_text(const std::string& diskname, double cap, double seconds, time_t now);

// Before a step of a capped scan: waits until the cap lets it begin and
// moves the cap's clock on by the step; false when a stop was asked for.
bool wait_for_cap(const scan_env& env, const scan_config& cfg, scan_state& s);

// At the start of a capped scan: whether the cap can keep the deadline, and
// with --yield the ceiling the scan runs ahead at while the disk is quiet.
void note_rate_cap(const scan_env& env, const scan_config& cfg, const scan_state& s);
