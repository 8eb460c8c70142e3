// SPDX-License-Identifier: MIT
// The disk's health readings in the state file.
#pragma once

#include "report/state_codec.h"

void write_health(line_writer& w, const disk_health& h);
// Reads the readings where the file has them; a file without leaves h alone.
void read_health(line_reader& r, disk_health& h);
