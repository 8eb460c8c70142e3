// SPDX-License-Identifier: MIT
// Taking up a scan where an earlier run left it, from its record: where it
// stands, and a schedule that keeps its original deadline.
#pragma once

#include "scan/scan.h"

// Sets the scan's state from the record r and its schedule from the time
// the scan has had; the log says where it goes on and when it is due. The
// origin moves back by that time, so a deadline already past leaves nothing
// to wait for.
void resume_scan(const scan_env& env, const scan_config& cfg, scan_state& s);

// Whether a taken-up scan had already read its whole area when it stopped.
bool area_done(const scan_config& cfg, const scan_state& s);
