// SPDX-License-Identifier: MIT
// The fault rules every read request is judged by: slow reads, end of file,
// failed reads, short reads, extremely slow reads and the give-ups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct scan_config;
struct scan_state;
struct step_state;
struct scan_env;

// The limits the rules apply; the defaults are the program's own.
struct fault_limits {
    double slowReadTime = 1.0;             // seconds; a longer read is reported as slow
    double extremelySlowReadTime = 200.0;  // seconds; a longer read gives the disk up
    int tooManyIOerrors = 10;              // more failed reads in a row give the disk up
};

// One read request as it came back.
struct read_result {
    int rd;           // bytes returned, 0 at end of file, negative on failure
    int toread;       // bytes asked for
    double readtime;  // seconds
    int err;          // errno of a failed read
    // A slow read: the disk offsets found slow (scan/slow_place.h); none: its own.
    std::vector<uint64_t> slowAt = {};
    bool slowTold = false;  // a slow read whose stretch was searched before: what was slow there is told
};

enum class read_verdict { go_on, end_step };

// Right after the read was timed, before any byte counter moves. A verdict of
// go_on means the read returned data.
read_verdict faults_after_read(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env);

// Once the scan has reached its end (timeEnd set): a scan with a deadline
// that ended a second or more after it records by how much.
void faults_after_scan(scan_state& s, const scan_config& cfg, const scan_env& env);

// For a read that returned data, once the counters include its bytes.
read_verdict faults_after_data(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env);
