// SPDX-License-Identifier: MIT
// The exact pass (scan/trim.h) inside the scan loop: after a failed request,
// the rest of its step read again past the page cache, its findings into the
// record's map and counts; the yield rules hold for its reads, and its time
// takes no part in the step's rate.
#pragma once

#include <cstdint>

#include "scan/scan.h"

// The scan is set up, fresh or taken up: its result tells that it looks
// for bad sectors exactly, and in which sectors it counts them.
void exact_set_up(const scan_env& env, scan_state& s);

// After the request at OFFSET of the step ST failed with EIO: reads from
// there to the step's end again into BUF (kReadBufferBytes bytes, page-aligned).
void exact_after_failure(const scan_env& env, const scan_config& cfg, scan_state& s, step_state& st, uint64_t offset,
                         char* buf);
