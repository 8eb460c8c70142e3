// SPDX-License-Identifier: MIT
// The run's outputs looked at before anything is opened, as root must: the
// places another user could have prepared are refused with a line that says
// why, before a disk is read or an output touched.
#pragma once

#include <cstdio>

#include "run/cmdline.h"

// Whether every output the command line names may be written: no symbolic
// link of another user on the way to any of them; no device, FIFO, socket or
// directory where the XML file, the metrics file or a disk's map, picture or
// state would be put by replacing it; no block device where the log or the
// summary file would be written into; a state folder that no one else can
// write to. False after one line on err.
bool outputs_safe(const command_line& cmd, FILE* err);
