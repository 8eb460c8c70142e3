// The fault rules every read request is judged by: slow reads, end of file,
// failed reads, short reads, extremely slow reads and the give-ups.
#pragma once

#include <cstdio>

#include "scan/scan.h"

// Right after the read was timed, before any byte counter moves. A verdict of
// go_on means the read returned data.
read_verdict faults_after_read(scan_state& s, const step_state& st, const read_result& r, FILE* flog,
                               FILE* fsummary);

// For a read that returned data, once the counters include its bytes.
read_verdict faults_after_data(scan_state& s, const step_state& st, const read_result& r, FILE* flog,
                               FILE* fsummary);
