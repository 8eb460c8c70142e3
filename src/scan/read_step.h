// SPDX-License-Identifier: MIT
// A step's reads: timed requests of at most kReadBufferBytes bytes, each judged by the
// fault rules as it comes back, until the step is read or a rule ends it.
#pragma once

#include "scan/scan.h"

// Reads the step st from where its descriptor stands; a stop request ends it
// after the read in flight.
void read_step(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st);
