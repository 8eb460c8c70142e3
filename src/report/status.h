// SPDX-License-Identifier: MIT
// `vorsk --status DIR`: what the state files in DIR say of each disk's scan,
// for a person (one line per disk) or a script (JSON). Reads nothing but the
// state files: no disk is opened, and no more than read access is needed.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "report/state.h"

// How far the scan got through its area, 0 to 100.
double status_percent(const scan_record& s);

// Bytes per second the rest of the area needs to be read by the deadline at
// now: 0 with nothing left, negative when the deadline has passed or there is
// none, or the scan is over.
double status_needed_rate(const scan_record& s, time_t now);

// One line, ending in a line feed. PROCESS: the process that holds the
// disk's scan now, 0 when none does; a scan under way that no process holds
// is "interrupted".
std::string status_line(const scan_record& s, int process, time_t now);

// A state file that could not be read, and why.
struct status_problem {
    std::string file;
    std::string why;
};

// The same for scripts: one JSON document, ending in a line feed.
// processes[i] holds disks[i]'s scan, as for status_line.
std::string status_json(const std::vector<scan_record>& disks, const std::vector<int>& processes,
                        const std::vector<status_problem>& problems, time_t now);

// s as a JSON string: control characters escaped, a byte that is no UTF-8 as U+FFFD.
std::string json_string(const std::string& s);

// Whether a file of the state folder is a disk's state: hidden names are the
// temporary files of a write under way.
bool is_state_file(const char* name);
