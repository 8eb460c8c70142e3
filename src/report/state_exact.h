// SPDX-License-Identifier: MIT
// The exact pass's facts in the state file: two lines after the scan before,
// only for a scan that looked for bad sectors exactly, so the states of
// other scans read and write as they always did.
#pragma once

#include "report/state_codec.h"

// "exact-bad-sectors SECTOR-SIZE BAD-SECTORS BYTES-UNTRIED" and
// "bad-sector-numbers N...", for a scan with --exact-bad-sectors.
void write_exact(line_writer& w, const scan_record& s);

// The same lines, where the state has them.
void read_exact(line_reader& r, scan_record& s);
